// Requests of any shape to the media service's dispatch, from peers holding
// any mix of its entitlements: every one gets an answer (a result or an
// error), and the store stays usable.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/medialib/media_server.h"
#include "tests/support/fuzz_folder.h"

namespace {

using namespace platform;
using namespace platform::medialib;

// The type byte is reduced modulo the list's length, so adding or moving an entry changes which
// request an existing corpus input makes.
const char *const kTypes[] = {
    "open", "libraries", "radioEnabled", "cloudTracksShown", "subscriptionCapabilities", "item", "items",
    "playlist", "playlists", "changesSince", "stationGroups", "playerState", "recordPlay", "setPlayerState",
    "nowPlaying.playback", "nowPlaying.queue", "nowPlaying.track", "nowPlaying.seek", "nowPlaying.playIndex",
    "played", "nowPlaying.requests", "addSharedLibrary", "removeLibrary", "setRadioEnabled",
    "setSyncValidityToken", "putItem", "deleteItem", "putPlaylist", "deletePlaylist", "addOtherChange", "setItemRating",
    "resetRevisionHistory", "setCloudTracksShown", "setSubscriptionCapabilities", "setStationGroups",
    "nowPlaying.play", "nowPlaying.setPlaying", "nowPlaying.stop", "validateDatabase", "databaseVersion",
    "databaseProperty", "setDatabaseVersion", "setDatabaseProperty", "unknown",
};

// Opened on the first call and never destroyed, so one store serves every input and what an input
// writes is there for the next. A failed open leaves null for good, and each input then returns at
// once.
MediaRequestHandler *handler() {
    static MediaRequestHandler *h = MediaRequestHandler::open().release();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Static, so that the root outlives this function and is there when the first input opens the
    // store.
    static const corvel::testing::FuzzRoot root("medialib-fuzz");
    // Change notifications find no broker and are dropped.
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MediaRequestHandler *h = handler();
    if (!h) return 0;
    // Chunks: [grants byte][type byte][length byte][length bytes of a wire value].
    size_t at = 0;
    // A tail shorter than the three header bytes is ignored.
    while (at + 3 <= size) {
        const uint8_t grants = data[at], type = data[at + 1], length = data[at + 2];
        at += 3;
        // A length past the end is cut to what is left: 200 with 5 bytes remaining takes 5.
        const size_t n = std::min<size_t>(length, size - at);
        auto decoded = ipc::wire::decodeValue({data + at, n}, {});
        at += n;
        // Bytes that decode to nothing, or to something other than a dictionary, still make a
        // request, an empty one.
        Value request = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
        // Bit 4 leaves the type as decoded, so requests with a missing, misspelt or non-text type
        // are reached too.
        if (!(grants & 4)) request.set("requestType", kTypes[type % std::size(kTypes)]);
        // Bit 1 grants the library entitlement, bit 8 migration and bit 2 whatever else is asked
        // about. Grants of 9 hold the first two and nothing more.
        Value answer = h->answer(request, [grants](std::string_view entitlement) {
            return entitlement == kLibraryEntitlement     ? (grants & 1) != 0
                   : entitlement == kMigrationEntitlement ? (grants & 8) != 0
                                                          : (grants & 2) != 0;
        });
        if (!answer.isDictionary()) std::abort();
    }
    return 0;
}
