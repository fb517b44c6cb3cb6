// The now-playing side of the media store: what the control plays is what
// every opener reads, artwork included; the player's seek and jump requests
// are kept in order and carried out (a jump past the queue changes nothing).

#include "platform/medialib/now_playing.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "platform/medialib/media_server.h"
#include "platform/medialib/now_playing_origins.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "tests/support/test_support.h"

namespace platform::medialib {
namespace {

// Gives two tracks that differ in each optional part: the first is in the library with an album
// and artwork, the second has neither album nor artwork, so filled and empty fields both pass
// through the store.
std::vector<Track> twoTracks() {
    return {{101, true, "One", "Artist", "Album", 200, {0xFF, 0xD8, 0x00, 0x01}},
            {0, false, "Two", "Artist", "", 100, {}}};
}

// One store writes and a second, opened separately, reads, so each value checked has passed from
// one opener to the other.
TEST(NowPlayingStore, WhatTheControlPlaysIsWhatEveryOpenerReads) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto control = NowPlayingStore::open();
    auto reader = NowPlayingStore::open();
    ASSERT_TRUE(control && reader);
    // Before anything is played the result is an empty optional, not a Playback with default
    // fields.
    EXPECT_FALSE(reader->playback());

    // Filled by position, so reordering the fields of Playback changes what this sets: 42 is read
    // back as the pid, 12.5 as the elapsed time and {24, 21} as the commands.
    Playback p{"com.ovrin.Music", "Music", 42, true, 1.0, 0, 12.5, 1000.0, {24, 21}};
    ASSERT_TRUE(control->play(p, twoTracks()));
    auto got = reader->playback();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->app, "com.ovrin.Music");
    EXPECT_EQ(got->pid, 42);
    EXPECT_DOUBLE_EQ(got->elapsed, 12.5);
    EXPECT_EQ(got->commands, (std::vector<int32_t>{24, 21}));
    const auto queue = reader->queue();
    ASSERT_EQ(queue.size(), 2u);
    // The zero byte in the middle matters: artwork handled as a C string would come back as two
    // bytes instead of four.
    EXPECT_EQ(queue[0].artwork, (Bytes{0xFF, 0xD8, 0x00, 0x01}));
    EXPECT_FALSE(queue[1].inLibrary);
    EXPECT_TRUE(queue[1].artwork.empty());
    // Two tracks have the indexes 0 and 1, so 2 is the first one past the end and yields nothing.
    EXPECT_FALSE(reader->trackAt(2));

    // Stopping drops the queue along with the playback, and the other opener sees both gone.
    ASSERT_TRUE(control->stop());
    EXPECT_FALSE(reader->playback());
    EXPECT_TRUE(reader->queue().empty());
}

TEST(NowPlayingStore, SeeksAndJumpsAreRecordedInOrderAndCarriedOut) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = NowPlayingStore::open();
    ASSERT_TRUE(store);
    // Starts on the first track at 0 seconds, so each seek or jump below shows as a change from a
    // known place.
    ASSERT_TRUE(store->play({"com.ovrin.Music", "Music", 42, true, 1.0, 0, 0, 1000.0, {}}, twoTracks()));

    ASSERT_TRUE(store->seek(30.25));
    EXPECT_DOUBLE_EQ(store->playback()->elapsed, 30.25);
    // A jump also starts the new track from its beginning: the 30.25 seconds reached by the seek
    // go back to 0.
    ASSERT_TRUE(store->playIndex(1));
    EXPECT_EQ(store->playback()->index, 1u);
    EXPECT_DOUBLE_EQ(store->playback()->elapsed, 0);
    // True here means that the request was taken, not that the player moved: with two tracks,
    // index 7 leaves the first jump's index 1 in place.
    ASSERT_TRUE(store->playIndex(7));  // past the queue
    EXPECT_EQ(store->playback()->index, 1u);

    const auto requests = store->requests();
    // The seek, the good jump and the jump past the queue all count, because a request is recorded
    // even when carrying it out changes nothing.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, "elapsed");
    EXPECT_DOUBLE_EQ(requests[0].value, 30.25);
    EXPECT_EQ(requests[1].kind, "index");
    // Both kinds share one floating-point value field, so the index 7 is compared as a double.
    EXPECT_DOUBLE_EQ(requests[2].value, 7);
}

TEST(NowPlayingStore, PausingHoldsTheElapsedTimeReached) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = NowPlayingStore::open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->setPlaying(true));  // nothing to play
    // Playback begins with playing false and rate 0, so no time may be added to the 5 seconds
    // given, however long the test takes to get to the pause.
    ASSERT_TRUE(store->play({"app", "App", 1, false, 0.0, 0, 5, 0, {}}, twoTracks()));
    ASSERT_TRUE(store->setPlaying(false));
    auto p = store->playback();
    EXPECT_FALSE(p->playing);
    EXPECT_DOUBLE_EQ(p->elapsed, 5);  // a paused track does not move
    EXPECT_DOUBLE_EQ(p->rate, 0);
}

