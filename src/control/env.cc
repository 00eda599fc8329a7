/*
 * Supplies the real host behind an Env: the fallbacks for streams and an executable left unset are
 * chosen at each call and not stored.
 */
#include "control/env.h"

#include <iostream>

#include "control/utils.h"

namespace varnok::control {

namespace {

class ExecRunner final : public CommandRunner {
 public:
  ExecResult Run(const base::ContextPtr& ctx, const std::string& path,
                 const std::vector<std::string>& args) override {
    return execCommand(ctx, path, args);
  }
};

}  // namespace

CommandRunner& RealCommandRunner() {
  // Built once, on first use, and never deleted, so the reference stays valid even while static
  // objects are destroyed at exit.
  static ExecRunner* runner = new ExecRunner();
  return *runner;
}

std::istream& Env::In() const { return in != nullptr ? *in : std::cin; }

std::ostream& Env::Out() const { return out != nullptr ? *out : std::cout; }

base::Result<std::string> Env::Executable() const { return executable ? executable() : getExec(); }

const Env& DefaultEnv() {
  static const Env* env = new Env();
  return *env;
}

}  // namespace varnok::control
