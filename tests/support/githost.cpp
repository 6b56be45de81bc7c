#include "support/githost.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"

namespace testing_support {

GitHost::GitHost(const TempDir& dir, const std::string& token)
    : port_file_(dir.File("githost.port")),
      child_({"/usr/bin/python3", GITHOST_SCRIPT, "--token", token, "--port-file", port_file_}) {
  for (int i = 0; i < 400 && !std::filesystem::exists(port_file_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  base_ = "http://127.0.0.1:" + base::ReadFile(port_file_).value_or("0");
}

}  // namespace testing_support
