// Where a downloaded body goes as it arrives: memory for small documents, a
// file for bundles. Downloads never hold a body in one piece on their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace oci {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes the next piece of the body. An error ends the download and is
  // returned by it unchanged.
  virtual base::Status Write(std::string_view piece) = 0;
};

// Keeps the body in memory; for documents whose download is capped small.
class StringSink final : public Sink {
 public:
  base::Status Write(std::string_view piece) override {
    text.append(piece);
    return {};
  }
  std::string text;
};

}  // namespace oci