// Waits for a now-playing origin call's completion.
std::optional<Error> await(const std::function<void(Queue, MRCompletion)> &call) {
    // The promise lives on this stack frame and the completion holds it by reference, so the wait
    // below is what keeps it alive. The completion has to run exactly once: a second set_value
    // would throw, and with none this would wait forever.
    std::promise<std::optional<Error>> done;
    // The completion is asked for on the global queue because this thread is about to block.
    call(dispatch::Queue::global(), [&](const std::optional<Error> &e) { done.set_value(e); });
    return done.get_future().get();
}

// Waits as await does, but hands back the origin and drops the error; a failed registration shows
// as an empty optional.
std::optional<MROriginRef> registerOrigin(uint32_t identifier, const std::string &name) {
    std::promise<std::optional<MROriginRef>> done;
    MRZerodEzevuzRegisterCustomOrigin(identifier, name, dispatch::Queue::global(),
                                      [&](const auto &origin, const auto &) { done.set_value(origin); });
    return done.get_future().get();
}

// A single scenario whose steps build on each other: the origin is registered first, then its
// client, queue and callbacks are set on it, and the store is read back in between.
TEST(NowPlayingOrigins, AnOriginKeepsItsClientsQueueAndTheActiveOne) {
    corvel::testing::TempRoot root;
    testing::InProcessMediaService service(root);
    ASSERT_TRUE(service.running());
    auto store = NowPlayingStore::open();
    ASSERT_TRUE(store);

    // Makes just the next registration fail. The second try, with the same identifier and name,
    // must succeed, so a failure may leave nothing behind that blocks a retry.
    ASSERT_TRUE(store->failOriginRegistrations(1));
    EXPECT_FALSE(registerOrigin(0x434D504E, "Fennik"));
    auto origin = registerOrigin(0x434D504E, "Fennik");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->displayName, "Fennik");
    // Not an origin that was registered.
    EXPECT_TRUE(await([&](Queue q, MRCompletion c) { MRZerodEzevuzSetActiveOrigin({7, "x"}, q, c); }));

    const auto client = MRNowPlayingClientCreate(0, "com.phone.Music");
    Value commands(Value::Array{Value(Value::Dictionary{{"command", Value(int64_t(1))}, {"enabled", Value(true)}})});
    // await returns the error, so EXPECT_FALSE around it asserts that the call succeeded.
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) {
        MRZerodEzevuzSetSupportedCommandsForClient(commands, client, *origin, q, c);
    }));
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) { MRZerodEzevuzSetPlaybackStateForClient(1, client, *origin, q, c); }));
    EXPECT_FALSE(
        await([&](Queue q, MRCompletion c) { MRZerodEzevuzSetDisplayNameForClient("Music", client, *origin, q, c); }));
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) { MRZerodEzevuzSetNowPlayingClientForOrigin(client, *origin, q, c); }));
    Value queue(Value::Dictionary{{"location", Value(int64_t(0))}, {"items", Value::array()}});
    // The path names an origin and a client but no player; the queue is later found under the
    // default player identifier.
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) {
        MRZerodEzevuzSetPlaybackQueue(queue, MRNowPlayingPlayerPathCreate(*origin, client), q, c);
    }));
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) { MRZerodEzevuzSetActiveOrigin(*origin, q, c); }));

    // A snapshot: the pointers and references taken below lead into this value, so they must not
    // be used once it is assigned again.
    Value shown = store->origins();
    const auto *origins = shown.get("origins") ? shown.get("origins")->asArray() : nullptr;
    // Exactly one entry: neither the failed registration nor the unregistered identifier 7 left an
    // origin.
    ASSERT_TRUE(origins && origins->size() == 1);
    const Value &o = (*origins)[0];
    EXPECT_EQ(o.get("displayName")->stringValue(), "Fennik");
    EXPECT_EQ(o.get("nowPlayingClient")->stringValue(), "com.phone.Music");
    const Value &c = (*o.get("clients")->asArray())[0];
    EXPECT_EQ(c.get("displayName")->stringValue(), "Music");
    EXPECT_EQ(c.get("playbackState")->uintValue(), 1u);
    EXPECT_EQ(*c.get("commands"), commands);
    EXPECT_EQ(o.get("playbackQueue")->get("player")->stringValue(), kMRDefaultPlayerIdentifier);
    EXPECT_EQ(shown.get("activeOrigin")->uintValue(), 0x434D504Eu);

    // The queue is asked of the origin's owner, on the connection it installed its callback on.
    EXPECT_TRUE(store->playbackQueueForOrigin(0x434D504E, 0, 1, true).isNull());
    // Written in the callback, which is installed with the global queue, and read on this thread,
    // hence atomic. It is captured by reference and must outlive the calls that reach the
    // callback.
    std::atomic<uint64_t> askedLength{0};
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) {
        MRZerodEzevuzSetNowPlayingPlaybackQueueRequestCallback(
            *origin,
            [&](uint64_t, uint64_t length, bool metadata, MRPlaybackQueueAnswer answer) {
                askedLength = length;
                answer(Value(Value::Dictionary{{"location", Value(int64_t(0))},
                                               {"items", Value(Value::Array{Value(metadata ? "with" : "without")})}}));
            },
            q, c);
    }));
    // The same request gave null before the callback was installed. Now the length 3 and the
    // metadata flag pass through to it, and the flag picks "with".
    Value asked = store->playbackQueueForOrigin(0x434D504E, 0, 3, true);
    ASSERT_TRUE(asked.get("items"));
    EXPECT_EQ((*asked.get("items")->asArray())[0].stringValue(), "with");
    EXPECT_EQ(askedLength.load(), 3u);
    // No origin has the identifier 99, so the callback of the registered one is no help and the
    // result is null.
    EXPECT_TRUE(store->playbackQueueForOrigin(99, 0, 3, true).isNull());

    // Commands go to the owner's command handler; its statuses come back.
    EXPECT_FALSE(store->sendCommandToOrigin(0x434D504E, 4, Value::dictionary()));
    std::atomic<uint32_t> askedCommand{0};
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) {
        MRZerodEzevuzSetCommandHandlerCallbackForOrigin(
            *origin,
            [&](uint32_t command, const Value &options, MRCommandResult result) {
                askedCommand = command;
                // The first status shows whether the options arrived: with "skip" present the
                // answer is {1, 9}, without it {0, 9}.
                result({options.get("skip") ? 1u : 0u, 9u});
            },
            q, c);
    }));
    auto statuses = store->sendCommandToOrigin(0x434D504E, 4, Value(Value::Dictionary{{"skip", Value(true)}}));
    ASSERT_TRUE(statuses);
    EXPECT_EQ(*statuses, (std::vector<uint32_t>{1, 9}));
    EXPECT_EQ(askedCommand.load(), 4u);
    EXPECT_FALSE(store->sendCommandToOrigin(99, 4, Value::dictionary()));

    // Removing the client that is now playing must also clear the origin's nowPlayingClient, or it
    // would name a client that is gone. The origins are read again because the earlier value does
    // not follow changes.
    EXPECT_FALSE(await([&](Queue q, MRCompletion c) { MRZerodEzevuzRemoveClientForOrigin(client, *origin, q, c); }));
    shown = store->origins();
    EXPECT_FALSE((*shown.get("origins")->asArray())[0].get("nowPlayingClient"));

    // Icons are found by application and number together: one stored under 1 is missing under 2.
    EXPECT_FALSE(MRCopyCachedIcon("com.phone.Music", 1));
    ASSERT_TRUE(MRSetCachedIcon({"com.phone.Music", {1, 2}, {3}}, 1));
    auto icon = MRCopyCachedIcon("com.phone.Music", 1);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->digest, Bytes{3});
    EXPECT_FALSE(MRCopyCachedIcon("com.phone.Music", 2));

    // A track with nothing recorded reads as 0, so 0 cannot be told apart from never set.
    EXPECT_EQ(MRTrackAssetAvailabilityForTrackPID(55), 0);
    ASSERT_TRUE(store->setTrackAssetAvailability(55, 2));
    EXPECT_EQ(MRTrackAssetAvailabilityForTrackPID(55), 2);
}

