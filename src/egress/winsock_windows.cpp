/*
 * Starts Winsock 2.2 once per process; the function-local static makes concurrent first calls wait
 * for that one start.
 */
#include <winsock2.h>

#include "egress/winsock_windows.h"

namespace egress {

void StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace egress
