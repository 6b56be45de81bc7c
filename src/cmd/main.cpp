/*
 * Runs cmd::Main and flushes standard output before returning its status.
 */
#include <iostream>

#include "cmd/entry.h"

int main(int argc, char** argv) {
  const int status = cmd::Main(argc, argv);
  std::cout.flush();
  return status;
}
