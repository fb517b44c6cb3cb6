/*
 * Mirrors the media state of a connected phone into the local now playing service, under a custom
 * origin that stands for the phone, and answers local IPC clients. Relay messages arrive as
 * separate parts; handlers decode them, keep the result with its digest and then push it to the
 * platform. Pushes need both a registered origin and an application with a bundle identifier, so
 * state that comes earlier is only stored and goes out once those exist. Registration is delayed,
 * retried on failure and repeated when the service resets. A new connection asks the phone for its
 * state, sending the digests already held, and a lost connection clears the mirror.
 */
#include "media/playbackrelayd/tmr_daemon_server.h"

#include <algorithm>
#include <cinttypes>

#include "media/playbackrelayd/tmr_log.h"
#include "platform/ipc/connection.h"
#include "platform/mediaremote/digest.h"
#include "platform/mediaremote/media_remote.h"
#include "platform/prefs/duration.h"

namespace media {

using platform::Bytes;
using platform::Value;
namespace mr = platform::mediaremote;

using namespace tmr;

namespace {

// In seconds. Caps the doubling wait between registration attempts.
constexpr double kMaximumRetryInterval = 10;

// Goes through a floating-point duration so that fractions survive: 0.25 becomes 250,000,000 ns. A
// plain integer count of seconds would turn it into 0.
std::chrono::nanoseconds seconds(double s) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Builds a completion that logs on failure and stays silent on success. Only the pointer is
// captured, so the format must outlive the asynchronous call; the callers pass string literals.
// The format needs exactly one placeholder, for the error text.
MRCompletion logFailure(const char *format) {
    return [format](const std::optional<platform::Error> &error) {
        if (error) log().error(format, error->localizedDescription());
    };
}

// Serves the log line in handleApplicationInfoPart; the number itself is what goes to the
// platform. Values outside 1 to 4, including 0, read as "unknown".
std::string playbackStateName(uint32_t state) {
    switch (state) {
        case 1: return "playing";
        case 2: return "paused";
        case 3: return "stopped";
        case 4: return "interrupted";
        default: return "unknown";
    }
}

}  // namespace

// --- TMRRunAssertion ---

std::unique_ptr<TMRRunAssertion> TMRRunAssertion::runAssertionWithName(const std::string &name) {
    // The returned pointer marks the span of the transaction: this logs the start and the
    // destructor logs the end, so the caller must hold it for as long as the work lasts.
    std::unique_ptr<TMRRunAssertion> a(new TMRRunAssertion(name));
    log().notice("Starting transaction %@.", a->name_);
    return a;
}

TMRRunAssertion::~TMRRunAssertion() { log().notice("Ending transaction %@.", name_); }

std::string TMRRunAssertion::description() const {
    // The address tells apart two assertions that carry the same name.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void *>(this));
    return "<TMRRunAssertion " + std::string(address) + " '" + name_ + "'>";
}

// --- Construction ---

TMRDaemonServer::TMRDaemonServer(Private, Options options) : options_(std::move(options)) {}

// Startup is a second step because start() calls shared_from_this() and weak_from_this(), which
// work only once a shared_ptr owns the object; the constructor could not do this. The result is
// null when the message center, connectivity manager or platform is missing. The listener and main
// queue may be left out.
std::shared_ptr<TMRDaemonServer> TMRDaemonServer::create(Options options) {
    if (!options.messageCenter || !options.connectivityManager || !options.platform) return nullptr;
    auto server = std::make_shared<TMRDaemonServer>(Private{}, std::move(options));
    server->start();
    return server;
}

// Returns the one server of the process and builds it on first use. The lock is held through the
// whole construction, so two first callers cannot build two servers. Once a server exists, the
// listener passed in is ignored.
std::shared_ptr<TMRDaemonServer> TMRDaemonServer::server(std::shared_ptr<platform::ipc::Listener> listener) {
    static std::mutex mutex;
    // The holder is allocated and never deleted, so no static destructor tears the server down
    // while other threads may still be running at process exit.
    static std::shared_ptr<TMRDaemonServer> *shared = new std::shared_ptr<TMRDaemonServer>();
    std::lock_guard lock(mutex);
    if (*shared) return *shared;
    platform::Error error;
    auto center = mr::TMRRLYMessageCenter::create(&error);
    if (!center) {
        log().fault("[TMRD] Cannot open the relay service %s: %@", mr::kTMRRelayServiceName,
                    error.localizedDescription());
        // The shared pointer is still empty here, so the next call tries to open the service
        // again.
        return nullptr;
    }
    Options options;
    // Must come before the move below, which takes the center out of the local variable.
    options.connectivityManager = mr::TMCConnectivityManager::createWithService(center->service());
    options.messageCenter = std::move(center);
    options.platform = TMRSystemPlatform();
    options.listener = std::move(listener);
    // The preferences are read while the shared server is built, so a value changed later does not
    // reach a server that already runs.
    options.commandMessageTimeout =
        std::chrono::duration<double>(platform::prefs::copySecondsValue(kTMRDaemonPreferencesDomain,
                                                                        kTMRCommandMessageTimeoutKey,
                                                                        mr::kTMRCommandMessageTimeout, 3600))
            .count();
    options.firstRegistrationDelay =
        std::chrono::duration<double>(platform::prefs::copySecondsValue(kTMRDaemonPreferencesDomain,
                                                                        kTMRFirstRegistrationDelayKey,
                                                                        kTMRFirstRegistrationDelay, 60))
            .count();
    options.firstRegistrationRetryInterval =
        std::chrono::duration<double>(platform::prefs::copySecondsValue(kTMRDaemonPreferencesDomain,
                                                                        kTMRFirstRegistrationRetryIntervalKey,
                                                                        kTMRFirstRegistrationRetryInterval,
                                                                        kMaximumRetryInterval))
            .count();
    *shared = create(std::move(options));
    return *shared;
}

TMRDaemonServer::~TMRDaemonServer() { cancel(); }

void TMRDaemonServer::cancel() {
    // The exchange lets the first call through and makes later ones return, so an explicit
    // cancel() followed by the destructor does the work once. The flag also stops registration
    // retries that are still scheduled.
    if (cancelled_.exchange(true)) return;
    // The listener goes first so that no new peer turns up while the existing ones are being
    // ended.
    if (clientListener_) clientListener_->cancel();
    if (clientPeers_) clientPeers_->end();
    if (generalNowPlayingController_) generalNowPlayingController_->endObservingOrigins();
    if (tikoMediaNowPlayingController_) tikoMediaNowPlayingController_->endObservingOrigins();
    if (isObservingDeviceLockStatus_) options_.platform->stopObservingLockStatus();
}

// Sets up in an order that matters: queues and limits first, then the message handlers, then
// message delivery, then the sources that call back in. Code that runs later on a queue captures a
// weak pointer, so a pending callback does not keep the server alive.
void TMRDaemonServer::start() {
    log().notice("[TMRD] Hello, world!");
    serialQueue_ = platform::dispatch::Queue::createSerial("com.ovrin.playbackrelayd.TMRDaemonServer");
    commandResultHandlerAccessQueue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.playbackrelayd.commandResultHandlerAccessQueue");
    mainQueue_ = options_.mainQueue ? options_.mainQueue : platform::dispatch::Queue::main();
    artworkDataByDigestCache_.setTotalCostLimit(kTMRArtworkCacheTotalCostLimit);
    // Zero or a negative option means the default timeout.
    commandMessageTimeout_ =
        options_.commandMessageTimeout > 0 ? options_.commandMessageTimeout : mr::kTMRCommandMessageTimeout;

    playbackQueue_.setDelegate(std::static_pointer_cast<mr::TMRPlaybackQueueDelegate>(shared_from_this()));

    messageCenter_ = options_.messageCenter;
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    // Turns a member function that takes only the body into a relay handler. A strong pointer here
    // would form a cycle, since the server holds the message center and the center holds the
    // handler. Once the server is gone, the message is dropped.
    auto on = [weak](void (TMRDaemonServer::*handle)(const Bytes &)) {
        return [weak, handle](const Bytes &body, const std::shared_ptr<platform::relay::RLYMessageContext> &) {
            if (auto self = weak.lock()) (self.get()->*handle)(body);
        };
    };
    messageCenter_->registerHandlerForMessageType(mr::kTMRMessageTypeSetState, on(&TMRDaemonServer::handleSetState));
    messageCenter_->registerHandlerForMessageType(mr::kTMRMessageTypeSetArtwork,
                                                  on(&TMRDaemonServer::handleSetArtwork));
    messageCenter_->registerHandlerForMessageType(mr::kTMRMessageTypeSetIcon, on(&TMRDaemonServer::handleSetIcon));
    // Registered by hand because this handler also needs the message context, which the helper
    // above throws away.
    messageCenter_->registerHandlerForMessageType(
        mr::kTMRMessageTypeCommandResult,
        [weak](const Bytes &body, const std::shared_ptr<platform::relay::RLYMessageContext> &context) {
            if (auto self = weak.lock()) self->handleCommandResult(body, context);
        });
    // This type and the next share handleOpaque; the flag says which of the two blobs to replace.
    messageCenter_->registerHandlerForMessageType(mr::kTMRMessageTypeSetCloudAvailability, [weak](const Bytes &body,
                                                                                                  const auto &) {
        if (auto self = weak.lock()) self->handleOpaque(body, true);
    });
    messageCenter_->registerHandlerForMessageType(mr::kTMRMessageTypeSetSpecializedQueueInfo,
                                                  [weak](const Bytes &body, const auto &) {
                                                      if (auto self = weak.lock()) self->handleOpaque(body, false);
                                                  });
    messageCenter_->setDelegate(std::static_pointer_cast<mr::TMRMessageCenterDelegate>(shared_from_this()));
    // Every handler runs on the serial queue, which owns the mirror.
    messageCenter_->startMessageHandling(serialQueue_);

    startNowPlayingControllers();
    registerMediaAppsAsPriviledgedBackgroundClients();

    // Set before any message can be pushed. Until registration succeeds the push methods see this
    // flag and return, leaving the data in the mirror; the success path then pushes what has
    // gathered.
    pendingRegistrationOfCompanionOrigin_ = true;
    mainQueue_->after(seconds(options_.firstRegistrationDelay), [weak] {
        if (auto self = weak.lock()) self->registerCompanionOrigin();
    });
    options_.platform->observeNowPlayingServiceReset(serialQueue_, [weak] {
        if (auto self = weak.lock()) self->nowPlayingServiceDidReset();
    });

    // Without a listener the server still mirrors the phone but takes no IPC clients. The peer set
    // is attached before activation, so the first connection already finds its handler.
    if (options_.listener) {
        clientListener_ = options_.listener;
        clientPeers_ = platform::ipc::PeerSet::serve(
            *clientListener_, clientListener_->queue(),
            [weak](const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
                if (auto self = weak.lock()) self->serveClient(peer, message);
            });
        clientListener_->activate();
    }

    // Observing starts before the first refresh is queued. If the phone is not connected yet, that
    // refresh returns without sending, and the observer's connect event starts another one.
    options_.connectivityManager->addObserver(
        std::static_pointer_cast<mr::TMCConnectivityObserver>(shared_from_this()), serialQueue_);

    serialQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->refresh();
        self->requestInitialStateIfUnlocked();
    });
}

