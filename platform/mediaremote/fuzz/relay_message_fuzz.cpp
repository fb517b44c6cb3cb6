// Bodies the phone sends, of any bytes: the first byte picks the message
// (types 3, 4, 6, 8, 10, 13 and the set state's parts). Reading must refuse
// or take them without crashing, and what reads must write back to bytes
// that read the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/mediaremote/messages.h"
#include "platform/mediaremote/playback_queue.h"

using namespace platform;
using namespace platform::mediaremote;

namespace {

template <class M>
void roundTrip(std::span<const uint8_t> body) {
    auto m = protobuf::Message::createWithData<M>(body);
    if (!m) return;
    auto again = protobuf::Message::createWithData<M>(m->data());
    if (!again || again->data() != m->data()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> body(data + 1, size - 1);
    const Bytes bytes(body.begin(), body.end());
    switch (data[0] % 9) {
        case 0: roundTrip<TMRCommandResultMessage>(body); break;
        case 1: {
            roundTrip<TMRSetStateMessage>(body);
            break;
        }
        case 2: roundTrip<TMRSetArtworkMessage>(body); break;
        case 3:  // types 8 and 10 are opaque: kept as they came
            break;
        case 4: roundTrip<TMRSetIconMessage>(body); break;
        case 5: {
            auto commands = TMRSupportedCommandsFromProtobuf(bytes);
            if (commands && TMRSupportedCommandsFromProtobuf(TMRSupportedCommandsToProtobuf(*commands)) != commands)
                std::abort();
            break;
        }
        case 6: {
            auto info = TMRNowPlayingApplicationInfo::createWithData(bytes);
            if (info && TMRNowPlayingApplicationInfo::createWithData(info->data()) != info) std::abort();
            break;
        }
        case 7: {
            TMRPlaybackQueue queue;
            if (queue.updateWithData(bytes)) {
                TMRPlaybackQueue again;
                if (!again.updateWithData(queue.fullData()) || again.fullData() != queue.fullData()) std::abort();
                (void)queue.queueForRange(data[0], data[0], true);
            }
            break;
        }
        case 8: (void)TMRNowPlayingInfoFromData(bytes); break;
    }
    return 0;
}