// Asks the request handler directly, with no service running, and stands in for the caller's
// entitlements with a predicate.
TEST(NowPlayingOrigins, OnlyTheOriginEntitlementOrTheControlMayRegister) {
    corvel::testing::TempRoot root;
    auto handler = MediaRequestHandler::open();
    ASSERT_TRUE(handler);
    Value r(Value::Dictionary{{"requestType", Value("nowPlaying.registerCustomOrigin")},
                              {"identifier", Value(uint64_t(1))},
                              {"displayName", Value("x")}});
    // One caller: the single entitlement it holds and whether its registration should be refused.
    struct Case {
        const char *holds;
        bool refused;
    };
    for (const Case &c : {Case{kLibraryEntitlement, true}, Case{"", true}, Case{kNowPlayingOriginEntitlement, false},
                          Case{kControlEntitlement, false}}) {
        bool refused = false;
        // The predicate says yes to exactly one name, so each case shows what that entitlement
        // grants by itself.
        Value answer = handler->answer(r, [&](std::string_view e) { return e == c.holds; }, &refused);
        EXPECT_EQ(refused, c.refused) << c.holds;
        EXPECT_EQ(answer.get("origin") != nullptr, !c.refused) << c.holds;
    }
    // The library's readers may read the origins, not change them.
    bool refused = true;
    // The flag starts as true here, so the check passes only if answer itself writes false for a
    // request it allows.
    handler->answer(Value(Value::Dictionary{{"requestType", Value("nowPlaying.origins")}}),
                    [](std::string_view e) { return e == kLibraryEntitlement; }, &refused);
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace platform::medialib
