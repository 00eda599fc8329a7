// Byte sinks: where a chunk-stream download appends the payload it receives.
//
// One interface for every module that receives bytes: the session client
// writes into it, the coordinator hands it an in-memory buffer for manifest
// documents, the fetch pipeline a stage file. A sink only appends, in order,
// and is never read back by the writer. It is used by one call at a time;
// it is not safe for concurrent writers.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace varnok::base {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends all of `bytes`, or returns why it could not.
  virtual Error Write(std::string_view bytes) = 0;
};

// An in-memory sink: manifest documents and feedback replies.
class StringSink final : public ByteSink {
 public:
  Error Write(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

}  // namespace varnok::base
