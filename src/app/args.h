// The command line of `varnok`.
//
// Global options (valid before or after the subcommand), then at most one
// subcommand with its own options. `ParseArgs` never prints and never exits:
// for --help, --version and usage errors it returns the text to print on
// standard output and the exit code (0, 0 and 2), and the caller ends the
// process. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::app {

// The build version, also reported as a host fact and by `info`.
inline constexpr std::string_view kBuildVersion = VARNOK_VERSION;

struct InfoCmd {};

struct StartCmd {
  bool Foreground = false;
  std::string EnrollName;
  std::string GroupNames;
};

struct StatusCmd {
  // The whole answer as one JSON object.
  bool Json = false;
};
struct StopCmd {};

// What the pending update will do; changes nothing.
struct PlanCmd {
  bool Json = false;
};

// Checks the node's setup and changes nothing.
struct DoctorCmd {};

struct InstallCmd {
  std::string AuthToken;
  bool AcceptDefaults = false;
};

struct UninstallCmd {
  bool AcceptDefaults = false;
  bool Purge = false;
};

struct Args {
  std::string ConfigFile;
  std::string PIDFile;
  bool Debug = false;

  // At most one is present: the subcommand that was given.
  std::optional<InfoCmd> Info;
  std::optional<StartCmd> Start;
  std::optional<StatusCmd> Status;
  std::optional<StopCmd> Stop;
  std::optional<InstallCmd> Install;
  std::optional<UninstallCmd> Uninstall;
  std::optional<DoctorCmd> Doctor;
  std::optional<PlanCmd> Plan;

  // "Varnok Version 1.22.0".
  static std::string Version();
};

struct ParseOutcome {
  Args args;
  // Set when the process must end at once: print `output` (already ending
  // in a line end) on standard output and exit with this code.
  std::optional<int> exit_code;
  std::string output;
};

// Parses `argv` (argv[0] is the program). Help: its text, 0. Version: the
// version text, 0. Anything wrong: the usage line and "error: <reason>", 2.
ParseOutcome ParseArgs(int argc, const char* const* argv);

}  // namespace varnok::app
