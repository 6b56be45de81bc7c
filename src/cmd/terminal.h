// Whether an output stream reaches a person: a terminal, not a file or pipe.
#pragma once

namespace cmd {

// Standard error, as the file descriptor 2.
bool StderrIsTerminal();

}  // namespace cmd
