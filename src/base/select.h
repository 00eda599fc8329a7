// Select: wait for whichever of several events comes first.
//
// The handler types are not deduced, so lambdas and literals can be passed
// directly; the channel fixes T.
//
//   Select()
//       .Recv(results, [&](std::optional<Item> item) { ... })   // nullopt: closed
//       .Send(progress, Progress{}, [&] { ... })
//       .Done(ctx, [&] { ... })                                  // ctx ended
//       .Recv(timer->C(), [&](std::optional<WallTime>) { ... })
//       .Wait();
//
// `Wait` blocks until one case is ready, runs exactly that case's handler
// and returns its index (order of registration). When several are ready one
// is chosen at random, as Go does, so no case starves. `Default(fn)` makes
// the select non-blocking: when no case is ready, `fn` runs instead and
// `Wait` returns the default's index.
//
// A send case on a closed channel completes at once without delivering:
// `Wait` returns its index but a `Send` handler does not run (Go would
// panic); use `SendOrClosed` when the caller must tell the two apart.
// `Done` of a null context or of one that can never end never fires.
// With no case that can fire and no default, `Wait` blocks for ever.
//
// A Select is used once, on one thread. The channels and contexts it names
// must outlive the call to Wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/channel.h"

namespace varnok::base {

class Select {
 public:
  Select();
  ~Select();
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<std::type_identity_t<T>>)> handler);
  template <typename T>
  Select& Recv(RecvChan<T> ch, std::function<void(std::optional<std::type_identity_t<T>>)> handler);
  template <typename T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> value, std::function<void()> handler = {});
  // Like Send, but the handler always runs once the case is chosen and is
  // told whether the value was delivered (false: the channel was closed).
  template <typename T>
  Select& SendOrClosed(Chan<T>& ch, std::type_identity_t<T> value, std::function<void(bool delivered)> handler);
  Select& Done(const ContextPtr& ctx, std::function<void()> handler = {});
  Select& Default(std::function<void()> handler = {});

  size_t Wait();

 private:
  // A detail::CaseBase; defined below.
  struct Case;
  std::vector<std::unique_ptr<Case>> cases_;
  int default_index_ = -1;
};

struct Select::Case : detail::CaseBase {};

template <typename T>
Select& Select::Recv(Chan<T>& ch, std::function<void(std::optional<std::type_identity_t<T>>)> handler) {
  cases_.push_back(std::make_unique<detail::RecvCase<T, Case>>(&ch, std::move(handler)));
  return *this;
}

template <typename T>
Select& Select::Recv(RecvChan<T> ch, std::function<void(std::optional<std::type_identity_t<T>>)> handler) {
  return Recv(*detail::RecvChanAccess::Of(ch), std::move(handler));
}

template <typename T>
Select& Select::Send(Chan<T>& ch, std::type_identity_t<T> value, std::function<void()> handler) {
  std::function<void(bool)> on_sent;
  if (handler) {
    on_sent = [h = std::move(handler)](bool delivered) {
      if (delivered) h();
    };
  }
  cases_.push_back(std::make_unique<detail::SendCase<T, Case>>(&ch, std::move(value), std::move(on_sent)));
  return *this;
}

template <typename T>
Select& Select::SendOrClosed(Chan<T>& ch, std::type_identity_t<T> value,
                             std::function<void(bool delivered)> handler) {
  cases_.push_back(std::make_unique<detail::SendCase<T, Case>>(&ch, std::move(value), std::move(handler)));
  return *this;
}

}  // namespace varnok::base
