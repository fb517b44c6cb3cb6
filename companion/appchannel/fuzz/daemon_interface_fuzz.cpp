// The daemon interface's calls as an app may send them: any selector, any
// arguments. The exported object must refuse what does not fit the
// interface, answer a call at most once, and never crash.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "companion/appchannel/acd_connection_additions.h"
#include "platform/appconnect/ac_interfaces.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;

constexpr const char *kSelectors[] = {
    "sessionReadyForInitialStateForClientPairingID:supportsActiveDeviceSwitch:withErrorHandler:",
    "sendMessage:clientPairingID:acceptanceHandler:",
    "updateApplicationContext:clientPairingID:errorHandler:",
    "transferFile:sandboxToken:clientPairingID:errorHandler:",
    "transferUserInfo:withURL:clientPairingID:errorHandler:",
    "cancelSendWithIdentifier:",
    "cancelAllOutstandingMessages",
    "acknowledgeFileIndexWithIdentifier:clientPairingID:",
    "acknowledgeUserInfoResultIndexWithIdentifier:clientPairingID:",
    "handleRequest:",  // the app's, not the daemon's
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("appchannel-interface-fuzz");
    platform::log::setStderrEnabled(false);
    return 0;
}

// Input: [flags][selector][a wire value]: an array is the arguments, a
// dictionary the whole message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto interface = platform::appconnect::ACDaemonInterface();
    // No client behind it: only the arguments' decoding runs.
    static auto object = companion::ACDMakeClientExport({});
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const char *name = kSelectors[data[1] % std::size(kSelectors)];
    auto decoded = platform::ipc::wire::decodeValue({data + 2, size - 2}, {});
    Value message = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
    if (!message.get("com.ovrin.proxy.selector")) message.set("com.ovrin.proxy.selector", Value(name));
    if (decoded && decoded->isArray()) message.set("com.ovrin.proxy.arguments", *decoded);
    if (flags & 1) {
        platform::Bytes context(16, 0);
        context[8] = 1;
        message.set(platform::ipc::kReplyContextKey, Value(context));
    }
    int answers = 0;
    platform::proxy::Connection::performIncomingCall(interface, object, message,
                                                     [&answers](const Value &) { ++answers; });
    if (answers > 1) std::abort();
    return 0;
}
