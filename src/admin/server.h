// The admin server: the connector's local web server for administration.
// It serves the embedded page, its fonts and icon, and a JSON API over plain
// HTTP on a loopback address, in two settings: alone for `connector setup`
// (no plugin host, no catalogue) and beside the agent for
// `connector run --admin`, where the plugin routes have a running plugin
// manager and a catalogue client to work with.
//
// Every request but the static files passes the guard (a loopback Host and,
// on POST, the local header); the API also needs the admin token.
//
// All fields are fixed at construction; Handle may run on many threads at
// once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/http.h"
#include "admin/router.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/client.h"
#include "config/config.h"
#include "pluginhost/manager.h"

namespace admin {

// What pairing takes: configuration, pairing code, label, connector version.
using PairFunc = std::function<base::Status(const config::Config&, const std::string&,
                                            const std::string&, const std::string&)>;

// What the admin routes need of the running plugins.
using PluginHost = pluginhost::PluginManager;

class Server {
 public:
  struct Options {
    std::string cfg_path;
    std::string version;
    PairFunc pair;
    std::string token;
    PluginHost* plugins = nullptr;                     // none in the setup setting
    std::shared_ptr<const catalog::Client> catalog{};  // none in the setup setting
  };

  explicit Server(Options options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& options() const { return o_; }
  const std::string& Token() const { return o_.token; }
  // The launch URL: "http://" + address + "/?t=" + token.
  std::string URL(const std::string& address) const;

  // Routes one request through guard, token check and handler.
  Response Handle(const Request& request) const;
  // Every registered route pattern, for checks over the whole table.
  std::vector<std::string> Patterns() const { return router_.Patterns(); }

  // Serves on `address` until `ctx` ends, which closes the server at once:
  // every connection is cut and every handler's context ends. Success when
  // closed so; the listener's error otherwise, and an error for an address
  // that is not a loopback one. Headers must arrive within 5 s of a
  // request's first byte; a body above 1 MiB is answered 413. `listening`
  // runs once the address takes connections, so that a URL shown there
  // works at once.
  base::Status Serve(const base::Context& ctx, const std::string& address,
                     const std::function<void()>& listening) const;

 private:
  Options o_;
  Router router_;
};

// The admin token: VORN_ADMIN_TOKEN when set and not empty, else the
// unpadded URL-safe Base64 form of 24 random bytes (32 characters). A fixed
// token shorter than that, or one that cannot travel as a cookie value, is
// refused; so is a failing random source ("cannot generate admin token:
// ...").
base::Result<std::string> newToken();

}  // namespace admin
