// Verifying bundles and catalogues as the connector does before it trusts them.
#include <fmt/format.h>

#include <fstream>

#include "base/files.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "bundle/digest.h"
#include "bundle/store.h"
#include "bundle/trusted_keys.h"
#include "bundle/unpack.h"
#include "catalog/client.h"
#include "catalog/source.h"
#include "commands.h"

namespace publish {
namespace {

// Gives the generation time, the plugin count and the connector when one is set, then one line per
// version with its status in parentheses when it has one.
std::string Summary(const catalog::Index& index) {
  std::string out = fmt::format(
      "catalogue generated at {}: {} plugins{}\n",
      index.generated_at ? base::FormatRFC3339(*index.generated_at) : "(no time)",
      index.plugins.size(), index.connector.empty() ? "" : ", connector " + index.connector);
  for (const catalog::Entry& e : index.plugins) {
    for (const catalog::Version& v : e.versions) {
      out += fmt::format("  {} {}{}\n", e.name, v.version, v.status.empty() ? "" : " (" + v.status + ")");
    }
  }
  return out;
}

// A bundle starts with the gzip magic; a catalogue with JSON text.
bool IsGzip(const std::string& file) {
  // A file shorter than two bytes or one that cannot be opened gives false and is then treated as
  // a catalogue.
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == '\x1f' && magic[1] == '\x8b';
}

}  // namespace

// The signature is checked against the trusted keys before anything is unpacked; unpacking into a
// scratch directory then yields the bundle's manifest, while digest and size come from the bytes
// as read.
base::Result<CheckedBundle> CheckBundle(const std::string& file, const std::string& sig) {
  const std::string bytes =
      TRY(base::ReadFile(file, static_cast<std::size_t>(bundle::kMaxBundleBytes) + 1));
  const std::string signature = TRY(base::ReadFile(sig, 4096));
  TRY(bundle::Verify(bytes, signature, bundle::loadTrustedKeys()));
  const base::TempDir scratch = TRY(base::TempDir::Create("connector-publish-"));
  bundle::Manifest manifest = TRY(bundle::unpackBundle(bytes, scratch.path()));
  return CheckedBundle{.digest = bundle::Digest(bytes),
                       .size = static_cast<std::int64_t>(bytes.size()),
                       .manifest = std::move(manifest)};
}

base::Result<std::string> Verify(const std::string& target, const std::string& sig) {
  // A target containing "://" is a remote catalogue, fetched and verified by the catalogue client;
  // `sig` is not used then.
  if (target.find("://") != std::string::npos) {
    const catalog::Client client(target, bundle::loadTrustedKeys(), "");
    return Summary(TRY(client.Fetch(base::Context::Background())));
  }
  // Without an explicit signature path, the signature is looked for beside the target, with ".sig"
  // appended to its name.
  const std::string sig_file = sig.empty() ? target + ".sig" : sig;
  if (IsGzip(target)) {
    const CheckedBundle checked = TRY(CheckBundle(target, sig_file));
    return fmt::format("{}  {} {}\n", checked.digest, checked.manifest.name, checked.manifest.version);
  }
  const std::string document =
      TRY(base::ReadFile(target, static_cast<std::size_t>(catalog::kMaxCatalogBytes)));
  const std::string signature =
      TRY(base::ReadFile(sig_file, static_cast<std::size_t>(catalog::kMaxSignatureBytes)));
  // The signature is checked before the document is decoded, so a document whose signature fails
  // is never parsed.
  TRY_WRAP(bundle::Verify(document, signature, bundle::loadTrustedKeys()), "catalogue signature");
  return Summary(TRY_WRAP(catalog::DecodeIndex(document), "catalogue is not readable"));
}

}  // namespace publish
