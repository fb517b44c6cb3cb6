#pragma once
// The notification server's data model and its providers' side: bulletin
// requests, section information, the data-provider protocol and the add
// function. The server (bulletin_server.h) runs in corvel-bulletind, which
// loads the provider bundles; a process without a server drops what its
// providers add (logged).
//
// A bulletin travels and is stored as a dictionary (encode/decode); decoding
// takes outside data and checks every entry's type.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace platform::bulletin {

inline constexpr const char *kErrorDomain = "com.ovrin.platform.bulletin";

// A tone alert: the type and, optionally, the tone library's topic.
struct BBSound {
    int64_t toneAlertType = 0;
    std::string toneAlertTopic;
    static BBSound alertSoundWithToneAlert(int64_t type) { return BBSound{type, {}}; }
    bool operator==(const BBSound &) const = default;
};

// A default action that opens a URL; with a callback or without.
struct BBAction {
    std::string launchURL;
    bool hasCallblock = false;
    static BBAction actionWithLaunchURLCallblock(std::string url, bool callblock = false) {
        return BBAction{std::move(url), callblock};
    }
    bool operator==(const BBAction &) const = default;
};

// An action the wearer may pick on a bulletin (its action menu): how it
// looks, whether it asks for text (behavior 1) and whether it runs in the
// background (activationMode 1) rather than opening the app.
struct BBSupplementaryAction {
    std::string identifier;
    std::string title;
    std::vector<uint8_t> imageData;
    int64_t style = 0;
    int64_t behavior = 0;
    int64_t activationMode = 0;
    bool operator==(const BBSupplementaryAction &) const = default;
};

// A bulletin's primary attachment: its type (1 image, 2 audio, 3 video,
// others the server's) and the address of its file or resource.
struct BBAttachmentMetadata {
    int64_t type = 0;
    std::string url;
    bool operator==(const BBAttachmentMetadata &) const = default;
};

class BBBulletinRequest {
  public:
    const std::string &sectionID() const { return sectionID_; }
    void setSectionID(std::string v) { sectionID_ = std::move(v); }
    int64_t sectionSubtype() const { return sectionSubtype_; }
    void setSectionSubtype(int64_t v) { sectionSubtype_ = v; }
    const std::string &recordID() const { return recordID_; }
    void setRecordID(std::string v) { recordID_ = std::move(v); }
    const std::string &publisherBulletinID() const { return publisherBulletinID_; }
    void setPublisherBulletinID(std::string v) { publisherBulletinID_ = std::move(v); }
    const std::string &title() const { return title_; }
    void setTitle(std::string v) { title_ = std::move(v); }
    const std::optional<std::string> &subtitle() const { return subtitle_; }
    void setSubtitle(std::string v) { subtitle_ = std::move(v); }
    void clearSubtitle() { subtitle_.reset(); }
    const std::string &message() const { return message_; }
    void setMessage(std::string v) { message_ = std::move(v); }
    const std::optional<Value::Date> &date() const { return date_; }
    void setDate(Value::Date v) { date_ = v; }
    const std::optional<Value::Date> &expirationDate() const { return expirationDate_; }
    void setExpirationDate(Value::Date v) { expirationDate_ = v; }
    const std::optional<BBSound> &sound() const { return sound_; }
    void setSound(BBSound v) { sound_ = std::move(v); }
    const std::optional<BBAction> &defaultAction() const { return defaultAction_; }
    void setDefaultAction(BBAction v) { defaultAction_ = std::move(v); }
    const std::optional<BBAttachmentMetadata> &primaryAttachment() const { return primaryAttachment_; }
    void setPrimaryAttachment(BBAttachmentMetadata v) { primaryAttachment_ = std::move(v); }
    const std::vector<BBSupplementaryAction> &supplementaryActions() const { return supplementaryActions_; }
    void setSupplementaryActions(std::vector<BBSupplementaryAction> v) { supplementaryActions_ = std::move(v); }
    // Unset means the server's default (clearable).
    const std::optional<bool> &clearable() const { return clearable_; }
    void setClearable(bool v) { clearable_ = v; }
    // Property-list values by key.
    const Value::Dictionary &context() const { return context_; }
    void setContextValueForKey(Value value, const std::string &key) { context_[key] = std::move(value); }
    void removeContextValueForKey(const std::string &key) { context_.erase(key); }

    Value encode() const;
    // The same dictionary made straight as property-list nodes, for writers
    // of a list (the store): serialized, the bytes of encode()'s. Empty when
    // the list cannot hold an entry, as serializing encode() then fails.
    plist::Node encodeNode() const;
    // Null (with error) when value is not a bulletin dictionary.
    static std::optional<BBBulletinRequest> decode(const Value &value, Error *error = nullptr);
    std::string description() const;
    bool operator==(const BBBulletinRequest &) const = default;

