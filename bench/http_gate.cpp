// A GET through the plugin HTTP gate against the same GET with libcurl
// directly, both to a local keep-alive server and both reusing their
// connection.
//
//   bench_http_gate [requests per row, default 20000]
//
// The two rows take turns request by request, so a change of load on the
// shared machine falls on both alike. Prints p50, p99 and requests per second per row,
// the gate's p50 and p99 over libcurl's, what the gate adds at p50, and how
// many connections each row's server accepted (1 when kept alive).
#include "egress/http_gate.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unit/egress/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using egress::testing::HttpTestServer;
using egress::testing::Reply;
using egress::testing::SeenRequest;

Reply Answer(const SeenRequest&) {
  return Reply{.headers = {{"Content-Type", "application/json"}},
               .body = R"({"id":7,"key":"ACME-7","fields":{"summary":"A ticket"}})"};
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The baseline: one easy handle, kept, so libcurl reuses its connection.
class DirectCurl {
 public:
  explicit DirectCurl(const std::string& url) : easy_(curl_easy_init()), url_(url) {
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~DirectCurl() { curl_easy_cleanup(easy_); }
  void Get() {
    body_.clear();
    long status = 0;
    if (curl_easy_perform(easy_) != CURLE_OK ||
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      Die("direct GET failed");
    }
  }

 private:
  CURL* easy_;
  std::string url_;
  std::string body_;
};

void Report(const char* name, std::vector<double> us, double seconds) {
  std::sort(us.begin(), us.end());
  std::printf("%-22s p50 %7.1f us  p99 %7.1f us  %8.0f req/s\n", name, us[us.size() / 2],
              us[us.size() * 99 / 100], us.size() / seconds);
}

double Percentile(std::vector<double> us, double p) {
  std::sort(us.begin(), us.end());
  return us[static_cast<std::size_t>(us.size() * p)];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  HttpTestServer gate_server(Answer);
  HttpTestServer curl_server(Answer);
  const std::string host = "127.0.0.1:" + std::to_string(gate_server.port());
  auto gate = egress::NewHTTPGate({egress::Rule{.host = host, .methods = {"GET"}}}, {}, nullptr);
  const std::string gate_url = gate_server.Origin() + "/rest/api/2/issue/ACME-7";
  DirectCurl direct(curl_server.Origin() + "/rest/api/2/issue/ACME-7");

  std::vector<double> through_gate, with_curl;
  Clock::duration gate_time{}, curl_time{};
  for (int i = 0; i < requests; ++i) {
    auto t0 = Clock::now();
    auto got = gate->Do(base::Context::Background(), "", "GET", gate_url, {}, "", false);
    if (!got || got->status != 200) Die(got ? "gate status" : got.error().message());
    const auto t1 = Clock::now();
    direct.Get();
    const auto t2 = Clock::now();
    through_gate.push_back(Micros(t1 - t0));
    with_curl.push_back(Micros(t2 - t1));
    gate_time += t1 - t0;
    curl_time += t2 - t1;
  }
  Report("gate (Do)", through_gate, std::chrono::duration<double>(gate_time).count());
  Report("libcurl directly", with_curl, std::chrono::duration<double>(curl_time).count());
  const double gate_p50 = Percentile(through_gate, 0.5), curl_p50 = Percentile(with_curl, 0.5);
  std::printf("gate/libcurl: p50 %.2fx  p99 %.2fx;  the gate adds %.1f us at p50\n",
              gate_p50 / curl_p50, Percentile(through_gate, 0.99) / Percentile(with_curl, 0.99),
              gate_p50 - curl_p50);
  std::printf("connections accepted: gate %d, libcurl %d (of %d requests each)\n",
              gate_server.Connections(), curl_server.Connections(), requests);
  gate->Stop();
  return 0;
}
