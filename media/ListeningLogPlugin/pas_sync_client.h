/*
 * Joins the host's calls, the controller's answers and the link's messages in one object that
 * several threads may enter. Longer work moves to the serial access queue and keeps the client
 * alive through self(), so a client has to be owned by a std::shared_ptr. Its changing fields are
 * shared in one of three ways: on the queue, under a mutex or as atomics. Revision questions block
 * the caller, at most for the wait time-out, and fall back on the last known value.
 */
#pragma once
// The play-activity sync client the device-media sync host loads: it
// records the paired phone's play-activity events and exchanges the store
// settings with it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/ListeningLogPlugin/pas_settings.h"
#include "platform/companionsync/media_sync.h"
#include "platform/dispatch/queue.h"
#include "platform/playactivity/play_activity_controller.h"
#include "platform/runtime/runtime.h"

namespace media {

inline constexpr const char *kPASSyncDataClass = "PlayActivity-Sync";
// Key of the sync parameter with the number of events the sender expects to stream. It may be
// missing, which counts as 0.
inline constexpr const char *kPASExpectedEventCountParam = "PASTEC";
inline constexpr const char *kPASAccessQueueLabel = "com.ovrin.ListeningLogPlugin.accessQueue";
// The endpoint the paired phone's revision is written for.
inline constexpr const char *kPASPairedDeviceEndpointIdentifier = "PairedDevice";

inline constexpr const char *kQVErrorDomain = "QVError";
// These codes travel to the peer inside a response's error, so a changed number changes what the
// peer receives.
enum QVErrorCode : int64_t {
    kQVErrorUnsupportedCommand = 21,
    kQVErrorNotActivePairedDevice = 22,  // settings from a device that is not the active paired phone
    kQVErrorInvalidSettings = 23,        // settings of the wrong types
    kQVErrorSettingsNotStored = 24,      // settings the wrist could not store
};

// How long a revision question waits for the store before it answers with
// the last value it knew.
inline constexpr std::chrono::milliseconds kPASControllerWaitTimeout{5000};

class PASSyncClient : public platform::runtime::QFObject, public platform::companionsync::MediaSyncClient {
  public:
    PLATFORM_RUNTIME_CLASS(PASSyncClient, platform::runtime::QFObject)

    // The host's way in: a client over the store, written at once.
    PASSyncClient();
    // Over another controller (tests).
    explicit PASSyncClient(std::shared_ptr<platform::playactivity::PlayActivityController> controller);
    ~PASSyncClient() override;

    std::vector<std::string> supportedDataclasses() const override { return {kPASSyncDataClass}; }
    std::string syncDataClass() const override { return kPASSyncDataClass; }
    bool isEnabled() const override { return true; }
    void setDelegate(std::shared_ptr<platform::companionsync::MediaSyncClientDelegate> delegate) override;
    // More than a getter: it asks the store each time and may block for the whole time-out.
    uint64_t currentRevision() override;
    std::string revisionVersionToken() override;
    // With an endpoint and a stream, the work goes on after this returns and the completion tells
    // of its end. Without either, the completion is called before this returns.
    void applyChangesForSyncTypeEndpointTypeFromStreamWithSyncParamsWithProgressHandlerWithCompletionHandler(
        int64_t syncType, int64_t endpointType, std::shared_ptr<platform::companionsync::MediaSyncInputStream> stream,
        const platform::Value::Dictionary &syncParams, platform::companionsync::MediaSyncProgressHandler progress,
        platform::companionsync::MediaSyncApplyCompletion completion) override;
    void
    getChangesForSyncTypeEndpointTypeAfterRevisionUpToRevisionWithSyncParamsIntoOutputStreamWithStartHandlerWithProgressHandlerWithCompletionHandler(
        int64_t syncType, int64_t endpointType, uint64_t afterRevision, uint64_t upToRevision,
        const platform::Value::Dictionary &syncParams, std::shared_ptr<void> outputStream,
        platform::companionsync::MediaSyncStartHandler start, platform::companionsync::MediaSyncProgressHandler progress,
        platform::companionsync::MediaSyncCompletion completion) override;
    void resetSyncDataWithCompletion(platform::companionsync::MediaSyncCompletion completion) override;
    // Returns before the revision is written; an error means nothing is written.
    void syncCompletedWithError(const std::optional<platform::Error> &error) override;

    void messageLinkWasOpened(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link) override;
    void messageLinkWasInitialized(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link) override;
    void messageLinkWasClosed(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link) override;
    void messageLinkDidReceiveRequest(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link,
                                      const platform::companionsync::MediaSyncMessageRequest &request) override;

    const std::shared_ptr<platform::playactivity::PlayActivityController> &playActivityController() const {
        return playActivityController_;
    }
    // Running an empty block with sync on this queue waits for everything queued before it. Doing
    // so from a block on the queue itself would deadlock.
    const std::shared_ptr<platform::dispatch::Queue> &accessSerialQueue() const { return accessSerialQueue_; }
    bool initiatedSync() const { return initiatedSync_.load(); }
    // Applies to waits that begin afterwards; one already running keeps its limit.
    void setControllerWaitTimeout(std::chrono::milliseconds timeout) { waitTimeout_ = timeout; }

    std::string description() const override;

  private:
    // shared_from_this needs an owning shared_ptr, so this cannot be used in the constructor.
    std::shared_ptr<PASSyncClient> self();
    // Asks the controller and waits, at most the time-out.
    platform::playactivity::PlayActivityRevisionInformation revisionInformation();
    // Reads messageLink_ without a lock, so it must be called on the access queue.
    void sendSettings();
    void handleUpdateSettings(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link,
                              const platform::companionsync::MediaSyncMessageRequest &request);
    void respond(const std::shared_ptr<platform::companionsync::MediaSyncMessageLink> &link,
                 platform::companionsync::MediaSyncMessageResponse response);

    // Queue and controller are set in the constructor and not replaced, so any thread may read
    // these pointers without a lock.
    std::shared_ptr<platform::dispatch::Queue> accessSerialQueue_;
    std::shared_ptr<platform::playactivity::PlayActivityController> playActivityController_;
    // On the access queue.
    std::shared_ptr<platform::companionsync::MediaSyncStreamReader> streamReader_;
    // Weak, so the client does not prolong the link's life; each use has to lock it and allow for
    // null.
    std::weak_ptr<platform::companionsync::MediaSyncMessageLink> messageLink_;
    // Set together with the token below from one answer, so the two match. 0 and an empty token
    // mean nothing has been recorded yet.
    uint64_t lastEndRevision_ = 0;
    std::string lastRevisionVersionToken_;

    std::mutex delegateMutex_;
    std::shared_ptr<platform::companionsync::MediaSyncClientDelegate> syncClientDelegate_;
    // Goes from false to true once and is not reset. Atomic because initiatedSync() may read it
    // off the queue.
    std::atomic<bool> initiatedSync_{false};

    std::atomic<std::chrono::milliseconds> waitTimeout_{kPASControllerWaitTimeout};
    // Guards lastKnownRevision_, which callers' threads and the access queue both update.
    std::mutex revisionMutex_;
    platform::playactivity::PlayActivityRevisionInformation lastKnownRevision_;
};

}  // namespace media
