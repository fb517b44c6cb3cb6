// Request dictionaries through the dispatcher: any "Command" (number of any
// width or another type), any of the commands' keys with values of any
// type, from callers with and without entitlements.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/containers/containers.h"
#include "software/containers/client_connection.h"
#include "software/containers/configuration.h"
#include "software/containers/daemon.h"
#include "software/containers/fuzz/fuzz_root.h"

namespace {

using platform::Value;
using software::fuzzing::Bytes;

// "Command" is not among these keys, so the loop that adds random keys can't put back a command
// that the shape byte left out.
const char *const kKeys[] = {"ContainerClass", "UserID", "Identifier", "CreateIfNecessary", "Transient", "UUID",
                             "Key", "Value", "InfoDictRequested", "GroupIdentifier", "CodeSigningInfo",
                             "OptionsDictionary", "DataProtectionClass", "IdentifiersArray", "UUIDsArray",
                             "UserIDsArray", "ContainerClassesArray", "SourcePath", "DestPath", "IsRelative",
                             "RetryIfLocked", "NumRetryCrashes"};
// The dot-dot and the name with a slash try identifiers that would change a path if they were
// joined into one.
const char *const kIds[] = {"com.ex.app", "com.ovrin.mapdatad", "systemgroup.com.ovrin.swupdateinfo", "", "..",
                            "a/b", "com.ex.daemon"};

// Builds one value from the input, with a first byte that picks the type; remainder 9 falls to the
// default and gives an empty Value. Arrays and dictionaries recurse with up to three children each
// and stay empty from depth 3 on, so a call at depth 0 makes at most 1 + 3 + 9 + 27 = 40 values.
Value anyValue(Bytes &in, int depth) {
    switch (in.byte() % 10) {
        case 0: return Value(in.u64());
        case 1: return Value(static_cast<int64_t>(in.u64()));
        case 2: return Value(in.byte() & 1 ? true : false);
        case 3: return Value(kIds[in.byte() % std::size(kIds)]);
        // Numbers from 0 to 15 hit container classes such as 7 and 13 far more often than a random
        // 64-bit number would.
        case 4: return Value(in.text(24));
        case 5: return Value(static_cast<uint64_t>(in.byte() % 16));
        case 6: return Value(Value::Uuid::random());
        case 7: {
            Value::Array a;
            if (depth < 3)
                for (int n = in.byte() % 4; n > 0; --n) a.push_back(anyValue(in, depth + 1));
            return Value(std::move(a));
        }
        case 8: {
            Value::Dictionary d;
            // In the assignment below the right side is evaluated first, so the bytes of the child
            // value are consumed before the byte that picks its key.
            if (depth < 3)
                for (int n = in.byte() % 4; n > 0; --n)
                    d[kKeys[in.byte() % std::size(kKeys)]] = anyValue(in, depth + 1);
            return Value(std::move(d));
        }
        default: return Value();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = software::fuzzing::fuzzRoot();
    static uint64_t runs = 0;
    // Only the first call sees runs at 0, so the empty handler is in place before any request is
    // dispatched.
    if (runs == 0) software::HSMClientConnection::setRetryTestExitForTesting([] {});
    if (++runs % 500 == 0) {
        // Keep the root small: death row is emptied only by command 4.
        std::error_code ec;
        std::filesystem::remove_all(root + "/var/root/Library/Caches/com.ovrin.homesilod/Dead", ec);
    }
    Bytes in{data, size};
    Value request = Value::dictionary();
    const uint8_t shape = in.byte();
    // Remainder 0 gives a command from 0 to 33, 1 any 64-bit number, 2 a value of any type, and 3
    // leaves the command out.
    if (shape % 4 == 0)
        request.set("Command", Value(static_cast<uint64_t>(in.byte() % 34)));
    else if (shape % 4 == 1)
        request.set("Command", Value(in.u64()));
    else if (shape % 4 == 2)
        request.set("Command", anyValue(in, 0));
    for (int n = in.byte() % 8; n > 0; --n) request.set(kKeys[in.byte() % std::size(kKeys)], anyValue(in, 0));
    software::HSMCaller caller;
    // One byte describes the caller, and its bits overlap. For example, 0x33 has bit 0 set, so
    // 0x33 >> 1 = 25 and 25 % 7 = 4 picks ".." as the identifier; 0x10 makes the user 501 and 0x20
    // grants the first entitlement.
    const uint8_t who = in.byte();
    if (who & 1) caller.signingIdentifier = kIds[(who >> 1) % std::size(kIds)];
    caller.euid = who & 0x10 ? 501 : 0;
    if (who & 0x20) caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}};
    // This replaces the dictionary set for 0x20 instead of adding to it, so a caller with both
    // bits has only these two entitlements.
    if (who & 0x40)
        caller.entitlements = Value::Dictionary{{"com.ovrin.private.HomeSiloManager.wipeContainer", anyValue(in, 1)},
                                                {"com.ovrin.security.system-container", Value(true)}};
    Value reply = Value::dictionary();
    software::HSMDispatchRequest(request, reply, caller);
    // Without a sender, commands answering from a completion are awaited:
    // every reply says how the request went.
    if (!reply.get("ReplyError")) __builtin_trap();
    return 0;
}
