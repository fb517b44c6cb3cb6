// Now-playing information dictionaries as a media service could report
// them: every known key with a value of any kind, through the information
// check and the update build of a feature whose accessory asked for every
// attribute. Whatever the values, the update sent must encode.
//
// Input: entries of [key index] [kind] [length] [bytes].

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "accessory/features/now_playing.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/log/log.h"

using namespace accessory;
using platform::Value;

namespace {

const char *const kKeys[] = {
    now_playing_key::kTitle,          now_playing_key::kAlbum,          now_playing_key::kArtist,
    now_playing_key::kComposer,       now_playing_key::kGenre,          now_playing_key::kMediaType,
    now_playing_key::kArtworkData,    now_playing_key::kStartTime,      now_playing_key::kTimestamp,
    now_playing_key::kUniqueIdentifier, now_playing_key::kQueueIndex,   now_playing_key::kQueueCount,
    now_playing_key::kPlaybackRate,   now_playing_key::kDefaultPlaybackRate, now_playing_key::kRepeatMode,
    now_playing_key::kShuffleMode,    now_playing_key::kChapterNumber,  now_playing_key::kChapterCount,
    now_playing_key::kDiscNumber,     now_playing_key::kDiscCount,      now_playing_key::kTrackNumber,
    now_playing_key::kTrackCount,     now_playing_key::kDuration,       now_playing_key::kElapsedTime,
    now_playing_key::kIsMusicApp,     now_playing_key::kRadioStationIdentifier,
    now_playing_key::kRadioStationName, now_playing_key::kIsAdvertisement,
};

// Turns raw bytes into a value of one of seven kinds. The caller guarantees n readable bytes at
// data; n may be 0, which gives an empty string, empty bytes, or a zero number.
Value valueOf(uint8_t kind, const uint8_t *data, size_t n) {
    uint64_t bits = 0;
    // At most 8 bytes are copied and the missing ones stay zero. On a little-endian machine the
    // bytes 01 02 become 0x0201, which is 513.
    std::memcpy(&bits, data, std::min<size_t>(n, 8));
    switch (kind % 7) {
        case 0: return Value(std::string(reinterpret_cast<const char *>(data), n));
        case 1: return Value(platform::Bytes(data, data + n));
        case 2: {
            // The bits are reinterpreted, not converted, so NaN, infinities and denormals all
            // occur.
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return Value(d);
        }
        case 3: return Value(bits);
        case 4: return Value(static_cast<int64_t>(bits));
        // Going through a signed 32-bit integer keeps the date finite, while negative dates are
        // still possible.
        case 5: return Value(Value::Date{static_cast<double>(static_cast<int32_t>(bits))});
        default: return Value(bits & 1 ? true : false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        setenv("CORVEL_ROOT", "/nonexistent/corvel-nowplaying-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        return true;
    }();
    (void)setUp;
    Value::Dictionary info;
    // An entry needs its three header bytes; a shorter tail is ignored. The data itself may be cut
    // short or empty.
    for (size_t at = 0; at + 3 <= size;) {
        const char *k = kKeys[data[at] % (sizeof kKeys / sizeof *kKeys)];
        const uint8_t kind = data[at + 1];
        const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
        // A later entry with the same key replaces the earlier one, so the last kind given wins.
        info[k] = valueOf(kind, data + at + 3, n);
        at += 3 + n;
    }
    // The check works on a copy. The feature below gets the dictionary as it was read, so the
    // update build has to cope with values the check might have changed.
    Value::Dictionary checked = info;
    NowPlayingHelper::validateNowPlayingInfo(checked);

    auto connection = testing::TestIdentityConnection::create(std::make_shared<testing::TestIdentityPort>(), 2,
                                                              Acp2MsgHandlerTable());
    connection->admitAll = true;
    connection->setIdentificationState(5);
    auto feature = connection->NowPlaying();
    Value interest = Value::dictionary();
    Value items = Value::array(), playback = Value::array();
    // Asks for item attributes 0 to 27 and playback attributes 0 to 17, both ends included.
    for (uint64_t id = 0; id <= 27; ++id) items.push(Value(id));
    for (uint64_t id = 0; id <= 17; ++id) playback.push(Value(id));
    interest.set("ItemProperty", items);
    interest.set("PlaybackInfo", playback);
    // The subscription has to come before the information, since the interest decides which
    // attributes an update carries.
    feature->startSendingNowPlayingInfomationUpdates(interest);
    feature->nowPlayingInfoUpdateQ()->sync([&] { feature->_handleNowPlayingInfo(Value(info)); });
    // The handler may queue further blocks on the same queue. Each empty sync waits behind what is
    // queued at that moment, so a chain of up to four follow-up blocks has run before the sent
    // messages are read.
    for (int i = 0; i < 4; ++i) feature->nowPlayingInfoUpdateQ()->sync([] {});
    // A raw length of 0 is taken as a message that cannot be encoded.
    for (auto &m : connection->sent())
        if (m->getRawMsgLength() == 0) abort();
    connection->tearDown();
    return 0;
}
