// The sockets libcurl connects the gate's requests with, opened by the gate
// so that it sees every address before a connection is made.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace egress {

// The address as text ("203.0.113.10", "2001:db8::1"); empty when it is of
// another family.
std::string SocketAddressText(const curl_sockaddr& address);

// Whether two textual addresses are the same address: "2001:DB8::1" and
// "2001:db8:0::1" are, and so are the IPv4 forms a resolver accepts
// ("2130706433", "127.1", "0x7f.0.0.1" and "127.0.0.1").
bool SameAddress(std::string_view a, std::string_view b);

// A socket for `address`, not inherited by child processes.
curl_socket_t OpenSocket(const curl_sockaddr& address);

}  // namespace egress
