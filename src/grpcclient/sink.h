// Byte sinks: where a chunk-stream call appends the payload it receives.
//
// The session client only appends, in order, and never reads back. A sink
// is used by one call at a time; it is not safe for concurrent writers.
//   StringSink  an in-memory buffer (manifest documents, feedback replies)
//   FileSink    a file written through its descriptor (stage files)
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::grpcclient {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends all of `bytes`, or returns why it could not.
  virtual base::Error Write(std::string_view bytes) = 0;
};

class StringSink final : public ByteSink {
 public:
  base::Error Write(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  const std::string& data() const { return data_; }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

// Owns its descriptor and closes it on destruction; call `Close` to learn
// whether closing succeeded.
class FileSink final : public ByteSink {
 public:
  // Creates or truncates `path` with permission bits `mode` (less the umask),
  // close-on-exec.
  static base::Result<FileSink> Create(const std::string& path, mode_t mode);
  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&& other) noexcept;
  FileSink(const FileSink&) = delete;
  ~FileSink() override;

  base::Error Write(std::string_view bytes) override;
  base::Error Close();
  const std::string& path() const { return path_; }

 private:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace varnok::grpcclient
