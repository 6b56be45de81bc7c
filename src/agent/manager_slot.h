// Where a run publishes its plugin manager for the admin server that
// `connector run --admin` serves beside it. The server takes the manager
// from the slot and holds it while it serves; before the run ends the
// manager, it takes it back, which tells the server to stop and waits until
// the server has let go.
//
// Safe for concurrent use by the run and one server.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "pluginhost/manager.h"

namespace agent {

class ManagerSlot {
 public:
  // `stop_server` ends the server's serving; called when the run takes the
  // manager back while the server holds it.
  explicit ManagerSlot(std::function<void()> stop_server) : stop_server_(std::move(stop_server)) {}

  // The run: the manager exists.
  void Publish(pluginhost::PluginManager* manager);
  // The run: the manager is about to end. Returns once the server has let go.
  void Retire();

  // The server: looks for the manager up to `tries` times, `every` apart;
  // holds it when found (until Release), null when not.
  pluginhost::PluginManager* Take(const base::Context& ctx, int tries, base::Duration every);
  // The server: done with the manager it took.
  void Release();

 private:
  std::function<void()> stop_server_;
  std::mutex mu_;
  std::condition_variable released_;
  pluginhost::PluginManager* manager_ = nullptr;
  bool retired_ = false;
  bool held_ = false;
};

}  // namespace agent
