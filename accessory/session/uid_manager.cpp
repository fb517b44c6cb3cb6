#include "accessory/session/uid_manager.h"

namespace accessory {

ACPUIDManager &ACPUIDManager::sharedACPUIDManager() {
    static ACPUIDManager *manager = new ACPUIDManager;  // lives as long as the process
    return *manager;
}

ACPUIDManager::ACPUIDManager(uint32_t lastUID)
    : queue_(platform::dispatch::Queue::createSerial("com.ovrin.acp.acpuidmanager.queue")), lastUID_(lastUID) {}

uint32_t ACPUIDManager::acpUID(std::shared_ptr<void> object) {
    uint32_t uid = 0;
    queue_->sync([&] {
        if (++lastUID_ == 0) lastUID_ = 1;
        uid = lastUID_;
        objects_[uid] = std::move(object);
    });
    return uid;
}

bool ACPUIDManager::removeACPUID(uint32_t uid) {
    bool removed = false;
    queue_->sync([&] { removed = objects_.erase(uid) > 0; });
    return removed;
}

bool ACPUIDManager::isACPUIDPresent(uint32_t uid) {
    bool present = false;
    queue_->sync([&] { present = objects_.count(uid) > 0; });
    return present;
}

std::shared_ptr<void> ACPUIDManager::objectForACPUID(uint32_t uid) {
    std::shared_ptr<void> object;
    queue_->sync([&] {
        auto it = objects_.find(uid);
        if (it != objects_.end()) object = it->second;
    });
    return object;
}

}  // namespace accessory
