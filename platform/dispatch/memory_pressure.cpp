/*
 * Delivers a pressure level to handlers through their queues. Creating a source adds it to a
 * process-wide registry that holds it weakly. A raise collects the sources whose mask matches,
 * then queues one block for each active one, and that block calls the handler. The active flag is
 * read when the block is queued and again just before the handler runs, so a cancel in between
 * still stops delivery.
 */
#include "platform/dispatch/memory_pressure.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::dispatch {

// Mask, queue and handler are set before the state is registered and are read without the mutex,
// which guards the two flags.
struct MemoryPressureSource::State {
    uint32_t mask = 0;
    std::shared_ptr<Queue> queue;
    Handler handler;
    std::mutex mutex;
    bool active = false;
    bool cancelled = false;
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<MemoryPressureSource::State>> sources;
};

// Reached from any thread while the process exits: never destroyed.
Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

}  // namespace

MemoryPressureSource::MemoryPressureSource(Private, std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<MemoryPressureSource> MemoryPressureSource::create(uint32_t mask, std::shared_ptr<Queue> queue,
                                                                   Handler handler) {
    if (!queue || !handler) return nullptr;
    auto state = std::make_shared<State>();
    state->mask = mask;
    state->queue = std::move(queue);
    state->handler = std::move(handler);
    auto &r = registry();
    {
        std::lock_guard lock(r.mutex);
        // A dying source does not unregister itself; its expired entry stays until a later create
        // sweeps it out.
        std::erase_if(r.sources, [](const auto &w) { return w.expired(); });
        r.sources.push_back(state);
    }
    return std::make_shared<MemoryPressureSource>(Private{}, std::move(state));
}

MemoryPressureSource::~MemoryPressureSource() { cancel(); }

void MemoryPressureSource::activate() {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) state_->active = true;
}

void MemoryPressureSource::cancel() {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->active = false;
}

void raiseMemoryPressure(uint32_t level) {
    std::vector<std::shared_ptr<MemoryPressureSource::State>> hit;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        // Mask 6 with level 2 gives 2, a hit; with level 1 it gives 0, a skip.
        for (auto &w : r.sources)
            if (auto s = w.lock(); s && (s->mask & level)) hit.push_back(std::move(s));
    }
    for (auto &s : hit) {
        {
            std::lock_guard lock(s->mutex);
            if (!s->active) continue;
        }
        std::weak_ptr<MemoryPressureSource::State> weak = s;
        s->queue->async([weak, level] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                if (!state->active) return;
            }
            // Called with the mutex free, so the handler may cancel its own source without
            // deadlock.
            state->handler(level);
        });
    }
}

}  // namespace platform::dispatch
