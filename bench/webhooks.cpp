// Webhook callbacks per second in wake mode, with a signature header and
// without one, sent by `wrk` from a second process.
//
//   bench_webhooks [seconds per turn, default 8] [turns, default 3]
//
// The webhook servers (serveWebhooks, as the run loop starts them) listen on
// 127.0.0.1 with one wake-mode route; the wake function does what the loop's
// does, marking the instance on a Waker, and a thread standing for the loop
// waits on the waker and takes the marked ids. wrk (1 thread, 32 kept-alive
// connections) posts the same 1.3 KiB JSON body to the route, once with an
// X-Hub-Signature-256 header over it and once without; the two rows take
// turns, so a change of load on the shared machine falls on both. Per row:
// callbacks per second, wrk's p50 and p99, and this process's CPU (wrk
// excluded) per callback and as a share of one core. Every answer must be
// 200 and every callback must have woken the instance, or the run fails.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/waker.h"
#include "base/log.h"
#include "pluginhost/webhook_server.h"

namespace {

constexpr char kInstance[] = "01HZX3K4M5N6P7Q8";
constexpr char kSecret[] = "bench-webhook-s3cret";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// An issue comment as a forge sends it, 1.3 KiB.
std::string Body() {
  std::string comment;
  while (comment.size() < 900) comment += "Please look at the failing import on the nightly build. ";
  return R"({"action":"created","issue":{"number":4711,"title":"Nightly import fails",)"
         R"("html_url":"https://git.example/acme/api/issues/4711","user":{"login":"ann"},)"
         R"("labels":[{"name":"bug"},{"name":"import"}],"state":"open"},)"
         R"("comment":{"id":99187,"user":{"login":"bob"},"body":")" +
         comment +
         R"("},"repository":{"full_name":"acme/api","default_branch":"main"},)"
         R"("sender":{"login":"bob"}})";
}

std::string Sha256Hmac(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// The wrk script posting `body` with these headers.
std::string WrkScript(const std::string& dir, const std::string& name, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  const std::string path = dir + "/" + name + ".lua";
  std::ofstream script(path);
  script << "wrk.method = \"POST\"\nwrk.body = [==[" << body << "]==]\n";
  for (const auto& [header, value] : headers) {
    script << "wrk.headers[\"" << header << "\"] = \"" << value << "\"\n";
  }
  return path;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) Die("cannot start: " + command);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) Die("failed: " + command + "\n" + out);
  return out;
}

// A figure of wrk's report: the first match of `pattern`'s group.
std::string Field(const std::string& report, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(pattern))) return "";
  return m[1];
}

// A latency of wrk's distribution ("123.45us", "1.20ms", "1.00s") in µs.
double Micros(const std::string& report, const std::string& percent) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex("\\n\\s*" + percent + "%\\s+([0-9.]+)(us|ms|s)\\b"))) {
    Die("no " + percent + "% latency in:\n" + report);
  }
  const double value = std::stod(m[1]);
  return m[2] == "us" ? value : m[2] == "ms" ? value * 1e3 : value * 1e6;
}

struct Row {
  const char* name;
  std::string script;
  double requests = 0, seconds = 0, cpu = 0;
  std::vector<double> p50{}, p99{}, rates{};
};

class Bench {
 public:
  Bench() {
    base::SetLogSink([](std::string_view) {});
    std::vector<pluginhost::webhookRoute> routes = {
        {.path = std::string("/plugin/") + kInstance, .secret = kSecret, .listen = "127.0.0.1:0",
         .instance_id = kInstance}};
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    servers_ = pluginhost::serveWebhooks(ctx_, routes, [this](const std::string& id) { return Wake(id); },
                                         nullptr);
    if (servers_->Bound().size() != 1) Die("the webhook server did not listen");
    loop_ = std::jthread([this] { TakeWakes(); });
  }
  ~Bench() {
    servers_->Close();
    stop_();
  }

