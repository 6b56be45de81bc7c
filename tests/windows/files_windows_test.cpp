#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file_lock.h"
#include "base/files.h"
#include "base/system_error_windows.h"
#include "support/temp_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// The entries of a file's access list, and whether it is protected from
// the folder's inherited entries.
struct AccessList {
  bool is_protected = false;
  std::vector<std::wstring> trustees;  // SIDs as text
};

AccessList AccessListOf(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  AccessList list;
  if (::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information for " << path;
    return list;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text);
    list.trustees.emplace_back(text != nullptr ? text : L"?");
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return list;
}

std::wstring ProcessUserSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[256];
  DWORD size = sizeof buffer;
  ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// Secrets and state are their owner's alone, as mode 0600 and 0700 make
// them elsewhere; other modes keep what the folder hands down.
TEST(FilesWindowsTest, OwnerOnlyModesGetAProtectedAccessListOfTheOwner) {
  // Wine accepts an access list for a file but keeps only what the file's
  // POSIX mode can say; only Windows itself can show the list again.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine does not keep the access lists of files";
  }
  const testing_support::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.File("secret"), "s", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir.File("public"), "p", 0644));
  ASSERT_TRUE(MakeDirAll(dir.File("state/instances"), 0700));

  for (const char* name : {"secret", "state", "state/instances"}) {
    const AccessList list = AccessListOf(dir.File(name));
    EXPECT_TRUE(list.is_protected) << name;
    EXPECT_EQ(list.trustees, std::vector<std::wstring>{ProcessUserSid()}) << name;
  }
  EXPECT_FALSE(AccessListOf(dir.File("public")).is_protected);
}

TEST(FilesWindowsTest, ReadsAndTheirErrors) {
  const testing_support::TempDir dir;
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotExist)) << missing.error().message();

  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is(kNotExist)) << folder.error().message();

  dir.Write("big", std::string(100, 'x'));
  EXPECT_FALSE(ReadFile(dir.File("big"), 99));
  auto whole = ReadFile(dir.File("big"), 100);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), 100u);

  EXPECT_FALSE(WriteFileAtomic(dir.File("no/such/folder/file"), "x", 0600));
  EXPECT_FALSE(MakeDirAll(dir.File("big"), 0700)) << "a file stands where the folder should be";
}

// Windows refuses to replace a file while anyone has it open. A reader that
// lets go soon (the admin page reading the configuration, a virus scanner)
// only delays the replace; one that holds on makes it fail cleanly, with the
// old file intact and no temporary file left.
TEST(FilesWindowsTest, ReplaceWaitsBrieflyForReadersOfTheFile) {
  const testing_support::TempDir dir;
  const std::string path = dir.File("config.yaml");
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  struct Case {
    std::chrono::milliseconds held;
    bool replaced;
  } cases[] = {{100ms, true}, {3000ms, false}};
  for (const auto& c : cases) {
    HANDLE reader = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      ::CloseHandle(reader);
    });
    const Status replaced = WriteFileAtomic(path, "new", 0600);
    release.join();
    EXPECT_EQ(replaced.has_value(), c.replaced) << (replaced ? "" : replaced.error().message());
    EXPECT_EQ(ReadFile(path).value_or(""), c.replaced ? "new" : "old");
    ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1) << "only the file itself";
  }
}

TEST(FilesWindowsTest, ConcurrentWritersNeverMixTheirBytesNorLeaveTemporaries) {
  const testing_support::TempDir dir;
  const std::string path = dir.File("state.json");
  std::vector<std::thread> writers;
  for (char c : std::string("abcd")) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomic(path, std::string(4096, c), 0600));
    });
  }
  for (auto& w : writers) w.join();
  const std::string last = ReadFile(path).value_or("");
  ASSERT_EQ(last.size(), 4096u);
  EXPECT_EQ(last, std::string(4096, last[0]));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(FilesWindowsTest, ExclusiveLockKeepsOthersOutUntilReleased) {
  const testing_support::TempDir dir;
  const std::string lock_path = dir.File("config.lock");
  std::atomic<bool> released{false};
  std::atomic<bool> second_got_it_early{false};
  auto first = FileLock::Acquire(lock_path, FileLock::Kind::kExclusive, 0600);
  ASSERT_TRUE(first) << first.error().message();
  std::thread other([&] {
    auto second = FileLock::Acquire(lock_path, FileLock::Kind::kShared, 0600);
    ASSERT_TRUE(second) << second.error().message();
    if (!released.load()) second_got_it_early = true;
  });
  std::this_thread::sleep_for(300ms);
  released = true;
  { auto drop = std::move(*first); }
  other.join();
  EXPECT_FALSE(second_got_it_early.load());
}

}  // namespace
}  // namespace base
