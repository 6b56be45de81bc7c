// Runs test code inside a network namespace of its own, so that a test can
// serve on addresses that count as public without any packet leaving the
// machine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace egress::testing {

// Runs `body` on a new thread inside a fresh network namespace whose only
// interface is its loopback, up, carrying 127.0.0.1 and `addresses` (IPv4,
// each as a /32). Sockets made by `body` and by the threads it starts belong
// to that namespace. Returns an empty text when `body` ran, else why it
// could not (namespaces unavailable, no privilege).
std::string RunInNetNamespace(const std::vector<std::string>& addresses,
                              const std::function<void()>& body);

}  // namespace egress::testing
