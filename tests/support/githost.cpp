/*
 * Starts githost.py under python3 as a Child and waits for it to write its port file, then builds
 * the base URL from that port.
 */
#include "support/githost.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace testing_support {

namespace {

std::vector<std::string> command(const std::string& token, const std::string& port_file,
                                 std::vector<std::string> options) {
  std::vector<std::string> argv = {"/usr/bin/python3", GITHOST_SCRIPT, "--token", token,
                                   "--port-file", port_file};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace

// port_file_ is declared before child_, so it is set when command reads it.
GitHost::GitHost(const TempDir& dir, const std::string& token, std::vector<std::string> options)
    : port_file_(dir.File("githost.port")),
      child_(command(token, port_file_, std::move(options))) {
  // Polls at most 400 times 25 ms, about 10 s; if the file never appears the base URL ends in port
  // 0.
  for (int i = 0; i < 400 && !std::filesystem::exists(port_file_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  base_ = "http://127.0.0.1:" + base::ReadFile(port_file_).value_or("0");
}

}  // namespace testing_support
