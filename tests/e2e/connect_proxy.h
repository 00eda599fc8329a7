// A small HTTP CONNECT proxy on loopback for the agent's proxy tests.
//
// It accepts on 127.0.0.1 (a port of its own), reads one request head,
// records it, and either answers "HTTP/1.1 200 Connection established" and
// copies bytes both ways between the client and the requested host:port,
// or — refusing, or when the request lacks the expected
// "Proxy-Authorization: Basic" credentials — answers 403 (407 for missing
// credentials) and closes. The destructor ends every connection and joins
// every thread; nothing waits without a way to be woken.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnok::e2e {

class ConnectProxy {
 public:
  struct Options {
    bool refuse = false;
    // "user:password" the requests must carry; empty: none asked for.
    std::string credentials;
  };
  explicit ConnectProxy(Options options);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> Requests() const;
  // Tunnels opened so far.
  size_t Tunnels() const { return tunnels_.load(); }

 private:
  void acceptLoop();
  void serve(int client);

  Options options_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // closed-on-stop pipe: its read end wakes every poll
  std::atomic<size_t> tunnels_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::thread> threads_;   // guarded by mu_
  std::thread acceptor_;
};

}  // namespace varnok::e2e
