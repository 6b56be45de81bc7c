/*
 * Parses HTTP/1.1 requests from a blocking socket for the tests' servers. ReadHttpRequest pulls
 * bytes through Fill into a buffer the caller owns until the blank line that ends the head. It
 * splits the head into method, target and lower-cased headers, then reads exactly Content-Length
 * more bytes as the body. Bytes beyond that stay in the buffer for the next call. SendAll repeats
 * send until every byte is written.
 */
#include "support/http_request.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace testing_support {
namespace {

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  // Trailing spaces, tabs and a "\r" are dropped, and a value made only of spaces becomes empty.
  return s.substr(begin, s.find_last_not_of(" \t\r") + 1 - begin);
}

// Reads into `buffer` until it holds at least `size` bytes or the client is gone.
bool Fill(int fd, std::string& buffer, std::size_t size) {
  char chunk[65536];
  while (buffer.size() < size) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpRequest::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? "(absent)" : it->second;
}

bool ReadHttpRequest(int fd, std::string& buffer, HttpRequest& req) {
  req.headers.clear();
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than the buffer holds forces at least one recv, which may bring
    // many bytes at once.
    if (!Fill(fd, buffer, buffer.size() + 1)) return false;
  }
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const std::size_t space = request_line.find(' ');
  req.method = request_line.substr(0, space);
  // For "POST /hook HTTP/1.1", space is 4 and rfind gives 10, so the target is "/hook".
  req.target = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
  // A head holding only the request line has no "\r\n", so no headers are read.
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // emplace keeps the first value when a header name repeats.
      req.headers.emplace(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    line_end = next;
  }
  // A missing Content-Length gives an empty body, and stoul throws on a value that is not a
  // number.
  const std::size_t length =
      req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
  if (!Fill(fd, buffer, length)) return false;
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace testing_support
