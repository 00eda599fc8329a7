// Byte sinks: where a chunk-stream call appends the payload it receives.
// The interface and the in-memory sink are base's (base/sink.h); here:
//   FileSink    a file written through its descriptor (stage files)
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sink.h"

namespace varnok::grpcclient {

using base::ByteSink;
using base::StringSink;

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
