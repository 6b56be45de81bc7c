// `connector install` of a large bundle from an HTTP site and from an OCI
// registry, against `curl -o` of the same bytes followed by `tar xzf`, in
// the same run; and the connector's peak anonymous memory for two bundle
// sizes, which must not grow with the bundle (downloads stream to a file that
// is hashed and unpacked from a mapping).
//
//   bench_catalog_install [--mib N] [--small-mib M] [--rounds R]
//
// Publishes two plugins of incompressible data (N and M MiB) with
// connector-publish into a site served by `python3 -m http.server` and into a
// `docker-registry` on loopback, then runs the rows in R rounds, taking turns.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bundle/digest.h"
#include "local_nats_server.h"  // FreePort, Accepting

namespace {

namespace fs = std::filesystem;

// Thrown, so that the servers and the work directory go on the way out.
[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

struct Run {
  double seconds = 0;
  // Sampled from /proc/<pid>/status every millisecond: anonymous pages, and
  // the high-water mark of all resident pages (a mapped file's included).
  // The kernel's ru_maxrss would not do: a spawned child inherits the
  // high-water mark of this process until it has exec'd.
  long peak_anon_kib = 0;
  long hwm_kib = 0;
};

// The value of a "Key:   123 kB" line of /proc/<pid>/status.
long StatusKiB(const std::string& status, std::string_view key) {
  const std::size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size());
}

void SampleMemory(pid_t pid, Run& run) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  const std::string status{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  run.peak_anon_kib = std::max(run.peak_anon_kib, StatusKiB(status, "RssAnon:"));
  run.hwm_kib = std::max(run.hwm_kib, StatusKiB(status, "VmHWM:"));
}

// Runs argv with `env` added to this process's environment and its output
// in `log`; dies when it fails. With `sample`, polls its anonymous memory.
Run Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& log, bool sample) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    Die("cannot run " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  while (sample && ::waitpid(pid, &status, WNOHANG) == 0) {
    SampleMemory(pid, run);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!sample) ::waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(fmt::format("{} failed (status {:#x}); see {}", argv[0], status, log));
  }
  return run;
}

// A program serving until the object goes.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::string& log, int port) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) Die("cannot run " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 1000 && !bench::Accepting(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!bench::Accepting(port)) Die(argv[0] + " does not listen; see " + log);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};

void Write(const fs::path& path, const std::string& text) { base::WriteFileAtomic(path.string(), text, 0644).value(); }

