#include "app/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace varnok::app {
namespace {

// The self-pipe: handlers write one byte per signal, the watcher reads.
// Created once and never closed, so a handler that is still running on some
// thread while a watcher stops never writes to a closed or reused descriptor.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipe_once;

// A byte that is no signal number: tells the watcher thread to end.
constexpr unsigned char kStopByte = 0;

void openPipe() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
  // A full pipe drops the signal rather than blocking inside a handler.
  ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
}

extern "C" void onSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher(std::vector<int> signals, std::function<void()> on_first,
                             std::function<void()> on_second, base::ThreadStarter starter)
    : signals_(std::move(signals)),
      on_first_(std::move(on_first)),
      on_second_(std::move(on_second)),
      watcher_(nullptr, std::move(starter)) {
  std::call_once(g_pipe_once, openPipe);
  if (g_pipe[0] < 0) {
    // No pipe, no subscription: the signals keep their default action and
    // still end the process.
    stopped_ = true;
    return;
  }
  if (base::Error err = watcher_.Spawn([this] { watch(); })) {
    log::Warn().Err(err).Msg("signals are not watched: the first one ends the process");
    stopped_ = true;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted system calls in the other threads.
  action.sa_flags = SA_RESTART;
  previous_.resize(signals_.size());
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &action, &previous_[i]);
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (size_t i = 0; i < signals_.size(); ++i) ::sigaction(signals_[i], &previous_[i], nullptr);
  // Bytes of signals that arrived before the restore are still read first.
  unsigned char b = kStopByte;
  while (::write(g_pipe[1], &b, 1) < 0 && errno == EINTR) {
  }
  watcher_.Join();
}

void SignalWatcher::watch() {
  int count = 0;
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStopByte) return;
    if (++count == 1) {
      on_first_();
    } else {
      on_second_();
    }
  }
}

}  // namespace varnok::app
