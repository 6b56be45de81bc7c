// A loopback HTTP control endpoint for the development middleware, so a demo
// script can read the pairing code, see what arrived and call a connector:
//
//   GET  /code       the current pairing code, as text
//   GET  /received   [{"op": ..., "keys": [...]}, ...] (keys only: payloads carry tokens)
//   POST /call       {"cid", "method", "params"} -> the connector's reply
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "middleware.h"

namespace devmiddleware {

class ControlServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) and serves `mw` on a thread.
  static base::Result<std::unique_ptr<ControlServer>> Start(Middleware& mw, int port);
  ~ControlServer();
  int port() const;

 private:
  struct Impl;
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devmiddleware
