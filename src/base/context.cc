// Contexts.
//
// Three kinds: the background root, cancellable contexts (WithCancel and
// WithDeadline) and value contexts (WithValue, which delegate everything but
// Value to their parent). A cancellable context hooks itself onto its
// parent with the parent's OnCancel, so cancellation flows down the tree
// through the same mechanism that blocking code uses; cancelling a child
// drops that registration again, so a long-lived parent does not collect
// finished children.
//
// OnCancel actions run on the cancelling thread, one after the other, with
// no lock held. The guarantee of CancelRegistration (after its destructor,
// the action is not running and never will) is kept by waiting for the
// running action in Unregister - except on the thread that runs it, where
// waiting would deadlock (an action that drops its own or a sibling's
// registration, such as a child cancelling itself from its parent's action).
#include "base/context.h"

#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/select.h"

namespace varnok::base {
namespace {

class BackgroundContext final : public Context {
 public:
  RecvChan<bool> Done() override { return done_; }
  Error Err() const override { return {}; }
  std::optional<MonoTime> Deadline() const override { return std::nullopt; }
  const std::any* Value(const std::string&) const override { return nullptr; }
  CancelRegistration OnCancel(std::function<void()>) override { return {}; }

 private:
  Chan<bool> done_{0};  // never closed
};

class ValueContext final : public Context {
 public:
  ValueContext(ContextPtr parent, std::string key, std::any value)
      : parent_(std::move(parent)), key_(std::move(key)), value_(std::move(value)) {}

  RecvChan<bool> Done() override { return parent_->Done(); }
  Error Err() const override { return parent_->Err(); }
  std::optional<MonoTime> Deadline() const override { return parent_->Deadline(); }
  const std::any* Value(const std::string& key) const override {
    return key == key_ ? &value_ : parent_->Value(key);
  }
  CancelRegistration OnCancel(std::function<void()> action) override {
    return parent_->OnCancel(std::move(action));
  }

  const ContextPtr& parent() const { return parent_; }

 private:
  const ContextPtr parent_;
  const std::string key_;
  const std::any value_;
};

class CancelContext final : public Context {
 public:
  CancelContext(ContextPtr parent, std::optional<MonoTime> deadline)
      : parent_(std::move(parent)), deadline_(deadline) {}
  ~CancelContext() override {
    // Not cancelled (the cancel function was dropped unused): leave the
    // parent's list and stop the timer all the same.
    parent_reg_.Reset();
  }

  RecvChan<bool> Done() override { return done_; }
  Error Err() const override {
    MutexLock lock(mu_);
    return err_;
  }
  std::optional<MonoTime> Deadline() const override { return deadline_ ? deadline_ : parent_->Deadline(); }
  const std::any* Value(const std::string& key) const override { return parent_->Value(key); }

  CancelRegistration OnCancel(std::function<void()> action) override {
    MutexLock lock(mu_);
    if (err_) {
      lock.Unlock();
      action();
      return {};
    }
    const uint64_t id = next_id_++;
    actions_.emplace(id, std::move(action));
    std::weak_ptr<CancelContext> weak = std::static_pointer_cast<CancelContext>(shared_from_this());
    return CancelRegistration([weak, id] {
      // A context that is gone runs no action any more.
      if (auto self = weak.lock()) self->Unregister(id);
    });
  }

  // Hooks this context onto its parent; called once, right after creation.
  void Attach() {
    std::weak_ptr<CancelContext> weak = std::static_pointer_cast<CancelContext>(shared_from_this());
    const Context* parent = parent_.get();
    CancelRegistration reg = parent_->OnCancel([weak, parent] {
      if (auto self = weak.lock()) self->Cancel(parent->Err());
    });
    MutexLock lock(mu_);
    if (!err_) {
      parent_reg_ = std::move(reg);
      return;
    }
    // Already cancelled (possibly by the parent, while we registered): the
    // registration is of no use.
    lock.Unlock();
    reg.Reset();
  }

  void SetTimer(std::unique_ptr<Timer> timer) {
    MutexLock lock(mu_);
    if (!err_) {
      timer_ = std::move(timer);
      return;
    }
    lock.Unlock();
    timer.reset();
  }

