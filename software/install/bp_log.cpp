#include "software/install/bp_log.h"

#include <mutex>
#include <optional>

#include "platform/log/file_logger.h"
#include "platform/log/log.h"

namespace software {
namespace {

struct HandleState {
    std::mutex mutex;
    std::optional<int> threshold;
    std::string name = "com.ovrin.bundleplacerd";
    std::shared_ptr<platform::log::FileLogger> disk;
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

void BPLogEnableDiskLogging(const std::string &folder, unsigned oldFiles, uint64_t maxBytes) {
    std::lock_guard lock(state().mutex);
    auto logger = platform::log::FileLogger::open("bundle_placement_helper", folder, state().threshold.value_or(kBPLogNotice));
    if (!logger) return;
    logger->enableDiskLogging(oldFiles, maxBytes);
    state().disk = std::move(logger);
}

void BPLogCloseHandle() {
    std::lock_guard lock(state().mutex);
    state().threshold.reset();
    state().disk.reset();
}

bool BPLogWouldWrite(int level) {
    std::lock_guard lock(state().mutex);
    const auto &t = state().threshold;
    if (level >= kBPLogDebug) return t && *t >= level;
    return !t || *t >= level;
}

void BPLogWrite(int level, std::string_view function, std::string message) {
    using platform::log::Level;
    std::shared_ptr<platform::log::FileLogger> disk;
    {
        std::lock_guard lock(state().mutex);
        disk = state().disk;
    }
    if (disk) {
        // The file logger also writes the platform log.
        disk->write(level, function, std::move(message));
        return;
    }
    // Debug lines pass the helper's own threshold, not the platform's switch.
    const Level l = level <= kBPLogError ? Level::Error : level < kBPLogDebug ? Level::Default : Level::Info;
    handle().write(l, std::string(function) + ": " + message);
}

}  // namespace software
