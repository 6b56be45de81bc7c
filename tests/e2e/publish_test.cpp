// Drives connector-publish: key pairs, reproducible packing, signing, and a
// verify that refuses what the connector's store refuses, with its messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "bundle/digest.h"
#include "bundle/store.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "unit/bundle/bundle_util.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildResult;
using testing_support::TempDir;

// args is taken by value, so prepending the binary path does not touch the caller's vector.
ChildResult Publish(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), PUBLISH_BINARY);
  return testing_support::RunProgram(args, env);
}

// Masking with 07777 keeps permission, setuid, setgid and sticky bits and drops the type bits,
// e.g. a regular file's 0100600 gives 0600. A failed stat is recorded as a test failure and yields
// 0.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A publisher's working tree with a key pair and a plugin directory.
class PublishTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh key pair under keys/ and a three-file plugin tree. pub_ is the
  // trimmed public key file, or empty if it could not be read.
  PublishTest() {
    ChildResult r = Publish({"keygen", "--out", tmp_.File("keys")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    pub_ = std::string(base::TrimSpace(base::ReadFile(tmp_.File("keys/publisher.pub")).value_or("")));
    fs::create_directories(tmp_.File("plugin/lib/util"));
    tmp_.Write("plugin/manifest.yaml", bundle_test::DemoManifest());
    tmp_.Write("plugin/main.py", "print('hi')\n");
    tmp_.Write("plugin/lib/util/helpers.py", "X = 1\n");
  }

  std::string Key() const { return tmp_.File("keys/publisher.key"); }
  // The public key as the only entry of the trust list; the " , " case below shows the list is
  // split on commas.
  std::map<std::string, std::string> Trusting() const { return {{"VORN_TRUSTED_KEYS", pub_}}; }

  TempDir tmp_;
  std::string pub_;
};

TEST_F(PublishTest, KeygenWritesBothHalvesAndNeverOverwrites) {
  const std::string key = base::ReadFile(Key()).value();
  EXPECT_EQ(Mode(Key()), 0600u);
  // The private file is one line of 44 characters plus a newline, the same length as the public
  // line.
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(key.back(), '\n');
  EXPECT_EQ(pub_.size(), 44u);
  EXPECT_EQ(base::ReadFile(tmp_.File("keys/publisher.pub")).value(), pub_ + "\n");

  // A second keygen into the same directory fails with status 1 and leaves the private key byte
  // for byte as it was.
  ChildResult again = Publish({"keygen", "--out", tmp_.File("keys")});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "connector-publish: " + Key() + " already exists; a key file is never overwritten\n");
  EXPECT_EQ(base::ReadFile(Key()).value(), key);
}

TEST_F(PublishTest, PackSignVerifyAndInstall) {
  const std::string bundle = tmp_.File("demo.tar.gz");
  ChildResult packed = Publish({"pack", tmp_.File("plugin"), "--out", bundle});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  // --numeric-owner shows the owner as 0/0. Entries come out sorted by path, dated at the epoch,
  // with 0755 directories and 0644 files. Sizes follow the contents: "X = 1\n" is 6 bytes and
  // "print('hi')\n" is 12.
  ChildResult ls = testing_support::RunProgram({"/usr/bin/tar", "tvzf", bundle, "--numeric-owner"});
  EXPECT_EQ(ls.out,
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 lib/\n"
            "drwxr-xr-x 0/0               0 1970-01-01 00:00 lib/util/\n"
            "-rw-r--r-- 0/0               6 1970-01-01 00:00 lib/util/helpers.py\n"
            "-rw-r--r-- 0/0              12 1970-01-01 00:00 main.py\n"
            "-rw-r--r-- 0/0              53 1970-01-01 00:00 manifest.yaml\n");

  // The same tree packs to the same bytes, whatever the files' times and modes.
  fs::last_write_time(tmp_.File("plugin/main.py"), fs::file_time_type::clock::now());
  ::chmod(tmp_.File("plugin/lib/util/helpers.py").c_str(), 0600);
  // Repacks after touching main.py's time and making helpers.py 0600; the two archives must match
  // byte for byte.
  ASSERT_EQ(Publish({"pack", tmp_.File("plugin"), "--out", tmp_.File("again.tar.gz")}).exit_code, 0);
  EXPECT_EQ(base::ReadFile(tmp_.File("again.tar.gz")).value(), base::ReadFile(bundle).value());

  ChildResult sign = Publish({"sign", bundle, "--key", Key()});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  // sign writes the signature next to the bundle as <bundle>.sig, 64 bytes long.
  EXPECT_EQ(base::ReadFile(bundle + ".sig").value().size(), 64u);

  const std::string bytes = base::ReadFile(bundle).value();
  ChildResult verified = Publish({"verify", bundle}, Trusting());
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // verify prints the bundle's digest, two spaces, then the manifest's name and version.
  EXPECT_EQ(verified.out, bundle::Digest(bytes) + "  demo 1.0.0\n");

  // What verify accepts, the store installs.
  fs::create_directory(tmp_.File("store"));
  // The store gets the same single trusted key that verify was given, and installs from the bundle
  // bytes and the signature file.
  bundle::Store store(tmp_.File("store"), {pub_});
  auto installed = store.Install(bytes, base::ReadFile(bundle + ".sig").value());
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_EQ(base::ReadFile(installed->dir + "/lib/util/helpers.py").value(), "X = 1\n");

  ChildResult untrusted = Publish({"verify", bundle});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_EQ(untrusted.err, "connector-publish: bundle is not signed by a trusted key\n");
  // A trust list that holds only a separator and spaces counts as empty and gets its own message.
  ChildResult no_keys = Publish({"verify", bundle}, {{"VORN_TRUSTED_KEYS", " , "}});
  EXPECT_EQ(no_keys.err,
            "connector-publish: bundle is not signed by a trusted key: this build trusts no publisher keys\n");
  // A file that is not a signature of the bundle, here the public key, is refused like an
  // untrusted signature.
  ChildResult other_sig = Publish({"verify", bundle, "--sig", tmp_.File("keys/publisher.pub")}, Trusting());
  EXPECT_EQ(other_sig.err, "connector-publish: bundle is not signed by a trusted key\n");
}

