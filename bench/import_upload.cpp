// The import job's upload and its memory, through one local nats-server.
//
// Throughput: the bundle of each repository is uploaded (a) by the connector's
// own upload (repojobs::UploadBundle through a natslink::Link) and (b) by a
// libnats baseline that sends the same bytes in the same 512 KiB chunks and
// the same request body, Base64 by OpenSSL, with natsConnection_Request at
// send-asap. One libnats responder answers both: it checks that the chunks of
// a job come in order and adds up their bytes, and replies {"ok":true}.
//
// Memory: the whole import job (mirror clone, bundle, upload) runs in a child
// process of this program; the child reads its own resident set when idle and
// its peak during the job from /proc/self/status (git runs in processes of its
// own and is not counted). The git host is the cached repository itself: a
// global git configuration maps the provider's remote URL onto it.
//
//   bench_import_upload [--rounds N] REPO.git [REPO.git ...]
//
// REPO.git are repositories made by bench/make_large_repo.sh.
#include <fcntl.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <openssl/evp.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "local_nats_server.h"
#include "natslink/link.h"
#include "natslink/service.h"
#include "repojobs/jobs.h"
#include "repojobs/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kToken = "bench.access.token";
// The provider the import job is configured with; its remote URL never
// reaches the network (see GitHostConfig).
constexpr const char* kHostBase = "http://127.0.0.1:9";
constexpr const char* kHostRepo = "bench/large";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A libnats connection at its fastest setting.
natsConnection* LibnatsConnect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&nc, opts) != NATS_OK) Die("libnats: connect failed");
  natsOptions_Destroy(opts);
  return nc;
}

// What the responder saw of one job's upload.
struct Progress {
  long long next_seq = 0;
  std::size_t bytes = 0;
  bool finished = false;
  std::string fault;
};

// The one responder of every row: cheap and the same for both clients.
class Responder {
 public:
  explicit Responder(const std::string& url) : nc_(LibnatsConnect(url)) {
    const std::string subject = natslink::CommandSubject(natslink::kOpUpload);
    if (natsConnection_Subscribe(&sub_, nc_, subject.c_str(), OnMsg, this) != NATS_OK) Die("subscribe failed");
    natsSubscription_SetPendingLimits(sub_, -1, -1);
    natsConnection_Flush(nc_);
  }
  ~Responder() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }

  Progress Of(const std::string& job_id) {
    std::lock_guard lock(mu_);
    return jobs_[job_id];
  }

 private:
  static void OnMsg(natsConnection* nc, natsSubscription*, natsMsg* msg, void* self) {
    static_cast<Responder*>(self)->Answer(nc, msg);
    natsMsg_Destroy(msg);
  }

  void Answer(natsConnection* nc, natsMsg* msg) {
    simdjson::dom::element body;
    if (parser_.parse(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))).get(body)) {
      return;  // nothing to answer to; the client's deadline tells
    }
    std::string_view reply = natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "";
    if (reply.empty() && body["reply"].get(reply)) return;
    const std::string fault = Check(body);
    const std::string answer = fault.empty() ? R"({"ok":true})" : fmt::format(R"({{"error":"{}"}})", fault);
    natsConnection_Publish(nc, std::string(reply).c_str(), answer.data(), static_cast<int>(answer.size()));
  }

  // Returns what is wrong with the chunk, or nothing.
  std::string Check(simdjson::dom::element body) {
    std::string_view op, token, job_id, data;
    int64_t seq = 0;
    bool last = false;
    if (body["op"].get(op) || body["token"].get(token) || body["job_id"].get(job_id) || body["seq"].get(seq) ||
        body["data"].get(data) || body["last"].get(last)) {
      return "chunk lacks a key";
    }
    std::lock_guard lock(mu_);
    Progress& p = jobs_[std::string(job_id)];
    if (!p.fault.empty()) return p.fault;
    if (op != natslink::kOpUpload || token != kToken) {
      p.fault = "wrong op or token";
    } else if (seq != p.next_seq || p.finished) {
      p.fault = fmt::format("chunk {} after {}", seq, p.next_seq - 1);
    } else if (data.size() % 4 != 0) {
      p.fault = "data is not padded Base64";
    } else {
      const std::size_t pad = data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0;
      p.bytes += data.size() / 4 * 3 - pad;
      p.next_seq = seq + 1;
      p.finished = last;
    }
    return p.fault;
  }

  natsConnection* nc_;
  natsSubscription* sub_ = nullptr;
  simdjson::dom::parser parser_;  // used by the one delivery thread only
  std::mutex mu_;
  std::map<std::string, Progress> jobs_;
};

void ExpectComplete(Responder& responder, const std::string& job_id, std::size_t bytes) {
  const Progress p = responder.Of(job_id);
  if (!p.fault.empty() || !p.finished || p.bytes != bytes) {
    Die(fmt::format("{}: responder saw {} of {} bytes, finished {}, fault \"{}\"", job_id, p.bytes, bytes,
                    p.finished, p.fault));
  }
}

