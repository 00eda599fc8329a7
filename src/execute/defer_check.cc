#include "execute/defer_check.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "common/files.h"

namespace varnok::artifactmanager {

base::Result<DeferAnswer> AskDeferCommand(const base::ContextPtr& ctx, const DeferCommandOptions& options) {
  if (ctx->Ended()) return base::Err(ctx->Err());
  osutil::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"/bin/sh", "-c", options.command};

  // Like a script's, the command's output goes to the services log: an
  // answer that fills memory or the agent's own log is not possible.
  common::File out;
  if (!options.services_log_file.empty()) {
    auto file = common::OpenForWritingWithMode(options.services_log_file, O_APPEND, 0644);
    if (file) {
      out = std::move(*file);
      (void)out.Write(fmt::format("[{}] - Asking: {}\n", base::FormatRFC3339(options.clock->Now()), options.command));
    }
  }
  if (out.fd() < 0) {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) out = common::File(null_fd, "/dev/null");
  }
  cmd.output_fd = out.fd();

  auto [runCtx, cancel] = base::WithTimeout(ctx, options.timeout, *options.clock);
  base::Result<osutil::Exit> exit = options.runner->Run(runCtx, cmd);
  const bool timedOut = runCtx->Ended() && !ctx->Ended();
  cancel();
  (void)out.Close();
  if (ctx->Ended()) return base::Err(ctx->Err());
  if (timedOut) return DeferAnswer{false, fmt::format("timed out after {}", base::FormatDuration(options.timeout))};
  if (!exit) return DeferAnswer{false, exit.error().message()};
  if (exit->Success()) return DeferAnswer{true, ""};
  return DeferAnswer{false, exit->String()};
}

}  // namespace varnok::artifactmanager
