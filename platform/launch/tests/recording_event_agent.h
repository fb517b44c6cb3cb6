#pragma once

// The event agent's side of a provider under test in this process: it
// serves one stream, keeps the context the provider was created with, and
// records what the provider fires, by token.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/launch/event_provider.h"
#include "platform/value/value.h"

namespace platform::launch::testing {

struct RecordingEventAgent {
    std::mutex mutex;
    std::map<uint64_t, std::vector<Value>> fired;
    std::string stream;
    std::shared_ptr<dispatch::Queue> queue;
    void *context = nullptr;

    RecordingEventAgent(std::string servedStream, const char *queueLabel)
        : stream(std::move(servedStream)), queue(dispatch::Queue::createSerial(queueLabel)) {}

    // The process's event provider host until uninstall(): the provider of
    // the stream is this agent; others are not served.
    void install() {
        current() = this;
        EventProviderHost host;
        host.create = [](const char *s, nbx_event_callback_t, void *c) {
            if (s != current()->stream) return static_cast<nbx_event_provider_t>(nullptr);
            current()->context = c;
            return reinterpret_cast<nbx_event_provider_t>(current());
        };
        host.getQueue = [](nbx_event_provider_t p) { return reinterpret_cast<RecordingEventAgent *>(p)->queue; };
        host.tokenFire = [](nbx_event_provider_t p, uint64_t token, const Value &payload) {
            auto *a = reinterpret_cast<RecordingEventAgent *>(p);
            std::lock_guard lock(a->mutex);
            a->fired[token].push_back(payload);
        };
        nbx_set_event_provider_host(host);
    }
    static void uninstall() {
        nbx_set_event_provider_host({});
        current() = nullptr;
    }

    std::vector<Value> of(uint64_t token) {
        std::lock_guard lock(mutex);
        return fired[token];
    }
    size_t count(uint64_t token) { return of(token).size(); }

  private:
    static RecordingEventAgent *&current() {
        static RecordingEventAgent *a = nullptr;
        return a;
    }
};

}  // namespace platform::launch::testing
