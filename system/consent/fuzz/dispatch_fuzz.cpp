// Request dictionaries, from a manager, through consentd's dispatcher with
// its database in a temporary home.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/consent/dispatch.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Runs once, before the first request, so the database path under HOME already points into the
    // temporary folder. The folder object is static and outlives the single inputs.
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("consent-fuzz");
        setenv("HOME", folder, 1);
        return true;
    }();
    (void)ready;
    auto message = platform::plist::parse(platform::Bytes(data, data + size));
    if (!message || !message->isDictionary()) return 0;
    // Matches the same prefix as test_internal, but whatever the "function" is, so some harmless
    // inputs are skipped too.
    if (const platform::Value *operation = message->get("operation");
        operation && operation->isString() && operation->stringValue().rfind("TestDBAbort", 0) == 0)
        return 0;  // stops the process on purpose
    sys::RequestPeer peer;
    peer.token.pid = 1;
    // Answers yes to every entitlement, so inputs get past the manager check to the code behind
    // it.
    peer.hasEntitlement = [](std::string_view) { return true; };
    platform::Value reply = platform::Value::Dictionary{};
    sys::consentd_handle_request(peer, *message, reply);
    return 0;
}
