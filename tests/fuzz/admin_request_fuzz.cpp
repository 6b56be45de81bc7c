// The admin server's reading of a request and its guard, over arbitrary
// request targets, headers and bodies. Input: the method on the first line,
// the target on the second, then "name: value" header lines up to an empty
// line, then the body.
//
// Properties: nothing crashes; a request the guard lets through names one
// loopback host (127.0.0.1, localhost or ::1, byte for byte) and, when it is
// a POST, carries "X-Vorn-Local: 1".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/guard.h"
#include "admin/http.h"
#include "admin/request_body.h"
#include "base/text.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  admin::Request request;
  request.method = std::string(nextLine(rest));
  request.target = std::string(nextLine(rest));
  int hosts = 0;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
    if (base::AsciiLower(line.substr(0, colon)) == "host") ++hosts;
  }
  request.body = std::string(rest);

  (void)request.Path();
  (void)request.Query("id");
  (void)request.Cookie("vorn_admin");
  (void)admin::ParseBody(request.body);
  if (!admin::guardRefusal(request)) {
    const std::string host = admin::hostOf(request.Host());
    check(host == "127.0.0.1" || host == "localhost" || host == "::1");
    check(hosts <= 1);
    if (request.method == "POST") check(request.Header("X-Vorn-Local") == "1");
  }
  return 0;
}