TEST_F(PublishTest, PackRefusesWhatABundleCannotHold) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;
  };
  // Each case changes one thing in the standard tree and expects pack's whole error line after the
  // program prefix.
  const std::vector<Case> cases = {
      {"bad manifest", [&] { tmp_.Write("plugin/manifest.yaml", "name: Demo\n"); },
       "manifest: name \"Demo\" must be lowercase letters, digits and dashes"},
      {"missing entry", [&] { fs::remove(tmp_.File("plugin/main.py")); },
       "entry main.py is not a file in " + tmp_.File("plugin")},
      {"symbolic link", [&] { fs::create_symlink("main.py", tmp_.File("plugin/lib/link.py")); },
       tmp_.File("plugin/lib/link.py") + " is a symbolic link; a bundle holds only files and directories"},
      {"fifo", [&] { ::mkfifo(tmp_.File("plugin/pipe").c_str(), 0644); },
       tmp_.File("plugin/pipe") + " is not a regular file; a bundle holds only files and directories"},
  };
  // The tree is restored before each case: manifest and main.py rewritten, and any link or pipe
  // from an earlier case removed (removing a missing path is not an error).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmp_.Write("plugin/manifest.yaml", bundle_test::DemoManifest());
    tmp_.Write("plugin/main.py", "print('hi')\n");
    fs::remove(tmp_.File("plugin/lib/link.py"));
    fs::remove(tmp_.File("plugin/pipe"));
    c.change();
    ChildResult r = Publish({"pack", tmp_.File("plugin"), "--out", tmp_.File("out.tar.gz")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "connector-publish: " + c.want + "\n");
    // A refused pack leaves no output file, not even a partial one.
    EXPECT_FALSE(fs::exists(tmp_.File("out.tar.gz")));
  }
}

// Version-control folders are history, not part of the plugin: left out,
// and named on standard error.
TEST_F(PublishTest, PackLeavesOutVersionControlFolders) {
  // Version-control folders at the top and one level down, each with a file, so they are not
  // empty.
  for (const std::string dir : {".git", "lib/.svn", ".hg"}) {
    fs::create_directories(tmp_.File("plugin/" + dir));
    tmp_.Write("plugin/" + dir + "/config", "x\n");
  }
  ChildResult packed = Publish({"pack", tmp_.File("plugin"), "--out", tmp_.File("out.tar.gz")});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  // Messages follow path order, .git then .hg then lib/.svn, not the order in which the folders
  // were created.
  EXPECT_EQ(packed.err,
            "connector-publish: leaving out .git (version control)\n"
            "connector-publish: leaving out .hg (version control)\n"
            "connector-publish: leaving out lib/.svn (version control)\n");
  ChildResult ls = testing_support::RunProgram({"/usr/bin/tar", "tzf", tmp_.File("out.tar.gz")});
  EXPECT_EQ(ls.out, "lib/\nlib/util/\nlib/util/helpers.py\nmain.py\nmanifest.yaml\n");
}

