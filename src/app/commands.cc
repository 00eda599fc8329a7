/*
 * Fills the command table with lambdas that pass their arguments unchanged to the `control`
 * functions and return their results; they capture nothing, so the table may be copied and kept
 * freely.
 */
#include "app/commands.h"

namespace varnok::app {

Commands ServiceCommands() {
  Commands c;
  c.Install = [](const base::ContextPtr& ctx, const std::string& token, bool accept_defaults) {
    return control::Install(ctx, token, accept_defaults);
  };
  c.Uninstall = [](const base::ContextPtr& ctx, bool accept_defaults, bool purge) {
    return control::Uninstall(ctx, accept_defaults, purge);
  };
  c.Status = [](const base::ContextPtr& ctx) { return control::Status(ctx); };
  c.Stop = [](const base::ContextPtr& ctx) { return control::Stop(ctx); };
  c.Start = [](const base::ContextPtr& ctx) { return control::Start(ctx); };
  return c;
}

}  // namespace varnok::app
