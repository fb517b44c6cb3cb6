#pragma once
// playbackrelayd's server: mirrors the phone's now-playing state (info,
// artwork, supported commands, application info and icon, playback queue,
// cloud availability and specialized queue information) into the
// now-playing service as the custom origin "Fennik", and serves wrist
// clients on TMRServiceName.
//
// Client requests (IPC dictionaries, the operation under "operation", each
// wanting a reply; all but the refresh need kTMRClientEntitlement):
//   "refreshZerodEzevuzStateIfNecessary" → {}
//   "sendZerodEzevuzCommand:withCommandOptions:commandResultHandler:"
//       {"command", "options"?} → {"codes": [statuses], "error": 0}, once the
//       phone answered, the send failed or the deadline passed
//   "prewarmCompanionSystemMusicApp" → {}
//   "fetchCompanionCloudAvailabilityWithCompletionHandler:" → {"data"?}
//   "fetchCompanionSpecializedQueueInfoWithCompletionHandler:" → {"data"?}
//   "fetchTrackAssetAvailabilityForTrackPID:completionHandler:" {"trackPID"}
//       → {"availability"}
// A refused request is answered {"error": "missing entitlement '…'"}.

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "media/playbackrelayd/tmr_platform.h"
#include "platform/base/cache.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/mediaremote/connectivity_manager.h"
#include "platform/mediaremote/message_center.h"
#include "platform/mediaremote/messages.h"
#include "platform/mediaremote/playback_queue.h"
#include "platform/value/value.h"

namespace media {

// The phone's origin.
inline constexpr uint32_t kTMRCompanionOriginIdentifier = 0x434D504E;  // "CMPN"
inline constexpr const char *kTMRCompanionOriginDisplayName = "Fennik";
// The icon type of the now-playing application's cached icon.
inline constexpr int64_t kTMRCompanionIconType = 1;
// The artwork key of the now-playing info handed to the platform.
inline constexpr const char *kMRZerodEzevuzNowPlayingInfoArtworkData = "kMRMediaRemoteNowPlayingInfoArtworkData";
// Whether the info is of the phone's music app (boolean), and the item's
// identifier (a number: the phone's, then the wrist library's).
inline constexpr const char *kMRZerodEzevuzNowPlayingInfoIsMusicApp = "isMusicApp";
inline constexpr const char *kMRZerodEzevuzNowPlayingInfoUniqueIdentifier = "uniqueIdentifier";
// Bytes of artwork the cache keeps at most.
inline constexpr size_t kTMRArtworkCacheTotalCostLimit = 1048576;

// The daemon's preference domain: "PerformanceTestingEnabled" (boolean),
// "CommandMessageTimeout" (seconds; the media-remote library's when unset),
// "FirstRegistrationDelay" (seconds; kTMRFirstRegistrationDelay when unset)
// and "FirstRegistrationRetryInterval" (seconds;
// kTMRFirstRegistrationRetryInterval when unset).
inline constexpr const char *kTMRDaemonPreferencesDomain = "com.ovrin.playbackrelayd";
inline constexpr const char *kTMRPerformanceTestingEnabledKey = "PerformanceTestingEnabled";
inline constexpr const char *kTMRCommandMessageTimeoutKey = "CommandMessageTimeout";
inline constexpr const char *kTMRFirstRegistrationDelayKey = "FirstRegistrationDelay";
inline constexpr const char *kTMRFirstRegistrationRetryIntervalKey = "FirstRegistrationRetryInterval";

// Seconds after the start before the Companion origin is first registered.
inline constexpr double kTMRFirstRegistrationDelay = 1;
// Seconds before a refused registration is tried again, doubled at each
// refusal up to ten.
inline constexpr double kTMRFirstRegistrationRetryInterval = 0.5;

// The statuses of a command's result; every local failure is {2}.
using TMRCommandStatuses = std::vector<uint32_t>;
using TMRCommandResultsHandler = std::function<void(const TMRCommandStatuses &)>;
inline constexpr uint32_t kTMRCommandStatusFailed = 2;

// One command waiting for the phone's result.
struct _TMRPendingZerodEzevuzCommandResultHandler {
    uint32_t command = 0;
    TMRCommandResultsHandler commandResultsHandler;
};

// The wrist library's identity of one phone item; none of either when the
// wrist does not hold it.
struct _TMRItemEntityInfo {
    std::optional<uint64_t> persistentID;
    std::optional<uint64_t> albumPersistentID;
};

// A named transaction, logged as it starts and ends; while it lives the
// launcher does not end the process for idleness.
class TMRRunAssertion {
  public:
    static std::unique_ptr<TMRRunAssertion> runAssertionWithName(const std::string &name);
    ~TMRRunAssertion();
    const std::string &name() const { return name_; }
    std::string description() const;

