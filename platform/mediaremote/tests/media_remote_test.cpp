// The media-remote client library: message bodies both ways, the parts of a
// set state, digests, the mirrored queue's change reports and the send
// parameters of each type, and the connectivity manager over a relay.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/mediaremote/connectivity_manager.h"
#include "platform/mediaremote/digest.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/mediaremote/message_center.h"
#include "platform/mediaremote/messages.h"
#include "platform/mediaremote/playback_queue.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_protocol.h"
#include "platform/relay/rly_service.h"
#include "tests/support/test_support.h"

namespace platform::mediaremote {
namespace {

// Bodies are written with data() and read back through the matching reader, so a field lost or
// altered in either direction shows as a mismatch.
TEST(MediaRemoteMessages, BodiesReadBackAsWritten) {
    TMRSetStateMessage state;
    state.supportedCommandsData = TMRSupportedCommandsToProtobuf({{0, true}, {24, false}});
    state.playbackQueueData = Bytes{};
    auto back = protobuf::Message::createWithData<TMRSetStateMessage>(state.data());
    ASSERT_TRUE(back);
    // This field was never set, so it has to come back absent. The queue data was set to zero
    // bytes and has to come back present, which keeps "not sent" and "sent empty" apart.
    EXPECT_FALSE(back->nowPlayingInfoData);
    EXPECT_EQ(back->supportedCommandsData, state.supportedCommandsData);
    EXPECT_EQ(back->playbackQueueData, Bytes{});  // present though empty
    EXPECT_EQ(TMRSupportedCommandsFromProtobuf(*back->supportedCommandsData),
              (std::vector<TMRSupportedCommand>{{0, true}, {24, false}}));

    TMRSetIconMessage icon;
    icon.icon = Bytes{1, 2};
    icon.originalDigest = Bytes{3};
    icon.bundleID = "com.phone.Music";
    auto iconBack = protobuf::Message::createWithData<TMRSetIconMessage>(icon.data());
    ASSERT_TRUE(iconBack);
    EXPECT_EQ(iconBack->icon, icon.icon);
    EXPECT_EQ(iconBack->bundleID, icon.bundleID);

    TMRCommandResultMessage result;
    // 200 does not fit the seven bits of a single varint byte (it is written C8 01), so the round
    // trip covers a status of more than one byte as well as zero.
    result.handlerReturnStatuses = {0, 3, 200};
    auto resultBack = protobuf::Message::createWithData<TMRCommandResultMessage>(result.data());
    ASSERT_TRUE(resultBack);
    EXPECT_EQ(resultBack->handlerReturnStatuses, result.handlerReturnStatuses);
    // The packed form of the same statuses.
    auto packed = protobuf::Message::createWithData<TMRCommandResultMessage>(Bytes{0x0A, 0x03, 0x00, 0x03, 0x07});
    // The first byte is field 1 with the length-delimited wire type, the second says three bytes
    // follow, and those are the varints 0, 3 and 7.
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->handlerReturnStatuses, (std::vector<uint32_t>{0, 3, 7}));

    TMRNowPlayingApplicationInfo info{"com.phone.Music", "com.ovrin.Music", "Music", 2, Bytes{9, 9}};
    // The left side is empty when decoding fails, and an empty optional never equals a value, so
    // this one comparison checks both decoding and contents.
    EXPECT_EQ(TMRNowPlayingApplicationInfo::createWithData(info.data()), info);

