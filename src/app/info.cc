/*
 * Runs the Status command and reads the hash ID file first, then writes the whole report in one
 * go.
 */
#include "app/info.h"

#include "app/args.h"
#include "base/file.h"
#include "base/platform.h"

namespace varnok::app {

int RunInfo(const base::ContextPtr& ctx, const Commands& commands, const std::string& hash_id_file,
            std::ostream& out) {
  CommandResult status = commands.Status(ctx);
  base::Result<std::string> hash_id = base::ReadFile(hash_id_file);
  out << "architecture: " << base::BuildArch() << "\n"
      << "os: " << base::BuildOS() << "\n"
      << "version: " << kBuildVersion << "\n"
      << "status: " << InfoStatusWord(status) << "\n"
      << "hashId: " << hash_id.value_or("not found") << "\n";
  out.flush();
  // An unreadable hash ID file shows only in the text; it does not change the code.
  return status.code;
}

}  // namespace varnok::app