  private:
    explicit TMRRunAssertion(std::string name) : name_(std::move(name)) {}
    std::string name_;
    platform::ipc::Transaction transaction_;
};

// The apps whose launch snapshots follow what plays.
inline constexpr const char *kTMRNowPlayingAppBundleIdentifier = "com.ovrin.TikoNowPlaying";
inline constexpr const char *kTMRMusicAppBundleIdentifier = "com.ovrin.TikoMusic";
inline constexpr const char *kTMRRadioAppBundleIdentifier = "com.ovrin.TikoRadio";
// The phone's music app, as its now-playing state names it.
inline constexpr const char *kTMRCompanionMusicAppBundleIdentifier = "com.ovrin.Music";

// What the snapshots compare of a now-playing state.
std::string TMRBriefInfoIncludingBundleIdentifier(const platform::medialib::TMRNowPlayingState &state,
                                                 bool includeBundleIdentifier);
// The wrist app that shows the origin's state: a local origin's own app,
// the radio or music app for the phone's music app, none for others.
std::optional<std::string> TMRLocalBundleIdentifierForOrigin(const platform::medialib::TMRNowPlayingState &state,
                                                            const platform::medialib::TMRNowPlayingOrigin &origin);
bool TMRIsPlayingRadio(const platform::medialib::TMRNowPlayingState &state);
// Whether the device's product type is of the class whose background
// clients refresh seldom and cheaply.
bool TMRIsHighPriorityBackgroundClientProductType(const std::string &productType);

class TMRDaemonServer : public std::enable_shared_from_this<TMRDaemonServer>,
                        public platform::medialib::TMRNowPlayingControllerObserverDelegate,
                        public platform::medialib::TMRNowPlayingControllerDelegate,
                        public platform::mediaremote::TMRPlaybackQueueDelegate,
                        public platform::mediaremote::TMCConnectivityObserver,
                        public platform::mediaremote::TMRMessageCenterDelegate {
  public:
    struct Options {
        std::shared_ptr<platform::mediaremote::TMRMessageCenter> messageCenter;
        std::shared_ptr<platform::mediaremote::TMCConnectivityManager> connectivityManager;
        std::shared_ptr<TMRPlatform> platform;
        // The client interface's listener; none: no clients.
        std::shared_ptr<platform::ipc::Listener> listener;
        // Where registration and the platform's completions run (default: main).
        Queue mainQueue;
        // Seconds a command may take on the relay; the media-remote
        // library's when 0. The deadline is 2.2 times it.
        double commandMessageTimeout = 0;
        // Seconds after the start before the Companion origin is registered.
        double firstRegistrationDelay = kTMRFirstRegistrationDelay;
        // Seconds before the first retry of a refused registration.
        double firstRegistrationRetryInterval = kTMRFirstRegistrationRetryInterval;
    };
    // Null when a needed part is missing.
    static std::shared_ptr<TMRDaemonServer> create(Options options);
    // The process's server, made once on the relay, the connectivity manager
    // over it and the platform; null when the relay refuses the service.
    static std::shared_ptr<TMRDaemonServer> server(std::shared_ptr<platform::ipc::Listener> listener);
    ~TMRDaemonServer() override;
    void cancel();

    // --- The client interface (also reached through the listener) ---
    void refreshZerodEzevuzStateIfNecessary();
    void prewarmCompanionSystemMusicApp();
    void fetchCompanionCloudAvailabilityWithCompletionHandler(std::function<void(std::optional<platform::Bytes>)> done);
    void fetchCompanionSpecializedQueueInfoWithCompletionHandler(
        std::function<void(std::optional<platform::Bytes>)> done);
    void fetchTrackAssetAvailabilityForTrackPID(uint64_t trackPID, std::function<void(int64_t)> done);
    // The result closure gets {TMRCommandResultCodesKey: statuses,
    // TMRCommandResultErrorKey: 0}, exactly once.
    void sendZerodEzevuzCommandWithCommandOptionsCommandResultHandler(uint32_t command, const platform::Value &options,
                                                                     std::function<void(const platform::Value &)> done);

    // A command for the phone, from the platform (with the phone's origin)
    // or a client (none); handler is called once, with the phone's statuses
    // or {2}.
    void handleZerodEzevuzCommandForOriginWithOptionsCommandResultHandler(uint32_t command,
                                                                        const std::optional<MROriginRef> &origin,
                                                                        const platform::Value &options,
                                                                        TMRCommandResultsHandler handler);

    // The platform's playback-queue request: the mirrored queue's range,
    // answered from the serial queue.
    void answerPlaybackQueueRequest(uint64_t location, uint64_t length, bool includeMetadata,
                                    platform::medialib::MRPlaybackQueueAnswer answer);

    // --- What tests read (on the serial queue) ---
    const Queue &serialQueue() const { return serialQueue_; }
    bool pendingRegistrationOfCompanionOrigin() const { return pendingRegistrationOfCompanionOrigin_; }
    double companionOriginRegistrationRetryInterval() const { return companionOriginRegistrationRetryInterval_; }
    bool isObservingDeviceLockStatus() const { return isObservingDeviceLockStatus_; }
    const std::optional<platform::Bytes> &currentNowPlayingArtworkDigest() const {
        return currentNowPlayingArtworkDigest_;
    }

    // Delegates.
    void playbackQueueDidChange() override;
    void playbackQueueContentItemsDidChange(const std::vector<platform::mediaremote::TMRContentItem> &items) override;
    void connectivityManagerConnectivityDidChange(bool connected) override;
    void messageCenterMessageWithIdentifierDidSendWithSuccessError(const std::string &identifier, bool success,
                                                                  const std::optional<platform::Error> &error) override;
    void originObserverDidUpdateNowPlayingInfoForOrigin(platform::medialib::TMRNowPlayingController &controller,
                                                        const platform::medialib::TMRNowPlayingOrigin &origin) override;
    void activeNowPlayingOriginDidUpdateForController(platform::medialib::TMRNowPlayingController &controller) override;

    static bool shouldRequestSnapshotForBundleIdentifier(const std::optional<std::string> &bundleIdentifier);

    struct Private {};
    TMRDaemonServer(Private, Options options);

  private:
    void start();
    void registerCompanionOrigin();
    void nowPlayingServiceDidReset();
    void refresh();
    void requestInitialStateIfUnlocked();

    void handleSetState(const platform::Bytes &body);
    void handleSetArtwork(const platform::Bytes &body);
    void handleSetIcon(const platform::Bytes &body);
    void handleCommandResult(const platform::Bytes &body, const std::shared_ptr<platform::relay::RLYMessageContext> &);
    void handleOpaque(const platform::Bytes &body, bool cloudAvailability);
    void handleNowPlayingInfoPart(const platform::Bytes &data);
    void handleSupportedCommandsPart(const platform::Bytes &data);
    void handleApplicationInfoPart(const platform::Bytes &data);
    void handlePlaybackQueuePart(const platform::Bytes &data);
    void clearAllState();

    void pushSupportedCommands();
    void pushApplicationInfo();
    void pushNowPlayingInfo();
    void pushPlaybackQueue();
    void removeNowPlayingClient(const std::string &bundleIdentifier);
    std::optional<MRNowPlayingClientRef> clientForPush();
    bool send(uint16_t type, const platform::Bytes &body = {});

    std::optional<_TMRPendingZerodEzevuzCommandResultHandler> popPendingZerodEzevuzCommandResultHandlerWithIdentifier(
        const std::string &identifier);
    void invokeCommandResultHandlerForRLYMessageIdentifierReturnStatusesFailedToSendExpiredComplainIfMissing(
        const std::string &identifier, const TMRCommandStatuses &statuses, bool failedToSend, bool expired,
        bool complainIfMissing);
    void writePerformanceTestRecord(uint32_t command);

    // Snapshots and the active origin (on the serial queue).
    void startNowPlayingControllers();
    void requestSnapshotForBundleIdentifier(const std::string &bundleIdentifier);
    void registerMediaAppsAsPriviledgedBackgroundClients();
    void registerPriviledgedBackgroundClientForBundleIdentifiler(const std::string &bundleIdentifier);
    void updateActiveOrigin();

    // Matching the phone's items to the wrist library, and their artwork (on the serial queue).
    std::optional<_TMRItemEntityInfo> localEntityInfoForCompanionItemPersistentID(std::optional<uint64_t> identifier);
    std::optional<std::string> localArtworkURLForItemWithPersistentID(uint64_t persistentID);
    std::optional<platform::Bytes> localArtworkDataForItemWithPersistentID(uint64_t persistentID);
    void cacheArtworkDataWithDigest(const platform::Bytes &data, const platform::Bytes &digest);
    std::optional<platform::Bytes> cachedArtworkWithDigest(const std::optional<platform::Bytes> &digest);

    void serveClient(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message);

    Options options_;
    Queue serialQueue_;
    Queue commandResultHandlerAccessQueue_;
    Queue mainQueue_;
    std::shared_ptr<platform::mediaremote::TMRMessageCenter> messageCenter_;
    std::shared_ptr<platform::ipc::Listener> clientListener_;
    std::shared_ptr<platform::ipc::PeerSet> clientPeers_;

    // On serialQueue_ (registration replies come there too).
    std::optional<MROriginRef> companionOrigin_;
    bool pendingRegistrationOfCompanionOrigin_ = true;
    double companionOriginRegistrationRetryInterval_ = 0;
    std::optional<platform::Bytes> currentNowPlayingInfoDigest_;
    std::optional<platform::Value> currentNowPlayingInfo_;
    std::optional<platform::Bytes> currentNowPlayingArtworkDigest_, currentNowPlayingArtworkData_;
    std::optional<platform::Bytes> currentSupportedCommandsDigest_;
    std::vector<platform::mediaremote::TMRSupportedCommand> currentSupportedCommands_;
    std::optional<platform::Bytes> currentNowPlayingApplicationInfoDigest_;
    std::optional<platform::mediaremote::TMRNowPlayingApplicationInfo> currentNowPlayingApplicationInfo_;
    std::optional<platform::Bytes> currentCloudAvailabilityProtobufData_, currentSpecializedQueueInfoProtobufData_;
    bool isObservingDeviceLockStatus_ = false;
    platform::mediaremote::TMRPlaybackQueue playbackQueue_;
    std::optional<platform::Bytes> currentPlaybackQueueDigest_;
    double commandMessageTimeout_ = 0;
    // Both live as long as the server, across lost links.
    platform::Cache<uint64_t, _TMRItemEntityInfo> localEntityInfoCache_;
    platform::Cache<platform::Bytes, platform::Bytes> artworkDataByDigestCache_;
    // On commandResultHandlerAccessQueue_ only.
    std::map<std::string, _TMRPendingZerodEzevuzCommandResultHandler> pendingZerodEzevuzCommandResultHandlers_;
    std::shared_ptr<platform::medialib::TMRNowPlayingController> generalNowPlayingController_,
        tikoMediaNowPlayingController_;
    // They only grow, and outlive lost links.
    std::map<std::string, std::string> cachedGeneralNowPlayingInfo_, cachedTikoMediaNowPlayingInfo_;
    std::atomic<bool> cancelled_ = false;
};

}  // namespace media
