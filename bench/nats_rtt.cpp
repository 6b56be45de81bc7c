// Request/reply round trips through one local nats-server: our Link.Request
// over nats:// and ws:// against libnats' natsConnection_Request at its
// defaults and with natsOptions_SetSendAsap, sequential and with 16
// concurrent requesters; and our client alone, each thread reading its
// replies on a subscription of its own, without the link's shared inbox and
// routing. The same libnats responder answers every row; the rows take turns
// in ten rounds.
//
//   bench_nats_rtt [requests per row, default 5000]
#include <fmt/format.h>
#include <nats/nats.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "base/json.h"
#include "local_nats_server.h"
#include "rounds.h"
#include "nats/connection.h"
#include "natslink/link.h"

namespace {

using bench::Measure;
using bench::Row;
using bench::Series;
using bench::Server;

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;

natsConnection* LibnatsConnect(const std::string& url, bool send_asap) {
  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, send_asap);
  if (natsConnection_Connect(&conn, opts) != NATS_OK) {
    std::fprintf(stderr, "libnats connect failed\n");
    std::exit(1);
  }
  natsOptions_Destroy(opts);
  return conn;
}

// Answers on the body's "reply" inbox (our envelope), or on the NATS reply
// subject when the body names none. Every body is parsed, so the responder
// does the same work for every row.
void Respond(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  const std::string_view data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  auto body = base::ParseJSON(data);
  std::string reply = natsMsg_GetReply(msg) ? natsMsg_GetReply(msg) : "";
  if (body && body->contains("reply")) reply = (*body)["reply"].get<std::string>();
  static const std::string answer = R"({"ok":true,"n":1})";
  if (!reply.empty()) natsConnection_Publish(nc, reply.c_str(), answer.data(), static_cast<int>(answer.size()));
  natsMsg_Destroy(msg);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  Server server;
  natsConnection* responder_conn = LibnatsConnect(server.NatsUrl(), true);
  natsSubscription* responder = nullptr;
  natsConnection_Subscribe(&responder, responder_conn, "bench.>", Respond, nullptr);
  natsConnection_Flush(responder_conn);

  auto ours_nats = natslink::ConnectGuest(server.NatsUrl(), std::chrono::seconds(10));
  auto ours_ws = natslink::ConnectGuest(server.WsUrl(), std::chrono::seconds(10));
  if (!ours_nats || !ours_ws) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  natsConnection* lib_default = LibnatsConnect(server.NatsUrl(), false);
  natsConnection* lib_asap = LibnatsConnect(server.NatsUrl(), true);
  const nlohmann::json payload = {{"op", "bench"}, {"token", "t"}};
  const std::string body = base::DumpJSON(payload);

  auto ours = [&](natslink::Link& link) {
    return [&] { return static_cast<bool>(link.Request("bench.rtt", payload)); };
  };
  auto lib = [&](natsConnection* nc) {
    return [&body, nc] {
      natsMsg* reply = nullptr;
      if (natsConnection_Request(&reply, nc, "bench.rtt", body.data(), static_cast<int>(body.size()), 10000) !=
          NATS_OK) {
        return false;
      }
      natsMsg_Destroy(reply);
      return true;
    };
  };

  // Our client alone: each thread publishes the same envelope and reads the
  // reply on an inbox subscription of its own, without the link's shared
  // inbox and the routing of replies to their waiters. It shows what the
  // link adds to the client.
  auto client = nats::Connection::Connect({.url = server.NatsUrl()});
  if (!client) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  std::atomic<int> client_inboxes{0};
  auto client_alone = [&] {
    thread_local std::unique_ptr<nats::Subscription> sub;
    thread_local std::string envelope;
    if (!sub) {
      const std::string inbox = (*client)->Inbox(std::to_string(++client_inboxes));
      sub = std::move(*(*client)->SubscribeSync(inbox));
      (void)(*client)->Flush(std::chrono::seconds(5));
      envelope = natslink::Envelope(payload, inbox);
    }
    if (!(*client)->Publish("bench.rtt", envelope)) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    return static_cast<bool>(sub->NextMsg(ctx));
  };

  std::vector<Row> rows;
  for (int threads : {1, 16}) {
    const std::string suffix = threads == 1 ? "sequential" : "16 concurrent";
    std::vector<Series> series = {
        {"ours nats:// " + suffix, threads, ours(**ours_nats)},
        {"ours ws:// " + suffix, threads, ours(**ours_ws)},
        {"libnats default " + suffix, threads, lib(lib_default)},
        {"libnats send-asap " + suffix, threads, lib(lib_asap)},
        {"our client alone " + suffix, threads, client_alone},
    };
    for (Row& row : Measure(series, n, kRounds)) rows.push_back(std::move(row));
  }
  std::printf("%-34s %10s %10s %12s\n", "row", "p50 us", "p99 us", "req/s");
  for (const auto& r : rows) std::printf("%-34s %10.1f %10.1f %12.0f\n", r.name.c_str(), r.p50_us, r.p99_us, r.rps);
  for (int base = 0; base < 10; base += 5) {
    const Row& nats = rows[base];
    const Row& ws = rows[base + 1];
    const Row& fastest = rows[base + 3];
    const Row& alone = rows[base + 4];
    std::printf(
        "%s: ours nats/libnats send-asap p50 %.2fx, p99 %.2fx, req/s %.2fx; ours ws/ours nats p50 %.2fx; "
        "our client alone/libnats send-asap p50 %.2fx\n",
        base == 0 ? "sequential" : "16 concurrent", nats.p50_us / fastest.p50_us, nats.p99_us / fastest.p99_us,
        nats.rps / fastest.rps, ws.p50_us / nats.p50_us, alone.p50_us / fastest.p50_us);
  }

  (*client)->Close();
  (*ours_nats)->Close();
  (*ours_ws)->Close();
  natsConnection_Destroy(lib_default);
  natsConnection_Destroy(lib_asap);
  natsSubscription_Destroy(responder);
  natsConnection_Destroy(responder_conn);
  return 0;
}
