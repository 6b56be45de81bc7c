// Verifying and unpacking a 50 MiB bundle, against `tar xzf` of the same file.
//
// Two bundles of about the same size: many small files, and a few large ones.
// Each run happens in a child process, so its peak memory (maximum resident
// set) is its own. The connector's side maps the bundle file, checks its
// Ed25519 signature and unpacks it with every check of an install; the
// mapped file counts in its resident set, so the table also shows the peak
// less the bundle's size.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "bundle/store.h"
#include "bundle/trusted_keys.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

// Runs argv in a child and measures its wall time and peak memory.
Run Measure(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return {took.count(), usage.ru_maxrss, status};
}

void WriteRandom(const std::string& path, std::size_t size, std::mt19937_64& rng) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  base::WriteFileAtomic(path, data, 0644).value();
}

// A plugin tree of `files` files of `each` bytes (incompressible), packed with tar.
std::string MakeBundle(const fs::path& work, const std::string& name, int files, std::size_t each) {
  std::mt19937_64 rng(42);
  const fs::path tree = work / (name + "-tree");
  fs::create_directories(tree / "data");
  base::WriteFileAtomic((tree / "manifest.yaml").string(),
                        "name: bench\nversion: 1.0.0\nhost_api: 1\nentry: main.py\n", 0644)
      .value();
  base::WriteFileAtomic((tree / "main.py").string(), "print(1)\n", 0644).value();
  for (int i = 0; i < files; ++i) {
    const fs::path dir = tree / "data" / std::to_string(i % 64);
    fs::create_directories(dir);
    WriteRandom((dir / ("f" + std::to_string(i))).string(), each, rng);
  }
  const std::string bundle = (work / (name + ".tar.gz")).string();
  const std::string cmd = "tar -C " + tree.string() + " --owner=0 --group=0 -czf " + bundle +
                          " manifest.yaml main.py data";
  if (std::system(cmd.c_str()) != 0) std::abort();
  fs::remove_all(tree);
  return bundle;
}

std::string Sign(const std::string& message, EVP_PKEY* key) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return sig;
}

// The child's side: verify and unpack as an install does.
int Unpack(const std::string& bundle_path, const std::string& sig_path, const std::string& key,
           const std::string& dir) {
  const int fd = ::open(bundle_path.c_str(), O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  const std::string_view bundle(static_cast<const char*>(map), size);
  const std::string sig = base::ReadFile(sig_path).value();
  if (!bundle::Verify(bundle, sig, {key})) return 2;
  auto manifest = bundle::unpackBundle(bundle, dir);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    return 3;
  }
  ::munmap(map, size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return Unpack(argv[2], argv[3], argv[4], argv[5]);

  const fs::path work = fs::temp_directory_path() / ("bench-bundle-" + std::to_string(::getpid()));
  fs::create_directories(work);
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> kctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(kctx.get());
  EVP_PKEY_keygen(kctx.get(), &key);
  std::string pub(32, '\0');
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  const std::string key_b64 = base::Base64Encode(pub);

  struct Shape {
    const char* name;
    int files;
    std::size_t each;
  };
  const std::vector<Shape> shapes = {{"small-25MiB", 6400, 4096},
                                     {"small-50MiB", 12800, 4096},
                                     {"large-25MiB", 5, 5 << 20},
                                     {"large-50MiB", 5, 10 << 20}};
  std::printf("%-12s %9s %9s %9s %6s %11s %11s %13s\n", "bundle", "MiB", "ours s", "tar s",
              "ratio", "ours KiB", "tar KiB", "ours-file KiB");
  for (const Shape& s : shapes) {
    const std::string bundle = MakeBundle(work, s.name, s.files, s.each);
    // Signed, then released: a child forked while this process holds the
    // bundle would start with its pages in its resident set.
    std::size_t bundle_size = 0;
    {
      const std::string bytes = base::ReadFile(bundle).value();
      base::WriteFileAtomic(bundle + ".sig", Sign(bytes, key), 0644).value();
      bundle_size = bytes.size();
    }
    const double mib = static_cast<double>(bundle_size) / (1 << 20);
    Run best_ours{1e9, 0, 0}, best_tar{1e9, 0, 0};
    for (int round = 0; round < 3; ++round) {
      const fs::path ours_dir = work / "ours";
      const fs::path tar_dir = work / "tar";
      fs::remove_all(ours_dir);
      fs::remove_all(tar_dir);
      fs::create_directories(ours_dir);
      fs::create_directories(tar_dir);
      const Run ours = Measure({"/proc/self/exe", "--child", bundle, bundle + ".sig", key_b64,
                                ours_dir.string()});
      const Run tar = Measure({"/usr/bin/tar", "-xzf", bundle, "-C", tar_dir.string()});
      if (ours.status != 0 || tar.status != 0) {
        std::fprintf(stderr, "a run failed: ours %d, tar %d\n", ours.status, tar.status);
        return 1;
      }
      if (ours.seconds < best_ours.seconds) best_ours = ours;
      if (tar.seconds < best_tar.seconds) best_tar = tar;
    }
    std::printf("%-12s %9.1f %9.3f %9.3f %6.2f %11ld %11ld %13ld\n", s.name, mib, best_ours.seconds,
                best_tar.seconds, best_ours.seconds / best_tar.seconds, best_ours.peak_kib,
                best_tar.peak_kib, best_ours.peak_kib - static_cast<long>(bundle_size / 1024));
  }
  EVP_PKEY_free(key);
  fs::remove_all(work);
  return 0;
}