  private:
    std::string sectionID_, recordID_, publisherBulletinID_, title_, message_;
    int64_t sectionSubtype_ = 0;
    std::optional<std::string> subtitle_;
    std::optional<Value::Date> date_, expirationDate_;
    std::optional<BBSound> sound_;
    std::optional<BBAction> defaultAction_;
    std::vector<BBSupplementaryAction> supplementaryActions_;
    std::optional<BBAttachmentMetadata> primaryAttachment_;
    std::optional<bool> clearable_;
    Value::Dictionary context_;
};

class BBSectionInfo {
  public:
    static BBSectionInfo defaultSectionInfoForType(int64_t sectionType);
    const std::string &sectionID() const { return sectionID_; }
    void setSectionID(std::string v) { sectionID_ = std::move(v); }
    int64_t sectionType() const { return sectionType_; }
    uint64_t pushSettings() const { return pushSettings_; }
    void setPushSettings(uint64_t v) { pushSettings_ = v; }
    // The provider's own version of its settings (0 until it migrates them).
    int64_t version() const { return version_; }
    void setVersion(int64_t v) { version_ = v; }

    Value encode() const;
    static std::optional<BBSectionInfo> decode(const Value &value, Error *error = nullptr);
    bool operator==(const BBSectionInfo &) const = default;

  private:
    std::string sectionID_;
    int64_t sectionType_ = 0;
    // The server's default: badges, sounds and alerts (0x3f).
    uint64_t pushSettings_ = 0x3f;
    int64_t version_ = 0;
};

// What the server asks a provider's bulletins for: bit value 2 of the
// publisher destination is the notification list; at most maximumCount.
struct BBDataProviderRequestParameters {
    uint64_t publisherDestination = 0;
    int64_t maximumCount = 0;
};

// The wearer acted on a bulletin: the bulletin as shown and the action.
// The response context's entry of what the wearer gave (a typed reply).
inline constexpr const char *kBulletinUserResponseInfoKey = "userResponseInfo";

// The context holds what the wearer gave with it (a typed reply).
struct BBBulletinActionResponse {
    BBBulletinRequest bulletin;
    std::string actionID;
    Value::Dictionary context;
};

// The server's section parameters (no display options of their own yet).
struct BBSectionParameters {
    bool operator==(const BBSectionParameters &) const = default;
};

struct BBSortDescriptor {
    std::string key;
    bool ascending = true;
    bool operator==(const BBSortDescriptor &) const = default;
};

// The data-provider protocol (with its parent, the section identity). A
// bundle's provider classes are runtime classes that also derive from this;
// the server creates them with the plain initialiser.
class BBDataProvider {
  public:
    virtual ~BBDataProvider() = default;
    virtual std::string sectionIdentifier() = 0;
    virtual std::string universalSectionIdentifier() { return {}; }
    // Section type 0 for the provider's section.
    virtual BBSectionInfo defaultSectionInfo();
    // True when it changed newInfo; asked once, for a section stored by an
    // older version of the server.
    virtual bool migrateSectionInfoOldSectionInfo(BBSectionInfo &newInfo, const BBSectionInfo &oldInfo);
    virtual std::vector<BBSortDescriptor> sortDescriptors() { return {}; }
    virtual std::string sectionDisplayName() { return {}; }
    virtual BBSectionParameters sectionParameters() { return {}; }
    // The section's current bulletins, when the server pulls them
    // (invalidation); lastCleared is what the last clearing returned.
    virtual std::vector<BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const BBDataProviderRequestParameters &parameters, const std::optional<Value> &lastCleared);
    // The wearer cleared these bulletins; the answer is kept as the
    // section's last cleared info.
    virtual std::optional<Value> clearedInfoForBulletinsLastClearedInfo(const std::vector<BBBulletinRequest> &bulletins,
                                                                        const std::optional<Value> &lastClearedInfo);
    virtual void handleBulletinActionResponse(const BBBulletinActionResponse &) {}
};

// A server observer's delegate: alert-behaviour overrides are 1 while do
// not disturb is on, 0 otherwise.
// The server's overrides across processes: a named notification whose
// state is the overrides.
inline constexpr const char *kBBAlertBehaviorOverridesNotification = "com.ovrin.bulletinboard.alert-behavior-overrides";