  void Cancel(const Error& err) {
    MutexLock lock(mu_);
    if (err_) return;
    err_ = err;
    lock.Unlock();
    done_.Close();

    lock.Lock();
    while (!actions_.empty()) {
      auto it = actions_.begin();
      running_id_ = it->first;
      running_thread_ = std::this_thread::get_id();
      std::function<void()> action = std::move(it->second);
      actions_.erase(it);
      lock.Unlock();
      action();
      action = nullptr;
      lock.Lock();
      running_id_ = 0;
      finished_.SignalAll();
    }
    std::unique_ptr<Timer> timer = std::move(timer_);
    CancelRegistration reg = std::move(parent_reg_);
    lock.Unlock();
    // Release the deadline timer and our place in the parent.
    timer.reset();
    reg.Reset();
  }

 private:
  void Unregister(uint64_t id) {
    MutexLock lock(mu_);
    if (actions_.erase(id) > 0) return;
    if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      while (running_id_ == id) finished_.Wait(mu_);
    }
  }

  const ContextPtr parent_;
  const std::optional<MonoTime> deadline_;  // own deadline, when earlier than the parent's
  Chan<bool> done_{0};

  mutable Mutex mu_;
  CondVar finished_;
  Error err_ VARNOK_GUARDED_BY(mu_);
  std::map<uint64_t, std::function<void()>> actions_ VARNOK_GUARDED_BY(mu_);
  uint64_t next_id_ VARNOK_GUARDED_BY(mu_) = 1;
  uint64_t running_id_ VARNOK_GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ VARNOK_GUARDED_BY(mu_);
  std::unique_ptr<Timer> timer_ VARNOK_GUARDED_BY(mu_);
  // Also reset by the destructor, when no other thread can reach us.
  CancelRegistration parent_reg_ VARNOK_GUARDED_BY(mu_);
};

// False for contexts that can never end: Background and values on it.
bool CanEnd(const Context* ctx) {
  while (ctx != nullptr) {
    if (dynamic_cast<const BackgroundContext*>(ctx) != nullptr) return false;
    auto* value = dynamic_cast<const ValueContext*>(ctx);
    if (value == nullptr) return true;
    ctx = value->parent().get();
  }
  return false;
}

std::shared_ptr<CancelContext> NewCancelContext(const ContextPtr& parent, std::optional<MonoTime> deadline) {
  auto ctx = std::make_shared<CancelContext>(parent ? parent : Background(), deadline);
  if (CanEnd(parent.get())) ctx->Attach();
  return ctx;
}

WithCancelResult MakeResult(const std::shared_ptr<CancelContext>& ctx) {
  return WithCancelResult{ctx, [ctx] { ctx->Cancel(kCanceled); }};
}

}  // namespace

namespace detail {

Chan<bool>* DoneChanOf(const ContextPtr& ctx) {
  return CanEnd(ctx.get()) ? RecvChanAccess::Of(ctx->Done()) : nullptr;
}

}  // namespace detail

void Context::Wait() {
  Done().Recv(nullptr);
}

ContextPtr Background() {
  // Never destroyed: contexts anywhere may refer to it until exit.
  static auto* root = new ContextPtr(std::make_shared<BackgroundContext>());
  return *root;
}

WithCancelResult WithCancel(const ContextPtr& parent) { return MakeResult(NewCancelContext(parent, std::nullopt)); }

WithCancelResult WithDeadline(const ContextPtr& parent, MonoTime deadline, Clock& clock) {
  const ContextPtr p = parent ? parent : Background();
  if (std::optional<MonoTime> outer = p->Deadline(); outer && *outer <= deadline) {
    // The parent ends first anyway.
    return WithCancel(p);
  }
  auto ctx = NewCancelContext(p, deadline);
  const MonoTime now = clock.Monotonic();
  if (deadline <= now) {
    ctx->Cancel(kDeadlineExceeded);
    return MakeResult(ctx);
  }
  std::weak_ptr<CancelContext> weak = ctx;
  ctx->SetTimer(clock.AfterFunc(deadline - now, [weak] {
    if (auto c = weak.lock()) c->Cancel(kDeadlineExceeded);
  }));
  return MakeResult(ctx);
}

WithCancelResult WithTimeout(const ContextPtr& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, clock.Monotonic() + timeout, clock);
}

ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value) {
  return std::make_shared<ValueContext>(parent ? parent : Background(), std::move(key), std::move(value));
}

Error Sleep(const ContextPtr& ctx, Clock& clock, Duration d) {
  if (ctx) {
    if (Error err = ctx->Err()) return err;
  }
  if (d <= Duration::zero()) return {};
  std::unique_ptr<Timer> timer = clock.NewTimer(d);
  Error result;
  Select()
      .Recv(timer->C(), {})
      .Done(ctx, [&] { result = ctx->Err(); })
      .Wait();
  return result;
}

}  // namespace varnok::base
