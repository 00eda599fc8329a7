// A desired state kept as a directory per version, and the control-plane
// documents derived from it.
//
// Layout of a state directory:
//
//   <state_dir>/<version>/state.json    what the version holds (below)
//   <state_dir>/<version>/<files...>    the contents it names
//
// Version directories are named by positive decimal numbers; other entries
// are ignored. state.json:
//
//   {"files": [
//     {"path": "${ROOT}/etc/app/app.conf",   // where the agent installs it
//      "source": "app.conf",                 // content, relative to the version directory
//      "resource": "app",                    // resource name or number
//      "content_type": "text/plain",         // "application/x-sh": a script the agent runs
//      "mode": "0644", "owner": "${USER}", "group": "${GROUP}",
//      "id": 101,                            // optional artifact ID
//      "dependencies": [{"target": "app-reload", "relation": "run_on_change"}]}]}
//
// "${ROOT}", "${USER}" and "${GROUP}" in path, owner and group are replaced
// by the install root, user and group of `StateOptions`. A resource given by
// name gets a stable ID derived from the name; an artifact without "id" gets
// one derived from its unexpanded path, so a file keeps its ID across
// versions. A dependency's "resource" defaults to the file's own resource;
// "relation" is a number or one of install_before (1), install_after (2),
// run_on_create (3), run_on_change (4), run_on_remove (5).
//
// From this `DeriveState` builds, in the control plane's wire formats: the
// full manifest of every version; the commit log from every known version
// (and from 0) up to the latest, each step holding "A" for new or changed
// artifacts and "D" for removed ones, optionally with a trace context per
// action; and the artifact record and content of every artifact ID, taken
// from the latest version that has it (artifacts are fetched by ID alone).
// A signature identifies a record and its content together.
//
// Pure functions over the filesystem; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace varnok::controlplane {

struct StateOptions {
  std::string root;   // replaces ${ROOT}
  std::string user;   // replaces ${USER}
  std::string group;  // replaces ${GROUP}
  // Attach a trace context to every commit-log action.
  bool trace_commit_log = true;
};

// The documents of a state directory. Values are shared so that the control
// plane streams them without copying.
struct DerivedState {
  using Blob = std::shared_ptr<const std::string>;
  uint64_t latest = 0;
  std::map<uint64_t, Blob> manifests;   // version → full manifest
  std::map<uint64_t, Blob> commitlogs;  // current version → commit log up to `latest`
  std::map<uint64_t, Blob> artifacts;   // artifact ID → record
  std::map<uint64_t, Blob> contents;    // artifact ID → content
};

// The highest version directory under `state_dir`, 0 when there is none.
uint64_t LatestStateVersion(const std::string& state_dir);

// Reads every version of `state_dir` and derives its documents. Errors name
// the offending file.
base::Result<DerivedState> DeriveState(const std::string& state_dir, const StateOptions& options);

// The name of the user and of the group this process runs as.
std::string CurrentUserName();
std::string CurrentGroupName();

}  // namespace varnok::controlplane
