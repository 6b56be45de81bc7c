// Runs a program for a test and collects what it wrote, with a time limit so a
// hanging child fails the test instead of the whole run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal or killed at the time limit
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv[0]` with the arguments; `env` entries are added to (or
  // replace those of) the test's own environment.
  explicit Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Reads both streams until the child exits; kills it after `limit`.
  ChildResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until standard error contains `text` (or the limit passes);
  // what was read is kept for Wait().
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What standard error held so far.
  const std::string& ErrSoFar() const { return result_.err; }

 private:
  void Pump(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ChildResult result_;
  bool reaped_ = false;
};

// Starts, waits and returns in one call.
ChildResult RunProgram(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testing_support
