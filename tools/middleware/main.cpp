// connector-devmiddleware: the development middleware for the local demo.
//
//   connector-devmiddleware --write-auth DIR
//       makes a fresh callout issuer key and middleware password and writes
//       DIR/nats-auth.conf, the nats-server configuration block that puts
//       every client under the service's permissions (callout.h), and
//       DIR/middleware-auth.json, the key and password (mode 0600).
//   connector-devmiddleware --nats nats://127.0.0.1:4222 [--auth DIR] [--code CODE] [--listen PORT]
//       serves until interrupted; prints "pairing code: <code>" on standard
//       output first. With --listen, a loopback HTTP control endpoint
//       (control.h) serves on that port.
//   connector-devmiddleware --nats URL --call <connector id> --method mcp/list [--params JSON]
//       calls a connector once and prints its reply.
//   With --auth, the middleware connects as its own user of a server
//   configured with DIR/nats-auth.conf and authorises the other clients.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <nats/nats.h>

#include "base/files.h"
#include "base/json.h"
#include "control.h"
#include "middleware.h"

namespace {

volatile std::sig_atomic_t stop = 0;

int Usage() {
  std::cerr << "usage:\n"
               "  connector-devmiddleware --write-auth <dir>\n"
               "  connector-devmiddleware --nats <url> [--auth <dir>] [--code <pairing-code>] [--listen <port>]\n"
               "  connector-devmiddleware --nats <url> [--auth <dir>] --call <connector-id> --method <method> "
               "[--params <json>]\n";
  return 2;
}

constexpr std::string_view kServerConfigFile = "/nats-auth.conf";
constexpr std::string_view kSecretsFile = "/middleware-auth.json";

int WriteAuth(const std::string& dir) {
  const auto callout = devmiddleware::AuthCallout::Generate();
  auto saved = callout.Save(dir + std::string(kSecretsFile));
  if (saved) saved = base::WriteFileAtomic(dir + std::string(kServerConfigFile), callout.ServerConfig(), 0600);
  if (!saved) {
    std::cerr << "dev middleware: " << saved.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, code, cid, method, params = "{}", listen, auth, write_auth;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (flag == "--nats") url = value;
    else if (flag == "--code") code = value;
    else if (flag == "--call") cid = value;
    else if (flag == "--method") method = value;
    else if (flag == "--params") params = value;
    else if (flag == "--listen") listen = value;
    else if (flag == "--auth") auth = value;
    else if (flag == "--write-auth") write_auth = value;
    else return Usage();
  }
  if (!write_auth.empty()) return argc == 3 ? WriteAuth(write_auth) : Usage();
  if (url.empty() || (!cid.empty() && method.empty())) return Usage();

  std::optional<devmiddleware::AuthCallout> callout;
  if (!auth.empty()) {
    auto loaded = devmiddleware::AuthCallout::Load(auth + std::string(kSecretsFile));
    if (!loaded) {
      std::cerr << "dev middleware: " << loaded.error().message() << "\n";
      return 1;
    }
    callout = std::move(*loaded);
  }
  auto mw = devmiddleware::Middleware::Start(url, code, std::move(callout));
  if (!mw) {
    std::cerr << "dev middleware: " << mw.error().message() << "\n";
    return 1;
  }
  if (!cid.empty()) {
    auto parsed = base::ParseJSON(params);
    if (!parsed) {
      std::cerr << "params: " << parsed.error().message() << "\n";
      return 2;
    }
    auto reply = (*mw)->Call(cid, method, *parsed);
    if (!reply) {
      std::cerr << reply.error().message() << "\n";
      return 1;
    }
    std::cout << base::DumpJSON(*reply) << std::endl;
    mw->reset();
    nats_CloseAndWait(2000);
    return 0;
  }
  std::unique_ptr<devmiddleware::ControlServer> control;
  if (!listen.empty()) {
    auto started = devmiddleware::ControlServer::Start(**mw, std::atoi(listen.c_str()));
    if (!started) {
      std::cerr << "dev middleware: " << started.error().message() << "\n";
      return 1;
    }
    control = std::move(*started);
    std::cerr << "control endpoint: http://127.0.0.1:" << control->port() << "\n";
  }
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  std::cout << "pairing code: " << (*mw)->code() << std::endl;
  std::size_t seen = 0;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto received = (*mw)->received();
    for (; seen < received.size(); ++seen) std::cerr << "received " << received[seen].op << "\n";
  }
  control.reset();
  mw->reset();
  // Ends libnats' own threads and frees its global state before exit.
  nats_CloseAndWait(2000);
  return 0;
}
