#include <unistd.h>

#include "cmd/terminal.h"

namespace cmd {

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace cmd
