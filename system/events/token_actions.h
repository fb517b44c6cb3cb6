#pragma once
// What the launch-event plug-ins that keep one request per token do with the
// provider's actions.

#include <cstdint>

#include "platform/launch/event_provider.h"
#include "platform/log/log.h"
#include "platform/value/value.h"

namespace sys {

// An add for a token held replaces its request; an add without a descriptor
// dictionary changes nothing.
template <class Add, class Remove>
void applyTokenAction(int action, uint64_t token, const platform::Value *descriptor, Add add, Remove remove) {
    if (action == platform::launch::kEventProviderActionAdd) {
        if (!descriptor || !descriptor->isDictionary()) return;
        remove(token);
        add(token, *descriptor);
    } else if (action == platform::launch::kEventProviderActionRemove) {
        remove(token);
    }
}

// The same, for plug-ins where an add without a descriptor dictionary is a
// fault worth logging.
template <class Add, class Remove>
void applyTokenAction(const platform::log::Handle &logger, int action, uint64_t token,
                      const platform::Value *descriptor, Add add, Remove remove) {
    if (action == platform::launch::kEventProviderActionAdd && (!descriptor || !descriptor->isDictionary())) {
        logger.fault("assumption failed: the descriptor of token %llu is not a dictionary",
                     static_cast<unsigned long long>(token));
        return;
    }
    applyTokenAction(action, token, descriptor, add, remove);
}

}  // namespace sys
