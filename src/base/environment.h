// Environment variables the agent sets for itself alone.
//
// Some libraries take their settings only from the environment (the RPC
// runtime's poll interval, for one). `SetOwnEnv` sets such a variable for the
// process when the environment does not name it already (an operator's value
// wins, and stays theirs), and remembers that the agent set it.
// `ChildEnvironment` is the environment that the programs the agent starts
// get: the process's own, without the variables the agent set for itself, so
// a script sees the environment the agent was started with.
//
// Threads: `SetOwnEnv` edits the environment and must run before any thread
// starts; `ChildEnvironment` may then be called from any thread, as long as
// nothing edits the environment.
#pragma once

#include <string_view>
#include <vector>

namespace varnok::base {

// Sets `name`=`value` unless `name` is in the environment already; returns
// whether it did. A variable found there is not the agent's, even when an
// earlier call set it.
bool SetOwnEnv(std::string_view name, std::string_view value);

// The process's environment entries ("NAME=value") less those SetOwnEnv
// set, null-terminated, for execve and posix_spawn. The pointers are the
// process environment's own: valid while nothing edits it.
std::vector<char*> ChildEnvironment();

}  // namespace varnok::base
