// Packing a plugin directory into a reproducible bundle: the same tree always
// gives the same bytes (sorted entries, fixed modes, zero times and owners,
// a gzip header without a time stamp).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "commands.h"
#include "bundle/manifest.h"

namespace publish {
namespace {

struct Entry {
  std::string rel;  // relative to the packed directory, "/"-separated
  bool dir = false;
  mode_t perm = 0;
  std::int64_t size = 0;
};

// Every file and directory below `root`, sorted by name; anything else is refused.
base::Result<std::vector<Entry>> Collect(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    const std::string rel = fs::relative(it->path(), root).generic_string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SystemError("stat", path, errno));
    if (S_ISLNK(st.st_mode)) {
      return base::Failf("{} is a symbolic link; a bundle holds only files and directories", path);
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      return base::Failf("{} is not a regular file; a bundle holds only files and directories", path);
    }
    const bool dir = S_ISDIR(st.st_mode);
    const mode_t perm = dir || (st.st_mode & S_IXUSR) ? 0755 : 0644;
    entries.push_back({rel, dir, perm, dir ? 0 : static_cast<std::int64_t>(st.st_size)});
  }
  if (ec) return base::Failf("read {}: {}", root, ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return entries;
}

// Gzip-compresses what libarchive writes into the output file.
class GzipSink {
 public:
  explicit GzipSink(base::AtomicFile& out) : out_(out) {
    if (deflateInit2(&zs_, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      error_ = base::Error("gzip: cannot start");
    }
  }
  ~GzipSink() { deflateEnd(&zs_); }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  bool Write(const void* data, std::size_t size, int flush) {
    zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zs_.avail_in = static_cast<uInt>(size);
    unsigned char buf[64 * 1024];
    do {
      zs_.next_out = buf;
      zs_.avail_out = sizeof buf;
      if (deflate(&zs_, flush) == Z_STREAM_ERROR) {
        error_ = base::Error("gzip: compression failed");
        return false;
      }
      const std::size_t n = sizeof buf - zs_.avail_out;
      if (auto written = out_.Write({reinterpret_cast<char*>(buf), n}); !written) {
        error_ = written.error();
        return false;
      }
    } while (zs_.avail_out == 0);
    return true;
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  base::AtomicFile& out_;
  z_stream zs_{};
  std::optional<base::Error> error_;
};

la_ssize_t WriteCallback(archive*, void* sink, const void* data, size_t size) {
  return static_cast<GzipSink*>(sink)->Write(data, size, Z_NO_FLUSH) ? static_cast<la_ssize_t>(size)
                                                                     : -1;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

base::Status WriteData(archive* a, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("open", path, errno));
  char buf[64 * 1024];
  base::Status status;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = base::Fail(base::SystemError("read", path, errno));
    if (n <= 0) break;
    if (archive_write_data(a, buf, static_cast<std::size_t>(n)) != n) {
      status = base::Failf("write bundle: {}", archive_error_string(a));
      break;
    }
  }
  ::close(fd);
  return status;
}

base::Status WriteTar(const std::string& root, const std::vector<Entry>& entries, GzipSink& sink) {
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  auto fail = [&]() -> base::Status {
    if (sink.error()) return base::Fail(*sink.error());
    return base::Failf("write bundle: {}", archive_error_string(a.get()));
  };
  if (archive_write_open(a.get(), &sink, nullptr, WriteCallback, nullptr) != ARCHIVE_OK) return fail();
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.rel.c_str());
    archive_entry_set_filetype(entry.get(), e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), e.perm);
    archive_entry_set_size(entry.get(), e.size);
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail();
    if (!e.dir) TRY(WriteData(a.get(), root + "/" + e.rel));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail();
  return {};
}

}  // namespace

base::Status Pack(const std::string& dir, const std::string& out) {
  const std::string manifest_text = TRY(base::ReadFile(dir + "/manifest.yaml", 1024 * 1024));
  const bundle::Manifest manifest = TRY(bundle::ParseManifest(manifest_text));
  struct stat st {};
  const std::string entry = dir + "/" + manifest.entry;
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Failf("entry {} is not a file in {}", manifest.entry, dir);
  }
  const std::vector<Entry> entries = TRY(Collect(dir));
  base::AtomicFile file = TRY(base::AtomicFile::Create(out, 0644));
  GzipSink sink(file);
  if (sink.error()) return base::Fail(*sink.error());
  TRY(WriteTar(dir, entries, sink));
  if (!sink.Write(nullptr, 0, Z_FINISH)) return base::Fail(*sink.error());
  return file.Commit();
}

}  // namespace publish
