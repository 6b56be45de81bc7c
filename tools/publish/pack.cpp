// Packing a plugin directory into a reproducible bundle: the same tree always
// gives the same bytes (sorted entries, fixed modes, zero times and owners,
// a gzip header without a time stamp).
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/unique_fd.h"
#include "commands.h"
#include "bundle/manifest.h"
#include "bundle/tree_files.h"

namespace publish {
namespace {

// One node of the packed tree, as Collect records it and WriteTar turns it into a tar header;
// owners, times and mode bits beyond owner-execute never reach the bundle.
struct Entry {
  std::string rel;  // relative to the packed directory, "/"-separated
  bool dir = false;
  // Only ever 0755 or 0644, never the source mode itself.
  mode_t perm = 0;
  // The byte count written into the header: zero for directories, and WriteData refuses a file
  // whose length no longer matches it.
  std::int64_t size = 0;
};

// A version-control folder: the history of the plugin, not a part of it.
bool IsVersionControl(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Only the last path element is compared, so a folder with one of these names is matched at any
  // depth.
  return name == ".git" || name == ".hg" || name == ".svn";
}

// Every file and directory below `root`, sorted by name, version-control
// folders left out (and named on standard error); anything else is refused.
base::Result<std::vector<Entry>> Collect(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<Entry> entries;
  std::error_code ec;
  // Errors from the constructor and from increment land in `ec` and end the loop; they are
  // reported after it. With no follow option, directory symbolic links are not descended into.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    // generic_string gives "/" separators on every platform, so the names in the bundle and their
    // order do not depend on the host.
    const std::string rel = fs::relative(it->path(), root).generic_string();
    const bundle::Node node = TRY(bundle::statNode(path));
    const bool dir = node.type == bundle::NodeType::kDirectory;
    if (dir && IsVersionControl(it->path())) {
      std::fprintf(stderr, "connector-publish: leaving out %s (version control)\n", rel.c_str());
      // Keeps the iterator from entering the folder, so its contents are left out along with it.
      it.disable_recursion_pending();
      continue;
    }
    if (node.type == bundle::NodeType::kOther) {
      return base::Failf("{} is {}; a bundle holds only files and directories", path,
                         it->is_symlink() ? "a symbolic link" : "not a regular file");
    }
    // Only the owner-execute bit of the source mode decides: a file at 0700 or 0744 becomes 0755,
    // one at 0600 or 0664 becomes 0644; directories are always 0755.
    const mode_t perm = dir || (node.mode & 0100) != 0 ? 0755 : 0644;
    entries.push_back({rel, dir, perm, dir ? 0 : static_cast<std::int64_t>(node.size)});
  }
  if (ec) return base::Failf("read {}: {}", root, ec.message());
  // Plain byte order on the "/"-separated names puts each directory before everything below it,
  // since a prefix sorts first: "a" precedes "a/b", and "a.txt" precedes "a/b" because "." sorts
  // before "/".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return entries;
}

// Gzip-compresses what libarchive writes into the output file.
class GzipSink {
 public:
  // Window bits of 16 + MAX_WBITS ask zlib for a gzip wrapper instead of a zlib one, and level 9
  // is its strongest compression. A failure is kept in error_, which Pack checks before any Write.
  explicit GzipSink(base::AtomicFile& out) : out_(out) {
    if (deflateInit2(&zs_, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      error_ = base::Error("gzip: cannot start");
    }
  }
  ~GzipSink() { deflateEnd(&zs_); }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  // Feeds `size` bytes to deflate and writes each chunk of output to the file. The loop repeats
  // while deflate filled the whole buffer, since more output may then be pending; a partly filled
  // buffer means the input is used up. Archive data comes with Z_NO_FLUSH; Pack calls once more
  // with no input and Z_FINISH for the gzip trailer.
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

// Reports the whole block as taken on success; -1 makes libarchive fail its call, and WriteTar
// then reports the sink's own error first.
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

// libarchive's reason, or a stand-in when it set none.
std::string ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// Copies exactly the `size` bytes that the entry's header declared; a file
// that grew or shrank since it was listed would make a corrupt bundle.
base::Status WriteData(archive* a, const std::string& path, std::int64_t size) {
  const base::UniqueFd fd = TRY(bundle::openNoFollow(path));
  char buf[64 * 1024];
  // Example with a declared size of 10: the first read asks for 11, gets 10, and the next read of
  // 1 gets 0 with nothing left, which ends the copy. Had the file grown, the first read would
  // return 11, more than `left`; had it shrunk to 8, the second read would get 0 with 2 still
  // left.
  for (std::int64_t left = size;;) {
    // One byte more than is left shows a file that grew.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left + 1, sizeof buf));
    const ssize_t n = ::read(fd.get(), buf, want);
    // An interrupted read is retried with the same request.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::SystemError("read", path, errno));
    if (n > left || (n == 0 && left > 0)) return base::Failf("{} changed while it was packed", path);
    if (n == 0) return {};
    if (archive_write_data(a, buf, static_cast<std::size_t>(n)) != n) {
      return base::Failf("write bundle: {}", ArchiveError(a));
    }
    left -= n;
  }
}

base::Status WriteTar(const std::string& root, const std::vector<Entry>& entries, GzipSink& sink) {
  std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
  // Pax-restricted output stays plain ustar unless an entry needs extended headers.
  archive_write_set_format_pax_restricted(a.get());
  // A last block of 1 byte stops libarchive from padding the output to a full block, so the stream
  // ends right after the tar trailer.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // The sink's error comes first, since libarchive only sees the -1 from WriteCallback and its own
  // text would say less.
  auto fail = [&]() -> base::Status {
    if (sink.error()) return base::Fail(*sink.error());
    return base::Failf("write bundle: {}", ArchiveError(a.get()));
  };
  // Every byte goes through WriteCallback into `sink`; no open or close callbacks are given
  // because Pack owns the output file.
  if (archive_write_open(a.get(), &sink, nullptr, WriteCallback, nullptr) != ARCHIVE_OK) return fail();
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.rel.c_str());
    archive_entry_set_filetype(entry.get(), e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), e.perm);
    archive_entry_set_size(entry.get(), e.size);
    // Zero times and owners, with the fixed permissions from Collect, leave only names, types and
    // sizes to shape each header.
    archive_entry_set_mtime(entry.get(), 0, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail();
    // The data has to follow its own header and match e.size exactly, which WriteData enforces.
    if (!e.dir) TRY(WriteData(a.get(), root + "/" + e.rel, e.size));
  }
  // Closing writes the tar trailer through the sink; the gzip trailer is added afterwards by Pack.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail();
  return {};
}

}  // namespace

