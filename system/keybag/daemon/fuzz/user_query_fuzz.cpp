// A query to the user and group service and the options of a session
// lookup, each parsed from the input as a property list, against a table
// of three users with the foreground user set.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/value/plist.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/user_session_table.h"

namespace {

using platform::Value;

void setUp() {
    keybag_fuzzing::useFuzzRoot("user-query-fuzz");
    for (int32_t uid : {502, 503, 504}) {
        auto s = std::make_shared<Value>(Value::dictionary());
        s->set(sys::kMKBUserSessionIDKey, Value(int64_t{uid}));
        s->set(sys::kMKBUserSessionGroupIDKey, Value(int64_t{uid}));
        s->set(sys::kMKBUserSessionNameKey, Value("user" + std::to_string(uid)));
        s->set(sys::kMKBUserSessionShortNameKey, Value("euser" + std::to_string(uid - 501)));
        s->set(sys::kMKBUserSessionUUIDKey, Value(Value::Uuid::random().string()));
        sys::addUserSessionToTable(s, 1);
    }
    sys::writeMultiUserConfig(0x80000000u | 503);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    auto value = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!value) return 0;
    sys::handleLibinfoQuery(*value);
    sys::_copyUserSessionWithOptions(*value);
    return 0;
}
