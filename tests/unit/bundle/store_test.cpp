/*
 * Exercises the store that installs signed bundles, and the preparation of the state directory.
 * StoreTest builds a Store over a fresh plugins root trusting one test key, and MustInstall signs
 * and installs a bundle into root/<digest of its bytes>. Tests then drive Record and
 * CheckIntegrity over the tree hash, List and Resolve over installed manifests, refusal of bad or
 * withdrawn bundles with nothing left behind, the handling of .unpacking- staging directories, and
 * eight processes installing one bundle at once. PrepareStateDir and PrepareInstanceDir are
 * checked for modes, ownership and refused names.
 */
#include "bundle/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bundle_util.h"
#include "bundle/digest.h"
#include "bundle/state_dir.h"
#include "bundle/tree_hash.h"
#include "support/temp_dir.h"

namespace bundle {
namespace {

namespace fs = std::filesystem;
using bundle_test::DemoBundle;
using bundle_test::PyBundle;
using bundle_test::TestKey;
using testing_support::TempDir;

// Top-level entry names, sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so tmp_ and key_ exist before root_ and store_ are
  // built from them; the root directory itself is created only after store_ is constructed.
  StoreTest() : root_(tmp_.File("plugins")), store_(root_, {key_.Public()}) {
    fs::create_directory(root_);
  }

  Installed MustInstall(const std::string& bundle) {
    auto installed = store_.Install(bundle, key_.Sign(bundle));
    EXPECT_TRUE(installed.has_value()) << installed.error().message();
    // A failed install yields an empty Installed so the test goes on after recording the failure;
    // checks on its fields then fail as well.
    return installed.value_or(Installed{});
  }

  TempDir tmp_;
  TestKey key_;
  std::string root_;
  Store store_;
};

// The tree hash is a digest over a text listing: d:<path> for each directory, the root as ., and
// f:<path>:<octal mode>:<contents> for each file, one per line. Here file a with mode 0644 and
// contents x gives d:.\nf:a:644:x\n, and the sub directory's lines follow a's.
TEST(TreeSumTest, Format) {
  TempDir tmp;
  tmp.Write("a", "x");
  ::chmod(tmp.File("a").c_str(), 0644);
  // Modes are set explicitly before hashing because they are part of each file line and would
  // otherwise follow the umask.
  EXPECT_EQ(*treeSum(tmp.path()), Digest("d:.\nf:a:644:x\n"));
  fs::create_directory(tmp.File("sub"));
  ::chmod(tmp.File("sub").c_str(), 0755);
  tmp.Write("sub/.vorn-tree-sha256", "y");
  ::chmod(tmp.File("sub/.vorn-tree-sha256").c_str(), 0600);
  // The record file is left out at the root only; the same name inside sub is hashed like any
  // other file.
  tmp.Write(".vorn-tree-sha256", "ignored at the root");
  EXPECT_EQ(*treeSum(tmp.path()),
            Digest("d:.\nf:a:644:x\nd:sub\nf:sub/.vorn-tree-sha256:600:y\n"));
}

TEST_F(StoreTest, InstallRecordCheckListResolve) {
  const std::string bundle = DemoBundle(tmp_, 3);
  const Installed installed = MustInstall(bundle);
  EXPECT_EQ(installed.digest, Digest(bundle));
  // The install directory is named by the digest of the bundle bytes, and afterwards the root
  // holds nothing else.
  EXPECT_EQ(installed.dir, root_ + "/" + Digest(bundle));
  EXPECT_EQ(installed.manifest.name, "demo");
  EXPECT_EQ(Names(root_), std::vector<std::string>{installed.digest});

  // Record writes the integrity record that CheckIntegrity later compares with a fresh tree hash.
  ASSERT_TRUE(store_.Record(installed).has_value());
  EXPECT_TRUE(store_.CheckIntegrity(installed).has_value());

  auto resolved = store_.Resolve("demo", "1.0.0");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->dir, installed.dir);
  // Resolve matches name and version exactly.
  EXPECT_EQ(store_.Resolve("demo", "2.0.0").error().message(), "plugin demo 2.0.0 is not installed");
}