  std::string Url() const {
    return "http://" + servers_->Bound()[0] + "/plugin/" + kInstance + "/" + kSecret;
  }

  void Turn(Row& row, int seconds) {
    const long woken_before = woken_;
    const double cpu_before = CpuSeconds();
    const std::string report =
        Run(fmt::format("wrk -t1 -c32 -d{}s --latency -s {} {} 2>&1", seconds, row.script, Url()));
    row.cpu += CpuSeconds() - cpu_before;
    if (!Field(report, "Non-2xx or 3xx responses: (\\d+)").empty()) Die("answers other than 200:\n" + report);
    const double done = std::stod(Field(report, "(\\d+) requests in"));
    const double took = std::stod(Field(report, "requests in ([0-9.]+)s"));
    if (woken_ - woken_before < done) Die(fmt::format("{} callbacks but {} wakes", done, woken_ - woken_before));
    row.requests += done;
    row.seconds += took;
    row.rates.push_back(done / took);
    row.p50.push_back(Micros(report, "50"));
    row.p99.push_back(Micros(report, "99"));
  }

  long Polls() const { return polls_; }

 private:
  // What the run loop's wake function does, the check of a running,
  // polling instance apart.
  bool Wake(const std::string& id) {
    if (id != kInstance) return false;
    ++woken_;
    waker_.Wake(id);
    return true;
  }

  void TakeWakes() {
    while (!ctx_.Done()) {
      if (waker_.Wait(ctx_, base::Clock::now() + std::chrono::seconds(1))) polls_ += waker_.Drain().size();
    }
  }

  base::Context ctx_;
  base::Canceler stop_;
  agent::Waker waker_;
  std::atomic<long> woken_{0}, polls_{0};
  std::unique_ptr<pluginhost::WebhookServers> servers_;
  std::jthread loop_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int turns = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string dir = std::filesystem::temp_directory_path() / fmt::format("bench-webhooks-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string body = Body();
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"X-GitHub-Event", "issue_comment"},
      {"X-GitHub-Delivery", "72d3162e-cc78-11e3-81ab-4c9367dc0958"}, {"User-Agent", "GitHub-Hookshot/044aadd"}};
  auto signed_headers = headers;
  signed_headers.emplace_back("X-Hub-Signature-256", "sha256=" + Sha256Hmac(kSecret, body));
  Row unsigned_row{"unsigned", WrkScript(dir, "unsigned", body, headers)};
  Row signed_row{"X-Hub-Signature-256", WrkScript(dir, "signed", body, signed_headers)};

  Bench bench;
  Run(fmt::format("wrk -t1 -c32 -d1s -s {} {} 2>&1", signed_row.script, bench.Url()));  // warm-up
  for (int turn = 0; turn < turns; ++turn) {
    bench.Turn(turn % 2 == 0 ? unsigned_row : signed_row, seconds);
    bench.Turn(turn % 2 == 0 ? signed_row : unsigned_row, seconds);
  }
  std::printf("%d turns of %d s per row, %zu-byte body, wrk -t1 -c32\n", turns, seconds, body.size());
  for (const Row* row : {&unsigned_row, &signed_row}) {
    std::printf("%-20s %8.0f callbacks/s (turns:", row->name, row->requests / row->seconds);
    for (double rate : row->rates) std::printf(" %.0f", rate);
    std::printf(")  p50 %6.1f us  p99 %7.1f us  CPU %.1f us/callback (%.0f%% of a core)\n", Median(row->p50),
                Median(row->p99), 1e6 * row->cpu / row->requests, 100 * row->cpu / row->seconds);
  }
  std::printf("signed/unsigned callbacks/s: %.2fx; polls taken by the loop: %ld\n",
              (signed_row.requests / signed_row.seconds) / (unsigned_row.requests / unsigned_row.seconds),
              bench.Polls());
  std::filesystem::remove_all(dir);
  return 0;
}
