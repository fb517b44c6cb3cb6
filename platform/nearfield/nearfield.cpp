#include "platform/nearfield/nearfield.h"

#include <mutex>

namespace platform::nearfield {
namespace {

std::mutex gMutex;
// Never destroyed: threads may still ask while the process exits.
std::shared_ptr<HardwareManager> *gManager = new std::shared_ptr<HardwareManager>;

}  // namespace

std::shared_ptr<HardwareManager> sharedHardwareManager() {
    std::lock_guard lock(gMutex);
    return *gManager;
}

void setSharedHardwareManager(std::shared_ptr<HardwareManager> manager) {
    std::lock_guard lock(gMutex);
    *gManager = std::move(manager);
}

}  // namespace platform::nearfield
