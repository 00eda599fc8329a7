#include "app/commands.h"

namespace varnok::app {
namespace {

// Service control is not part of this build yet: every command reports that
// plainly and fails, so no caller mistakes it for a success.
const base::Error kServiceControlUnavailable =
    base::Error::Sentinel("service control is not available in this build");

CommandResult unavailable(const std::string& what) {
  return {-1, "An error has occurred when trying to " + what + ": " + kServiceControlUnavailable.message(),
          kServiceControlUnavailable};
}

}  // namespace

Commands ServiceCommands() {
  Commands c;
  c.Install = [](const base::ContextPtr&, const std::string&, bool) { return unavailable("install Varnok"); };
  c.Uninstall = [](const base::ContextPtr&, bool, bool) { return unavailable("uninstall Varnok"); };
  c.Status = [](const base::ContextPtr&) { return unavailable("check the status of Varnok service"); };
  c.Stop = [](const base::ContextPtr&) { return unavailable("stop Varnok service"); };
  c.Start = [](const base::ContextPtr&) { return unavailable("start Varnok service"); };
  return c;
}

std::string FormatCommandResult(const CommandResult& result, bool debug) {
  if (debug && result.error) return result.message + " (" + result.error.message() + ")";
  return result.message;
}

std::string InfoStatusWord(const CommandResult& status) {
  if (status.error) return "service check failed (" + status.error.message() + ")";
  switch (status.code) {
    case 0:
      return "running";
    case 1:
      return "stopped";
    case -1:
      return "service check failed";
    default:
      return "service not found";
  }
}

}  // namespace varnok::app
