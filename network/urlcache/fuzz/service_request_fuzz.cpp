// A client's requests reach its handler as interface calls: any message,
// any argument of any class, must be refused or answered, never crash the
// daemon. The handler here has no connection, so it never gets managers;
// the calls' decoding and every method's checks are what is fuzzed.
#include <cstdlib>

#include "network/urlcache/cache_service.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {

corvel::testing::FuzzRoot &folder() {
    static corvel::testing::FuzzRoot f("urlcache-request-fuzz");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    folder();  // the data root from here on
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto message = platform::plist::parse({data, size});
    if (!message) return 0;
    static const auto interface = network::networkStorageNBXInterface();
    static const auto handler = std::make_shared<network::NetStorageNBXObjectHandler>();
    platform::proxy::Connection::performIncomingCall(interface, handler, *message, [](const platform::Value &) {});
    return 0;
}