    Value np = Value::dictionary();
    np.set("title", "Song");
    EXPECT_EQ(TMRNowPlayingInfoFromData(TMRNowPlayingInfoToData(np)), np);
}

TEST(MediaRemoteMessages, BytesThatDoNotDecodeAreRefused) {
    const std::vector<Bytes> cases = {
        {0x0A, 0x05, 0x01},          // a length past the end
        {0x0A, 0xFF, 0xFF, 0xFF},    // a varint that never ends
        {0x0B},                      // a group never closed
    };
    for (const Bytes &b : cases) {
        // The same broken bytes go through separate readers, because the refusal has to hold at
        // each entry point and not just in the shared message class.
        EXPECT_FALSE(protobuf::Message::createWithData<TMRSetStateMessage>(b));
        EXPECT_FALSE(TMRSupportedCommandsFromProtobuf(b));
        EXPECT_FALSE(TMRNowPlayingApplicationInfo::createWithData(b));
        // A fresh queue for each case, so that no earlier update can influence the result.
        TMRPlaybackQueue queue;
        EXPECT_FALSE(queue.updateWithData(b));
    }
    // A property list that is not a dictionary is no now-playing info.
    auto encoded = TMRNowPlayingInfoToData(Value::dictionary());
    // An empty dictionary is still now-playing info. This keeps the refusal below from being
    // satisfied by a reader that turns everything down.
    EXPECT_TRUE(TMRNowPlayingInfoFromData(encoded));
    EXPECT_FALSE(TMRNowPlayingInfoFromData(Bytes{'b', 'p', 'l', 'i', 's', 't'}));
}

TEST(MediaRemoteDigest, EqualDataEqualDigestAndTwoMissingAreEqual) {
    EXPECT_EQ(TMRCreateDigestForData({1, 2}), TMRCreateDigestForData({1, 2}));
    // The same bytes in another order must give another digest, which a plain sum of the bytes
    // would not.
    EXPECT_NE(TMRCreateDigestForData({1, 2}), TMRCreateDigestForData({2, 1}));
    EXPECT_TRUE(TMRDigestEqual(std::nullopt, std::nullopt));
    // Empty bytes count as a digest that is there, so they do not match a missing one.
    EXPECT_FALSE(TMRDigestEqual(Bytes{}, std::nullopt));
    EXPECT_TRUE(TMRDigestEqual(Bytes{1}, Bytes{1}));
}

// Keeps a count of queue changes and a copy of the items of each report. The fields have no lock:
// the test reads them right after updateWithData, and so relies on the reports being made before
// that call returns.
struct RecordingDelegate : TMRPlaybackQueueDelegate {
    int queueChanges = 0;
    std::vector<std::vector<TMRContentItem>> itemChanges;
    void playbackQueueDidChange() override { ++queueChanges; }
    void playbackQueueContentItemsDidChange(const std::vector<TMRContentItem> &items) override {
        itemChanges.push_back(items);
    }
};

TEST(MediaRemotePlaybackQueue, ReportsOnlyWhatChanged) {
    // The queue holds its delegate weakly, so this local pointer is what keeps it alive until the
    // test ends.
    auto delegate = std::make_shared<RecordingDelegate>();
    TMRPlaybackQueue queue;
    queue.setDelegate(delegate);
    const TMRContentItem a{"a", "A", "", "", 100, 0}, b{"b", "B", "", "", 0, 7};
    // Starting from an empty queue both items are new: one queue change, and one item report that
    // carries the two together.
    ASSERT_TRUE(queue.updateWithData(TMRPlaybackQueue::encode(0, {a, b})));
    EXPECT_EQ(delegate->queueChanges, 1);
    ASSERT_EQ(delegate->itemChanges.size(), 1u);
    EXPECT_EQ(delegate->itemChanges[0].size(), 2u);

    // True means that the bytes decoded, not that something changed, so both counts stay at 1
    // here.
    ASSERT_TRUE(queue.updateWithData(queue.fullData()));  // the same queue
    EXPECT_EQ(delegate->queueChanges, 1);
    EXPECT_EQ(delegate->itemChanges.size(), 1u);

    TMRContentItem renamed = b;
    renamed.title = "B2";
    // The location moves from 0 to 1 and the second title changes in one update. That makes one
    // more queue change, and an item report holding just the renamed item, since the first still
    // compares equal.
    ASSERT_TRUE(queue.updateWithData(TMRPlaybackQueue::encode(1, {a, renamed})));
    EXPECT_EQ(delegate->queueChanges, 2);
    ASSERT_EQ(delegate->itemChanges.size(), 2u);
    EXPECT_EQ(delegate->itemChanges[1], std::vector<TMRContentItem>{renamed});

    Value info = Value::dictionary();
    info.set("title", "B2");
    // The location is now 1, so the info belongs to the renamed item at index 1, which is the one
    // read back below.
    queue.setNowPlayingInfo(info);
    // Five items are asked for from index 1 of a queue of two, so the length is cut to the one
    // that is left.
    const Value range = queue.queueForRange(1, 5, true);
    const auto *items = range.get("items")->asArray();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].get("nowPlayingInfo")->get("title")->stringValue(), "B2");
    EXPECT_EQ((*items)[0].get("persistentID")->uintValue(), 7u);
    EXPECT_FALSE(queue.queueForRange(0, 1, false).get("items")->asArray()->at(0).get("title"));
    // A location past the end still gives an "items" array, an empty one, so a reader need not
    // handle a missing key.
    EXPECT_TRUE(queue.queueForRange(9, 1, true).get("items")->asArray()->empty());
}

TEST(MediaRemoteMessageCenter, EachOutgoingTypeHasItsSendParameters) {
    struct Case {
        uint16_t type;
        int priority;
        bool expectsReply;
        // Null means that the type must have no queue-one identifier at all.
        const char *queueOne;
    };
    const Case cases[] = {
        {kTMRMessageTypeSendCommand, 1, true, nullptr},
        {kTMRMessageTypeGetState, 1, false, "ZerodEzevuzGetState"},
        {kTMRMessageTypeGetArtwork, 3, false, "ZerodEzevuzGetArtwork"},
        {kTMRMessageTypePrewarmSystemMusicApp, 3, false, "PrewarmSystemMusicApp"},
        {kTMRMessageTypeGetCloudAvailability, 3, false, "GetCloudAvailability"},
        {kTMRMessageTypeGetSpecializedQueueInfo, 3, false, "GetSpecializedQueueInfo"},
        {kTMRMessageTypeGetIcon, 3, false, "ZerodEzevuzGetIcon"},
    };
    for (const Case &c : cases) {
        auto p = TMRSendParametersForMessageType(c.type);
        ASSERT_TRUE(p) << c.type;
        EXPECT_EQ(p->priority, c.priority) << c.type;
        EXPECT_EQ(p->expectsReply, c.expectsReply) << c.type;
        EXPECT_EQ(p->queueOneIdentifier.has_value(), c.queueOne != nullptr) << c.type;
        if (c.queueOne) {
            EXPECT_EQ(*p->queueOneIdentifier, c.queueOne);
        }
        const auto options = TMRRelayOptionsForSendParameters(*p);
        // Whatever the type, the relay options have to carry a timeout above zero.
        EXPECT_GT(options.at(relay::RLYSendMessageOptionTimeoutKey).realValue(), 0) << c.type;
    }
    EXPECT_EQ(TMRSendParametersForMessageType(kTMRMessageTypeGetCloudAvailability)->timeout, relay::RLYMaxMessageTimeout);
    // These types have no send parameters: the lookup comes back empty rather than falling back to
    // a default set.
    for (uint16_t incoming : {3, 4, 6, 8, 10, 13}) EXPECT_FALSE(TMRSendParametersForMessageType(incoming));
}

