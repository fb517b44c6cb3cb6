/*
 * Keeps free-space thresholds by flag in a property list and tells event sources which of them the
 * data root's volume has fallen below. Storing thresholds posts a notification; each source then
 * works out the flags afresh from the file and the free bytes, masks them and calls its handler.
 * Nothing here polls, so a change in free space goes unnoticed until volumeChanged() posts.
 */
#include "platform/freespace/volume_events.h"

#include <mutex>

#include "platform/freespace/free_space.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::freespace {

bool setVolumeThresholds(const std::map<uint32_t, uint64_t> &thresholds) {
    Value::Dictionary d;
    for (const auto &[flag, bytes] : thresholds) {
        // One key that is zero or has a bit outside kVQAllFlags rejects the whole map before the
        // file is touched.
        if ((flag & kVQAllFlags) != flag || flag == 0) return false;
        d[std::to_string(flag)] = Value(bytes);
    }
    const std::string path = paths::resolve(kVolumeThresholdsFile);
    paths::makeDirectories(path.substr(0, path.rfind('/')));
    if (!plist::writeFileAtomically(path, Value(std::move(d)), plist::Format::Binary)) return false;
    return volumeChanged();
}

std::map<uint32_t, uint64_t> volumeThresholds() {
    std::map<uint32_t, uint64_t> out;
    auto v = plist::readFile(paths::resolve(kVolumeThresholdsFile));
    if (!v || !v->isDictionary()) return out;
    for (const auto &[key, bytes] : *v->asDictionary()) {
        char *end = nullptr;
        const unsigned long flag = std::strtoul(key.c_str(), &end, 10);
        // A bad entry is skipped by itself, and the others still count.
        if (!end || *end || flag == 0 || (flag & kVQAllFlags) != flag || !bytes.isNumber()) continue;
        out[static_cast<uint32_t>(flag)] = bytes.uintValue(static_cast<uint64_t>(bytes.intValue()));
    }
    return out;
}

uint32_t currentVolumeFlags() {
    auto available = availableBytes();
    // A volume that cannot be examined raises no flags.
    if (!available) return 0;
    uint32_t flags = 0;
    // The comparison is strict: with thresholds of 1000 and 500, 700 bytes free raises only the
    // first flag, and exactly 1000 raises neither.
    for (const auto &[flag, bytes] : volumeThresholds())
        if (*available < bytes) flags |= flag;
    return flags;
}

bool volumeChanged() { return notify::post(kVolumeChangedNotification) == notify::kStatusOK; }

struct VolumeEventSource::State {
    std::mutex mutex;
    uint32_t mask = 0;
    Handler handler;
    std::shared_ptr<dispatch::Queue> queue;
    int token = -1;
    bool resumed = false, cancelled = false;
};

VolumeEventSource::VolumeEventSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<VolumeEventSource> VolumeEventSource::create(uint32_t mask, std::shared_ptr<dispatch::Queue> queue,
                                                             Handler handler) {
    if (!queue) return nullptr;
    auto state = std::make_shared<State>();
    state->mask = mask & kVQAllFlags;
    state->handler = std::move(handler);
    state->queue = queue;
    // The registered block holds the state weakly, so it does not keep it alive, and a
    // notification after the source is gone does nothing.
    std::weak_ptr<State> weak = state;
    if (notify::registerDispatch(kVolumeChangedNotification, &state->token, queue, [weak](int) {
            auto s = weak.lock();
            if (!s) return;
            Handler h;
            uint32_t mask = 0;
            {
                std::lock_guard lock(s->mutex);
                // A notification that arrives before resume() is dropped, not saved up.
                if (!s->resumed || s->cancelled) return;
                h = s->handler;
                mask = s->mask;
            }
            // Done with the mutex released, so the handler may itself call resume() or cancel().
            const uint32_t flags = currentVolumeFlags() & mask;
            if (flags && h) h(flags);
        }) != notify::kStatusOK)
        return nullptr;
    return std::make_shared<VolumeEventSource>(state);
}

VolumeEventSource::~VolumeEventSource() { cancel(); }

// Does not check the volume: a threshold already crossed is reported at the next notification.
void VolumeEventSource::resume() {
    std::lock_guard lock(state_->mutex);
    state_->resumed = true;
}

void VolumeEventSource::cancel() {
    int token = -1;
    {
        std::lock_guard lock(state_->mutex);
        // Makes a repeated call harmless, as when the destructor follows an explicit cancel(), so
        // the token is given back once.
        if (state_->cancelled) return;
        state_->cancelled = true;
        token = state_->token;
    }
    if (token >= 0) notify::cancel(token);
}

}  // namespace platform::freespace
