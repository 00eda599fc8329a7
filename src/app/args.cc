#include "app/args.h"

#include <exception>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

namespace varnok::app {

std::string Args::Version() { return "Varnok Version " + std::string(kBuildVersion); }

namespace {

constexpr int kUsageExit = 2;

// The parser, bound to the fields of one Args. Subcommands pass options they
// do not know to the top level (fallthrough), which is what makes the global
// options valid after the subcommand too.
class Parser {
 public:
  explicit Parser(Args& args) : args_(args), formatter_(std::make_shared<CLI::Formatter>()) {
    app_.name("varnok");
    app_.formatter(formatter_);
    app_.require_subcommand(0, 1);
    app_.set_version_flag("--version", Args::Version(), "display version and exit");
    app_.set_help_flag("-h,--help", "display this help and exit");
    app_.add_option("-c,--config-file", args_.ConfigFile, "optional path for configuration file");
    app_.add_option("--pid-file", args_.PIDFile, "optional path for PID file");
    app_.add_flag("-d,--debug", args_.Debug, "sets log level to debug");

    info_ = subcommand("info", "display client info and exit");
    start_ = subcommand("start", "starts varnok service either directly or via OS service manager [default command]");
    start_->add_flag("-f,--foreground", start_cmd_.Foreground, "runs varnok directly from executable");
    start_->add_option("-n,--set-name", start_cmd_.EnrollName, "set the edge-node name to be announced");
    start_->add_option("-g,--join-group", start_cmd_.GroupNames, "join edge-node group(s) when announced");
    status_ = subcommand("status", "shows status of varnok service");
    status_->add_flag("--json", status_cmd_.Json, "print the service's and the agent's state as one JSON object");
    stop_ = subcommand("stop", "stops varnok service");
    install_ = subcommand("install", "installs varnok binary, configuration file and service");
    install_->add_option("--auth-token", install_cmd_.AuthToken,
                         "configures authentication token to be used for registering edge node");
    install_->add_flag("-y,--yes", install_cmd_.AcceptDefaults, "accept all promtps defaults");
    uninstall_ = subcommand("uninstall", "uninstalls varnok binary and service");
    uninstall_->add_flag("-y,--yes", uninstall_cmd_.AcceptDefaults, "accept all promtps defaults");
    uninstall_->add_flag("-p,--purge", uninstall_cmd_.Purge, "remove directories and files created by installation");
    plan_ = subcommand("plan", "shows what the pending update will remove, install and execute; changes nothing");
    plan_->add_flag("--json", plan_cmd_.Json, "print the plan as one JSON object");
    doctor_ = subcommand("doctor", "checks configuration, identity, certificates and the connection; changes nothing");
  }

  ParseOutcome Parse(int argc, const char* const* argv) {
    ParseOutcome out;
    try {
      // CLI11 wants the arguments without the program, last first.
      std::vector<std::string> rest;
      for (int i = argc - 1; i >= 1; --i) rest.emplace_back(argv[i]);
      app_.parse(rest);
    } catch (const CLI::CallForHelp&) {
      return exitWith(0, helpText());
    } catch (const CLI::CallForAllHelp&) {
      return exitWith(0, helpText());
    } catch (const CLI::CallForVersion& e) {
      return exitWith(0, std::string(e.what()) + "\n");
    } catch (const CLI::ParseError& e) {
      return exitWith(kUsageExit, formatter_->make_usage(&app_, app_.get_name()) + "error: " + e.what() + "\n");
    } catch (const std::exception& e) {
      return exitWith(kUsageExit, std::string("error: ") + e.what() + "\n");
    }
    if (info_->parsed()) args_.Info = InfoCmd{};
    if (start_->parsed()) args_.Start = start_cmd_;
    if (status_->parsed()) args_.Status = status_cmd_;
    if (stop_->parsed()) args_.Stop = StopCmd{};
    if (install_->parsed()) args_.Install = install_cmd_;
    if (uninstall_->parsed()) args_.Uninstall = uninstall_cmd_;
    if (doctor_->parsed()) args_.Doctor = DoctorCmd{};
    if (plan_->parsed()) args_.Plan = plan_cmd_;
    out.args = args_;
    return out;
  }

 private:
  CLI::App* subcommand(const std::string& name, const std::string& help) {
    CLI::App* sub = app_.add_subcommand(name, help);
    sub->fallthrough();
    return sub;
  }

  // The version text first, then the help of the subcommand that was given
  // or, at the top level, every option and every subcommand with its options.
  std::string helpText() const {
    bool sub_selected = !app_.get_subcommands().empty();
    // Once a subcommand was parsed, help() of the top level delegates to it, so `start --help`
    // describes start alone.
    std::string text = sub_selected ? app_.help() : app_.help("", CLI::AppFormatMode::All);
    return Args::Version() + "\n" + text;
  }

  // The outcome carries default Args: values parsed before the exit are not handed back.
  static ParseOutcome exitWith(int code, std::string output) {
    ParseOutcome out;
    out.exit_code = code;
    out.output = std::move(output);
    return out;
  }

  Args& args_;
  std::shared_ptr<CLI::Formatter> formatter_;
  CLI::App app_;
  StartCmd start_cmd_;
  StatusCmd status_cmd_;
  PlanCmd plan_cmd_;
  InstallCmd install_cmd_;
  UninstallCmd uninstall_cmd_;
  CLI::App* info_ = nullptr;
  CLI::App* start_ = nullptr;
  CLI::App* status_ = nullptr;
  CLI::App* stop_ = nullptr;
  CLI::App* install_ = nullptr;
  CLI::App* uninstall_ = nullptr;
  CLI::App* doctor_ = nullptr;
  CLI::App* plan_ = nullptr;
};

}  // namespace

ParseOutcome ParseArgs(int argc, const char* const* argv) {
  Args args;
  Parser parser(args);
  return parser.Parse(argc, argv);
}

}  // namespace varnok::app
