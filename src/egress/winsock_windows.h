// Winsock serves a process only after WSAStartup. Windows builds only.
#pragma once

namespace egress {

// Starts Winsock once for the life of the process; later calls do nothing.
// A failure shows in the next Winsock call's own error.
void StartWinsock();

}  // namespace egress