// The baseline client: the same chunks and body keys as the connector's
// upload (keys in the same order, "reply" naming an inbox of the same length,
// though the answer comes on the NATS reply subject).
void LibnatsUpload(natsConnection* nc, const std::string& path, const std::string& job_id) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  const std::string subject = natslink::CommandSubject(natslink::kOpUpload);
  std::string raw(repojobs::kChunkSize, '\0');
  std::string b64(4 * ((repojobs::kChunkSize + 2) / 3) + 1, '\0');
  std::string body;
  std::size_t sent = 0;
  for (long long seq = 0; seq == 0 || sent < size; ++seq) {
    const std::size_t want = std::min(repojobs::kChunkSize, size - sent);
    if (::pread(fd, raw.data(), want, static_cast<off_t>(sent)) != static_cast<ssize_t>(want)) Die("read " + path);
    sent += want;
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(want));
    body.clear();
    body += R"({"data":")";
    body.append(b64.data(), static_cast<std::size_t>(n));
    body += fmt::format(R"(","job_id":"{}","last":{},"op":"{}","reply":"_INBOX.{:032}.{}","seq":{},"token":"{}"}})",
                        job_id, sent == size, natslink::kOpUpload, 0, seq + 1, seq, kToken);
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, nc, subject.c_str(), body.data(), static_cast<int>(body.size()), 30000) !=
        NATS_OK) {
      Die("libnats request failed");
    }
    natsMsg_Destroy(reply);
  }
  ::close(fd);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs a program and returns its standard output; dies when it fails.
std::string Capture(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) Die("cannot run " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(args[0] + " " + args[1] + " failed");
  return out;
}

// A global git configuration that sends the provider's remote URL to `repo`.
std::string GitHostConfig(const fs::path& dir, const std::string& repo) {
  const fs::path file = dir / "gitconfig";
  std::ofstream(file) << "[url \"file://" << fs::absolute(repo).string() << "\"]\n\tinsteadOf = " << kHostBase << "/"
                      << kHostRepo << ".git\n";
  return file.string();
}

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// The child: one import job of the configured repository, uploaded as
// `job_id`; prints "idle_rss_kib peak_kib".
int RunJobChild(const std::string& nats_url, const std::string& job_id) {
  auto link = natslink::ConnectGuest(nats_url, std::chrono::seconds(30));
  if (!link) Die(link.error().message());
  config::Config cfg;
  cfg.providers.push_back({.kind = "gitea", .base_url = kHostBase, .repos = {kHostRepo}, .token = "host-token"});
  const repojobs::JobDeps deps{.requester = **link, .cfg = cfg, .token = [] { return std::string(kToken); }};
  const nlohmann::json job = {
      {"kind", "import"}, {"id", job_id}, {"provider", "gitea"}, {"base_url", kHostBase}, {"repo", kHostRepo}};
  const long idle = StatusKiB("VmRSS:");
  // Start the peak afresh: what counts is the job's, not the start-up's.
  std::ofstream("/proc/self/clear_refs") << "5\n";
  if (auto done = repojobs::RunImportJob(base::Context::Background(), deps, job); !done) {
    Die("import job: " + done.error().message());
  }
  std::printf("%ld %ld\n", idle, StatusKiB("VmHWM:"));
  (*link)->Close();
  return 0;
}

// Where the connector's upload spends its time outside the network: reading
// and Base64 alone, then also the request body built and written out as the
// link writes it. Figures in MiB/s of bundle data.
struct Phases {
  double read_base64 = 0, with_body = 0;
};

Phases MeasurePhases(const std::string& bundle, double mib) {
  Phases p;
  auto start = Clock::now();
  auto ignore = [](long long, std::string, bool) { return base::Status{}; };
  if (!repojobs::ChunkFile(bundle, 0, ignore)) Die("chunk " + bundle);
  p.read_base64 = mib / Seconds(start);
  start = Clock::now();
  std::size_t written = 0;
  auto dump = [&](long long seq, std::string data, bool last) {
    nlohmann::json payload = {{"op", natslink::kOpUpload}, {"token", kToken}, {"job_id", "phases"},
                              {"seq", seq}, {"data", std::move(data)}, {"last", last}};
    written += natslink::Envelope(payload, fmt::format("_INBOX.{:032}.{}", 0, seq + 1)).size();
    return base::Status{};
  };
  if (!repojobs::ChunkFile(bundle, 0, dump) || written == 0) Die("chunk " + bundle);
  p.with_body = mib / Seconds(start);
  return p;
}

struct Rate {
  double best = 0, sum = 0;
  int n = 0;
  void Add(double mib_s) {
    best = std::max(best, mib_s);
    sum += mib_s;
    ++n;
  }
  double Mean() const { return n ? sum / n : 0; }
};

struct RepoFigures {
  std::string name;
  double bundle_mib = 0;
  Rate ours, libnats;
  Phases phases;
  long idle_kib = 0, peak_kib = 0;
};

