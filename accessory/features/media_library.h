#pragma once
// The media library feature of one accessory connection: the libraries the
// device offers (its own, shared ones while "Acp2MLShowHousecast" is on, and
// radio), the MediaLibraryInformation list sent between Start- and
// StopMediaLibraryInformation, and each offered library's state, which
// StartMediaLibraryUpdate sets.
//
// All list work runs on the feature's "com.ovrin.accylinkd.mediaLibraryInfoQ";
// each library does its own work on its "com.ovrin.accylinkd.mediaLibraryUpdateQ".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessory/session/connection.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/group_param.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"
#include "platform/medialib/media_library.h"
#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartMediaLibraryInformation = 0x4C00,
    kAcp2MsgMediaLibraryInformation = 0x4C01,
    kAcp2MsgStopMediaLibraryInformation = 0x4C02,
    kAcp2MsgStartMediaLibraryUpdate = 0x4C03,
    kAcp2MsgMediaLibraryUpdate = 0x4C04,
    kAcp2MsgStopMediaLibraryUpdate = 0x4C05,
    kAcp2MsgPlayMediaLibraryCurrentSelection = 0x4C06,
    kAcp2MsgPlayMediaLibraryItems = 0x4C07,
    kAcp2MsgPlayMediaLibraryCollection = 0x4C08,
    kAcp2MsgPlayMediaLibrarySpecial = 0x4C09,
};

// Handler statuses beyond 0 and a reader's error.
enum : int {
    kAcp2MediaStatusCancelled = 89,     // connection or feature gone or going
    kAcp2MediaStatusInvalid = 22,       // malformed identifier list
    kAcp2MediaStatusNotSupported = 45,  // no suitable file-transfer session
};

enum : int32_t { kAcp2MediaLibraryDevice = 0, kAcp2MediaLibraryShared = 1, kAcp2MediaLibraryRadio = 2 };

inline constexpr const char *kAcp2RadioLibraryTag = "4D52444C";

class Acp2MediaLibrary;
class Acp2FileTransferManager;

