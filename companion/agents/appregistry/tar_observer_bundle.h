#pragma once
// The principal class of the AppListWatcher bundle. The host creates one
// instance with the plain initialiser, which starts everything: the shared
// application store observes the registry and the sync coordinator serves
// the phone for the life of the process.

#include <memory>

#include "companion/agents/appregistry/tar_application_store.h"
#include "companion/agents/appregistry/tar_sync_coordinator.h"
#include "platform/runtime/runtime.h"

namespace companion {

class TARObserverBundle : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TARObserverBundle, platform::runtime::QFObject)
    platform::runtime::Id init();

    // The process-wide slots the initialiser fills.
    static std::shared_ptr<TARApplicationStore> applicationStore();
    static std::shared_ptr<TARSyncCoordinator> syncCoordinator();
};

}  // namespace companion
