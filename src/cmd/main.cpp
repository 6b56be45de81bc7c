#include <iostream>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  const cmd::Args args(argv + 1, argv + argc);
  const int status = cmd::Dispatch(args);
  std::cout.flush();
  return status;
}
