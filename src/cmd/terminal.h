// The terminal seam of the commands: whether an output stream reaches a
// person, and standard input as a stream that an interrupt can end.
#pragma once

#include <array>
#include <memory>
#include <streambuf>

#include "base/context.h"

namespace cmd {

// Standard error, as the file descriptor 2.
bool StderrIsTerminal();

// Standard input, file descriptor 0.
int StdinFD();

// Reads a file descriptor as a stream buffer that reaches its end when the
// context ends, even while a read waits: an interrupted question does not
// wait for the operator's Enter. Not safe for concurrent reads.
class ContextInput : public std::streambuf {
 public:
  ContextInput(int fd, const base::Context& ctx);
  ContextInput(const ContextInput&) = delete;
  ContextInput& operator=(const ContextInput&) = delete;
  ~ContextInput() override;

 protected:
  int_type underflow() override;

 private:
  struct Wake;  // how the context's end interrupts a waiting read
  int fd_;
  base::Context ctx_;
  std::unique_ptr<Wake> wake_;
  base::DoneCallback on_done_;
  std::array<char, 4096> buf_{};
};

}  // namespace cmd
