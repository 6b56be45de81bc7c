/*
 * Guards the published manager with one mutex. Take marks it held and Release clears the mark and
 * wakes Retire. Once retired, the slot ignores Publish, refuses Take, and blocks until the holder
 * lets go.
 */
#include "agent/manager_slot.h"

namespace agent {

void ManagerSlot::Publish(pluginhost::PluginManager* manager) {
  std::lock_guard lock(mu_);
  if (!retired_) manager_ = manager;
}

void ManagerSlot::Retire() {
  std::unique_lock lock(mu_);
  retired_ = true;
  manager_ = nullptr;
  if (!held_) return;
  // stop_server_ runs with mu_ held, so it must not call Release or any other slot method
  // synchronously.
  stop_server_();
  released_.wait(lock, [this] { return !held_; });
}

pluginhost::PluginManager* ManagerSlot::Take(const base::Context& ctx, int tries,
                                             base::Duration every) {
  for (int i = 0; i < tries; ++i) {
    {
      std::lock_guard lock(mu_);
      if (retired_) return nullptr;
      if (manager_ != nullptr) {
        held_ = true;
        return manager_;
      }
    }
    if (!ctx.Sleep(every)) return nullptr;
  }
  return nullptr;
}

void ManagerSlot::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

}  // namespace agent
