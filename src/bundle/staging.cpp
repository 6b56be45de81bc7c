/*
 * Creates, removes and sweeps the per-installer staging directories of the store. makeStaging adds
 * ".unpacking-" and 16 random hexadecimal digits to the target path. clearStaleStaging removes
 * from the store root every entry whose name contains ".unpacking" and whose modification time is
 * more than an hour old.
 */
#include "bundle/staging.h"

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/random.h"
#include "bundle/tree_files.h"

namespace bundle {
namespace {

constexpr std::string_view kStagingMark = ".unpacking";
constexpr auto kStaleAfter = std::chrono::hours(1);

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xf];
  }
  return out;
}

}  // namespace

base::Result<std::string> makeStaging(const std::string& target) {
  // 8 random bytes give 16 hexadecimal digits.
  const std::string unique = Hex(TRY(base::RandomBytes(8)));
  const std::string staging = target + std::string(kStagingMark) + "-" + unique;
  // makeDir reports false when the path already exists; that is refused rather than reused.
  if (!TRY(makeDir(staging))) return base::Failf("mkdir {}: file exists", staging);
  return staging;
}

void removeStaging(const std::string& staging) {
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
}

void clearStaleStaging(const std::string& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // An error opening or advancing the listing ends the sweep quietly.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(kStagingMark) == std::string::npos) continue;
    std::error_code time_ec;
    const auto changed = fs::last_write_time(it->path(), time_ec);
    // An entry whose time cannot be read is left alone.
    if (!time_ec && now - changed > kStaleAfter) removeStaging(it->path().string());
  }
}

}  // namespace bundle
