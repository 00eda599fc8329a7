// The command that runs an executable built in this tree. In a cross-built
// tree (32-bit ARM on an amd64 build host) the executable runs under the
// build's emulator, named by VARNOK_TEST_EMULATOR: the build containers have
// no binfmt_misc, so the kernel cannot start a foreign executable by itself.
// The emulator hands the program its own path as argv[0], forwards signals
// and reports the program's exit status as its own.
#pragma once

#include <string>
#include <vector>

#include "osutil/process.h"

namespace varnok::testutil {

// `args` excludes argv[0], which is `program`.
inline osutil::Command BuiltCommand(const std::string& program, const std::vector<std::string>& args = {}) {
  osutil::Command cmd;
#ifdef VARNOK_TEST_EMULATOR
  cmd.path = VARNOK_TEST_EMULATOR;
  cmd.args = {cmd.path, program};
#else
  cmd.path = program;
  cmd.args = {program};
#endif
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace varnok::testutil
