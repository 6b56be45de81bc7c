/*
 * Publishes a plugin with an external tool and installs it for the benchmarks: PublishPlugin
 * leaves keys, plugin.tar.gz and its .sig under `work`, and InstallPlugin reads those same files,
 * so it must run after PublishPlugin with the same `work` and the key it returned.
 */
#include "plugin_bundle.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "bundle/state_dir.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "plugin bundle: %s\n", what.c_str());
  std::exit(1);
}

// Arguments are joined with spaces and run through the shell, which is why a ">/dev/null" element
// acts as a redirection rather than an argument.
void Run(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) line += a + " ";
  if (std::system(line.c_str()) != 0) Die("failed: " + line);
}

}  // namespace

std::string PublishPlugin(const std::string& work, const std::vector<std::string>& files,
                          const std::string& publish_tool) {
  fs::create_directories(work + "/plugin");
  for (const auto& f : files) fs::copy_file(f, work + "/plugin/" + fs::path(f).filename().string());
  Run({publish_tool, "keygen", "--out", work + "/keys", ">/dev/null"});
  Run({publish_tool, "pack", work + "/plugin", "--out", work + "/plugin.tar.gz", ">/dev/null"});
  Run({publish_tool, "sign", work + "/plugin.tar.gz", "--key", work + "/keys/publisher.key",
       ">/dev/null"});
  // The key is the text of publisher.pub with surrounding whitespace trimmed.
  return std::string(base::TrimSpace(base::ReadFile(work + "/keys/publisher.pub").value()));
}

std::unique_ptr<bundle::Store> InstallPlugin(const std::string& state, const std::string& work,
                                             const std::string& key) {
  if (!bundle::PrepareStateDir(state)) Die("prepare " + state);
  auto store = std::make_unique<bundle::Store>(state + "/plugins", std::vector<std::string>{key});
  const std::string bytes = base::ReadFile(work + "/plugin.tar.gz").value();
  auto installed = store->Install(bytes, base::ReadFile(work + "/plugin.tar.gz.sig").value());
  // The store only keeps the plugin once Record succeeds.
  if (!installed || !store->Record(*installed)) Die("install into " + state);
  return store;
}

}  // namespace bench