// --- Origin registration ---

void TMRDaemonServer::registerCompanionOrigin() {
    // Also reached from a delayed retry, which may fire after cancel(); without this check the
    // cancelled server would go on registering. The completion below checks again, since cancel()
    // can run while the request is under way.
    if (cancelled_) return;
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    options_.platform->registerCustomOrigin(
        kTMRCompanionOriginIdentifier, kTMRCompanionOriginDisplayName, serialQueue_,
        [weak](const std::optional<MROriginRef> &origin, const std::optional<platform::Error> &) {
            auto self = weak.lock();
            if (!self || self->cancelled_) return;
            if (origin) {
                log().notice("[TMRD] Successfully registered a media remote origin for the Companion.");
                // The origin and the cleared pending flag must both be in place before the push
                // calls below, because those return early while either condition is unmet.
                self->companionOrigin_ = origin;
                self->pendingRegistrationOfCompanionOrigin_ = false;
                self->updateActiveOrigin();
                // A copy for the command handler, which outlives this completion and has to name
                // the origin it was installed for.
                const MROriginRef companion = *origin;
                self->options_.platform->setCommandHandlerCallbackForOrigin(
                    companion,
                    [weak, companion](uint32_t command, const Value &options,
                                      platform::medialib::MRCommandResult result) {
                        auto server = weak.lock();
                        // A command that arrives after the server has gone is answered as failed,
                        // so the sender is not left waiting for a result.
                        if (!server) return result({kTMRCommandStatusFailed});
                        server->handleZerodEzevuzCommandForOriginWithOptionsCommandResultHandler(
                            command, companion, options, std::move(result));
                    },
                    self->mainQueue_,
                    logFailure("[TMRD] Failed to install the command handler for the Companion origin (%@)."));
                // Catches up on state received before the origin existed. With no application
                // known yet these calls do nothing lasting, and the later application info message
                // triggers them again.
                self->pushSupportedCommands();
                self->pushApplicationInfo();
                self->pushNowPlayingInfo();
                log().notice("[TMRD] Registering playback queue callback");
                self->options_.platform->setNowPlayingPlaybackQueueRequestCallback(
                    *origin,
                    [weak](uint64_t location, uint64_t length, bool includeMetadata,
                           platform::medialib::MRPlaybackQueueAnswer answer) {
                        auto server = weak.lock();
                        // Same rule as for commands: the request gets an answer, here an empty
                        // dictionary, even when the server no longer exists.
                        if (!server) return answer(Value::dictionary());
                        server->answerPlaybackQueueRequest(location, length, includeMetadata, std::move(answer));
                    },
                    self->mainQueue_,
                    logFailure("[TMRD] Failed to install the playback queue callback (%@)."));
                return;
            }
            // Doubles the last wait, with the configured first interval as the floor and 10 s as
            // the ceiling. With a first interval of 1 and a last wait of 1, the next waits are 2,
            // 4 and 8 seconds, then min(16, 10) = 10 from there on.
            self->companionOriginRegistrationRetryInterval_ =
                std::min(std::max(self->companionOriginRegistrationRetryInterval_ * 2,
                                  self->options_.firstRegistrationRetryInterval),
                         kMaximumRetryInterval);
            const double wait = self->companionOriginRegistrationRetryInterval_;
            log().error(
                "[TMRD] Failed to register a media remote origin for the Companion. Attempting again in %.2fs.",
                wait);
            self->mainQueue_->after(seconds(wait), [weak] {
                if (auto again = weak.lock()) again->registerCompanionOrigin();
            });
        });
}

