#include "companion/agents/appregistry/tar_observer_bundle.h"

#include <mutex>

#include "companion/agents/appregistry/tar_logging.h"

namespace companion {

namespace {

struct Slots {
    std::mutex mutex;
    std::shared_ptr<TARApplicationStore> store;
    std::shared_ptr<TARSyncCoordinator> coordinator;
};

Slots &slots() {
    static Slots *s = new Slots;  // lives as long as the host process
    return *s;
}

}  // namespace

platform::runtime::Id TARObserverBundle::init() {
    Slots &s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.coordinator) {
        s.store = TARApplicationStore::defaultWorkspaceObserver();
        if (!s.store->startObserving()) tar_workspace_log().error("The application store observes nothing");
        s.coordinator = TARSyncCoordinator::initWithApplicationStore(s.store);
    }
    return shared_from_this();
}

std::shared_ptr<TARApplicationStore> TARObserverBundle::applicationStore() {
    std::lock_guard lock(slots().mutex);
    return slots().store;
}

std::shared_ptr<TARSyncCoordinator> TARObserverBundle::syncCoordinator() {
    std::lock_guard lock(slots().mutex);
    return slots().coordinator;
}

PLATFORM_RUNTIME_REGISTER(TARObserverBundle) { c.method<&TARObserverBundle::init>("init"); }

}  // namespace companion
