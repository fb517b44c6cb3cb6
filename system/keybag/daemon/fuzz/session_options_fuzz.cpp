// Options dictionaries as clients send them, through the session lookups
// and the attribute calls: the input is a property list (any format) used
// as the options against a table of a few sessions, then as attributes to
// set. A data volume without user volumes, so nothing mounts.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_sessions.h"

namespace {

using platform::Value;

void setUp() {
    keybag_fuzzing::useFuzzRoot("session-options-fuzz");
    platform::volume::setFileSystemType("/private/var", "olfs");
    // The switch stops at the coordinator: no key store or reboot here.
    sys::userSessionHooks().switchToUser = [](const sys::UserSession &) {};
}

void fillTable() {
    sys::resetUserSessionTable();
    sys::resetUserDirectory();
    for (int64_t uid : {502, 503, 504}) {
        const std::string home = "/private/var/home" + std::to_string(uid);
        std::filesystem::create_directories(platform::paths::resolve(home));
        auto s = std::make_shared<Value>(Value::Dictionary{
            {sys::kMKBUserSessionIDKey, Value(uid)},
            {sys::kMKBUserSessionUUIDKey, Value("0E3D9A7C-5C57-4B2B-9B59-1C2DAB0F2E1" + std::to_string(uid % 10))},
            {sys::kMKBUserSessionNameKey, Value("user" + std::to_string(uid))},
            {sys::kMKBUserSessionHomeDirKey, Value(home)},
            {sys::kMKBUserSessionForegroundKey, Value(uid == 503)}});
        sys::addUserSessionToTable(s, 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    auto options = platform::plist::parse({data, size});
    if (!options) return 0;
    fillTable();
    sys::_copyUserSessionWithOptions(*options);
    sys::getUserSessionAttributes(*options);
    sys::setUserSessionAttributes(*options);
    const platform::Bytes blob(data, data + std::min<size_t>(size, 16));
    if (options->isDictionary() && sys::_copyUserSessionWithOptions(*options)) {
        sys::switchUserSession(*options, &blob);
        sys::removeUserSession(*options);
    }
    return 0;
}