// A plugin tree whose one data file holds `mib` MiB of incompressible bytes.
fs::path MakePlugin(const fs::path& work, const std::string& name, int mib) {
  const fs::path tree = work / name;
  fs::create_directories(tree);
  Write(tree / "manifest.yaml", fmt::format("name: {}\nversion: 1.0.0\nhost_api: 2\npublisher: Bench\n"
                                            "summary: {} MiB of data\nentry: main.py\n", name, mib));
  Write(tree / "main.py", "print(1)\n");
  std::mt19937_64 rng(static_cast<unsigned>(mib));
  std::string data(static_cast<std::size_t>(mib) << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  Write(tree / "data.bin", data);
  return tree;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Source {
  std::string name;
  std::string catalog_url;  // for the connector
  std::string bundle_url;   // the big bundle's bytes, for curl
  std::vector<double> connector{}, baseline{};
};

using Env = std::map<std::string, std::string>;
using Plugins = std::vector<std::pair<std::string, int>>;  // name, MiB

// The work directory's programs: each runs to its end, its output in the log.
struct Runner {
  fs::path work;
  Run operator()(const std::vector<std::string>& args, const Env& env = {}, bool sample = false) const {
    return Spawn(args, env, (work / "log").string(), sample);
  }
  std::string File(const std::string& name) const { return (work / name).string(); }
};

// Packs, signs and lists each plugin in publish/catalog.json; returns each
// bundle's digest (the registry's name of its blob).
std::map<std::string, std::string> MakeBundles(const Runner& run, const Plugins& plugins, const Env& trust) {
  std::map<std::string, std::string> digest;
  for (const auto& [name, size] : plugins) {
    const std::string bundle = run.File(name + "-1.0.0.tar.gz");
    run({BENCH_PUBLISH, "pack", MakePlugin(run.work / "trees", name, size).string(), "--out", bundle});
    run({BENCH_PUBLISH, "sign", bundle, "--key", run.File("keys/publisher.key")});
    run({BENCH_PUBLISH, "add", bundle, "--catalog", run.File("publish/catalog.json")}, trust);
    digest[name] = bundle::Digest(base::ReadFile(bundle, 256u << 20).value());
    fs::remove(bundle);
  }
  fs::remove_all(run.work / "trees");
  return digest;
}

// The rows take turns; which of a source's two goes first alternates.
void Time(std::vector<Source>& sources, int rounds, const std::function<double(const Source&)>& install,
          const std::function<double(const Source&)>& curl_tar) {
  for (Source& s : sources) install(s);  // warm-up: page cache and servers
  for (int r = 0; r < rounds; ++r) {
    for (Source& s : sources) {
      if (r % 2 == 0) s.connector.push_back(install(s));
      s.baseline.push_back(curl_tar(s));
      if (r % 2 == 1) s.connector.push_back(install(s));
    }
  }
  std::printf("\n%-10s %14s %16s %7s\n", "source", "install (s)", "curl+tar (s)", "ratio");
  for (const Source& s : sources) {
    const double ours = Median(s.connector), theirs = Median(s.baseline);
    std::printf("%-10s %14.3f %16.3f %6.2fx\n", s.name.c_str(), ours, theirs, ours / theirs);
  }
}

void Bench(const fs::path& work, int mib, int small_mib, int rounds) {
  const Runner run{work};
  std::printf("publishing bundles of %d and %d MiB...\n", mib, small_mib);
  std::fflush(stdout);
  run({BENCH_PUBLISH, "keygen", "--out", run.File("keys")});
  const Env trust{{"VORN_TRUSTED_KEYS", base::ReadFile(run.File("keys/publisher.pub"), 4096).value()}};
  const Plugins plugins{{"big", mib}, {"small", small_mib}};
  const std::map<std::string, std::string> digest = MakeBundles(run, plugins, trust);

  const int http_port = bench::FreePort();
  const int registry_port = bench::FreePort();
  const std::string registry_host = fmt::format("127.0.0.1:{}", registry_port);
  Write(work / "registry.yml",
        fmt::format("version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                    "storage:\n  filesystem:\n    rootdirectory: {}\nhttp:\n  addr: {}\n",
                    run.File("registry"), registry_host));
  const Server registry({"docker-registry", "serve", run.File("registry.yml")}, run.File("log"), registry_port);
  for (const std::string& dest : {run.File("site"), "oci+http://" + registry_host + "/bench"}) {
    run({BENCH_PUBLISH, "publish", run.File("publish/catalog.json"), "--key", run.File("keys/publisher.key"),
         dest.starts_with("oci") ? "--registry" : "--site", dest});
  }
  fs::remove_all(work / "publish");
  const Server site({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", run.File("site"),
                     std::to_string(http_port)},
                    run.File("log"), http_port);

  const std::string http = fmt::format("http://127.0.0.1:{}", http_port);
  std::vector<Source> sources{
      {.name = "http", .catalog_url = http, .bundle_url = http + "/bundles/big-1.0.0.tar.gz"},
      {.name = "registry",
       .catalog_url = "oci+http://" + registry_host + "/bench",
       .bundle_url = fmt::format("http://{}/v2/bench/big/blobs/sha256:{}", registry_host, digest.at("big"))}};
  Write(work / "connector.yaml", fmt::format("state_dir: {}\nproviders: []\n", run.File("state")));
  const auto install = [&](const Source& s, const std::string& plugin, bool sample) {
    Env env = trust;
    env["VORN_CATALOG_URL"] = s.catalog_url;
    const Run r = run({BENCH_CONNECTOR, "install", plugin, "--config", run.File("connector.yaml")}, env, sample);
    fs::remove_all(work / "state");
    return r;
  };
  const auto curl_tar = [&](const Source& s) {
    fs::create_directories(work / "baseline");
    const std::string file = run.File("baseline/bundle.tar.gz");
    const double took = run({"curl", "-sSf", "-o", file, s.bundle_url}).seconds +
                        run({"tar", "xzf", file, "-C", run.File("baseline")}).seconds;
    fs::remove_all(work / "baseline");
    return took;
  };

  std::printf("installing %d MiB, %d rounds...\n", mib, rounds);
  std::fflush(stdout);
  Time(sources, rounds, [&](const Source& s) { return install(s, "big", false).seconds; }, curl_tar);

  std::printf("\n%-10s %8s %18s %16s\n", "source", "bundle", "peak RssAnon KiB", "VmHWM KiB");
  for (const Source& s : sources) {
    for (const auto& [name, size] : plugins) {
      const Run r = install(s, name, true);
      std::printf("%-10s %4d MiB %18ld %16ld\n", s.name.c_str(), size, r.peak_anon_kib, r.hwm_kib);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 100, small_mib = 10, rounds = 3;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = i + 1 < argc ? std::max(1, std::atoi(argv[i + 1])) : 0;
    if (flag == "--mib" && value) mib = value;
    else if (flag == "--small-mib" && value) small_mib = value;
    else if (flag == "--rounds" && value) rounds = value;
    else {
      std::fprintf(stderr, "usage: bench_catalog_install [--mib N] [--small-mib M] [--rounds R]\n");
      return 2;
    }
  }
  char dir_template[] = "/tmp/bench-install-XXXXXX";
  const fs::path work = ::mkdtemp(dir_template);
  try {
    Bench(work, mib, small_mib, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_catalog_install: %s (work directory kept: %s)\n", e.what(), work.c_str());
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
