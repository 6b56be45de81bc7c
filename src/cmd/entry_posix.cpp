/*
 * Passes argv, without the program name, straight to Dispatch.
 */
#include "cmd/commands.h"
#include "cmd/entry.h"

namespace cmd {

int Main(int argc, char** argv) { return Dispatch(Args(argv + 1, argv + argc)); }

}  // namespace cmd