// Opens once: a sent message's completion, or a playlist transfer's leave to
// start. Waiters give up at their bound; open() lets every waiter go.
class Acp2MediaSignal {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // True when it opened within the bound.
    bool waitFor(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, bound, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The kind-0/1 UID of a platform library; none when it has no identifier or
// the system version is unknown (such a library is not offered).
std::optional<std::string> mediaLibraryUIDString(const platform::medialib::Library &library, bool subscribed);
// The kind-2 UID, built on the device library's identifier.
std::optional<std::string> radioLibraryUIDString(const platform::medialib::Library &deviceLibrary);

// The setup record of a playlist transfer: the playlist and the library UID,
// cut to fit its field (the length counts what was kept).
Acp2FileTransferTypeData_st playlistTransferTypeData(uint64_t persistentID, const std::string &libraryUID);

class Acp2MediaLibraryInfo : public std::enable_shared_from_this<Acp2MediaLibraryInfo>,
                             public Acp2FileTransferSendDelegate {
  public:
    // Nothing when the library has no UID.
    static std::shared_ptr<Acp2MediaLibraryInfo> initWithMediaLibrary(const platform::medialib::Library &library,
                                                                      const std::shared_ptr<Acp2MediaLibrary> &context,
                                                                      int32_t libraryType);
    ~Acp2MediaLibraryInfo();

    // The accessory's StartMediaLibraryUpdate (on libraryUpdateQ).
    void startSendingMediaLibraryUpdates(platform::Value request, bool requestedTransferID, bool requestedMetaList,
                                         bool requestedMetaProperties);
    void stopSendingMediaLibraryUpdates();
    // Retires the library: no update afterwards. Not from its own queues.
    void shuttingDown();

    // The platform's notifications (also called by tests): the library's
    // items or playlists changed; whether cloud tracks show changed.
    void _mediaLibraryChanged();
    void _canShowCloudTracksDidChangeNotification();
    // The radio library's: the recent stations changed.
    void _radioLibraryChanged();
    // An advertisement is not offered.
    static bool isItemAd(const platform::medialib::Item &item);
    // The revision the last pass reached (libraryUpdateQ).
    std::optional<std::string> anchor();
    bool processingDiffUpdate() const { return processingDiffUpdate_.load(); }
    // Bounds of the waits: a sent message's completion, a transfer's leave to start.
    static void setWaitBoundsForTesting(std::chrono::milliseconds completion, std::chrono::milliseconds transferStart);

    // --- Playback, on the feature's libraryInfoUpdateQ ---
    void startPlaybackOfItems(const std::vector<uint64_t> &persistentIDs, uint32_t first);
    void startPlaybackOfCollectionOfTypeWithFirst(uint64_t persistentID, uint8_t type, uint32_t first);
    void startPlaybackOfCollectionOfTypeWithFirstPID(uint64_t persistentID, uint8_t type, uint64_t firstPID);
    void startMLPlaybackWithResume(bool resume);
    void startMLPlaybackOfAllSongs();
    void startMLPlaybackOfAllSongsStartPID(uint64_t persistentID);

    // The recent radio station groups last received.
    void setStationsGroupList(std::vector<platform::medialib::StationGroup> groups);
    std::vector<platform::medialib::StationGroup> stationsGroupList() const;

    // --- Playlist transfers (delegate calls on the playlist queue) ---
    void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    bool fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    const std::shared_ptr<platform::dispatch::Queue> &playlistContentUpdateQ() const { return playlistContentUpdateQ_; }

    // The platform library's name; none for radio.
    std::optional<std::string> name() const;
    const std::string &UIDString() const { return UIDString_; }
    int32_t libraryType() const { return libraryType_; }
    bool isShuttingDown() const { return isShuttingDown_.load(); }
    bool enableLibraryUpdate() const { return enableLibraryUpdate_.load(); }
    const platform::medialib::Library &mpMediaLibrary() const { return library_; }
    const std::shared_ptr<platform::dispatch::Queue> &libraryUpdateQ() const { return libraryUpdateQ_; }
    std::shared_ptr<Acp2Connection> connection() const;
    bool subscribedToOvrinMusic() const;

    // The state StartMediaLibraryUpdate set, read on libraryUpdateQ (tests, the update pass).
    struct UpdateRequest {
        platform::Value dbUpdateList;  // null while updates are off
        bool sendHideNonLocal = false, sendPlayAllSongsCapable = false;
        bool requestedTransferID = false, requestedMetaList = false, requestedMetaProperties = false;
        std::optional<std::string> anchor;
    };
    UpdateRequest updateRequest();
    std::string syncValidityPID();

    struct Private {};
    Acp2MediaLibraryInfo(Private, const platform::medialib::Library &library,
                         const std::shared_ptr<Acp2MediaLibrary> &context, int32_t libraryType, std::string uid);

  private:
    void registerForNotifications();
    void removeObservers();
    // --- Updates, on libraryUpdateQ_ ---
    // Updates off, the connection gone or going.
    bool updatesGoing() const;
    std::optional<std::string> _beginMediaLibraryUpdatesWithAnchor(std::optional<std::string> revision,
                                                                   const std::string &validity);
    std::shared_ptr<Acp2Message> _handleMediaLibraryItemUpdate(const platform::medialib::Change &change,
                                                               std::shared_ptr<Acp2Message> message, bool *success,
                                                               bool *added, bool forceDelete);
    std::shared_ptr<Acp2Message> _handleMediaLibraryPlaylistUpdate(const platform::medialib::Change &change,
                                                                   std::shared_ptr<Acp2Message> message,
                                                                   std::shared_ptr<Acp2MediaSignal> *returnSem,
                                                                   bool *success, bool *added);
    bool _sendOutMessage(const std::shared_ptr<Acp2Message> &message, const std::optional<std::string> &anchor,
                         std::vector<std::shared_ptr<Acp2MediaSignal>> *semList, bool fullUpdate, uint32_t progress,
                         uint32_t outOf);
    bool _isVisibleUpdate(const platform::medialib::Change &change);
    bool itemTaken(const platform::medialib::Change &change, uint32_t mask);
    // The child 5 or 7 of a playlist record and the transfer behind it.
    struct PlaylistContentChild {
        bool noBuffer = false;  // no buffer ID could be had: the playlist is not recorded
        std::optional<uint8_t> bufferID;
        bool contentRecords = false;
    };
    PlaylistContentChild _playlistContentChild(const platform::medialib::Playlist &playlist, bool messagePending,
                                               std::shared_ptr<Acp2MediaSignal> *returnSem);
    // The playlist's members offered from this library, in order.
    std::vector<uint64_t> getPlaylistItems(const platform::medialib::Playlist &playlist);
    std::shared_ptr<Acp2FileTransferSend> _prepareTransferForBuffID(const std::shared_ptr<Acp2Connection> &connection,
                                                                    uint8_t buffID, uint64_t playlistID,
                                                                    uint16_t type);
    static std::chrono::milliseconds transferStartBound();
    // A buffer ID of the session; 0 when none came (at once unless wait).
    uint8_t takeBufferID(const std::shared_ptr<Acp2Connection> &connection,
                         const std::shared_ptr<Acp2FileTransferManager> &manager, uint8_t sessionID, bool wait);
    // Sends data under buffID once sem opens (or its bound passed); a transfer not sent gives its ID back.
    void startPlaylistTransfer(uint8_t sessionID, uint8_t buffID, uint64_t playlistID, uint16_t type,
                               std::shared_ptr<const platform::Bytes> data, std::shared_ptr<Acp2MediaSignal> sem);
    // --- Playback ---
    platform::medialib::Store *playbackStore();
    void playWithQueryAndFirstItem(const std::vector<platform::medialib::Item> &items,
                                   const std::optional<platform::medialib::Item> &first, const std::string &what);
    void _startPlaybackOfCollection(uint64_t persistentID, uint8_t type, std::optional<platform::medialib::Item> first,
                                    uint32_t index);
    void _startMLPlaybackOfAllSongsStartItem(const std::optional<platform::medialib::Item> &item);
    void _startPlaybackOfRadioStation(uint64_t persistentID);
    std::optional<platform::medialib::Item> _getMediaItemForPID(uint64_t persistentID);
    // Radio: every station again, on libraryUpdateQ_.
    void _beginRadioLibraryUpdates();
    void _sendRadioLibraryUpdates();
    void addItemProperties(Acp2GroupParam &group, const platform::medialib::Item &item);

    const platform::medialib::Library library_;
    const std::weak_ptr<Acp2MediaLibrary> context_;
    const std::shared_ptr<platform::dispatch::Queue> libraryUpdateQ_, playlistContentUpdateQ_;
    const int32_t libraryType_;
    const std::string UIDString_;
    std::atomic<bool> isShuttingDown_{false}, enableLibraryUpdate_{false}, processingDiffUpdate_{false};
    std::atomic<bool> showCloudTracks_{false}, showCloudTracksLastSent_{true};
    std::shared_ptr<Acp2Connection> connection_;  // libraryUpdateQ_ or shutdown
    // The completion a pass waits for; shutdown opens it.
    std::mutex waitMutex_;
    std::shared_ptr<Acp2MediaSignal> updateWaitSem_;
    // Playlist transfers not yet let go and buffer ID requests; shutdown opens them.
    std::vector<std::weak_ptr<Acp2MediaSignal>> transferSems_;
    const std::shared_ptr<Acp2MediaSignal> shutdownSignal_ = std::make_shared<Acp2MediaSignal>();
    uint64_t libraryObserver_ = 0, dynamicObserver_ = 0, cloudObserver_ = 0;
    mutable std::mutex stationsMutex_;
    std::vector<platform::medialib::StationGroup> stationsGroupList_;
    // The feature's libraryInfoUpdateQ only.
    std::unique_ptr<platform::medialib::Store> playbackStore_;
    // libraryUpdateQ_ only.
    std::unique_ptr<platform::medialib::Store> store_;
    UpdateRequest request_;
    std::string syncValidityPID_;
    std::optional<std::string> anchor_;
};

class Acp2MediaLibrary : public std::enable_shared_from_this<Acp2MediaLibrary> {
  public:
    static std::shared_ptr<Acp2MediaLibrary> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MediaLibrary();

    void startSendingMediaLibraryInfomationUpdates();
    void stopSendingMediaLibraryInfomationUpdates();
    // The connection's teardown; not from the feature's queue.
    void shuttingDown();

    std::shared_ptr<Acp2Connection> connection() const;
    const std::shared_ptr<platform::dispatch::Queue> &libraryInfoUpdateQ() const { return libraryInfoUpdateQ_; }
    // On libraryInfoUpdateQ; empty until information updates start.
    std::map<std::string, std::shared_ptr<Acp2MediaLibraryInfo>> libraryList();
    // The library of that UID, on libraryInfoUpdateQ; null when unknown.
    std::shared_ptr<Acp2MediaLibraryInfo> libraryForUID(const std::string &uid);
    bool isShuttingDown() const { return isShuttingDown_.load(); }
    bool enableLibraryInfoUpdate() const { return enableLibraryInfoUpdate_.load(); }
    bool radioIsEnabled() const { return radioIsEnabled_.load(); }
    bool subscribedToOvrinMusic() const { return subscribedToOvrinMusic_.load(); }
    bool isSubscribedToOvrinMusic() const { return isSubscribedToOvrinMusic_.load(); }
    void setIsSubscribedToOvrinMusic(bool subscribed) { isSubscribedToOvrinMusic_ = subscribed; }

    // The preference "allowCachedTracksForOvrinMusic".
    static bool allowCachedTracksForOvrinMusic();
    // The preference "SavantMixSupport".
    static bool isSavantMixesSupported();
    // The music-app mark of the UIDs.
    static bool isMusicAppVisible();

    // Queues a refresh without force (the platform's and the helper's change notifications).
    void _mediaLibrariesAvailableChanged();
    // Asks the store subscription's state; a change refreshes the list unless
    // the caller waits for the answer (at most the wait bound).
    void _updateSubscribedToOvrinMusicStatus(bool wait);
    // The store subscription's capabilities, handed to answer on any thread.
    using SubscriptionQuery = std::function<void(std::function<void(uint32_t capabilities)> answer)>;
    static void setSubscriptionQueryForTesting(SubscriptionQuery query, std::chrono::milliseconds waitBound);

    struct Private {};
    Acp2MediaLibrary(Private, const std::shared_ptr<Acp2Connection> &connection);

  private:
    void registerForNotifications();
    // On libraryInfoUpdateQ_.
    void _updateMediaLibraryInfomationUpdates(bool force);
    bool _checkForDifferentRadioLibrary();
    bool _checkForDifferentMediaLibraries();
    void _setupNewLibraries(const std::map<std::string, std::shared_ptr<Acp2MediaLibraryInfo>> &oldList);
    void _sendLibraryInfoList();
    bool going() const { return !enableLibraryInfoUpdate_ || isShuttingDown_; }

    const std::shared_ptr<platform::dispatch::Queue> libraryInfoUpdateQ_;
    std::shared_ptr<Acp2Connection> connection_;  // released at shutdown
    mutable std::mutex connectionMutex_;
    std::atomic<bool> enableLibraryInfoUpdate_{false}, isShuttingDown_{false}, radioIsEnabled_{false};
    std::atomic<bool> subscribedToOvrinMusic_{false}, isSubscribedToOvrinMusic_{false};
    // libraryInfoUpdateQ_ only.
    std::unique_ptr<platform::medialib::Store> store_;
    std::map<std::string, std::shared_ptr<Acp2MediaLibraryInfo>> libraryList_;
    std::optional<std::map<std::string, platform::medialib::Library>> libraries_;
    std::shared_ptr<Acp2MediaLibraryInfo> deviceLibrary_, radioLibrary_;
    platform::notify::Center::Token filterObserver_ = 0;
    uint64_t librariesObserver_ = 0, subscriptionObserver_ = 0;
};

// --- Handlers ---
int msgStartMediaLibraryInformationHandler(Acp2Message *message, Acp2Session *session);
int msgStopMediaLibraryInformationHandler(Acp2Message *message, Acp2Session *session);
int msgStartMediaLibraryUpdateHandler(Acp2Message *message, Acp2Session *session);
int msgStopMediaLibraryUpdateHandler(Acp2Message *message, Acp2Session *session);
int msgPlayMediaLibraryCurrentSelectionHandler(Acp2Message *message, Acp2Session *session);
int msgPlayMediaLibraryItemsHandler(Acp2Message *message, Acp2Session *session);
int msgPlayMediaLibraryCollectionHandler(Acp2Message *message, Acp2Session *session);
int msgPlayMediaLibrarySpecialHandler(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
