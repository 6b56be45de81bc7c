/*
 * Tests unpack, which extracts a gzip-compressed tar bundle into an existing directory, and
 * safeJoin, which maps an entry name onto that directory. Bundles come from PyBundle, which runs a
 * Python snippet in a temporary directory. The cases check entry-name resolution and the fixed
 * modes of written files and directories. They also check refusal of links, devices, escapes,
 * collisions, oversized expansion and damaged streams, that bytes after the archive end are not
 * read, and that an oversized bundle is refused before reading.
 */
#include "bundle/unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "bundle_util.h"
#include "support/temp_dir.h"

namespace bundle {
namespace {

namespace fs = std::filesystem;
using bundle_test::PyBundle;
using testing_support::TempDir;

// Every path below `dir`, relative, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  // Lists every entry at any depth relative to dir, sorted so trees compare as plain vectors.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// lstat reports a link itself rather than its target; the mask keeps permission, set-id and sticky
// bits.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names are normalized lexically: ./ and // collapse and a/../c becomes c; names that resolve to
// the bundle root itself are refused, as are absolute names and any that go above the root.
TEST(SafeJoinTest, Names) {
  struct Case {
    std::string name;
    std::string want;  // the joined path, or the error
  };
  const std::vector<Case> cases = {
      {"manifest.yaml", "/b/manifest.yaml"},
      {"./manifest.yaml", "/b/manifest.yaml"},
      {"a//b/./c", "/b/a/b/c"},
      {"a/../c", "/b/c"},
      {"/etc/passwd", "bundle entry /etc/passwd is an absolute path"},
      {"a/../../x", "bundle entry a/../../x climbs out of the bundle"},
      {"..", "bundle entry .. climbs out of the bundle"},
      {"./", "bundle entry ./ resolves outside the bundle"},
      {".", "bundle entry . resolves outside the bundle"},
      {"a/..", "bundle entry a/.. resolves outside the bundle"},
      {"", "bundle entry  resolves outside the bundle"},
  };
  for (const Case& c : cases) {
    // The base has a trailing slash, yet joined paths carry no doubled slash.
    auto got = safeJoin("/b/", c.name);
    EXPECT_EQ(got.has_value() ? *got : got.error().message(), c.want) << c.name;
  }
}

// Archive modes are ignored: files come out 0644, including one stored 0600 and one with set-uid
// 04777, and directories 0755 whether listed, listed twice or only implied by a deeper file.
TEST(UnpackTest, WritesFilesWithFixedModes) {
  TempDir tmp;
  const std::string good = PyBundle(tmp,
                                    "add_file('./manifest.yaml', MANIFEST, mode=0o600)\n"
                                    "add_file('bin/run.py', b'#!/x', mode=0o4777)\n"
                                    "add_dir('data', mode=0o700)\n"
                                    "add_dir('data')\n"
                                    "add_file('data/deep/er/f', b'z')\n");
  const std::string dir = tmp.File("out");
  fs::create_directory(dir);
  ::umask(077);
  base::Status ok = unpack(good, dir);
  ::umask(022);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // data/deep and data/deep/er appear though no entry names them.
  EXPECT_EQ(Tree(dir), (std::vector<std::string>{"bin", "bin/run.py", "data", "data/deep",
                                                  "data/deep/er", "data/deep/er/f",
                                                  "manifest.yaml"}));
  EXPECT_EQ(Mode(dir + "/manifest.yaml"), 0644u);
  EXPECT_EQ(Mode(dir + "/bin/run.py"), 0644u);
  EXPECT_EQ(Mode(dir + "/bin"), 0755u);
  EXPECT_EQ(Mode(dir + "/data"), 0755u);
  EXPECT_EQ(Mode(dir + "/data/deep/er"), 0755u);
  EXPECT_EQ(base::ReadFile(dir + "/data/deep/er/f").value_or(""), "z");
}

// Hostile bundles: each is refused with its message and nothing lands
// outside the target directory.
TEST(UnpackTest, HostileBundles) {
  TempDir tmp;
  const std::string escaped = tmp.File("escaped");
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the whole message, or its end when it starts with "..."
  };
  // 268435456 is 2**28, the expansion limit in the expected messages.
  const std::string limit = "268435456";
  // Expansion is summed across entries: 1024 written bytes plus a header declaring 268435456 -
  // 1024 + 1 is one byte over. The pax case stores 64 records of 900000 bytes, about 57.6 million,
  // under that limit yet still refused because header data outgrows the entries' declared sizes.
  // Collisions are never overwritten: a second a gives file exists, and a/b under file a gives not
  // a directory.
  const std::vector<Case> cases = {
      {"absolute name", "add_file('" + escaped + "', b'x')",
       "bundle entry " + escaped + " is an absolute path"},
      {"climbing name", "add_file('a/../../escaped', b'x')",
       "bundle entry a/../../escaped climbs out of the bundle"},
      {"climbing directory", "add_dir('../escaped')",
       "bundle entry ../escaped/ climbs out of the bundle"},
      {"root entry", "add_dir('./')\nadd_file('manifest.yaml', MANIFEST)",
       "bundle entry ./ resolves outside the bundle"},
      {"symbolic link inside", "add_file('main.py')\nadd_entry('link', tarfile.SYMTYPE, 'main.py')",
       "bundle entry link is a link, which is not allowed"},
      {"symbolic link outside", "add_entry('link', tarfile.SYMTYPE, '../escaped')",
       "bundle entry link is a link, which is not allowed"},
      {"hard link inside", "add_file('main.py')\nadd_entry('hard', tarfile.LNKTYPE, 'main.py')",
       "bundle entry hard is a link, which is not allowed"},
      {"hard link outside", "add_entry('hard', tarfile.LNKTYPE, '" + escaped + "')",
       "bundle entry hard is a link, which is not allowed"},
      {"character device", "add_entry('tty', tarfile.CHRTYPE)", "bundle entry tty has an unsupported type"},
      {"block device", "add_entry('sda', tarfile.BLKTYPE)", "bundle entry sda has an unsupported type"},
      {"fifo", "add_entry('pipe', tarfile.FIFOTYPE)", "bundle entry pipe has an unsupported type"},
      {"duplicate file", "add_file('a', b'1')\nadd_file('a', b'2')", "...out/a: file exists"},
      {"file over directory", "add_dir('a')\nadd_file('a', b'2')", "...out/a: file exists"},
      {"directory over file", "add_file('a', b'1')\nadd_file('a/b', b'2')", "...out/a: not a directory"},
      {"header sizes past the limit",
       "add_file('a', b'x' * 1024)\nadd_header('b', 268435456 - 1024 + 1)",
       "bundle expands past the " + limit + " byte limit"},
      {"one huge header", "add_header('big', 8 * 1024 ** 3)", "bundle expands past the " + limit + " byte limit"},
      {"pax records beyond their sizes",
       "for i in range(64):\n"
       "    ti = tarfile.TarInfo('f%d' % i)\n"
       "    ti.pax_headers = {'comment': 'x' * 900000}\n"
       "    tf.addfile(ti)\n",
       "bundle expands past its declared sizes"},
      {"truncated tar", "add_file('a', b'x' * 4000)\nfinish = lambda d: gzip.compress(d[:2048])",
       "reading bundle: Truncated tar archive"},
      {"truncated gzip", "add_file('a', bytes(range(256)) * 64)\nfinish = lambda d: gzip.compress(d)[:300]",
       "reading bundle: unexpected EOF"},
      {"lying size", "add_header('a', 50000)\nTRAILER = b'short'",
       "reading bundle: Truncated tar archive"},
      {"not gzip", "add_file('a')\nfinish = lambda d: d", "bundle is not a gzip archive: gzip: invalid header"},
      {"damaged deflate", "add_file('a', b'y' * 5000)\n"
                          "finish = lambda d: (lambda z: z[:20] + bytes(len(z) - 28) + z[-8:])(gzip.compress(d))",
       "...reading bundle: gzip: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = PyBundle(tmp, c.body);
    const std::string dir = tmp.File("out");
    // Each case starts from an empty out directory so earlier entries cannot cause collisions.
    fs::remove_all(dir);
    fs::create_directory(dir);
    base::Status got = unpack(bundle, dir);
    ASSERT_FALSE(got.has_value());
    if (c.want.starts_with("...")) {
      const std::string tail = c.want.substr(3);
      EXPECT_NE(got.error().message().find(tail), std::string::npos) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
    // Nothing may exist outside out: not the escaped path, and in tmp only the bundle, its script
    // and out.
    EXPECT_FALSE(fs::exists(escaped));
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(tmp.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"bundle.tar.gz", "make_bundle.py", "out"}));
  }
}

// The archive's end marker ends the bundle, whatever bytes follow it.
TEST(UnpackTest, BytesAfterTheEndOfTheArchiveAreNotRead) {
  TempDir tmp;
  // A zero-filled trailer of 16 MiB, junk after the gzip stream, and a second gzip member each
  // leave only a unpacked.
  const std::vector<std::string> bodies = {
      "add_file('a', b'x')\nTRAILER = bytes(16 * 1024 * 1024)",
      "add_file('a', b'x')\nfinish = lambda d: gzip.compress(d) + b'\\0\\0garbage'",
      "add_file('a', b'x')\nfinish = lambda d: gzip.compress(d) + gzip.compress(b'more')",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const std::string dir = tmp.File("out");
    fs::remove_all(dir);
    fs::create_directory(dir);
    base::Status got = unpack(PyBundle(tmp, body), dir);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Tree(dir), std::vector<std::string>{"a"});
  }
}

TEST(UnpackTest, RefusesOversizedBundleAtOnce) {
  TempDir tmp;
  // A sparse file: the bytes exist for the reader without taking memory.
  const std::string path = tmp.File("big");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file one byte past kMaxBundleBytes, and the private read-only mapping
  // presents it as a view; the mapping stays valid after the descriptor is closed.
  ASSERT_EQ(::ftruncate(fd, kMaxBundleBytes + 1), 0);
  void* map = ::mmap(nullptr, kMaxBundleBytes + 1, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  // One byte over the limit is refused with the size message rather than any tar or gzip error.
  base::Status got = unpack(std::string_view(static_cast<const char*>(map), kMaxBundleBytes + 1),
                            tmp.path());
  ::munmap(map, kMaxBundleBytes + 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "bundle is larger than the 268435456 byte limit");
}

}  // namespace
}  // namespace bundle
