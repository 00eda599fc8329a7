// The one shape of a service manager back-end.
//
// A back-end is a tag type that names the manager and its service
// definition file; `ServiceBackend<Tag>` is the ServiceManager for it. Each
// back-end's .cc file defines the operations that differ (Install, Start,
// Status, Stop, Uninstall) as explicit specializations for its tag, which
// its header declares; whether the service is installed is the same test
// everywhere: its definition file exists.
//
// Stateless apart from the Env it reads paths and runs tools through; safe
// to use from one thread at a time, like the commands.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/commands.h"
#include "control/env.h"

namespace varnok::control {

// Whether `file` (an absolute path, taken under the Env's root) exists, as
// a file or as a symbolic link.
base::Result<bool> serviceFileExists(const Env& env, std::string_view file);

// Tag needs `kName` (the manager and its directory, for a prompt) and
// `kDefinitionFile` (the service definition the back-end writes).
template <typename Tag>
class ServiceBackend final : public ServiceManager {
 public:
  explicit ServiceBackend(const Env& env) : env_(env) {}

  base::Error Install(const base::ContextPtr& ctx, bool enable) const override;
  base::Result<bool> IsServiceInstalled(const base::ContextPtr&) const override {
    return serviceFileExists(env_, Tag::kDefinitionFile);
  }
  std::string Name() const override { return std::string(Tag::kName); }
  base::Error Start(const base::ContextPtr& ctx) const override;
  StatusResult Status(const base::ContextPtr& ctx) const override;
  StopResult Stop(const base::ContextPtr& ctx) const override;
  base::Error Uninstall(const base::ContextPtr& ctx) const override;

 private:
  const Env& env_;
};

}  // namespace varnok::control
