// `connector instance`: managing plugin instances from a shell. The file
// commands rewrite the configuration through the fingerprint-guarded write
// (the running agent reloads it by itself); check and log ask the running
// connector's admin server.
//
// Every failure ends the process through fatal (one line, status 1).
#pragma once

#include <string>
#include <vector>

#include "bundle/store.h"
#include "config/load.h"

namespace cmd::instance {

struct Flags {
  std::string config, alias, dev_project, plugin, version;
  std::vector<std::string> set;
  std::string secret, account;
  bool dry_run = false;
  std::string addr;
};

// What a sub-command is given: the ref (an instance id or slug; may be
// empty) and the flags.
struct Invocation {
  std::string ref;
  Flags flags;
};

// The configuration, tolerant reading with instances completed, and the
// fingerprint of the bytes read; "--config is required", "config: %v".
config::Snapshot mustLoadLenient(const std::string& path);
// The index of the first instance whose id or slug is `ref`.
std::size_t instanceByRef(const config::Config& cfg, const std::string& ref);
// Writes `cfg` unless the file changed since `snapshot` read it.
void mustWrite(const std::string& path, const config::Config& cfg, const std::string& fingerprint);

// The plugin store of the configuration's state directory, opened directly.
bundle::Store pluginStore(const config::Config& cfg);
// The redacted view of an instance, indented by two blanks.
std::string viewText(const config::PluginInstance& instance);

void list(const Invocation& in);
void show(const Invocation& in);
void set(const Invocation& in);
void secret(const Invocation& in);
void remove(const Invocation& in);
void enable(const Invocation& in, bool enabled);
void check(const Invocation& in);
void log(const Invocation& in);

}  // namespace cmd::instance
