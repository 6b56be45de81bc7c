#include "bundle_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "base/base64.h"
#include "base/files.h"
#include "support/child.h"

namespace bundle_test {
namespace {

const char* const kPrelude = R"(import gzip, io, sys, tarfile
out = sys.argv[1]
MANIFEST = sys.argv[2].encode()
raw = io.BytesIO()
tf = tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT)
TRAILER = b""
def finish(data):
    return gzip.compress(data)
def add_file(name, data=b"", mode=0o644):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.mode = mode
    tf.addfile(ti, io.BytesIO(data))
def add_header(name, size):
    ti = tarfile.TarInfo(name)
    ti.size = size
    buf = ti.tobuf(tf.format, tf.encoding, tf.errors)
    tf.fileobj.write(buf)
    tf.offset += len(buf)
def add_dir(name, mode=0o755):
    ti = tarfile.TarInfo(name)
    ti.type = tarfile.DIRTYPE
    ti.mode = mode
    tf.addfile(ti)
def add_entry(name, type, linkname=""):
    ti = tarfile.TarInfo(name)
    ti.type = type
    ti.linkname = linkname
    tf.addfile(ti)
)";

const char* const kEpilogue = R"(
if not tf.closed:
    tf.close()
with open(out, "wb") as f:
    f.write(finish(raw.getvalue() + TRAILER))
)";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

std::string DemoManifest(const std::string& version) {
  return "name: demo\nversion: " + version + "\nhost_api: 1\nentry: main.py\n";
}

std::string PyBundle(const testing_support::TempDir& tmp, const std::string& body) {
  const std::string script = tmp.Write("make_bundle.py", kPrelude + body + kEpilogue);
  const std::string out = tmp.File("bundle.tar.gz");
  testing_support::ChildResult r =
      testing_support::RunProgram({"/usr/bin/python3", script, out, DemoManifest()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto bytes = base::ReadFile(out);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or("");
}

std::string DemoBundle(const testing_support::TempDir& tmp, int files, const std::string& version) {
  return PyBundle(tmp, "MANIFEST = MANIFEST.replace(b'1.0.0', b'" + version +
                           "')\n"
                           "add_file('manifest.yaml', MANIFEST)\n"
                           "add_file('main.py', b'print(1)\\n')\n"
                           "for i in range(" +
                           std::to_string(files) +
                           "):\n"
                           "    add_file('lib/d%d/f%d.py' % (i % 16, i), b'x = %d\\n' % i)\n");
}

std::string PackFiles(const testing_support::TempDir& tmp,
                      const std::map<std::string, std::string>& files) {
  std::string body;
  for (const auto& [name, path] : files) {
    body += "add_file('" + name + "', open('" + path + "', 'rb').read())\n";
  }
  return PyBundle(tmp, body);
}

bundle::Installed InstallSigned(const std::string& root, const TestKey& key,
                                const std::string& bundle) {
  const bundle::Store store(root, {key.Public()});
  auto installed = store.Install(bundle, key.Sign(bundle));
  EXPECT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_TRUE(store.Record(*installed).has_value());
  return installed.value_or(bundle::Installed{});
}

TestKey::TestKey() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  seed_.resize(32);
  public_.resize(32);
  std::size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed_.data()), &n), 1);
  n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_.data()), &n), 1);
  public_ = base::Base64Encode(public_);
}

std::string TestKey::Sign(const std::string& message) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed_.data()), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()),
            1);
  return sig;
}

bundle::Installed InstallHosted(const std::string& state_dir, const TestKey& key,
                                const testing_support::TempDir& scratch, const std::string& fixtures) {
  std::filesystem::create_directories(state_dir + "/plugins");
  return InstallSigned(state_dir + "/plugins", key,
                       PackFiles(scratch, {{"manifest.yaml", fixtures + "/hosted/manifest.yaml"},
                                           {"main.py", fixtures + "/hosted/main.py"},
                                           {"rpclib.py", fixtures + "/rpclib.py"}}));
}

}  // namespace bundle_test
