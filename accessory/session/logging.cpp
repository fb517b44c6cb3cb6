#include "accessory/session/logging.h"

#include <array>
#include <memory>
#include <mutex>

#include "accessory/session/shared_helpers.h"

namespace accessory {
namespace {

constexpr const char *kCategoryNames[kAcp2LogCategoryCount] = {
    "Core",          "AccAuthentication", "AccIdentification", "AppLaunch",  "Helptap",
    "BluetoothConnection", "OOBBTPairing", "Communications",   "DevAuthentication", "DevNotifications",
    "EAProtocol",    "HID",               "Location",          "MediaLibrary", "NowPlaying",
    "Power",         "USBDevModeAudio",   "VehicleStatus",     "Narrio",     "WiFiInfo",
};

constexpr const char *kHandleFormats[3] = {"%sVerboseLogging", "%sDevelopmentLogging", "%sFunctionTraceLogging"};

struct CategoryHandle {
    std::unique_ptr<platform::log::Handle> handle;
    std::atomic<bool> on{false};
};

// Three tables indexed by category; "Core" (index 0) keeps empty slots.
struct HandleTables {
    std::array<std::array<CategoryHandle, kAcp2LogCategoryCount>, 3> byKind;
    HandleTables() {
        std::string subsystem = Acp2MainBundleIdentifier();
        for (int kind = 0; kind < 3; ++kind)
            for (int c = 1; c < kAcp2LogCategoryCount; ++c)
                byKind[kind][c].handle = std::make_unique<platform::log::Handle>(
                    subsystem, platform::format(kHandleFormats[kind], kCategoryNames[c]));
    }
};

HandleTables &tables() {
    static HandleTables *t = new HandleTables;  // never destroyed: logging may run during exit
    return *t;
}

std::string_view baseName(const char *path) {
    std::string_view p(path ? path : "");
    size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

const char *Acp2LogCategoryName(int category) {
    if (category < 0 || category >= kAcp2LogCategoryCount) return kCategoryNames[0];
    return kCategoryNames[category];
}

const platform::log::Handle &Acp2DefaultLog() {
    static const platform::log::Handle *h = new platform::log::Handle(Acp2MainBundleIdentifier(), "default");
    return *h;
}

const platform::log::Handle *Acp2LogCategoryHandle(int category, Acp2LogHandleKind kind) {
    if (category <= kAcp2LogCategoryCore || category >= kAcp2LogCategoryCount) return nullptr;
    CategoryHandle &slot = tables().byKind[static_cast<int>(kind)][category];
    return slot.on.load(std::memory_order_relaxed) ? slot.handle.get() : nullptr;
}

void Acp2LogSetCategoryHandleEnabled(int category, Acp2LogHandleKind kind, bool on) {
    if (category <= kAcp2LogCategoryCore || category >= kAcp2LogCategoryCount) return;
    tables().byKind[static_cast<int>(kind)][category].on.store(on, std::memory_order_relaxed);
}

void Acp2LogFunctionTrace(int category, const char *function) {
    Acp2LogTo(category, Acp2LogHandleKind::FunctionTrace, "#bold #green", "[FUNCTION TRACE] Entering function... %s",
              function);
}

namespace detail {

std::string acp2LogPrefix(int category, std::string_view tags) {
    return platform::format("[#%s] (%s) ", Acp2LogCategoryName(category), tags);
}

std::string acp2ErrorPrefix(int category, std::string_view tags, const Acp2LogSite &where) {
    return acp2LogPrefix(category, tags) +
           platform::format("[%s:%s:%d] **ERROR** ", baseName(where.file), where.function ? where.function : "",
                            where.line);
}

}  // namespace detail
}  // namespace accessory
