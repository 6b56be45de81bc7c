// Helpers for the plugin runtime tests: the Python fixtures, and checks that
// a test left no descriptor or child process behind.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/process.h"

namespace plugin::testing {

inline std::string Fixture(const std::string& name) {
  return std::string(CONNECTOR_PLUGIN_FIXTURES) + "/" + name;
}

// A Spec that runs a Python fixture with the system interpreter (one that
// users other than root can run, for the isolation tests).
inline Spec PythonSpec(const std::string& name, std::vector<std::string> args = {}) {
  Spec spec;
  spec.path = CONNECTOR_TEST_PYTHON;
  spec.args = {"-B", Fixture(name)};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

// A user for plugins started by this test process. When such a plugin ends,
// every process of its user is killed, so the user must not be one that
// another test run on this machine uses at the same time.
inline uint32_t PluginUid() {
  return 63000 + static_cast<uint32_t>(::getpid()) % 1000;
}

inline int OpenFds() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n;
}

// Processes whose parent is this test process.
inline std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(pid);
    }
  }
  ::closedir(dir);
  return out;
}

// Whether `pid` has ended (a zombie counts as ended).
inline bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The pids listed one per line in `path`, as the escaper fixture writes them.
inline std::vector<pid_t> PidsIn(const std::string& path) {
  std::ifstream in(path);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Polls `pred` every 5 ms for up to `limit`.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace plugin::testing

// Fails the test when it leaves a descriptor open or a child behind.
#define EXPECT_NOTHING_LEFT(fds_before)                                        \
  do {                                                                         \
    EXPECT_TRUE(::plugin::testing::Eventually(                                 \
        [&] { return ::plugin::testing::OpenFds() == (fds_before); },          \
        std::chrono::seconds(2)))                                              \
        << "open descriptors: " << ::plugin::testing::OpenFds() << " before: " \
        << (fds_before);                                                       \
    EXPECT_TRUE(::plugin::testing::Children().empty());                        \
  } while (0)

namespace plugin::testing {

// A test that fails when it leaves a descriptor open or a child behind.
class NothingLeftTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_NOTHING_LEFT(fds_); }
  const int fds_ = OpenFds();
};

}  // namespace plugin::testing