// Uploads `bundle` `rounds` times each way, alternating ours and the baseline.
void UploadRounds(Responder& responder, natslink::Link& link, natsConnection* baseline, const std::string& bundle,
                  int rounds, RepoFigures& f) {
  const auto size = static_cast<std::size_t>(fs::file_size(bundle));
  const repojobs::TokenSource token = [] { return std::string(kToken); };
  for (int r = 0; r < rounds; ++r) {
    const std::string ours_id = fmt::format("{}-ours-{}", f.name, r);
    auto start = Clock::now();
    if (auto sent = repojobs::UploadBundle(base::Context::Background(), link, token, ours_id, bundle); !sent) {
      Die("upload: " + sent.error().message());
    }
    f.ours.Add(f.bundle_mib / Seconds(start));
    ExpectComplete(responder, ours_id, size);

    const std::string lib_id = fmt::format("{}-libnats-{}", f.name, r);
    start = Clock::now();
    LibnatsUpload(baseline, bundle, lib_id);
    f.libnats.Add(f.bundle_mib / Seconds(start));
    ExpectComplete(responder, lib_id, size);
  }
}

RepoFigures MeasureRepo(const std::string& self, const bench::Server& server, Responder& responder,
                        natslink::Link& link, natsConnection* baseline, const std::string& repo, int rounds) {
  RepoFigures f;
  f.name = fs::path(repo).filename().string();
  char dir_template[] = "/tmp/bench-import-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const std::string bundle = (dir / "repo.bundle").string();
  Capture({"git", "-C", repo, "bundle", "create", "--quiet", bundle, "--all"});
  const auto size = static_cast<std::size_t>(fs::file_size(bundle));
  f.bundle_mib = static_cast<double>(size) / kMiB;
  UploadRounds(responder, link, baseline, bundle, rounds, f);
  f.phases = MeasurePhases(bundle, f.bundle_mib);
  fs::remove(bundle);

  // The job bundles its own mirror clone of the same objects: the same size.
  ::setenv("GIT_CONFIG_GLOBAL", GitHostConfig(dir, repo).c_str(), 1);
  const std::string job_id = f.name + "-job";
  const std::string out = Capture({self, "--job", server.NatsUrl(), job_id});
  if (std::sscanf(out.c_str(), "%ld %ld", &f.idle_kib, &f.peak_kib) != 2) Die("job child said: " + out);
  ExpectComplete(responder, job_id, size);
  fs::remove_all(dir);
  return f;
}

void Print(const std::vector<RepoFigures>& all) {
  std::printf("%-22s %9s %12s %12s %12s %12s %7s\n", "repository", "bundle", "ours best", "libnats best",
              "ours mean", "libnats mean", "ratio");
  for (const auto& f : all) {
    std::printf("%-22s %5.1f MiB %7.1f MiB/s %7.1f MiB/s %7.1f MiB/s %7.1f MiB/s %6.2fx\n", f.name.c_str(),
                f.bundle_mib, f.ours.best, f.libnats.best, f.ours.Mean(), f.libnats.Mean(),
                f.ours.best / f.libnats.best);
  }
  std::printf("\nconnector upload without the network, MiB/s\n%-22s %14s %22s\n", "repository", "read+Base64",
              "read+Base64+body JSON");
  for (const auto& f : all) {
    std::printf("%-22s %14.1f %22.1f\n", f.name.c_str(), f.phases.read_base64, f.phases.with_body);
  }
  std::printf("\nimport job in a child process: resident memory (KiB)\n");
  std::printf("%-22s %9s %10s %10s %10s %14s\n", "repository", "bundle", "idle", "peak", "peak-idle",
              "in 512K chunks");
  for (const auto& f : all) {
    const long grown = f.peak_kib - f.idle_kib;
    std::printf("%-22s %5.1f MiB %10ld %10ld %10ld %14.1f\n", f.name.c_str(), f.bundle_mib, f.idle_kib, f.peak_kib,
                grown, static_cast<double>(grown) / 512.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--job") return RunJobChild(args[1], args[2]);
  int rounds = 3;
  if (args.size() >= 2 && args[0] == "--rounds") {
    rounds = std::max(1, std::atoi(args[1].c_str()));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) Die("usage: bench_import_upload [--rounds N] REPO.git [REPO.git ...]");
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  bench::Server server;
  auto link = natslink::ConnectGuest(server.NatsUrl(), std::chrono::seconds(30));
  if (!link) Die(link.error().message());
  natsConnection* baseline = LibnatsConnect(server.NatsUrl());
  std::vector<RepoFigures> all;
  {
    Responder responder(server.NatsUrl());
    for (const auto& repo : args) all.push_back(MeasureRepo(self, server, responder, **link, baseline, repo, rounds));
  }
  Print(all);
  (*link)->Close();
  natsConnection_Destroy(baseline);
  nats_Close();
  return 0;
}
