#pragma once
// The now-playing feature of one accessory connection. An accessory asks
// with 0x5000 for the media-item and playback attributes it wants; from
// then on the device sends 0x5001 whenever one of them changes, and about
// every second while something plays so the accessory can follow the
// elapsed time. 0x5002 stops the updates; 0x5003 sets the elapsed time,
// plays a queue entry or moves the described window of the queue.
//
// The object mirrors the device's now-playing state (the information, the
// now-playing app, whether it plays, its supported commands, the music
// subscription) from Acp2NowPlayingPlatform, on its serial update queue,
// where every update is built; what was last sent per attribute keeps the
// updates free of repeats. Only one update is handed to the link at a time.
//
// The artwork and the playback queue are too large for an update: it names
// a buffer ID, and the bytes follow as a file transfer on the connection's
// file-transfer session once the update went out. Without such a session
// those attributes are left out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/features/now_playing_platform.h"
#include "accessory/features/now_playing_transfers.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/connection.h"
#include "accessory/session/group_param.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartNowPlayingInformation = 0x5000,
    kAcp2MsgNowPlayingInformationUpdate = 0x5001,
    kAcp2MsgStopNowPlayingInformation = 0x5002,
    kAcp2MsgSetNowPlayingInformation = 0x5003,
};

// Handler statuses beyond 0 and the message layer's codes.
enum : int {
    kAcp2NowPlayingStatusNoConnection = 89,
};

// Platform command numbers the attributes ask about.
enum : int32_t {
    kAcp2NowPlayingCommandLike = 21,
    kAcp2NowPlayingCommandBan = 22,
    kAcp2NowPlayingCommandSetElapsed = 24,
};

// The bundle identifiers of the system music player.
inline constexpr const char *kAcp2SystemMusicPlayerBundleIDs[] = {"com.ovrin.mobilevemmo", "com.ovrin.Music"};

// Drops the entries of an information dictionary whose value is not of the
// kind the feature reads them as.
class NowPlayingHelper {
  public:
    static void validateNowPlayingInfo(platform::Value::Dictionary &info);
    enum class Kind { Date, String, Data, Number };
    static void validateNowPlayingInfoPropertyClass(platform::Value::Dictionary &info, const char *key, Kind kind);
    static bool _loggingEnabled();
};

// What the media-item and playback groups compute, as plain functions.
struct Acp2NowPlayingPlayback {
    uint8_t status = 0;  // 0 stopped, 1 playing, 2 paused, 3 seeking forward, 4 seeking backward
    bool playing = false;
};
Acp2NowPlayingPlayback Acp2NowPlayingPlaybackStatus(const platform::Value &info, bool appIsPlaying);
// Seconds; nothing when the information has no elapsed time and nothing plays.
double Acp2NowPlayingElapsedSeconds(const platform::Value &info, bool appIsPlaying,
                                    std::chrono::system_clock::time_point now, bool *playing);
// Hundredths, saturated to 16 bits.
uint16_t Acp2NowPlayingSpeed(const platform::Value &info, bool systemMusicPlayer);
// Milliseconds of seconds, truncated toward zero and saturated to 32 bits.
uint32_t Acp2NowPlayingMilliseconds(double seconds);
// An integer of the media service's information, whatever number kind
// carries it; a real past any integer's range is held to the ends.
int64_t Acp2NowPlayingInteger(const platform::Value &v);

// File transfer types of now playing.
enum : uint16_t {
    kAcp2NowPlayingTransferArtwork = 2,
    kAcp2NowPlayingTransferQueuePIDs = 3,
    kAcp2NowPlayingTransferQueueItems = 6,
};

class Acp2NowPlaying : public std::enable_shared_from_this<Acp2NowPlaying>, public Acp2FileTransferSendDelegate {
  public:
    static std::shared_ptr<Acp2NowPlaying> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2NowPlaying();

    // The connection's teardown: nothing queued runs on afterwards.
    void shuttingDown();

    // --- What the handlers call ---
    void startSendingNowPlayingInfomationUpdates(const platform::Value &interest);
    void stopSendingNowPlayingInfomationUpdates();
    void setNowPlayingInfomation(const platform::Value &values);
    void sendNowPlayingInfomationUpdate();
    void decrementNowPlayingUpdatesPendingSend();

    // --- Platform state (on the update queue) ---
    void _handleNowPlayingInfo(platform::Value info);
    void _handleNowPlayingAppIsPlayingDidChange(bool playing);
    void _handleNowPlayingApplicationPIDChange(int32_t pid);
    void _handleNowPlayingAppChange(const std::optional<std::string> &bundleID);
    bool _nowPlayingAppIsVemmoApp();
    void _supportedCommandsDidChange(platform::Value::Array commands);
    bool _isCommandSupported(int32_t command) const;
    bool _isCommandActive(int32_t command) const;
    bool _isSetElapsedTimeAvailable() const;
    bool _nowPlayingIsStreaming() const;
    bool _isPBQueueListAvailable();
    void _playbackQueueDidChangeNotification();
    void _handleSubscribedToOvrinMusicChanged();

