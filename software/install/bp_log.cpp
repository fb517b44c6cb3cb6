#include "software/install/bp_log.h"

#include <mutex>
#include <optional>

#include "platform/log/log.h"

namespace software {
namespace {

struct HandleState {
    std::mutex mutex;
    std::optional<int> threshold;
    std::string name = "com.ovrin.bundleplacerd";
};

HandleState &state() {
    static auto *s = new HandleState;  // lines may be written while the process exits
    return *s;
}

const platform::log::Handle &handle() {
    static const auto *h = new platform::log::Handle("com.ovrin.bundleplacerd", "helper");
    return *h;
}

}  // namespace

void BPLogOpenHandle(std::string name, int threshold) {
    std::lock_guard lock(state().mutex);
    state().name = std::move(name);
    state().threshold = threshold;
}

void BPLogCloseHandle() {
    std::lock_guard lock(state().mutex);
    state().threshold.reset();
}

bool BPLogWouldWrite(int level) {
    std::lock_guard lock(state().mutex);
    const auto &t = state().threshold;
    if (level >= kBPLogDebug) return t && *t >= level;
    return !t || *t >= level;
}

void BPLogWrite(int level, std::string_view function, std::string message) {
    using platform::log::Level;
    // Debug lines pass the helper's own threshold, not the platform's switch.
    const Level l = level <= kBPLogError ? Level::Error : level < kBPLogDebug ? Level::Default : Level::Info;
    handle().write(l, std::string(function) + ": " + message);
}

}  // namespace software
