// The relay server fed the phone's messages of any bytes: command results
// (3), set state with its now-playing info (4), artwork (6) and icons (13),
// in any order, with the state they leave behind. Each input is a run of
// records: a byte choosing the type, two bytes of length, the body. The
// server must drop what it cannot read and never crash.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/playbackrelayd/tmr_daemon_server.h"
#include "platform/log/log.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/relay/relay_protocol.h"

using namespace platform;
namespace mr = platform::mediaremote;

namespace {

// Plays the phone's side of the link. Sends are accepted and dropped, and incoming bodies are
// handed to the server on the queue it chose.
class Center : public mr::TMRMessageCenter {
  public:
    // The queue is kept because deliver() has to run the server's handlers there, and it must be
    // set before the first delivery.
    void startMessageHandling(std::shared_ptr<dispatch::Queue> queue) override { queue_ = std::move(queue); }
    bool sendMessageType(uint16_t, const Bytes &, std::string *identifier, Error *) override {
        // Numbering starts at 1 and the count moves with it, so "fuzz-" plus sent() is the
        // identifier given out last. That is how the fuzz loop forms a reply to a real message.
        if (identifier) *identifier = "fuzz-" + std::to_string(++sent_);
        return true;
    }
    void deliver(uint16_t type, Bytes body, std::shared_ptr<relay::RLYMessageContext> context) {
        // Waiting for the handler keeps a crash inside the input that caused it, and lets the
        // block use the arguments by reference.
        queue_->sync([&] { dispatchIncoming(type, body, context); });
    }
    uint64_t sent() const { return sent_; }

  private:
    std::shared_ptr<dispatch::Queue> queue_;
    // The count is read on the fuzzing thread while the server may be sending on another, hence
    // the atomic.
    std::atomic<uint64_t> sent_ = 0;
};

// A platform that holds one library item and answers every call at once.
class Platform : public media::TMRPlatform {
  public:
    void registerCustomOrigin(uint32_t identifier, const std::string &name, media::Queue queue,
                              media::MROriginCompletion completion) override {
        // The completion is queued and not called inline, so everything it needs is captured by
        // value.
        queue->async([=] { completion(media::MROriginRef{static_cast<int32_t>(identifier), name}, std::nullopt); });
    }
    void setCommandHandlerCallbackForOrigin(const media::MROriginRef &, medialib::MRCommandHandlerCallback,
                                            media::Queue, media::MRCompletion) override {}
    void setNowPlayingPlaybackQueueRequestCallback(const media::MROriginRef &, medialib::MRPlaybackQueueRequestCallback,
                                                   media::Queue, media::MRCompletion) override {}
    void setSupportedCommandsForClient(const Value &, const media::MRNowPlayingClientRef &, const media::MROriginRef &,
                                       media::Queue, media::MRCompletion) override {}
    void setPlaybackStateForClient(uint32_t, const media::MRNowPlayingClientRef &, const media::MROriginRef &,
                                   media::Queue, media::MRCompletion) override {}
    void setDisplayNameForClient(const std::string &, const media::MRNowPlayingClientRef &, const media::MROriginRef &,
                                 media::Queue, media::MRCompletion) override {}
    void setNowPlayingClientForOrigin(const media::MRNowPlayingClientRef &, const media::MROriginRef &, media::Queue,
                                      media::MRCompletion) override {}
    void removeClientForOrigin(const media::MRNowPlayingClientRef &, const media::MROriginRef &, media::Queue,
                               media::MRCompletion) override {}
    void setPlaybackQueue(const Value &, const media::MRNowPlayingPlayerPathRef &, media::Queue,
                          media::MRCompletion) override {}
    void playbackQueueContentItemsChanged(const Value &, const media::MROriginRef &) override {}
    // One slot serves all bundles: whichever icon was stored last is returned for any name.
    std::optional<media::MRCachedIcon> copyCachedIcon(const std::string &, int64_t) override { return icon_; }
    bool setCachedIcon(const media::MRCachedIcon &icon, int64_t) override {
        icon_ = icon;
        return true;
    }
    int64_t availabilityForTrackPID(uint64_t) override { return 0; }
    std::optional<medialib::Item> libraryItemWithSyncID(uint64_t syncID) override {
        // Sync identifier 1 is the one hit, so inputs can reach both the found and the not-found
        // path.
        if (syncID != 1) return std::nullopt;
        medialib::Item item;
        item.persistentID = 0x5A01;
        item.albumPersistentID = 0x5C01;
        item.artworkToken = "cover01";
        return item;
    }
    std::optional<medialib::Item> libraryItemWithPersistentID(uint64_t persistentID) override {
        // The same item seen from the other side: 0x5A01 is the persistent identifier that sync
        // identifier 1 maps to.
        return persistentID == 0x5A01 ? libraryItemWithSyncID(1) : std::nullopt;
    }
    // No such folder: the library's artwork is never there.
    std::string originalArtworkDirectory() override { return "/nonexistent/artwork"; }
    // With no controller to observe, the server runs here without now-playing updates from the
    // platform.
    std::shared_ptr<medialib::TMRNowPlayingController> nowPlayingControllerWithOptions(uint32_t) override {
        return nullptr;
    }
    std::optional<media::MROriginRef> activeOrigin() override { return std::nullopt; }
    void setActiveOrigin(const media::MROriginRef &, media::Queue, media::MRCompletion) override {}
    void setInvalidSnapshotContextForBundleID(const std::string &) override {}
    void registerPrivilegedBackgroundClient(const std::string &, int64_t, double, bool,
                                            media::MRCompletion completion) override {
        completion(std::nullopt);
    }
    std::string productType() override { return ""; }
    void postNotification(const std::string &) override {}
    void addValueForScalarKey(const std::string &, int64_t) override {}
    bool deviceHasBeenUnlockedSinceBoot() override { return true; }
    bool observeLockStatus(media::Queue, std::function<void()>) override { return true; }
    void stopObservingLockStatus() override {}

