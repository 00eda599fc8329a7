#include "http/log_limit.h"

#include <algorithm>

namespace varnok::http {

std::optional<uint64_t> LogLimit::Allow() {
  std::lock_guard lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  // The bucket as the time at which it is full: each line moves it one
  // interval later; it may lie at most `burst` intervals ahead of now.
  if (!started_ || full_ < now) full_ = now;
  started_ = true;
  if (full_ + interval_ > now + interval_ * static_cast<int64_t>(burst_)) {
    ++suppressed_;
    return std::nullopt;
  }
  full_ += interval_;
  return std::exchange(suppressed_, 0);
}

std::string BoundedText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace varnok::http
