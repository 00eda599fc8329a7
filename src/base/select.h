// Select: wait for whichever of several events comes first.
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
// A Select is used once, on one thread. The channels and contexts it names
// must outlive the call to Wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> handler);
  template <typename T>
  Select& Send(Chan<T>& ch, T value, std::function<void()> handler = {});
  Select& Done(const ContextPtr& ctx, std::function<void()> handler = {});
  Select& Default(std::function<void()> handler = {});

  size_t Wait();

 private:
  // Defined with the channel implementation.
  struct Case;
  std::vector<std::unique_ptr<Case>> cases_;
  int default_index_ = -1;
};

}  // namespace varnok::base