// A file that grows while it is packed makes no bundle: its header would
// declare a size its data does not have.
TEST_F(PublishTest, PackRefusesAFileThatChangesMeanwhile) {
  // 300 files of 4096 bytes, about 1.2 MB, sit before zz.log in the sorted order seen above,
  // giving the writer time while they are packed.
  fs::create_directories(tmp_.File("plugin/data"));
  for (int i = 0; i < 300; ++i) tmp_.Write("plugin/data/f" + std::to_string(i), std::string(4096, 'x'));
  const std::string growing = tmp_.File("plugin/zz.log");
  // Appends 4096 unbuffered bytes every 0.2 ms or so until the child is ended, so the file's size
  // keeps moving.
  testing_support::Child writer(
      {"/usr/bin/python3", "-c",
       "import sys, time\n"
       "f = open(sys.argv[1], 'ab', buffering=0)\n"
       "while True:\n"
       "    f.write(b'y' * 4096)\n"
       "    time.sleep(0.0002)\n",
       growing});
  while (!fs::exists(growing) || fs::file_size(growing) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Packing starts only once the file has some data, so it is read while still growing.
  ChildResult r = Publish({"pack", tmp_.File("plugin"), "--out", tmp_.File("out.tar.gz")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "connector-publish: " + growing + " changed while it was packed\n");
  EXPECT_FALSE(fs::exists(tmp_.File("out.tar.gz")));
}

// Hostile bundles signed by a trusted key: verify refuses each with the
// store's message and leaves no scratch directory behind.
TEST_F(PublishTest, VerifyRefusesHostileBundles) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Target of the absolute-name entry; checked after every case to show nothing was extracted
  // outside the scratch area.
  const std::string escaped = tmp_.File("escaped");
  // Each body is Python handed to bundle_test::PyBundle to build the archive, and want is a
  // substring of the error. The size cases use 268435456 bytes, 256 MiB. The pax case declares
  // zero-size entries but carries 64 × 900000 = 57,600,000 bytes of header. The truncated case
  // keeps 200 compressed bytes of a 256 × 40 = 10240-byte file.
  const std::vector<Case> cases = {
      {"absolute name", "add_file('" + escaped + "', b'x')", "bundle entry " + escaped + " is an absolute path"},
      {"climbing name", "add_file('manifest.yaml', MANIFEST)\nadd_file('../../escaped', b'x')",
       "bundle entry ../../escaped climbs out of the bundle"},
      {"root entry", "add_dir('./')", "bundle entry ./ resolves outside the bundle"},
      {"symbolic link", "add_entry('l', tarfile.SYMTYPE, 'main.py')", "bundle entry l is a link, which is not allowed"},
      {"hard link", "add_file('a')\nadd_entry('h', tarfile.LNKTYPE, 'a')", "bundle entry h is a link, which is not allowed"},
      {"device", "add_entry('null', tarfile.CHRTYPE)", "bundle entry null has an unsupported type"},
      {"fifo", "add_entry('p', tarfile.FIFOTYPE)", "bundle entry p has an unsupported type"},
      {"duplicate", "add_file('manifest.yaml', MANIFEST)\nadd_file('manifest.yaml', MANIFEST)",
       "/manifest.yaml: file exists"},
      {"sizes past the limit", "add_file('a', b'x')\nadd_header('b', 268435456)",
       "bundle expands past the 268435456 byte limit"},
      {"gzip bomb in records",
       "add_file('manifest.yaml', MANIFEST)\n"
       "for i in range(64):\n"
       "    ti = tarfile.TarInfo('f%d' % i)\n"
       "    ti.pax_headers = {'comment': 'x' * 900000}\n"
       "    tf.addfile(ti)\n",
       "bundle expands past its declared sizes"},
      {"truncated", "add_file('a', bytes(range(256)) * 40)\nfinish = lambda d: gzip.compress(d)[:200]",
       "reading bundle: unexpected EOF"},
      {"no manifest", "add_file('main.py', b'')", "bundle has no manifest.yaml: open "},
  };
  // verify's scratch directories go under this TMPDIR, which must be empty again after every case.
  const std::string scratch = tmp_.File("scratch");
  fs::create_directory(scratch);
  auto env = Trusting();
  env["TMPDIR"] = scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = tmp_.File("hostile.tar.gz");
    // Each case overwrites the previous bundle; value() stops the test if the write failed.
    base::WriteFileAtomic(bundle, bundle_test::PyBundle(tmp_, c.body), 0644).value();
    // Signed with the trusted key, so the refusal comes from the contents, not the signature.
    ASSERT_EQ(Publish({"sign", bundle, "--key", Key()}).exit_code, 0);
    ChildResult r = Publish({"verify", bundle}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("connector-publish: ")) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_TRUE(fs::is_empty(scratch));
  }
}

// Usage errors exit 2, failures while working exit 1, and help exits 0 with usage on standard
// output. An empty err_start matches any standard error.
TEST(PublishUsageTest, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{}, 2, "connector-publish: no command given\nusage: connector-publish <command>"},
      {{"-h"}, 0, ""},
      {{"frobnicate"}, 2, "connector-publish: unknown command frobnicate\n"},
      {{"keygen"}, 2, "connector-publish: --out is required\n"},
      {{"keygen", "-h"}, 0, ""},
      {{"pack", "dir"}, 2, "connector-publish: --out is required\n"},
      {{"pack", "--out", "x"}, 2, "connector-publish: missing argument\n"},
      {{"sign", "f", "--key"}, 2, "connector-publish: option --key needs a value\n"},
      {{"sign", "f", "--kee", "k"}, 2, "connector-publish: unknown option --kee\n"},
      {{"verify", "a", "b"}, 2, "connector-publish: unexpected argument b\n"},
      {{"verify", "/nonexistent/b.tar.gz"}, 1,
       "connector-publish: open /nonexistent/b.tar.gz: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    ChildResult r = Publish(c.args);
    EXPECT_EQ(r.exit_code, c.code) << testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    if (c.code == 0) {
      EXPECT_TRUE(r.out.starts_with("usage: connector-publish")) << r.out;
    }
  }
}

}  // namespace
