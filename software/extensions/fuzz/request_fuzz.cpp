// Any bytes as a request dictionary, dispatched for a test client without a
// server: every request gets exactly one reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/extensions/exd_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = [] {
        platform::log::setStderrEnabled(false);
        return true;
    }();
    (void)quiet;
    auto request = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!request || !request->isDictionary()) return 0;
    size_t replies = 0;
    auto client = software::EXDNbxClient::createForTesting(1, "/x", [&replies](const platform::Value &) { ++replies; });
    software::Transaction transaction(*request, client);
    transaction.dispatch();
    if (replies != 1) std::abort();
    return 0;
}
