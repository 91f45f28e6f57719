// The two halves of the update hand-off.
//
// RemoveUpdateRelatedFiles (at every start): deletes the updater copy at the
// installation root and the "update" folder left by an earlier update.
//
// UpdateService (after an orderly stop with UPDATE_AVAILABLE set): copies the
// updater program from the programs' folder to the installation root (keeping
// its executable bits) and starts the copy with the single argument "&",
// detached and without a shell. The copy is started even when copying failed,
// so an older copy at the target still runs.
#pragma once

#include <string>

#include "cmd/service/lifecycle/service_context.h"

namespace lifecycle {

inline constexpr const char* kUpdateDirectory = "update";
inline constexpr const char* kUpdaterArgument = "&";

void RemoveUpdateRelatedFiles(ServiceContext& ctx);
void UpdateService(ServiceContext& ctx);

}  // namespace lifecycle
