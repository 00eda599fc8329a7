// Byte sinks: where a chunk-stream download appends the payload it receives.
//
// One interface for every module that receives bytes: the session client
// writes into it, the coordinator hands it an in-memory buffer for manifest
// documents, the fetch pipeline a stage file. A sink only appends, in order,
// and is never read back by the writer. It is used by one call at a time;
// it is not safe for concurrent writers.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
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
//
// A full manifest of hundreds of thousands of artifacts is several
// megabytes that arrive in small chunks. The buffer grows with realloc: a
// large block lives in a mapping of its own (allocator.h), which the
// kernel moves to a larger address range without copying it, so the
// document is never held twice while it grows, as a doubling string would
// hold it (the old and the new copy, the new one twice the size).
//
// A sink built with a bound refuses the write that would take it past the
// bound, with the error "<what> is larger than <bound> bytes"; the session
// client then stops receiving at once. Nothing of that write is kept.
class StringSink final : public ByteSink {
 public:
  StringSink() = default;
  StringSink(size_t bound, std::string what) : bound_(bound), what_(std::move(what)) {}
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;
  ~StringSink() { std::free(data_); }

  Error Write(std::string_view bytes) override {
    if (bytes.size() > bound_ - size_) {
      overflowed_ = true;
      return Errorf("{} is larger than {} bytes", what_.empty() ? std::string("document") : what_, bound_);
    }
    if (bytes.size() > capacity_ - size_) {
      constexpr size_t kMax = std::numeric_limits<size_t>::max();
      if (bytes.size() > kMax - size_) return Error("sink: out of memory");
      const size_t need = size_ + bytes.size();
      // Never more room than the bound allows.
      const size_t want = std::min(
          bound_, capacity_ < kMax / 2 ? std::max(need, capacity_ + capacity_ / 2 + 4096) : need);
      void* grown = std::realloc(data_, want);
      if (grown == nullptr) return Error("sink: out of memory");
      data_ = static_cast<char*>(grown);
      capacity_ = want;
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }
  std::string_view data() const { return {data_ == nullptr ? "" : data_, size_}; }
  // True once a write was refused for the bound.
  bool overflowed() const { return overflowed_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t bound_ = std::numeric_limits<size_t>::max();
  std::string what_;
  bool overflowed_ = false;
};

}  // namespace varnok::base