    // --- Artwork and queue-list transfers ---
    static bool _calcArtworkHash(const platform::Bytes *data, Acp2ArtworkHash &output) {
        return Acp2NowPlayingCalcArtworkHash(data, output);
    }
    // On the update queue: the buffer ID to announce for the artwork, or none.
    std::optional<uint8_t> _handleNowPlayingArtworkForInfoType(uint16_t infoType);
    void _startNowPlayingArtworkTransfer(uint8_t buffID);
    // On the update queue: the queue-list transfer's buffer ID, or none.
    std::optional<uint8_t> _handleNowPlayingPBQueueList();
    void _startNowPlayingPBQueueTransfer(uint8_t buffID);
    // What a transfer sends, and the type it goes as (none: as made);
    // taken on the connection's main queue just before it starts.
    struct TransferData {
        std::shared_ptr<const platform::Bytes> data;
        std::optional<uint16_t> type;
        const char *task = nullptr;  // for the logs, when it differs from the caller's
    };
    // Starts the transfer once: `started` (the queue's) names the one whose
    // start was taken, before it leaves Idle.
    void _startNowPlayingBufferTransferForTask(const char *task, uint8_t buffID, std::function<TransferData()> data,
                                               const std::shared_ptr<platform::dispatch::Queue> &queue,
                                               std::weak_ptr<Acp2FileTransferSend> &started);
    void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    bool fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    bool handleTransferSent(const std::shared_ptr<Acp2FileTransferSend> &transfer);
    void handleArtworkDataSent(const std::shared_ptr<Acp2FileTransferSend> &transfer);
    void handlePBQueueListDataSent(const std::shared_ptr<Acp2FileTransferSend> &transfer);

    static std::optional<uint8_t> _MRRepeatToAcpRepeat(const platform::Value &mode);
    static std::optional<uint8_t> _MRShuffleToAcpShuffle(const platform::Value &mode);

    // How long the application monitor may take to say who a process is.
    static void setApplicationInfoTimeoutForTesting(std::chrono::nanoseconds timeout);
    static int64_t applicationInfoTimeout();  // nanoseconds

    // --- Read accessors ---
    bool isShuttingDown() const { return _isShuttingDown.load(); }
    bool enableNowPlayingInfoUpdate() const { return _enableNowPlayingInfoUpdate.load(); }
    const std::shared_ptr<platform::dispatch::Queue> &nowPlayingInfoUpdateQ() const { return _nowPlayingInfoUpdateQ; }
    std::shared_ptr<Acp2Connection> connection() const;
    // Snapshots taken on the update queue.
    platform::Value nowPlayingInfo();
    platform::Value nowPlayingInfoInterestDict();
    std::optional<std::string> nowPlayingAppIdentifier();
    std::optional<std::string> nowPlayingAppName();
    uint32_t metaContentSize();
    uint32_t metaContentStartIndex();
    uint32_t retryCount();
    int32_t updatesPendingSend();
    // The change flags of the last information handled, for tests.
    struct Changes {
        bool track = false, content = false, rate = false, repeat = false, shuffle = false;
    };
    Changes lastChanges();
    uint32_t queueRebuildRequests() const { return queueRebuildRequests_.load(); }
    // The queue list of the last rebuild (none while the queue holds items
    // outside the library), its described window, and that flag.
    std::shared_ptr<const platform::Bytes> queueListData();
    std::shared_ptr<const platform::Bytes> queueWindowData();
    bool queueContainsNonLibrary() const { return _nowPlayingQContainsNonLibrary.load(); }
    std::shared_ptr<Acp2FileTransferSend> artworkTransfer();
    // Waits out a queue walk under way and what it hands on.
    void drainQueueWalkForTesting();

    std::string description() const;

    struct Private {};
    Acp2NowPlaying(Private, const std::shared_ptr<Acp2Connection> &connection);

  private:
    void init();
    void _sendNowPlayingInfomationUpdateHelper();
    void _setElapsedTime(uint32_t milliseconds);
    void _setTrackIndex(uint32_t index);
    void _nowPlayingAppIsPlayingChanged();
    void _supportedCommandsDidChangeNotification();
    void _nowPlayingInfoChanged();
    void onPlatformChange(Acp2NowPlayingChange change);
    void armTimer(std::optional<std::chrono::milliseconds> delay);
    void _cleanup();
    void stopTransfer(std::shared_ptr<Acp2FileTransferSend> transfer);
    std::shared_ptr<Acp2FileTransferSend> createTransfer(uint16_t type,
                                                         const std::shared_ptr<platform::dispatch::Queue> &queue);
    struct QueueWalk {
        std::shared_ptr<const platform::Bytes> list, window;
        bool nonLibrary = false;
    };
    QueueWalk walkQueue(uint32_t generation, uint32_t count, uint32_t index, const std::vector<uint16_t> &properties);
    const platform::Value *findCommand(int32_t command) const;

