#pragma once
// What the runtime keeps on an object beside its C++ members.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/key_value.h"
#include "platform/runtime/object.h"

namespace platform::runtime::detail {

struct ObjectExtras {
    struct Associated {
        Id strong;
        std::weak_ptr<QFObject> weak;
    };
    struct Observer {
        uint64_t token = 0;
        std::string key;
        std::shared_ptr<const std::function<void(const KeyValueChange &)>> callback;
    };

    std::mutex mutex;
    std::unordered_map<const void *, Associated> associations;
    std::vector<Observer> observers;
    std::atomic<uint32_t> observerCount{0};
    // Old values between willChange and didChange, innermost last.
    std::vector<std::pair<std::string, Id>> pendingOldValues;
};

}  // namespace platform::runtime::detail
