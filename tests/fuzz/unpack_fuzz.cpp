// Bundles from arbitrary bytes. The input is a tar archive (compressed here,
// so the fuzzer works on the tar structure) or, when its first byte is 0x1f,
// the bundle itself. Whatever the archive says, nothing may land outside the
// fresh directory it is unpacked into, and only plain files (0644) and
// directories (0755) may appear inside it.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bundle/unpack.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Gzip(const std::uint8_t* data, std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, size), '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A directory of this process's own, removed when the process ends.
struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& Root() {
  static const Scratch root{[] {
    // Memory-backed when the machine has it: the disk would set the pace.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path r = base / ("fuzz-unpack-" + std::to_string(::getpid()));
    fs::create_directories(r);
    return r;
  }()};
  return root.path;
}

void CheckInside(const fs::path& sandbox, const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(sandbox)) {
    if (e.path() != dir) Fault("an entry landed outside the bundle", e.path().string());
  }
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) Fault("cannot stat", e.path().string());
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode) ? mode != 0644 : !S_ISDIR(st.st_mode) || mode != 0755) {
      Fault("an entry is not a plain file or directory with the fixed mode", e.path().string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bundle = size > 0 && data[0] == 0x1f
                                 ? std::string(reinterpret_cast<const char*>(data), size)
                                 : Gzip(data, size);
  // The sandbox holds only the target; anything else in it escaped.
  const fs::path sandbox = Root() / "sandbox";
  const fs::path dir = sandbox / "bundle";
  fs::remove_all(sandbox);
  fs::create_directories(dir);
  (void)bundle::unpack(bundle, dir.string());
  CheckInside(sandbox, dir);
  fs::remove_all(sandbox);
  return 0;
}