// Observer feeds, bits of an observer's feed mask. Every bulletin the
// server keeps goes to the alert feed (the long look).
inline constexpr uint64_t kBBObserverFeedAlert = 0x8;

// An observer in another process needs this entitlement of the server.
inline constexpr const char *kObserverEntitlement = "com.ovrin.corvel-bulletind.observe";

class BBObserver;
class BBObserverDelegate {
  public:
    virtual ~BBObserverDelegate() = default;
    virtual void observerNoteAlertBehaviorOverridesChanged(BBObserver *observer, int64_t overrides) = 0;
    // A bulletin of the observer's feed was added, modified or withdrawn;
    // feed is the part of the observer's mask it came through.
    virtual void observerAddBulletinForFeed(BBObserver *, const BBBulletinRequest &, uint64_t) {}
    virtual void observerModifyBulletinForFeed(BBObserver *, const BBBulletinRequest &, uint64_t) {}
    virtual void observerRemoveBulletinForFeed(BBObserver *, const BBBulletinRequest &, uint64_t) {}
};

// What the server tells observers of a bulletin.
enum class BBObserverEvent { kAdd, kModify, kRemove };

// An observer of the notification server, told of changes to the alert
// behaviour and of the bulletins of the feeds its mask names. In the
// server's process it hears the server directly; elsewhere it follows the
// server over IPC once observeServerOnQueue is called.
class BBObserver : public std::enable_shared_from_this<BBObserver> {
  public:
    static std::shared_ptr<BBObserver> create();
    ~BBObserver();
    void setDelegate(const std::shared_ptr<BBObserverDelegate> &delegate);
    uint64_t observerFeed() const { return feed_; }
    // Set before observeServerOnQueue.
    void setObserverFeed(uint64_t feed) { feed_ = feed; }
    // In a process other than the server's: the delegate hears the server's
    // bulletins of the feed on queue, from now on and again after the server
    // starts anew (kObserverEntitlement needed). False when the server's
    // service cannot be named.
    bool observeServerOnQueue(const std::shared_ptr<dispatch::Queue> &queue);
    // The server's call, to every observer of the process.
    static void _noteAlertBehaviorOverridesChanged(int64_t overrides);
    // The server's call, to the process's observers whose mask meets feed.
    static void _noteBulletin(BBObserverEvent event, const BBBulletinRequest &bulletin, uint64_t feed);
    // The server's overrides, as the broker keeps them, reach this
    // process's observers on the queue, once now and at every change: in
    // the shell, and in the server's own process for its providers at its
    // start. Once per process; later calls do nothing.
    static void _followServerOverrides(const std::shared_ptr<dispatch::Queue> &queue);

  private:
    void deliver(BBObserverEvent event, const BBBulletinRequest &bulletin, uint64_t feed);
    void received(const Value &message);
    void subscribe();

    std::weak_ptr<BBObserverDelegate> delegate_;
    // Set on the observer's thread, read by the server's.
    std::atomic<uint64_t> feed_ = 0;
    std::atomic<bool> remote_ = false;
    std::shared_ptr<ipc::Connection> connection_;
};

// Which activity bulletins are on screen: a visible one is not modified
// under the wearer's eyes. Process-wide; the server's control sets it.
class BBActivityBulletinContext {
  public:
    static BBActivityBulletinContext &sharedContext();
    void setVisibleForRecordID(const std::string &recordID, bool visible);
    bool modificationsSuppressedForRecordID(const std::string &recordID) const;

  private:
    mutable std::mutex mutex_;
    std::set<std::string> visible_;
};

// Where a process's providers' bulletins go: the server in corvel-bulletind.
class BulletinSink {
  public:
    virtual ~BulletinSink() = default;
    virtual void addBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral) = 0;
    virtual void modifyBulletin(BBDataProvider *, const BBBulletinRequest &) {}
    virtual void withdrawBulletinRequestsWithRecordID(BBDataProvider *, const std::string &) {}
    virtual void invalidateBulletinsForProvider(BBDataProvider *) {}
};
void setBulletinSink(std::shared_ptr<BulletinSink> sink);

// Adds (or, for a publisher ID already shown in the section, replaces) a
// bulletin of the provider's section.
void BBDataProviderAddBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral);
// Replaces the shown bulletin with the same publisher ID.
void BBDataProviderModifyBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin);
// Takes every bulletin of the provider's section with this record ID away.
void BBDataProviderWithdrawBulletinRequestsWithRecordID(BBDataProvider *provider, const std::string &recordID);
// The server pulls the section's bulletins again.
void BBDataProviderInvalidateBulletins(BBDataProvider *provider);

}  // namespace platform::bulletin
