/*
 * A small HTTP/1.1 client for tests over a blocking IPv4 TCP socket. Read keeps received bytes in
 * buffered_ and hands them to Parse, which yields a reply only once the head and the
 * Content-Length body have arrived; the bytes used are erased, so a second reply already received
 * stays for the next Read. Request and RawRequest build request text, and Post connects, sends one
 * request and reads one reply.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace testing_support {
namespace {

// Cast to unsigned char because tolower on a negative char is undefined.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A complete response at the start of `data`, and its length.
std::optional<std::pair<HttpReply, std::size_t>> Parse(const std::string& data) {
  // Without the blank line the head is incomplete, and nullopt asks Read for more bytes.
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpReply reply;
  std::size_t line_end = data.find("\r\n");
  const std::string status_line = data.substr(0, line_end);
  // The three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  reply.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  // Header names are lower-cased; a repeated name keeps its last value.
  for (std::size_t pos = line_end + 2; pos < end;) {
    const std::size_t next = data.find("\r\n", pos);
    const std::string line = data.substr(pos, next - pos);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    reply.headers[Lower(line.substr(0, colon))] = value;
    pos = next + 2;
  }
  // Without Content-Length the reply ends at the blank line with an empty body.
  std::size_t length = 0;
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end()) {
    length = std::stoul(it->second);
  }
  // A head whose blank line starts at 40 with Content-Length 5 needs 49 bytes; the body is bytes
  // 44 to 48 and 49 is returned as the length used.
  if (data.size() < end + 4 + length) return std::nullopt;
  reply.body = data.substr(end + 4, length);
  return std::make_pair(reply, end + 4 + length);
}

}  // namespace

HttpConnection::HttpConnection(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  // Only a numeric IPv4 address is accepted; anything else leaves fd_ at -1, as does a failed
  // connect.
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // Loops because send may write part of the data; MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<HttpReply> HttpConnection::Read(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Parses what is buffered first, so a reply already received returns without waiting.
    if (auto parsed = Parse(buffered_)) {
      buffered_.erase(0, parsed->second);
      return parsed->first;
    }
    // The time left is recomputed each round, so the whole wait stays within `limit`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A peer that closes before the reply is complete gives nullopt; the partial bytes stay in
    // buffered_.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// True once the peer closes or recv fails; any data that arrives meanwhile is discarded.
bool HttpConnection::EndsWithin(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

std::string Request(const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers, const std::string& method) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  // The default Host is added only when the headers hold the exact name "Host".
  if (!headers.contains("Host")) text += "Host: hooks.test\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Always written, as 0 for an empty body.
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body) {
  // Keeps header order and duplicates, adds no Host, and adds Content-Length only for a non-empty
  // body.
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

std::optional<HttpReply> Post(const std::string& address, const std::string& target,
                              const std::string& body,
                              const std::map<std::string, std::string>& headers) {
  HttpConnection conn(address);
  // The connection closes when conn leaves scope, after one reply is read.
  if (!conn.Connected() || !conn.Send(Request(target, body, headers))) return std::nullopt;
  return conn.Read();
}

}  // namespace testing_support
