/*
 * Keeps the process-wide hardware manager and loads it on demand from the framework bundle.
 * loadSharedHardwareManager returns the manager already in place or else finds the bundle, allows
 * its folder, loads the module and calls its entry point, storing the result just when all of that
 * succeeded.
 */
#include "platform/nearfield/nearfield.h"

#include <mutex>

#include "platform/base/format.h"
#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/paths/paths.h"

namespace platform::nearfield {
namespace {

// Guards the pointer alone and is held briefly; loading has its own mutex, so
// sharedHardwareManager does not wait for a load.
std::mutex gMutex;
// Never destroyed: threads may still ask while the process exits.
std::shared_ptr<HardwareManager> *gManager = new std::shared_ptr<HardwareManager>;
// One load at a time, so that two callers never make two managers.
std::mutex gLoadMutex;

std::shared_ptr<HardwareManager> failed(Error *error, int64_t code, std::string description) {
    setError(error, Error::make(kErrorDomain, code, std::move(description)));
    return nullptr;
}

}  // namespace

PasscodeSession::~PasscodeSession() = default;
HardwareManager::~HardwareManager() = default;

std::shared_ptr<HardwareManager> sharedHardwareManager() {
    std::lock_guard lock(gMutex);
    return *gManager;
}

void setSharedHardwareManager(std::shared_ptr<HardwareManager> manager) {
    std::lock_guard lock(gMutex);
    *gManager = std::move(manager);
}

std::shared_ptr<HardwareManager> loadSharedHardwareManager(Error *error) {
    std::lock_guard load(gLoadMutex);
    // Checked under gLoadMutex, so a caller that waited for another's load gets that manager. One
    // put in place by setSharedHardwareManager also ends here.
    if (auto manager = sharedHardwareManager()) return manager;
    const std::string path = paths::resolve(kFrameworkPath);
    Error why;
    auto framework = bundle::Bundle::bundleWithPath(path, &why);
    if (!framework) return failed(error, kLoadErrorNotInstalled, why.localizedDescription());
    // The module binds to this process's platform; nothing else comes in.
    if (!bundle::isPathAllowed(framework->bundlePath())) bundle::addAllowedDirectory(framework->bundlePath());
    if (!framework->loadAndReturnError(&why))
        return failed(error, kLoadErrorNotLoaded, why.localizedDescription());
    auto *entry = framework->functionNamed<FrameworkEntryPoint>(kFrameworkEntryPoint);
    if (!entry)
        return failed(error, kLoadErrorNotLoaded,
                      platform::format("the near-field framework at %s has no %s", path, kFrameworkEntryPoint));
    std::shared_ptr<HardwareManager> manager;
    entry(&manager);
    // Nothing is stored on failure, so a later call tries again.
    if (!manager) return failed(error, kLoadErrorNoElement, "the device has no secure element");
    setSharedHardwareManager(manager);
    return manager;
}

}  // namespace platform::nearfield