// Checks the manifest, read up to 1 MiB, and its entry file before walking the tree, then packs
// into an atomic file. Commit is reached only after the tar and gzip trailers are written; each
// earlier failure returns without it.
base::Status Pack(const std::string& dir, const std::string& out) {
  const std::string manifest_text = TRY(base::ReadFile(dir + "/manifest.yaml", 1024 * 1024));
  const bundle::Manifest manifest = TRY(bundle::ParseManifest(manifest_text));
  const std::string entry = dir + "/" + manifest.entry;
  // Fails both when the entry cannot be examined and when it is a directory or any other kind of
  // node.
  if (auto node = bundle::statNode(entry); !node || node->type != bundle::NodeType::kFile) {
    return base::Failf("entry {} is not a file in {}", manifest.entry, dir);
  }
  const std::vector<Entry> entries = TRY(Collect(dir));
  base::AtomicFile file = TRY(base::AtomicFile::Create(out, 0644));
  // Declared after `file`, so the deflate stream is ended before the file itself is destroyed.
  GzipSink sink(file);
  if (sink.error()) return base::Fail(*sink.error());
  TRY(WriteTar(dir, entries, sink));
  if (!sink.Write(nullptr, 0, Z_FINISH)) return base::Fail(*sink.error());
  return file.Commit();
}

}  // namespace publish
