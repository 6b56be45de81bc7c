// How the program's arguments reach the commands, and where it runs: each
// system passes arguments its own way and may start the program as a service.
#pragma once

namespace cmd {

// The program: the command named by the arguments, its exit status.
int Main(int argc, char** argv);

}  // namespace cmd