// The service kept the origin in memory only: it is registered again, and
// the registration pushes the mirrored state once more. A registration still
// under way (or retrying) goes on as it is.
void TMRDaemonServer::nowPlayingServiceDidReset() {
    if (cancelled_ || pendingRegistrationOfCompanionOrigin_) return;
    log().notice("[TMRD] The now playing service went away; registering the Companion origin again.");
    // Dropping the old origin stops pushes towards a registration the service no longer knows,
    // until the new one arrives.
    companionOrigin_.reset();
    pendingRegistrationOfCompanionOrigin_ = true;
    registerCompanionOrigin();
}

// --- Asking the phone ---

bool TMRDaemonServer::send(uint16_t type, const Bytes &body) {
    // A failure is logged and returned as false; nothing is queued for another try here.
    platform::Error error;
    if (messageCenter_->sendMessageType(type, body, nullptr, &error)) return true;
    log().error("[TMRD] Failed to send a message of type %u: %@", static_cast<unsigned>(type),
                error.localizedDescription());
    return false;
}

// Sends the digests of the state already held along with the request. A part that was never
// received, or was cleared, has no digest in the message.
void TMRDaemonServer::refresh() {
    // Not an error: connectivityManagerConnectivityDidChange calls this again when the phone
    // connects.
    if (!options_.connectivityManager->isConnected()) return;
    mr::TMRGetStateMessage message;
    message.nowPlayingInfoDigest = currentNowPlayingInfoDigest_;
    message.applicationInfoDigest = currentNowPlayingApplicationInfoDigest_;
    message.supportedCommandsDigest = currentSupportedCommandsDigest_;
    message.playbackQueueDigest = currentPlaybackQueueDigest_;
    trace(kTraceGetStateSent1);
    trace(kTraceGetStateSent2);
    trace(kTraceGetStateSent3);
    send(mr::kTMRMessageTypeGetState, message.data());
}

