// Whether the user holds the store subscription: the mark in library UIDs and
// whether cached subscription tracks are offered.

#include <atomic>
#include <mutex>

#include "accessory/features/media_library.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"

namespace accessory {
namespace {

std::mutex queryMutex;
Acp2MediaLibrary::SubscriptionQuery testQuery;
std::atomic<int64_t> waitBoundMs{2000};

// The test query is copied under the lock and run by the caller after the lock is released.
// Without one, the store is opened on the global queue; a store that fails to open answers 0,
// which reads as not subscribed.
Acp2MediaLibrary::SubscriptionQuery query() {
    std::lock_guard lock(queryMutex);
    if (testQuery) return testQuery;
    return [](std::function<void(uint32_t)> answer) {
        platform::dispatch::Queue::global()->async([answer = std::move(answer)] {
            auto store = platform::medialib::Store::open();
            answer(store ? store->subscriptionCapabilities() : 0);
        });
    };
}

}  // namespace

void Acp2MediaLibrary::setSubscriptionQueryForTesting(SubscriptionQuery q, std::chrono::milliseconds waitBound) {
    std::lock_guard lock(queryMutex);
    testQuery = std::move(q);
    waitBoundMs = waitBound.count();
}

void Acp2MediaLibrary::_updateSubscribedToOvrinMusicStatus(bool wait) {
    if (isShuttingDown_ || !enableLibraryInfoUpdate_ || !allowCachedTracksForOvrinMusic()) return;
    const int64_t force =
        Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2ForceOvrinMusicSubscribedState").intValue(0);
    // 1 forces not subscribed and 2 forces subscribed, and both return without a query. Any other
    // value goes on to ask.
    if (force == 1 || force == 2) {
        subscribedToOvrinMusic_ = force == 2;
        return;
    }
    // Shared with the answer, so an answer that comes after the wait has ended still has a signal
    // to open.
    auto answered = std::make_shared<Acp2MediaSignal>();
    std::weak_ptr<Acp2MediaLibrary> weak = weak_from_this();
    query()([weak, wait, answered](uint32_t capabilities) {
        auto self = weak.lock();
        if (self && !self->isShuttingDown_) {
            const bool subscribed = (capabilities & 1) != 0;
            // The exchange stands first so that || cannot skip it: both flags take the new value
            // whichever of them differed.
            const bool changed = self->isSubscribedToOvrinMusic_.exchange(subscribed) != subscribed ||
                                 self->subscribedToOvrinMusic_ != subscribed;
            self->subscribedToOvrinMusic_ = subscribed;
            if (changed && !wait) self->_mediaLibrariesAvailableChanged();
        }
        // Opened even when the library is gone or shutting down, so that a waiting caller does not
        // sit out the whole bound.
        answered->open();
    });
    // Without an answer the state stays as it was; a later answer still lands.
    if (wait && !answered->waitFor(std::chrono::milliseconds(waitBoundMs.load())))
        Acp2LogWarning(kAcp2LogCategoryMediaLibrary, "#media",
                       "%s:%d WARNING: no subscription status within %lld ms, going on",
                       "_updateSubscribedToOvrinMusicStatus", __LINE__, static_cast<long long>(waitBoundMs.load()));
}

}  // namespace accessory
