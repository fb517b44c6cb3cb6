// Loading "usersession.kb": the input is the file as read from disk (first
// byte 0), or the session blob and the two uid lists of a well-formed file
// (any other first byte), so the parser and the table both see hard input.
// A loaded table is saved and read back.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"

namespace {

using platform::Bytes;
using platform::Value;

std::string setUp() {
    keybag_fuzzing::useFuzzRoot("user-session-fuzz");
    std::filesystem::create_directories(platform::paths::resolve("/private/var/keybags"));
    return platform::paths::resolve(sys::kUserSessionFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string file = setUp();
    if (size == 0) return 0;
    Bytes contents;
    if (data[0] == 0) {
        contents.assign(data + 1, data + size);
    } else {
        const size_t third = (size - 1) / 3;
        const Bytes blob(data + 1, data + 1 + third), sync(data + 1 + third, data + 1 + 2 * third),
            lru(data + 1 + 2 * third, data + size);
        Value outer(Value::Dictionary{{"NUMENT", Value(int64_t{data[0] % 8})},
                                      {"BLOB", Value(blob)},
                                      {"OPNSID", Value(int64_t{1000})},
                                      {"SYNCENT", Value(int64_t{data[0] % 3})},
                                      {"SYNCBLOB", Value(sync)},
                                      {"LRUENT", Value(int64_t{data[0] % 5})},
                                      {"LRUBLOB", Value(lru)}});
        if (data[0] & 0x80) outer.set("VOLUMETYPE", Value("UserVolumeOVFSNative"));
        contents = platform::plist::serialize(outer, platform::plist::Format::Binary).value_or(Bytes{});
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(contents.data()), static_cast<std::streamsize>(contents.size()));
    sys::resetUserSessionTable();
    sys::resetUserDirectory();
    if (sys::diskLoadUserSessions(data[0] & 1) == 1) {
        sys::diskSaveUserSessions();
        sys::resetUserSessionTable();
        sys::diskLoadUserSessions(0);
    }
    sys::resetUserSessionTable();
    sys::resetUserDirectory();
    return 0;
}