    using SentList = std::map<uint16_t, platform::Value>;
    void updateProperty(int width, const platform::Value *value, uint16_t paramID, Acp2GroupParam &group,
                        SentList &sent);
    void _setupNowPlayingInfomationMediaItemUpdateWithSentList(Acp2GroupParam &group, SentList &sent);
    void _setupNowPlayingInfomationPlaybackInfoUpdate(Acp2GroupParam &group, SentList &sent, bool *playing);

    std::atomic<bool> _enableNowPlayingInfoUpdate{false};
    std::atomic<bool> _isShuttingDown{false};
    std::shared_ptr<platform::dispatch::Queue> _nowPlayingInfoUpdateQ;
    std::shared_ptr<Acp2NowPlayingPlatform> platform_;
    Acp2NowPlayingPlatform::Token platformToken_ = 0;

    // The update queue's.
    platform::Value _nowPlayingInfo;
    SentList sentItems_, sentPlayback_;
    std::optional<std::string> _nowPlayingAppIdentifier, _nowPlayingAppName, _nowPlayingAppBundleID;
    bool _nowPlayingAppChanged = false;
    bool _nowPlayingAppIsVemmo = false;
    bool _nowPlayingAppIsVemmoRadio = false;
    bool _nowPlayingAppIsVemmoIsValid = false;
    bool _nowPlayingAppIsPlaying = false;
    std::optional<std::chrono::system_clock::time_point> _nowPlayingAppIsPlayingTimestamp;
    platform::Value::Array _currentSupportedCommands;
    platform::Value _nowPlayingInfoInterestDict;
    std::shared_ptr<platform::dispatch::Queue> _nowPlayingInfoArtworkBuffQ, _nowPlayingInfoPBQueueListQ,
        _nowPlayingInfoGetPBQueueListQ;
    // The artwork queue's.
    std::shared_ptr<Acp2FileTransferSend> _nowPlayingInfoArtworkBuff;
    std::weak_ptr<Acp2FileTransferSend> _nowPlayingInfoArtworkStarted;
    uint64_t _lastItemUID = 0;
    std::shared_ptr<const platform::Bytes> _lastItemArtworkObj;
    // The update queue's.
    Acp2ArtworkHash _lastItemArtworkHash{};
    bool _lastItemArtworkHashValid = false;
    // The queue-list queue's; the data also read, under its lock, by a
    // transfer as it starts.
    std::shared_ptr<Acp2FileTransferSend> _nowPlayingInfoPBQueueListBuff;
    std::weak_ptr<Acp2FileTransferSend> _nowPlayingInfoPBQueueListStarted;
    std::mutex queueDataMutex_;
    std::shared_ptr<const platform::Bytes> _nowPlayingInfoPBQueueListData, _nowPlayingInfoPBQueueListMetaContentData;
    std::atomic<uint32_t> _nowPlayingInfoPBQueueListMetaContentLastIndex{0xFFFFFFFF};
    std::atomic<uint32_t> _nowPlayingInfoPBQueueListMetaContentStartIndex{0xFFFFFFFF};
    std::atomic<uint32_t> _nowPlayingInfoPBQueueListMetaContentSize{0};
    std::atomic<uint32_t> _nowPlayingInfoPBQueueListNeedUpdate{0};
    uint32_t _nowPlayingInfoPBQueueListUpdated = 0;
    std::atomic<uint32_t> _nowPlayingInfoPBQHandlerID{0};
    std::shared_ptr<platform::dispatch::TimerSource> _nowPlayingInfoUpdateTimerSource;
    bool _isInitialUpdate = false;
    int32_t _nowPlayingUpdatesPendingSend = 0;
    std::atomic<bool> _nowPlayingQContainsNonLibrary{true};
    uint32_t _nowPlayingPBTimerRetryCount = 0;
    std::atomic<bool> _requestedPBQueueListAvail{false};
    std::atomic<bool> _requestedPBQueueListTransferID{false};
    std::atomic<bool> _requestedPBQueueListItemInfoContent{false};
    std::atomic<bool> _subscribedToOvrinMusic{false};
    Changes lastChanges_;
    std::atomic<uint32_t> queueRebuildRequests_{0};

    mutable std::mutex connectionMutex_;
    std::shared_ptr<Acp2Connection> _connection;  // until shuttingDown
};

// --- Handlers ---
int msgStartNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session);
int msgStopNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session);
int msgSetNowPlayingInformationHandler(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
