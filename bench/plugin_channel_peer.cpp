// The compiled peer of the plugin channel benchmark: the least a plugin can
// do, so the measurement shows the channel's own cost.
//
//   bench_plugin_channel_peer          JSON-RPC: each request line is answered
//                                      at once with {"jsonrpc":"2.0","id":<its
//                                      id>,"result":{"data":"xx..."}}, as many
//                                      x as the request's "size" (16 if none)
//   bench_plugin_channel_peer --raw    each line "N" is answered with N bytes
//                                      of x and a line feed (the pipe floor)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// The decimal number after `key` in `line`, or `fallback`.
std::string NumberAfter(const std::string& line, const char* key, const char* fallback) {
  const auto at = line.find(key);
  if (at == std::string::npos) return fallback;
  const auto begin = at + std::strlen(key);
  const auto end = line.find_first_not_of("-0123456789", begin);
  return line.substr(begin, end - begin);
}

void WriteAll(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(1, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out.clear();
    if (raw) {
      out.append(std::strtoul(line.c_str(), nullptr, 10), 'x');
      out += '\n';
    } else {
      const std::size_t size = std::strtoul(NumberAfter(line, "\"size\":", "16").c_str(), nullptr, 10);
      out += R"({"jsonrpc":"2.0","id":)";
      out += NumberAfter(line, "\"id\":", "0");
      out += R"(,"result":{"data":")";
      out.append(size, 'x');
      out += "\"}}\n";
    }
    WriteAll(out);
  }
  return 0;
}
