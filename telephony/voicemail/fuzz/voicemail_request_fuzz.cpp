// A service request (a property list) through request_handler on a
// connection to nobody, over a store in a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "telephony/voicemail/voicemail_service.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto context = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("voicemail-request-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        return telephony::VoicemailServiceContext{telephony::TPHMutableVoicemailDb::create(), nullptr};
    }();
    static const auto connection = platform::ipc::Connection::createForService("com.ovrin.tikophone.fuzz.nobody", nullptr);
    auto message = platform::plist::parse(platform::Bytes(data, data + size));
    if (!message) return 0;
    telephony::request_handler(context, connection, *message);
    return 0;
}
