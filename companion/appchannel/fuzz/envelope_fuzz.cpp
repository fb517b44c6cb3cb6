// Envelopes as the phone may send them: a type and any payload, read by
// every message class. A decoded message must encode and decode to itself.

#include <cstdint>
#include <cstdlib>

#include "companion/appchannel/acd_proto_messages.h"
#include "platform/appconnect/ac_transfers.h"
#include "platform/appconnect/ac_values.h"

namespace {

// Decodes the input as M and, if that succeeds, requires that encoding and decoding again give an
// equal object with the same hash. The input bytes themselves are not compared, since different
// encodings may decode to the same message.
template <class M>
void roundTrip(const uint8_t *data, size_t size) {
    M m;
    // Refusing malformed bytes is a correct outcome, so it ends the run quietly.
    if (!m.readFromData({data, size})) return;
    M again;
    // The order matters: equality and hash mean something only once the second decode has
    // succeeded.
    if (!again.readFromData(m.data()) || !again.isEqual(m) || again.hash() != m.hash()) std::abort();
    (void)m.dictionaryRepresentation();
}

}  // namespace

// The first byte picks the reader modulo 13 and the rest is the payload. For example, a first byte
// of 27 gives 1 and so the message response.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t type = data[0];
    ++data, --size;
    switch (type % 13) {
        case 12: {
            // The wire form of a user-info transfer as the framework reads it.
            auto t = platform::appconnect::ACSessionUserInfoTransfer::initWithProtoBufData(platform::Bytes(data, data + size));
            // Checks only that the re-encoded form is accepted again, not that its fields match.
            if (t && !platform::appconnect::ACSessionUserInfoTransfer::initWithProtoBufData(t->protobufData()))
                std::abort();
            break;
        }
        case 0: roundTrip<companion::ACDProtoMessageRequest>(data, size); break;
        case 1: roundTrip<companion::ACDProtoMessageResponse>(data, size); break;
        case 2: roundTrip<companion::ACDProtoApplicationContext>(data, size); break;
        case 3: roundTrip<companion::ACDProtoDaemonStartedUp>(data, size); break;
        case 4: roundTrip<companion::ACDProtoDaemonClientsInformation>(data, size); break;
        case 5: roundTrip<companion::ACDProtoFirstUnlockState>(data, size); break;
        case 6: roundTrip<companion::ACDProtoFirstUnlockRequest>(data, size); break;
        case 7: roundTrip<companion::ACDProtoFirstUnlockAck>(data, size); break;
        case 8: roundTrip<companion::ACDProtoPairedSyncComplicationsStarted>(data, size); break;
        case 9: roundTrip<companion::ACDProtoPairedSyncComplicationsStartedAck>(data, size); break;
        case 10: roundTrip<companion::ACDProtoComplicationPing>(data, size); break;
        // Reached by remainder 11 alone, as 0 to 10 and 12 have their own cases. The two fields
        // are compared directly instead of going through roundTrip.
        default: {
            platform::appconnect::ACDProtoUserInfoTransfer m;
            if (m.readFromData({data, size})) {
                platform::appconnect::ACDProtoUserInfoTransfer again;
                if (!again.readFromData(m.data()) || again.transferIdentifier != m.transferIdentifier ||
                    again.clientData != m.clientData)
                    std::abort();
            }
        }
    }
    return 0;
}
