/*
 * Flushes standard output first so earlier output precedes the message, then exits with status 1.
 */
#include "cmd/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace cmd {

void FatalLine(const std::string& message) {
  std::cout.flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace cmd