TEST_F(StoreTest, SecondInstallDoesNotUnpackAgain) {
  const std::string bundle = DemoBundle(tmp_, 1);
  const Installed first = MustInstall(bundle);
  // A file removed from the installed tree stays removed: the second install
  // found the bundle and wrote nothing.
  fs::remove(first.dir + "/main.py");
  const Installed second = MustInstall(bundle);
  EXPECT_EQ(second.dir, first.dir);
  EXPECT_FALSE(fs::exists(first.dir + "/main.py"));
  EXPECT_EQ(Names(root_), std::vector<std::string>{first.digest});
}

// Each case reinstalls into an emptied root, so one change does not carry into the next.
TEST_F(StoreTest, IntegrityFindsChanges) {
  const std::string bundle = DemoBundle(tmp_, 20);
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> change;
    std::string want;  // empty: still intact
  };
  const std::string modified = "plugin demo 1.0.0 has been modified since it was installed";
  // Any added, removed or edited file or directory, or a mode change, counts as modified; a
  // symbolic link surfaces as the ELOOP error from opening it without following links, and a
  // missing record is an error rather than a mismatch.
  const std::vector<Case> cases = {
      {"edited file", [](const std::string& d) { base::WriteFileAtomic(d + "/main.py", "print(2)\n", 0644).value(); }, modified},
      {"added file in a subdirectory", [](const std::string& d) { base::WriteFileAtomic(d + "/lib/d3/new.py", "", 0644).value(); }, modified},
      {"removed file", [](const std::string& d) { fs::remove(d + "/lib/d1/f1.py"); }, modified},
      {"mode changed", [](const std::string& d) { ::chmod((d + "/main.py").c_str(), 0755); }, modified},
      {"added directory", [](const std::string& d) { fs::create_directory(d + "/extra"); }, modified},
      {"symbolic link added", [](const std::string& d) { fs::create_symlink("main.py", d + "/ln"); }, "...ln: too many levels of symbolic links"},
      {"record white space", [](const std::string& d) {
         // The record is rewritten wrapped in spaces and newlines; CheckIntegrity still passes, so
         // surrounding white space is ignored.
         std::string r = base::ReadFile(d + "/.vorn-tree-sha256").value();
         base::WriteFileAtomic(d + "/.vorn-tree-sha256", "\n  " + r + " \n", 0644).value();
       }, ""},
      {"record removed", [](const std::string& d) { fs::remove(d + "/.vorn-tree-sha256"); },
       "...plugin demo has no integrity record: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directory(root_);
    const Installed installed = MustInstall(bundle);
    ASSERT_TRUE(store_.Record(installed).has_value());
    c.change(installed.dir);
    base::Status got = store_.CheckIntegrity(installed);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else if (c.want.starts_with("...")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().message().find(c.want.substr(3)), std::string::npos) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

// Every refusal, from the signature check to the size limit, must leave the root empty.
TEST_F(StoreTest, RefusedBundlesLeaveNothing) {
  const TestKey stranger;
  const std::string good = DemoBundle(tmp_);
  struct Case {
    std::string name;
    std::string bundle;
    std::string sig;
    std::string want;
  };
  // Signs each built bundle with the trusted key, so these cases are refused for their content,
  // not their signature.
  auto signed_case = [&](std::string name, const std::string& body, std::string want) {
    std::string bundle = PyBundle(tmp_, body);
    std::string sig = key_.Sign(bundle);
    return Case{std::move(name), std::move(bundle), std::move(sig), std::move(want)};
  };
  // The size case declares 2**28 bytes for one entry besides the manifest, past the 268435456 byte
  // limit, which is itself 2**28.
  std::vector<Case> cases = {
      {"untrusted key", good, stranger.Sign(good), "bundle is not signed by a trusted key"},
      {"signature over other bytes", good, key_.Sign(good + " "), "bundle is not signed by a trusted key"},
      signed_case("symbolic link", "add_file('manifest.yaml', MANIFEST)\nadd_entry('l', tarfile.SYMTYPE, 'manifest.yaml')",
                  "bundle entry l is a link, which is not allowed"),
      signed_case("climbing", "add_file('manifest.yaml', MANIFEST)\nadd_file('../../x', b'')",
                  "bundle entry ../../x climbs out of the bundle"),
      signed_case("no manifest", "add_file('main.py', b'')", "...bundle has no manifest.yaml: open "),
      signed_case("invalid manifest", "add_file('manifest.yaml', b'name: Demo\\n')",
                  "manifest: name \"Demo\" must be lowercase letters, digits and dashes"),
      signed_case("sizes past the limit", "add_file('manifest.yaml', MANIFEST)\nadd_header('b', 2**28)",
                  "bundle expands past the 268435456 byte limit"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_.Install(c.bundle, c.sig);
    ASSERT_FALSE(got.has_value());
    if (c.want.starts_with("...")) {
      EXPECT_NE(got.error().message().find(c.want.substr(3)), std::string::npos) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(Names(root_), std::vector<std::string>{});
  }
}

// Revocation keys are name@version. Blocked returns the reason, IsCritical reads the critical map,
// and a version in neither map is not blocked.
TEST_F(StoreTest, WithdrawnVersions) {
  EXPECT_FALSE(store_.Blocked("demo", "1.0.0").has_value());
  EXPECT_FALSE(store_.IsCritical("demo", "1.0.0"));
  store_.SetRevocation(Revocation{.serial = 7,
                                  .blocked = {{"demo@1.0.0", "leaks tokens"}, {"demo@1.1.0", "slow"}},
                                  .critical = {{"demo@1.0.0", true}, {"demo@1.1.0", false}}});
  EXPECT_EQ(store_.Blocked("demo", "1.0.0"), "leaks tokens");
  EXPECT_TRUE(store_.IsCritical("demo", "1.0.0"));
  EXPECT_FALSE(store_.IsCritical("demo", "1.1.0"));
  EXPECT_FALSE(store_.Blocked("demo", "1.2.0").has_value());

  const std::string bundle = DemoBundle(tmp_);
  // Installing a withdrawn version fails with an error that carries kWithdrawn, and nothing is
  // unpacked.
  auto got = store_.Install(bundle, key_.Sign(bundle));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "bundle version has been withdrawn: demo@1.0.0 (leaks tokens)");
  EXPECT_TRUE(got.error().Is(kWithdrawn));
  EXPECT_EQ(Names(root_), std::vector<std::string>{});
}

// List ignores a digest-named directory without a manifest, a .unpacking- staging directory even
// when it has one, and a plain file, then returns the two installs in the order 1.10.0, 1.9.0.
TEST_F(StoreTest, ListSkipsStagingAndBrokenDirectoriesAndSorts) {
  MustInstall(DemoBundle(tmp_, 0, "1.9.0"));
  MustInstall(DemoBundle(tmp_, 0, "1.10.0"));
  fs::create_directory(root_ + "/" + std::string(64, 'a'));  // no manifest
  fs::create_directory(root_ + "/" + std::string(64, 'b') + ".unpacking-1234");
  base::WriteFileAtomic(root_ + "/" + std::string(64, 'b') + ".unpacking-1234/manifest.yaml",
                  bundle_test::DemoManifest("3.0.0"), 0644).value();
  base::WriteFileAtomic(root_ + "/stray-file", "", 0644).value();
  auto list = store_.List();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> versions;
  for (const Installed& i : *list) versions.push_back(i.manifest.version);
  EXPECT_EQ(versions, (std::vector<std::string>{"1.10.0", "1.9.0"}));
  // Resolve likewise never sees the staging manifest's 3.0.0.
  EXPECT_FALSE(store_.Resolve("demo", "3.0.0").has_value());

  // A root that does not exist lists as empty rather than failing.
  Store missing(tmp_.File("nowhere"), {key_.Public()});
  EXPECT_EQ(missing.List().value().size(), 0u);
  EXPECT_EQ(missing.Resolve("demo", "1.0.0").error().message(), "plugin demo 1.0.0 is not installed");
}

// Install removes a staging directory last written two hours ago, with its contents, and keeps one
// written just now.
TEST_F(StoreTest, ClearsStaleStagingOnly) {
  const std::string stale = root_ + "/" + std::string(64, 'c') + ".unpacking-dead";
  const std::string live = root_ + "/" + std::string(64, 'd') + ".unpacking-live";
  fs::create_directories(stale + "/sub");
  fs::create_directories(live);
  // The time is set after sub is created, since creating it would update the directory's
  // modification time.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const Installed installed = MustInstall(DemoBundle(tmp_));
  std::vector<std::string> want = {installed.digest, fs::path(live).filename()};
  std::sort(want.begin(), want.end());  // Names sorts; the digest differs from run to run
  EXPECT_EQ(Names(root_), want);
}

// Eight processes install the same bundle of thousands of files at once: all
// succeed and one complete tree remains, hashing as a single install does.
TEST_F(StoreTest, ConcurrentInstallsFromEightProcesses) {
  // A separate reference store installs the bundle once to give the tree hash that every
  // concurrent result must match.
  const std::string bundle = DemoBundle(tmp_, 3000);
  const std::string sig = key_.Sign(bundle);
  TempDir single;
  Store reference(single.path(), {key_.Public()});
  auto one = reference.Install(bundle, sig);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  const std::string want = treeSum(one->dir).value();

  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    // Each child installs through its own copy of store_ into the same root.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Everything is freed before _exit, which the leak checker watches.
      const int code = [&] {
        auto got = store_.Install(bundle, sig);
        if (!got) std::fprintf(stderr, "%s\n", got.error().message().c_str());
        // The child succeeds only if Install returned the shared digest directory, even when
        // another process unpacked it first.
        return got && got->dir == root_ + "/" + Digest(bundle) ? 0 : 1;
      }();
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Each child must exit normally with 0; a crash or a failed install shows up in the status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // One directory and an identical hash mean no staging directory or partial tree remained.
  EXPECT_EQ(Names(root_), std::vector<std::string>{Digest(bundle)});
  EXPECT_EQ(treeSum(root_ + "/" + Digest(bundle)).value(), want);
}

// Modes are compared with 07777 so set-id and sticky bits count; the second call must restore
// modes loosened in between, 0755 on secrets back to 0700 and 0777 on instances back to 0711.
TEST(StateDirTest, PrepareStateDirSetsModes) {
  TempDir tmp;
  const std::string state = tmp.File("state/nested");
  ASSERT_TRUE(PrepareStateDir(state).has_value());
  fs::permissions(state + "/secrets", fs::perms(0755));
  fs::permissions(state + "/instances", fs::perms(0777));
  ASSERT_TRUE(PrepareStateDir(state).has_value());
  struct Row {
    std::string name;
    unsigned mode;
  };
  for (const Row& r : std::vector<Row>{{"", 0755}, {"/identity", 0700}, {"/secrets", 0700},
                                       {"/plugins", 0755}, {"/runtime", 0755}, {"/instances", 0711}}) {
    struct stat st {};
    ASSERT_EQ(::stat((state + r.name).c_str(), &st), 0) << r.name;
    EXPECT_EQ(st.st_mode & 07777, r.mode) << r.name;
  }
  base::WriteFileAtomic(tmp.File("file"), "", 0644).value();
  // A regular file in place of the state directory is refused with the mkdir error.
  auto bad = PrepareStateDir(tmp.File("file"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "create " + tmp.File("file") + ": mkdir " + tmp.File("file") +
                                       ": not a directory");
}

// PrepareInstanceDir returns instances/<id> and, on a repeat call, resets its mode to 0700; the
// owner is checked only when running as root, since only root can give files to uid 4321.
TEST(StateDirTest, PrepareInstanceDir) {
  TempDir tmp;
  ASSERT_TRUE(PrepareStateDir(tmp.path()).has_value());
  auto dir = PrepareInstanceDir(tmp.path(), "01HZX3K4M5N6P7Q8", 0, 0);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, tmp.path() + "/instances/01HZX3K4M5N6P7Q8");
  fs::permissions(*dir, fs::perms(0755));
  auto owned = PrepareInstanceDir(tmp.path(), "01HZX3K4M5N6P7Q8", 4321, 4322);
  ASSERT_TRUE(owned.has_value()) << owned.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(owned->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  // The instances directory's stat is taken before the refused ids so the test can show they
  // changed nothing.
  const struct stat before = [&] {
    struct stat st {};
    ::stat((tmp.path() + "/instances").c_str(), &st);
    return st;
  }();
  // Refused ids: empty, . and .., one holding a slash, and NUL at either end; each message ends in
  // "is not a directory name".
  for (const std::string& id : {std::string(""), std::string(".."), std::string("a/b"), std::string("."),
                               std::string("\0x", 2), std::string("a\0", 2)}) {
    auto refused = PrepareInstanceDir(tmp.path(), id, 0, 0);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_TRUE(refused.error().message().ends_with("is not a directory name")) << refused.error().message();
  }
  struct stat after {};
  ASSERT_EQ(::stat((tmp.path() + "/instances").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
}  // namespace bundle
