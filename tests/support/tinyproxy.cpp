/*
 * Runs a proxy child process on a free loopback port, with a configuration and log file kept in
 * its own temporary directory. The constructor writes the config, starts the child and waits up to
 * ten seconds for the port. Requests and Saw read the whole log again on every call.
 */
#include "support/tinyproxy.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/files.h"
#include "support/nats_server.h"

namespace testing_support {

Tinyproxy::Tinyproxy(TinyproxyOptions options) : options_(std::move(options)) {
  port_ = FreePort();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\nLogLevel Connect\n"
                     "LogFile \"" + dir_.File("proxy.log") + "\"\n";
  // Basic authentication is set only when a user is given; the password may be empty.
  if (!options_.user.empty()) conf += "BasicAuth " + options_.user + " " + options_.password + "\n";
  if (options_.refuse_all) {
    // An empty filter file with default deny makes the proxy refuse every request.
    conf += "Filter \"" + dir_.Write("filter", "") + "\"\nFilterDefaultDeny Yes\n";
  }
  dir_.Write("proxy.conf", conf);
  child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_.File("proxy.conf")});
  if (!WaitForPort(port_, std::chrono::seconds(10))) ADD_FAILURE() << "tinyproxy did not start";
}

Tinyproxy::~Tinyproxy() = default;

std::string Tinyproxy::Url() const {
  const std::string auth = options_.user.empty() ? "" : options_.user + ":" + options_.password + "@";
  return "http://" + auth + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Tinyproxy::Requests() const {
  constexpr std::string_view kMark = "]: Request (file descriptor ";
  std::vector<std::string> lines;
  std::istringstream log(base::ReadFile(dir_.File("proxy.log")).value_or(""));
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(kMark);
    if (at == std::string::npos) continue;
    // The request text starts after the "): " that follows the marker, so three characters are
    // skipped.
    const auto colon = line.find("): ", at);
    if (colon != std::string::npos) lines.push_back(line.substr(colon + 3));
  }
  return lines;
}

bool Tinyproxy::Saw(const std::string& text) const {
  for (const auto& line : Requests()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testing_support