void TMRDaemonServer::refreshZerodEzevuzStateIfNecessary() {
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    // Client calls come in on the listener's queue, while refresh() reads digests that the serial
    // queue changes, so the work moves there. The caller returns before the request is sent.
    serialQueue_->async([weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

// Asks the phone for cloud availability and specialized queue info, but not before the first
// unlock since boot. It is its own notification handler: it subscribes, and each lock status
// change runs it again until the device counts as unlocked.
void TMRDaemonServer::requestInitialStateIfUnlocked() {
    // Subscribing before the unlock check closes a gap: an unlock that falls between the two still
    // brings a notification. The flag keeps repeated runs from subscribing twice, and stays false
    // if the platform could not subscribe.
    if (!isObservingDeviceLockStatus_) {
        std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
        isObservingDeviceLockStatus_ = options_.platform->observeLockStatus(serialQueue_, [weak] {
            auto self = weak.lock();
            // A notification already queued when observation stopped can still arrive; the cleared
            // flag makes it do nothing, so the two requests are not sent again.
            if (!self || !self->isObservingDeviceLockStatus_) return;
            log().notice("[TMRD] Received lock status notification");
            self->requestInitialStateIfUnlocked();
        });
    }
    if (!options_.platform->deviceHasBeenUnlockedSinceBoot()) {
        log().notice("[TMRD] Device locked, deferring request for initial state");
        return;
    }
    log().notice("[TMRD] Device unlocked, requesting state and unregistering for lock status notifications");
    send(mr::kTMRMessageTypeGetCloudAvailability);
    send(mr::kTMRMessageTypeGetSpecializedQueueInfo);
    if (isObservingDeviceLockStatus_) options_.platform->stopObservingLockStatus();
    isObservingDeviceLockStatus_ = false;
}

void TMRDaemonServer::connectivityManagerConnectivityDidChange(bool connected) {
    if (connected) {
        log().notice("[TMRD] Connectivity state changed to connected; refreshing media remote state.");
        refresh();
    } else {
        log().notice("[TMRD] Connectivity state changed to disconnected; clearing media remote state.");
        clearAllState();
    }
}

void TMRDaemonServer::clearAllState() {
    // Copied before the reset below, because removing the client at the end still needs the
    // identifier.
    const std::string bundle =
        currentNowPlayingApplicationInfo_ ? currentNowPlayingApplicationInfo_->companionBundleIdentifier : "";
    currentNowPlayingInfo_.reset();
    // Digests go together with their values. If the digest of the commands or application info
    // stayed behind, the same data sent after a reconnect would look unchanged and be skipped,
    // leaving the mirror empty.
    currentNowPlayingInfoDigest_.reset();
    currentNowPlayingArtworkData_.reset();
    currentNowPlayingArtworkDigest_.reset();
    currentNowPlayingApplicationInfo_.reset();
    currentNowPlayingApplicationInfoDigest_.reset();
    currentSupportedCommands_.clear();
    currentSupportedCommandsDigest_.reset();
    // Takes the application out of the local now playing service too; with no application known,
    // the empty identifier makes this a no-op.
    removeNowPlayingClient(bundle);
}

// --- Incoming ---

void TMRDaemonServer::handleSetState(const Bytes &body) {
    // A message may carry any mix of the parts, and an absent one leaves its state as it was. In a
    // first message the commands come before there is an application, so they are only stored; the
    // application info part then sees the bundle change and pushes them. A part that fails to
    // decode does not stop those after it.
    auto message = platform::protobuf::Message::createWithData<mr::TMRSetStateMessage>(body);
    if (!message) {
        log().error("[TMRD] Dropped a set state message that does not decode (%zu bytes)", body.size());
        return;
    }
    if (message->nowPlayingInfoData) handleNowPlayingInfoPart(*message->nowPlayingInfoData);
    if (message->supportedCommandsData) handleSupportedCommandsPart(*message->supportedCommandsData);
    if (message->applicationInfoData) handleApplicationInfoPart(*message->applicationInfoData);
    if (message->playbackQueueData) handlePlaybackQueuePart(*message->playbackQueueData);
}

void TMRDaemonServer::handleSupportedCommandsPart(const Bytes &data) {
    trace(kTraceSupportedCommandsReceived);
    Bytes digest = mr::TMRCreateDigestForData(data);
    // Identical bytes mean nothing changed, so both decoding and the push are skipped.
    if (mr::TMRDigestEqual(digest, currentSupportedCommandsDigest_)) return;
    auto commands = mr::TMRSupportedCommandsFromProtobuf(data);
    if (!commands) {
        log().error("[TMRD] Dropped supported commands that do not decode");
        return;
    }
    // Value and digest are replaced only after decoding worked. Data that does not decode leaves
    // the previous commands in force, and its digest is not remembered.
    currentSupportedCommands_ = std::move(*commands);
    currentSupportedCommandsDigest_ = std::move(digest);
    pushSupportedCommands();
}

void TMRDaemonServer::handleApplicationInfoPart(const Bytes &data) {
    trace(kTraceApplicationInfoReceived);
    Bytes digest = mr::TMRCreateDigestForData(data);
    if (mr::TMRDigestEqual(digest, currentNowPlayingApplicationInfoDigest_)) return;
    auto info = mr::TMRNowPlayingApplicationInfo::createWithData(data);
    if (!info) {
        log().error("[TMRD] Dropped now playing application info that does not decode");
        return;
    }
    // Both identifiers are copied here because the stored info is overwritten, and the new one
    // moved from, before they are compared and used.
    const std::string oldBundle =
        currentNowPlayingApplicationInfo_ ? currentNowPlayingApplicationInfo_->companionBundleIdentifier : "";
    const std::string newBundle = info->companionBundleIdentifier;
    const bool sameBundle = oldBundle == newBundle;
    std::optional<Bytes> cachedIconDigest;
    if (!newBundle.empty())
        if (auto icon = options_.platform->copyCachedIcon(newBundle, kTMRCompanionIconType)) cachedIconDigest = icon->digest;
    // Compares the icon digest named by the phone with that of the locally cached icon. It has to
    // be worked out before the move below empties the local info.
    const bool iconDiffers = !mr::TMRDigestEqual(info->iconDigest, cachedIconDigest);

    currentNowPlayingApplicationInfo_ = std::move(info);
    currentNowPlayingApplicationInfoDigest_ = std::move(digest);
    const auto &stored = *currentNowPlayingApplicationInfo_;
    log().notice(
        "[TMRD] Received set state message for now playing application info, with companionBundleID: %@, "
        "zidizBundleID: %@, displayName: %@, playbackState: %@.",
        stored.companionBundleIdentifier, stored.zidizBundleIdentifier, stored.localizedDisplayName,
        playbackStateName(stored.playbackState));

    // The platform keeps state per client, so the bundle change decides what to push. From "a" to
    // "a" only the application info goes out; from none to "a", or "a" to "b", commands and now
    // playing info follow as well, for the new client; from "a" to none, client "a" is removed.
    if (sameBundle) {
        pushApplicationInfo();
    } else if (!newBundle.empty()) {
        pushSupportedCommands();
        pushApplicationInfo();
        pushNowPlayingInfo();
    } else {
        removeNowPlayingClient(oldBundle);
    }
    // The icon bytes are not part of the application info. They are requested only when the cache
    // differs, and arrive later in handleSetIcon.
    if (iconDiffers && !stored.companionBundleIdentifier.empty()) {
        log().notice("[TMRD] Requesting the new icon for %@", stored.companionBundleIdentifier);
        mr::TMRGetIconMessage get;
        get.iconWidth = mr::kTMRCompanionIconSize;
        get.iconHeight = mr::kTMRCompanionIconSize;
        get.companionBundleID = stored.companionBundleIdentifier;
        trace(kTraceGetIconSent);
        send(mr::kTMRMessageTypeGetIcon, get.data());
    }
}

void TMRDaemonServer::handlePlaybackQueuePart(const Bytes &data) {
    log().notice("[TMRD] Handling playback queue data");
    // Nothing is pushed from here: a changed queue reaches the platform through the delegate
    // method playbackQueueDidChange.
    if (!playbackQueue_.updateWithData(data)) {
        log().error("[TMRD] Dropped playback queue data that does not decode");
        return;
    }
    // Taken over the queue's full data after the update, not over the bytes just received, so the
    // next refresh describes the queue as it is held.
    currentPlaybackQueueDigest_ = mr::TMRCreateDigestForData(playbackQueue_.fullData());
}

void TMRDaemonServer::handleSetIcon(const Bytes &body) {
    trace(kTraceIconReceived);
    auto message = platform::protobuf::Message::createWithData<mr::TMRSetIconMessage>(body);
    if (!message || !message->bundleID || message->bundleID->empty() || !message->icon) {
        log().error("[TMRD] Dropped a set icon message without an icon or bundle identifier");
        return;
    }
    std::optional<Bytes> cached;
    if (auto icon = options_.platform->copyCachedIcon(*message->bundleID, kTMRCompanionIconType)) cached = icon->digest;
    // The cache already holds this icon, so neither the write nor the notification is needed.
    if (mr::TMRDigestEqual(message->originalDigest, cached)) return;
    // The digest stored here is what handleApplicationInfoPart later compares with the one in the
    // application info. The message's own digest is therefore preferred, and one is computed from
    // the icon bytes only when the message has none.
    MRCachedIcon icon{*message->bundleID, *message->icon,
                      message->originalDigest ? *message->originalDigest : mr::TMRCreateDigestForData(*message->icon)};
    if (!options_.platform->setCachedIcon(icon, kTMRCompanionIconType)) {
        log().error("[TMRD] Failed to cache the icon for %@", icon.bundleIdentifier);
        return;
    }
    // Posted only after the cache write succeeded, so observers that react by reading the cache
    // find the new icon.
    options_.platform->postNotification(mr::TMRCompanionNowPlayingApplicationIconDidChangeNotification);
    log().notice("[TMRD] Successfully cached a new icon sized %lu Bytes for %@",
                 static_cast<unsigned long>(icon.data.size()), icon.bundleIdentifier);
}

void TMRDaemonServer::handleOpaque(const Bytes &body, bool cloudAvailability) {
    // The body is kept as received, without decoding, and handed to clients in that form. It is
    // stored before the notification goes out, so a client that fetches in response gets the new
    // data.
    if (cloudAvailability) {
        currentCloudAvailabilityProtobufData_ = body;
        options_.platform->postNotification(mr::TMRCompanionCloudAvailabilityDidChangeNotification);
    } else {
        currentSpecializedQueueInfoProtobufData_ = body;
        options_.platform->postNotification(mr::TMRCompanionSpecializedQueueInfoDidChangeNotification);
    }
}

// --- Pushing to the platform ---

std::optional<MRNowPlayingClientRef> TMRDaemonServer::clientForPush() {
    // Missing application info and an empty identifier are treated alike: there is no client to
    // push for.
    const std::string bundle =
        currentNowPlayingApplicationInfo_ ? currentNowPlayingApplicationInfo_->companionBundleIdentifier : "";
    if (bundle.empty()) {
        log().error("[TMRD] Bundle identifier is nil. Skip updating now playing application info.");
        return std::nullopt;
    }
    return platform::medialib::MRNowPlayingClientCreate(0, bundle);
}

void TMRDaemonServer::pushSupportedCommands() {
    // Deferring means returning without queueing anything. The data stays in the mirror, and
    // registerCompanionOrigin calls this method again once the origin is there.
    if (pendingRegistrationOfCompanionOrigin_ || !companionOrigin_) {
        log().notice(
            "[TMRD] Attempted to set supported commands without a Companion origin; deferring until custom origin is "
            "registered.");
        return;
    }
    auto client = clientForPush();
    if (!client) return;
    Value commands = mr::TMRSupportedCommandsValue(currentSupportedCommands_);
    log().notice("[TMRD] Setting supported commands for origin %@: %@", companionOrigin_->description(), commands);
    trace(kTraceSupportedCommandsPushed);
    options_.platform->setSupportedCommandsForClient(
        commands, *client, *companionOrigin_, mainQueue_,
        logFailure("[TMRD] Failed to set the now playing application's supported commands for the Companion origin "
                   "(%@)."));
}

void TMRDaemonServer::pushApplicationInfo() {
    if (pendingRegistrationOfCompanionOrigin_ || !companionOrigin_) {
        log().error(
            "[TMRD] Attempted to set now playing application info without a Companion origin; deferring until custom "
            "origin is registered.");
        return;
    }
    auto client = clientForPush();
    if (!client) return;
    // The dereference relies on clientForPush(), which yields a client only when application info
    // is present.
    const auto &info = *currentNowPlayingApplicationInfo_;
    log().notice("[TMRD] Setting now playing application info for origin %@: %@-%@", companionOrigin_->description(),
                 info.companionBundleIdentifier, info.localizedDisplayName);
    trace(kTraceApplicationInfoPushed);
    // The playback state and display name are handed over before the client is named as the
    // origin's now playing one.
    options_.platform->setPlaybackStateForClient(
        info.playbackState, *client, *companionOrigin_, mainQueue_,
        logFailure("[TMRD] Failed to set the now playing application's playback state for the Companion origin (%@)."));
    options_.platform->setDisplayNameForClient(
        info.localizedDisplayName, *client, *companionOrigin_, mainQueue_,
        logFailure("[TMRD] Failed to set the now playing application's display name for the Companion origin (%@)."));
    options_.platform->setNowPlayingClientForOrigin(
        *client, *companionOrigin_, mainQueue_,
        logFailure("[TMRD] Failed to set the now playing application's bundle ID for the Companion origin (%@)."));
}

void TMRDaemonServer::pushNowPlayingInfo() {
    if (pendingRegistrationOfCompanionOrigin_ || !companionOrigin_) {
        log().error(
            "[TMRD] Attempted to set now playing info without a Companion origin; deferring until custom origin is "
            "registered.");
        return;
    }
    // Serves only as a check that an application is known; the client for the path is built in
    // pushPlaybackQueue.
    if (!clientForPush()) return;
    Value info = currentNowPlayingInfo_ ? *currentNowPlayingInfo_ : Value::dictionary();
    log().notice("[TMRD] Setting now playing info for origin %@: %@", companionOrigin_->description(), info);
    // Artwork is held apart from the now playing info, so it has to be put back in for every push
    // or the platform would get info without a picture.
    if (currentNowPlayingArtworkData_) {
        log().notice("[TMRD] There is artwork data available; re-inserting into the now playing info.");
        info.set(kMRZerodEzevuzNowPlayingInfoArtworkData, *currentNowPlayingArtworkData_);
    } else {
        log().notice("[TMRD] There is no artwork data available; sending the now playing info as-is.");
    }
    trace(kTraceNowPlayingInfoToQueue);
    // Now playing info has no platform call of its own here: it is merged into the playback queue,
    // and the queue is then sent whole. The two steps must stay in this order.
    playbackQueue_.setNowPlayingInfo(info);
    pushPlaybackQueue();
}

void TMRDaemonServer::pushPlaybackQueue() {
    if (!companionOrigin_) {
        log().error("[TMRD] Attempted to set now playing playback queue without a Companion origin.");
        return;
    }
    const std::string bundle =
        currentNowPlayingApplicationInfo_ ? currentNowPlayingApplicationInfo_->companionBundleIdentifier : "";
    // The path names the origin and the application the queue belongs to. Unlike the other pushes,
    // this one goes ahead when no application is known, with an empty identifier.
    auto path = platform::medialib::MRNowPlayingPlayerPathCreate(
        *companionOrigin_, platform::medialib::MRNowPlayingClientCreate(0, bundle));
    options_.platform->setPlaybackQueue(playbackQueue_.fullQueueWithMetadata(), path, mainQueue_,
                                        [](const std::optional<platform::Error> &error) {
                                            if (error)
                                                log().notice("[TMRD] Failed to set playback queue with error: %@",
                                                             error->localizedDescription());
                                        });
}

void TMRDaemonServer::removeNowPlayingClient(const std::string &bundleIdentifier) {
    // Without an origin nothing was pushed, so there is no client to remove.
    if (!companionOrigin_ || bundleIdentifier.empty()) return;
    auto client = platform::medialib::MRNowPlayingClientCreate(0, bundleIdentifier);
    // The completion runs after this method has returned, so it holds its own copy of the
    // identifier rather than the reference.
    options_.platform->removeClientForOrigin(client, *companionOrigin_, serialQueue_,
                                             [bundleIdentifier](const std::optional<platform::Error> &error) {
                                                 if (error)
                                                     log().error(
                                                         "[TMRD] Failed to remove now playing client (%@) with error: %@",
                                                         bundleIdentifier, error->localizedDescription());
                                             });
}

void TMRDaemonServer::playbackQueueDidChange() {
    // Called from the serial queue (the mirror changes only there).
    log().notice("[TMRD] Playback queue changed, posting notification");
    if (companionOrigin_) pushPlaybackQueue();
}

void TMRDaemonServer::playbackQueueContentItemsDidChange(const std::vector<mr::TMRContentItem> &items) {
    log().notice("[TMRD] Playback queue content items changed, posting changed item list (count %zd)",
                 static_cast<ssize_t>(items.size()));
    if (!companionOrigin_) return;
    Value::Array list;
    for (const auto &item : items) {
        Value d = Value::dictionary();
        d.set("identifier", item.identifier);
        // The key is left out rather than set to an empty string: an item "a1" without a title
        // becomes a dictionary holding just its identifier.
        if (!item.title.empty()) d.set("title", item.title);
        list.push_back(std::move(d));
    }
    options_.platform->playbackQueueContentItemsChanged(Value(std::move(list)), *companionOrigin_);
}

void TMRDaemonServer::answerPlaybackQueueRequest(uint64_t location, uint64_t length, bool includeMetadata,
                                                 platform::medialib::MRPlaybackQueueAnswer answer) {
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    // The platform calls in on the main queue, but the playback queue is changed on the serial
    // queue, so the range is read there and answered from there. If the server is gone by then,
    // the answer is an empty dictionary.
    serialQueue_->async([weak, location, length, includeMetadata, answer = std::move(answer)] {
        auto self = weak.lock();
        answer(self ? self->playbackQueue_.queueForRange(location, length, includeMetadata) : Value::dictionary());
    });
}

// --- The client interface ---

void TMRDaemonServer::prewarmCompanionSystemMusicApp() { send(mr::kTMRMessageTypePrewarmSystemMusicApp); }

void TMRDaemonServer::fetchCompanionCloudAvailabilityWithCompletionHandler(
    std::function<void(std::optional<Bytes>)> done) {
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    // Hops to the serial queue, where handleOpaque writes the value. The handler runs on that
    // queue and gets no data if the phone has not sent any yet.
    serialQueue_->async([weak, done = std::move(done)] {
        auto self = weak.lock();
        done(self ? self->currentCloudAvailabilityProtobufData_ : std::nullopt);
    });
}

void TMRDaemonServer::fetchCompanionSpecializedQueueInfoWithCompletionHandler(
    std::function<void(std::optional<Bytes>)> done) {
    std::weak_ptr<TMRDaemonServer> weak = weak_from_this();
    serialQueue_->async([weak, done = std::move(done)] {
        auto self = weak.lock();
        done(self ? self->currentSpecializedQueueInfoProtobufData_ : std::nullopt);
    });
}

void TMRDaemonServer::fetchTrackAssetAvailabilityForTrackPID(uint64_t trackPID, std::function<void(int64_t)> done) {
    // Answers from the local platform without asking the phone; the handler is called before this
    // returns.
    done(options_.platform->availabilityForTrackPID(trackPID));
}

// Works through one client request in fixed stages: refresh needs no entitlement, an unknown name
// is turned down next, then the entitlement is checked, and only then are arguments read. A new
// operation belongs in the list below if it needs the entitlement.
void TMRDaemonServer::serveClient(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message) {
    Value reply = platform::ipc::createReply(message);
    // With no reply to fill in, the request is dropped whole and its operation is not carried out.
    if (reply.isNull()) return;
    const Value *field = message.get("operation");
    const std::string operation = field && field->asString() ? *field->asString() : "";
    // Holds the peer and the reply by value because some answers are sent long after this method
    // has returned, from another queue. Fields are copied into the reply; an empty dictionary
    // still sends one, which tells the client the request was taken.
    auto answer = [peer, reply](Value fields) mutable {
        if (const auto *d = fields.asDictionary())
            for (const auto &[key, value] : *d) reply.set(key, value);
        peer->send(reply);
    };
    // Captures by reference, so it may be used only while this method runs and must not be passed
    // to a completion.
    auto error = [&](const std::string &text) {
        Value v = Value::dictionary();
        v.set("error", text);
        answer(std::move(v));
    };
    if (operation == "refreshZerodEzevuzStateIfNecessary") {
        refreshZerodEzevuzStateIfNecessary();
        answer(Value::dictionary());
        return;
    }
    static const char *const kEntitled[] = {
        "sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:",
        "prewarmCompanionSystemMusicApp",
        "fetchCompanionCloudAvailabilityWithCompletionHandler:",
        "fetchCompanionSpecializedQueueInfoWithCompletionHandler:",
        "fetchTrackAssetAvailabilityForTrackPID:completionHandler:",
    };
    if (std::find(std::begin(kEntitled), std::end(kEntitled), operation) == std::end(kEntitled)) {
        error("unknown operation '" + operation + "'");
        return;
    }
    if (!peer->hasEntitlement(mr::kTMRClientEntitlement)) {
        // Only the log entry depends on this; the client gets the error reply either way.
        if (peer->mayLogRefusal())
            log().error("[TMRD] Refused \"%@\" from client with PID %d", operation, static_cast<int>(peer->peer().pid()));
        error(std::string("missing entitlement '") + mr::kTMRClientEntitlement + "'");
        return;
    }
    if (operation == "sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:") {
        const Value *command = message.get("command");
        const Value *options = message.get("options");
        // The range check has to come before the cast to 32 bits, which would turn 4294967296 into
        // command 0. Options may be absent, which counts as empty, but if present must be a
        // dictionary.
        if (!command || !command->asUInt() || *command->asUInt() > UINT32_MAX || (options && !options->isDictionary())) {
            error("malformed request: \"command\" is not a command number or \"options\" not a dictionary");
            return;
        }
        sendZerodEzevuzCommandWithCommandOptionsCommandResultHandler(
            static_cast<uint32_t>(*command->asUInt()), options ? *options : Value::dictionary(),
            [answer](const Value &result) mutable { answer(result); });
    } else if (operation == "prewarmCompanionSystemMusicApp") {
        prewarmCompanionSystemMusicApp();
        // The reply does not wait for the phone; it only says the request was handled here.
        answer(Value::dictionary());
    } else if (operation == "fetchTrackAssetAvailabilityForTrackPID:completionHandler:") {
        const Value *pid = message.get("trackPID");
        if (!pid || !pid->asUInt()) {
            error("malformed request: no \"trackPID\" number");
            return;
        }
        fetchTrackAssetAvailabilityForTrackPID(*pid->asUInt(), [answer](int64_t availability) mutable {
            Value v = Value::dictionary();
            v.set("availability", Value(availability));
            answer(std::move(v));
        });
    } else {
        // Leaves "data" out when the phone has sent none, so a client can tell that apart from
        // data that is present but empty.
        auto withData = [answer](std::optional<Bytes> data) mutable {
            Value v = Value::dictionary();
            if (data) v.set("data", std::move(*data));
            answer(std::move(v));
        };
        // Only the two fetch operations can get this far, as the list check removed unknown names
        // and the branches above took the rest. A name added to the list without its own branch
        // would end up fetching the specialized queue info.
        if (operation == "fetchCompanionCloudAvailabilityWithCompletionHandler:")
            fetchCompanionCloudAvailabilityWithCompletionHandler(withData);
        else
            fetchCompanionSpecializedQueueInfoWithCompletionHandler(withData);
    }
}

}  // namespace media
