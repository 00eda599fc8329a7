// A seam for tests, benchmarks and fuzz targets: the version state's maps
// as they are, to set up a state that the operations would take whole
// updates to reach, and to look at what an operation left. The agent's own
// code never includes this header; it goes through VersionState's methods.
#pragma once

#include "artifactmanager/artifactmanager.h"

namespace varnok::artifactmanager {

class versionStateSeam {
 public:
  static manifestSummary& current(ArtifactManager& am) { return am.state().current_; }
  static manifestSummary& target(ArtifactManager& am) { return am.state().target_; }
  static ResourceMetaMap& targetResources(ArtifactManager& am) { return am.state().scratch_.targetResources; }
  static ResourceMetaMap& currentResources(ArtifactManager& am) { return am.state().scratch_.currentResources; }
  static decodedMap& decoded(ArtifactManager& am) { return am.state().scratch_.decoded; }
  // The records kept across updates are the published snapshot's: `keep`
  // publishes one more file with `record`.
  static const artifact* kept(ArtifactManager& am, uint64_t id) { return am.state().earlierRecord(id); }
  static void keep(ArtifactManager& am, uint64_t id, ArtifactPtr record) {
    VersionState& vs = am.state();
    auto snap = std::make_shared<installedSnapshot>();
    if (vs.installed_) snap->files = vs.installed_->files;
    snap->files.assign(id, installedFile{std::move(record), {}, {}});
    vs.setInstalled(std::move(snap));
    vs.publishInstalled();
  }
  static PathSet& listed(ArtifactManager& am) { return am.state().scratch_.listed; }
  static PathSet& removed(ArtifactManager& am) { return am.state().scratch_.removed; }
  static PathSet& listedOnDisk(ArtifactManager& am) { return am.state().scratch_.listedOnDisk; }
  static std::vector<action>& installList(ArtifactManager& am) { return am.state().scratch_.installList; }
  static std::vector<action>& actions(ArtifactManager& am) { return am.state().scratch_.actions; }
};

}  // namespace varnok::artifactmanager