// A relay that serves one client its paired phone, and tells it when the
// phone comes and goes.
class FakeRelay {
  public:
    FakeRelay() {
        listener_ = ipc::Listener::create(relay::kRelayServiceName, queue_);
        // A constructor cannot return failure, so the test asks listening() before it relies on
        // the relay.
        if (!listener_) return;
        listener_->setEventHandler([this](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            auto peer = event.peer;
            // Kept so that setConnected can push its event to connections accepted earlier.
            peers_.push_back(peer);
            peer->setEventHandler([this, peer](const Value &message) {
                if (ipc::isErrorEvent(message)) return;
                Value reply = ipc::createReply(message);
                if (reply.isNull()) return;
                // Whatever is asked, the answer is the same: success and the device list as it
                // stands at that moment.
                reply.set(relay::protocol::kOk, true);
                reply.set(relay::protocol::kDevices, devices());
                peer->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~FakeRelay() {
        if (!listener_) return;
        // Cancelling comes first. The sync then waits for work already on the serial queue, which
        // uses this object, before the members go away.
        listener_->cancel();
        queue_->sync([this] { peers_.clear(); });
    }
    bool listening() const { return listener_ != nullptr; }
    void setConnected(bool connected) {
        // The flag and the events change in one block on the serial queue, so other work there
        // sees the state wholly before or wholly after. Calling this from that queue would
        // deadlock.
        queue_->sync([&] {
            connected_ = connected;
            Value event = Value::dictionary();
            event.set(relay::protocol::kEvent, relay::protocol::kEventDevices);
            event.set(relay::protocol::kDevices, devices());
            event.set(relay::protocol::kChanged, Value(Value::Array{Value("connected")}));
            for (auto &peer : peers_) peer->send(event);
        });
    }

  private:
    Value devices() const {
        Value phone = Value::dictionary();
        phone.set(relay::protocol::kDeviceID, "PHONE");
        phone.set(relay::protocol::kDeviceDefault, true);
        phone.set(relay::protocol::kDeviceConnected, connected_);
        return Value(Value::Array{phone});
    }
    // Declared first and therefore destroyed last, after the listener and the connections that use
    // it.
    std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::createSerial("test.fake-relay");
    std::shared_ptr<ipc::Listener> listener_;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    bool connected_ = false;  // on queue_
};

struct ConnectedProbe : relay::RLYServiceDelegate {
    // Atomic because the callback runs on the probe's own queue while the test thread polls the
    // flag.
    std::atomic<bool> heard{false};
    void serviceConnectedDevicesChanged(const Service &, const Devices &devices) override {
        if (!devices.empty() && devices.front()->isConnected()) heard = true;
    }
};

// The phone comes as a new manager is reading the devices: the manager
// hears of it, rather than taking it for away until the next change.
TEST(MediaRemoteConnectivity, APhoneThatComesAsTheManagerStartsIsSeen) {
    corvel::testing::TempRoot root;
    FakeRelay relay;
    ASSERT_TRUE(relay.listening());
    Error error;
    auto service = relay::RLYService::createWithService("com.ovrin.private.test.mediaremote", &error);
    ASSERT_TRUE(service) << error.description();
    // Heard by a delegate there before the manager: the relay has handed
    // the change to every delegate it had by then.
    auto probe = std::make_shared<ConnectedProbe>();
    service->addDelegateQueue(probe, dispatch::Queue::createSerial("test.probe"));
    bool handedOn = false;
    // The hook runs inside createWithService. It connects the phone, then blocks until the probe
    // has heard, so by the time the manager goes on the change has already been handed out and
    // will not be repeated for it.
    TMCConnectivityManager::setFirstReadingHookForTesting([&] {
        relay.setConnected(true);
        handedOn = corvel::testing::waitUntil([&] { return probe->heard.load(); });
    });
    auto manager = TMCConnectivityManager::createWithService(service);
    // The hook refers to locals of this test, so it is taken out before an assertion can leave the
    // function.
    TMCConnectivityManager::setFirstReadingHookForTesting(nullptr);
    ASSERT_TRUE(handedOn);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return manager->isConnected(); }));
}

}  // namespace
}  // namespace platform::mediaremote
