// The webhook listeners: one HTTP server per distinct listen address of the
// routes, all sharing one handler (webhook_handler.h) and one thread of
// network work; deliveries to plugins run on a few threads of their own so
// that a slow plugin never holds the listeners.
//
// Limits, whoever calls: 10 s to send the request headers (64 KiB at most),
// 60 s for the body, a body above 1 MiB refused with 413 as soon as that is
// known (from Content-Length, or while reading a chunked body) without
// holding more of it, at most 1024 connections at once. A request answered
// before its body was read ends its connection.
//
// Lifetime: the servers stop when closed, destroyed, or when the context
// given to serveWebhooks ends; closing cuts off callbacks in flight and
// waits for every task the servers started. Not safe for concurrent Close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "pluginhost/webhook_handler.h"
#include "pluginhost/webhook_routes.h"

namespace pluginhost {

class WebhookServers {
 public:
  struct Impl;
  explicit WebhookServers(std::unique_ptr<Impl> impl);
  ~WebhookServers();
  WebhookServers(const WebhookServers&) = delete;
  WebhookServers& operator=(const WebhookServers&) = delete;

  void Close();
  // The local address ("127.0.0.1:41234") of each listener that opened, in
  // route order: for callers that listen on port 0.
  std::vector<std::string> Bound() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts a listener for each address of webhookAddrs(routes), logging
// "webhooks: listening on <address>" once it listens; one that cannot be
// opened or fails is logged "webhooks on <address>: <error>" and the others
// go on. `deliver`
// may be empty: every route then wakes. The callbacks get a context that
// ends with the servers.
std::unique_ptr<WebhookServers> serveWebhooks(const base::Context& ctx,
                                              const std::vector<webhookRoute>& routes,
                                              WakeFunc wake, DeliverFunc deliver);

}  // namespace pluginhost
