#include "bundle/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "bundle/clean_path.h"
#include "bundle/gzip_source.h"
#include "bundle/tree_files.h"

namespace bundle {
namespace {

// What tar needs beyond the file contents for one entry: its header block,
// padding, and room for a long name or a PAX record. Decompressed data past
// the declared sizes plus this allowance is refused, so a small bundle cannot
// make the reader chew through gigabytes that no file accounts for.
constexpr std::int64_t kEntryOverhead = 64 * 1024;
constexpr std::int64_t kStreamSlack = 1024 * 1024;
constexpr std::size_t kCopyBuffer = 256 * 1024;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Feeds libarchive from the gzip stream and keeps the reason of a failure
// that libarchive would only see as "read error".
struct Feed {
  GzipSource* gzip;
  std::int64_t declared = 0;
  std::int64_t entries = 0;
  std::optional<base::Error> error{};

  std::int64_t Allowed() const { return declared + (entries + 1) * kEntryOverhead + kStreamSlack; }
};

la_ssize_t ReadCallback(archive* a, void* data, const void** buffer) {
  auto* feed = static_cast<Feed*>(data);
  auto piece = feed->gzip->Next(feed->Allowed());
  if (!piece) {
    feed->error = piece.error();
    archive_set_error(a, EIO, "%s", piece.error().message().c_str());
    return -1;
  }
  *buffer = piece->data();
  return static_cast<la_ssize_t>(piece->size());
}

// The reason reading failed: the feed's own error when it had one.
base::Error ReadError(archive* a, const std::optional<base::Error>& feed_error) {
  if (feed_error && feed_error->Is(kExpandsPastDeclared)) return *feed_error;
  if (feed_error) return feed_error->Wrap("reading bundle");
  const char* text = archive_error_string(a);
  return base::Error(std::string("reading bundle: ") + (text != nullptr ? text : "unknown error"));
}

// Running totals of one unpack, its copy buffer, and the directories it made
// (so that the parents of a thousand files are created once, not each time).
struct Totals {
  std::int64_t declared = 0;
  std::int64_t written = 0;
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  std::unordered_set<std::string> made{};

  base::Status Dir(const std::string& path) {
    if (made.contains(path)) return {};
    TRY(makeDir(path));  // an existing directory is fine
    made.insert(path);
    return {};
  }
  // Creates every directory between `root` and `path` (exclusive).
  base::Status Parents(const std::string& root, const std::string& path) {
    for (std::size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      TRY(Dir(path.substr(0, slash)));
    }
    return {};
  }
};

base::Status WriteEntry(archive* a, const Feed& feed, const std::string& path,
                        std::string_view name, std::int64_t size, Totals& totals) {
  base::UniqueFd fd = TRY(createFile(path));
  std::vector<char>& buf = totals.buf;
  std::int64_t copied = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return base::Fail(ReadError(a, feed.error));
    if (n == 0) break;
    copied += n;
    totals.written += n;
    if (totals.written > kMaxBundleBytes) {
      return base::Failf("bundle expands past the {} byte limit", kMaxBundleBytes);
    }
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const ssize_t w = ::write(fd.get(), p, static_cast<std::size_t>(buf.data() + n - p));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(base::SystemError("write", path, errno));
      p += w;
    }
  }
  if (copied != size) return base::Failf("bundle entry {} does not match its declared size", name);
  if (fd.Close() != 0) return base::Fail(base::SystemError("close", path, errno));
  return {};
}

}  // namespace

base::Result<std::string> safeJoin(const std::string& dir, std::string_view name) {
  if (name.starts_with('/')) return base::Failf("bundle entry {} is an absolute path", name);
  const std::string cleaned = CleanPath(name);
  if (cleaned == ".." || cleaned.starts_with("../")) {
    return base::Failf("bundle entry {} climbs out of the bundle", name);
  }
  const std::string root = CleanPath(dir);
  const std::string joined = CleanPath(root + "/" + cleaned);
  if (!joined.starts_with(root + "/")) {
    return base::Failf("bundle entry {} resolves outside the bundle", name);
  }
  return joined;
}

base::Status unpack(std::string_view bundle, const std::string& dir) {
  if (static_cast<std::int64_t>(bundle.size()) > kMaxBundleBytes) {
    return base::Failf("bundle is larger than the {} byte limit", kMaxBundleBytes);
  }
  auto gzip = GzipSource::Open(bundle);
  if (!gzip) return base::Fail(gzip.error().Wrap("bundle is not a gzip archive"));
  Feed feed{.gzip = gzip->get()};
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &feed, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return base::Fail(ReadError(a.get(), feed.error));
  }
  const std::string root = CleanPath(dir);
  Totals totals;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return base::Fail(ReadError(a.get(), feed.error));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const std::string path = TRY(safeJoin(root, name));
    const std::int64_t size = archive_entry_size(entry);
    ++feed.entries;
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_filetype(entry) == AE_IFLNK) {
      return base::Failf("bundle entry {} is a link, which is not allowed", name);
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      TRY(totals.Parents(root, path));
      TRY(totals.Dir(path));
    } else if (archive_entry_filetype(entry) == AE_IFREG) {
      TRY(totals.Parents(root, path));
      totals.declared += size;
      feed.declared += size;
      if (totals.declared > kMaxBundleBytes) {
        return base::Failf("bundle expands past the {} byte limit", kMaxBundleBytes);
      }
      TRY(WriteEntry(a.get(), feed, path, name, size, totals));
    } else {
      return base::Failf("bundle entry {} has an unsupported type", name);
    }
  }
  // The archive's end marker ends the bundle: what follows it (padding, a
  // second stream, stray bytes) is never read, so it can neither fail nor
  // slow the unpacking.
  return {};
}

}  // namespace bundle
