#pragma once
// A two-way map between objects and 32-bit unique identifiers (UIDs) that
// are handed to clients in place of pointers. UIDs count up from 1 and skip
// 0; all work runs on the manager's serial queue.

#include <cstdint>
#include <map>
#include <memory>

#include "platform/dispatch/queue.h"

namespace accessory {

class ACPUIDManager {
  public:
    static ACPUIDManager &sharedACPUIDManager();

    // lastUID: the UID handed out last (0 before the first).
    explicit ACPUIDManager(uint32_t lastUID = 0);

    // Stores the object under a new UID and answers it.
    uint32_t acpUID(std::shared_ptr<void> object);
    // True when the UID was present.
    bool removeACPUID(uint32_t uid);
    bool isACPUIDPresent(uint32_t uid);
    // The object, or null; the caller holds its own reference.
    std::shared_ptr<void> objectForACPUID(uint32_t uid);

  private:
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::map<uint32_t, std::shared_ptr<void>> objects_;
    uint32_t lastUID_;
};

}  // namespace accessory
