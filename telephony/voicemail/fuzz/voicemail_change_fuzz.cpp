// A voicemail change from the phone: its bytes decoded, and what decodes
// written by the store delegate into a store in a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/telephony/voicemail_sync.h"
#include "telephony/voicemail/voicemail_service.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const auto delegate = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("voicemail-fuzz");
        auto db = telephony::TPHMutableVoicemailDb::create();
        return std::make_shared<telephony::VoicemailStoreDelegate>(
            db, std::make_shared<telephony::TikoTelephonyUtilitiesSubscriber>());
    }();
    auto record = platform::telephony::TPHVMDecodeVoicemail(platform::Bytes(data, data + size));
    if (!record) return 0;
    switch (record->identifier & 3) {
        case 0: delegate->syncSessionVoicemailAdded(record); break;
        case 1: delegate->syncSessionVoicemailUpdated(record); break;
        default: delegate->syncSessionVoicemailDeleted(record); break;
    }
    return 0;
}
