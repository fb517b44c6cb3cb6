// Calls of the user-switch coordinator's interfaces as a peer sends them:
// the input's first byte picks the interface (ordinary or sync-bubble) and
// whether a reply is wanted, the second the selector, the rest is the
// message in the IPC wire form (a dictionary is the whole message, an array
// its arguments). Arguments are read by their declared types and classes;
// without a connection no record is found, so nothing is registered.

#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "platform/ipc/wire.h"
#include "platform/proxy/connection.h"
#include "system/keybag/daemon/fuzz/fuzz_root.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_switch.h"

namespace {

using platform::Value;

constexpr const char *kSelectors[] = {
    "registerUserSwitchStakeholderForPID:completionHandler:",
    "registerCriticalUserSwitchStakeholderForPID:completionHandler:",
    "registerBubblePopStakeholderForPID:completionHandler:",
    "registerUserSyncStakeholderForPID:machServiceName:completionHandler:",
    "unregisterStakeholderForPID:status:reason:completionHandler:",
    "switchToUser:passcodeData:context:preferences:pid:completionHandler:",
    "switchToUser:passcodeData:context:pid:completionHandler:",
    "switchToLoginUserWithPID:completionHandler:",
    "loginComplete",
    "terminateSyncBubbleForPID:completionHandler:",
    "resumeSyncBubbleForPID:completionHandler:",
    "addUserSwitchBlockingTask:forPID:completionHandler:",
    "removeUserSwitchBlockingTask:forPID:",
    "fetchUserSwitchBlockingTaskListWithCompletionHandler:",
    "addUserSyncTask:forPID:completionHandler:",
    "removeUserSyncTask:forPID:completionHandler:",
    "suspendUserQuotaForPID:completionHandler:",
    "fetchMachServiceNameswithPID:WithUID:WithCompletionHandler:",
    "removeMachServiceName:withPID:WithUID:",
    "StopBubbleWithPID:WithUID:WithStatus:",
};

void setUp() {
    keybag_fuzzing::useFuzzRoot("user-switch-fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size < 2) return 0;
    auto server = sys::RDServer::sharedServer();
    const auto interface = (data[0] & 2) ? sys::RDServer::sharedBubbleNBXInterface() : sys::RDServer::sharedNBXInterface();
    auto decoded = platform::ipc::wire::decodeValue({data + 2, size - 2}, {});
    Value message = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
    if (!message.get("com.ovrin.proxy.selector"))
        message.set("com.ovrin.proxy.selector", Value(kSelectors[data[1] % std::size(kSelectors)]));
    if (decoded && decoded->isArray()) message.set("com.ovrin.proxy.arguments", *decoded);
    if (data[0] & 1) {
        Value::Bytes context(16, 0);
        context[8] = 1;
        message.set(platform::ipc::kReplyContextKey, Value(context));
    }
    platform::proxy::Connection::performIncomingCall(interface, server, message, [](const Value &) {});
    sys::KBQueues::shared().userManager->sync([] { sys::resetUserSessionTable(); });
    return 0;
}