  private:
    std::optional<media::MRCachedIcon> icon_;
};

// The centre is kept beside the server because the fuzz loop delivers through it after the options
// have been moved away.
struct Harness {
    std::shared_ptr<Center> center = std::make_shared<Center>();
    std::shared_ptr<media::TMRDaemonServer> server;
    Harness() {
        log::setStderrEnabled(false);
        media::TMRDaemonServer::Options options;
        options.messageCenter = center;
        options.connectivityManager = mr::TMCConnectivityManager::create();
        options.platform = std::make_shared<Platform>();
        // Work meant for the main queue goes to a serial queue of its own, since nothing here runs
        // the main run loop.
        options.mainQueue = dispatch::Queue::createSerial("fuzz.main");
        // Unanswered commands give up soon, so they do not pile up.
        options.commandMessageTimeout = 0.01;
        server = media::TMRDaemonServer::create(std::move(options));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One server for the run: what an input leaves behind is the next one's state.
    static Harness *harness = new Harness;
    // The type is the selector modulo 4, in this order: 0 is a command result, 1 set state, 2
    // artwork and 3 an icon.
    static const uint16_t kTypes[] = {mr::kTMRMessageTypeCommandResult, mr::kTMRMessageTypeSetState,
                                      mr::kTMRMessageTypeSetArtwork, mr::kTMRMessageTypeSetIcon};
    size_t at = 0;
    // A record needs its three header bytes. The test also keeps size - at - 3 below from
    // wrapping, and one or two bytes left at the end are ignored.
    while (at + 3 <= size) {
        const uint8_t selector = data[at];
        // The length is big-endian and cut to what remains. Input 01 00 05 AA BB asks for five
        // bytes and has two, so a set state with the body AA BB is delivered and the loop ends.
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        Bytes body(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        const uint16_t type = kTypes[selector % 4];
        std::shared_ptr<relay::RLYMessageContext> context;
        if (type == mr::kTMRMessageTypeCommandResult) {
            // A command (not next track: that may write a results file) waits for
            // its result, which names it or not.
            harness->server->sendZerodEzevuzCommandWithCommandOptionsCommandResultHandler(1, Value::dictionary(),
                                                                                         [](const Value &) {});
            Value fields = Value::dictionary();
            // The high bit does not change the value modulo 4, so it is free to choose: 0x80 gives
            // a command result with a reply identifier, 0x00 one whose context lacks it. The
            // identifier is that of the latest message sent, which may or may not be the
            // command's.
            if (selector & 0x80)
                fields.set(relay::protocol::kContextIncomingResponse, "fuzz-" + std::to_string(harness->center->sent()));
            context = relay::RLYMessageContext::createWithDictionary(fields);
        }
        // The other three types are delivered with a null context.
        harness->center->deliver(type, std::move(body), context);
    }
    return 0;
}
