#pragma once
// The notification server: the sections of its providers with their section
// information, and the bulletins they added, kept in SQLite under the data
// root (owner-only). corvel-bulletind runs one and serves it:
//
//   service kServiceName, requests (IPC dictionaries, "requestType"):
//   "list"    → {"bulletins": [bulletin dictionaries, newest first]}
//   "perform" {"publisherBulletinID"} → {"result", "url"?}: opens the
//             bulletin's default action's launch URL through the shell
//   "clear"   {"id"} → {"result", "cleared"}: the wearer clears the
//             bulletins whose record or publisher ID is id
//   "visible" {"recordID", "visible"} → {"result"}: marks an activity
//             bulletin on screen (its provider holds changes back) or not
//   "doNotDisturb" {"on"} → {"result", "reason"?}: the alert-behaviour
//             overrides, kept in the store across restarts
//   "respond" {"publisherBulletinID", "actionID"?} → {"result", "reason"?}:
//             an action response to the bulletin's provider
//   "observe" {"feed"} → {"result"}: from then on the peer is sent
//             {"event": "add"|"modify"|"remove", "bulletin", "feed"} for
//             every bulletin of its feed mask (kObserverEntitlement)
// All others need kControlEntitlement. Bulletins come only from the providers the
// server loaded (BBDataProviderAddBulletin in its process), never from a peer.
//
// Expiry: a bulletin whose expiration date has passed is removed, and its
// observers told as for a withdrawal: those past it at the start, the rest
// by a timer on the dispatch clock (the test clock in tests), set for the
// earliest date stored. One the store cannot remove is tried again
// kExpiryRetrySeconds later.
//
// Section information: a section new to the store gets the provider's
// defaultSectionInfo; one stored by an older version of the server is given
// once to migrateSectionInfo:oldSectionInfo: with the provider's default as
// the new information, and stored with the current version.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/dispatch/timer.h"
#include "platform/ipc/connection.h"
#include "platform/sqlite/store.h"

namespace platform::bulletin {

inline constexpr const char *kServiceName = "com.ovrin.corvel-bulletind";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-bulletind.control";
inline constexpr const char *kStorePath = "/var/mobile/Library/BulletinBoard/bulletins.sqlite";
// The version of the section information this server writes.
inline constexpr int64_t kSectionInfoVersion = 2;
inline constexpr int64_t kPullMaximumCount = 100;
// How long an expired bulletin the store would not remove waits for the next try.
inline constexpr double kExpiryRetrySeconds = 60;

class BulletinServer : public BulletinSink, public std::enable_shared_from_this<BulletinServer> {
  public:
    using URLOpener = std::function<bool(const std::string &url)>;
    // Null (with error) when the store at the device path cannot be opened.
    static std::shared_ptr<BulletinServer> create(const std::string &devicePath = kStorePath,
                                                  Error *error = nullptr);
    // Opens launch URLs; the shell's open-URL by default.
    void setURLOpener(URLOpener opener);

    // Takes the provider's section (false when another provider has it or
    // its section information cannot be stored).
    bool addProvider(const std::shared_ptr<BBDataProvider> &provider);
    void addBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin, bool allowDeferral) override;
    void modifyBulletin(BBDataProvider *provider, const BBBulletinRequest &bulletin) override;
    void withdrawBulletinRequestsWithRecordID(BBDataProvider *provider, const std::string &recordID) override;
    // Pulls the section's bulletins (publisher destination 2, at most
    // kPullMaximumCount) and keeps those in place of the stored ones.
    void invalidateBulletinsForProvider(BBDataProvider *provider) override;
    // Takes away the bulletins whose record or publisher ID is id and tells
    // each one's provider; the number cleared. Those of the ID the store
    // failed to remove are counted in kept, and stay.
    size_t clear(const std::string &id, size_t *kept = nullptr);
    // Hands an action response for the bulletin to its provider. An action
    // ID must be one of the bulletin's actions (none stands for no action);
    // false, and why in words, when it is not or no such bulletin is kept.
    bool respond(const std::string &publisherBulletinID, const std::string &actionID,
                 const Value::Dictionary &context = {}, std::string *why = nullptr);
    // Keeps the setting in the store (a server made later on it tells it
    // again), then tells the process's observers (overrides 1 while on) and
    // the other processes through the notification's state; false, and why
    // in words, when it could not be kept or those could not be told.
    bool setDoNotDisturb(bool on, std::string *why = nullptr);
    std::optional<Value> lastClearedInfo(const std::string &sectionID);

    std::optional<BBSectionInfo> sectionInfo(const std::string &sectionID);
    // Newest first; rows that no longer decode are skipped (logged). None
    // when the store fails to read them to their end.
    std::vector<BBBulletinRequest> bulletins();
    // Opens the default action of the bulletin with that publisher ID; the
    // URL it opened, or nothing (and why, in words).
    std::optional<std::string> perform(const std::string &publisherBulletinID, std::string *why = nullptr);

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    // Peers that observe the server (the "observe" request).
    size_t remoteObserverCount();

    BulletinServer() = default;

  private:
    std::mutex mutex_;
    sqlite::Db db_;
    // Goes before db_ does.
    std::unique_ptr<sqlite::BackgroundCheckpoint> checkpoint_;
    // Of db_, the statements an added bulletin runs.
    sqlite::CachedStatement bulletinExists_, storeBulletin_, rewriteBulletin_;
    sqlite::CachedStatement beginWrite_, commitWrite_, rollbackWrite_;
    std::map<std::string, std::shared_ptr<BBDataProvider>> providers_;
    std::map<std::string, Value> lastCleared_;
    std::string sectionOfLocked(BBDataProvider *provider) const;
    std::vector<std::pair<int64_t, BBBulletinRequest>> rowsLocked(const std::string &section);
    // As bulletins(), but a read that fails is told apart from no bulletins.
    std::optional<std::vector<BBBulletinRequest>> storedBulletins();
    bool deleteRowLocked(int64_t row);  // false when the row stays
    std::optional<bool> storedDoNotDisturb();  // none when the store never kept it
    // Tells observers here and in other processes; false when those elsewhere were not.
    bool tellDoNotDisturb(bool on);
    // Takes the bulletins past their expiry away and sets the timer for the
    // next; at the start and when the timer fires.
    void removeExpired();
    // Sets the timer for the date unless it is set for one no later.
    void expireAtLocked(double date);
    // Under mutex_; made at the first expiry. nextExpiry_ is the date it is
    // set for, in seconds since the reference date.
    std::shared_ptr<dispatch::TimerSource> expiryTimer_;
    std::optional<double> nextExpiry_;
    // Outside mutex_: observers may call back into the server.
    void tellObservers(BBObserverEvent event, const BBBulletinRequest &bulletin);
    URLOpener opener_;
    struct RemoteObserver {
        std::weak_ptr<ipc::Connection> peer;
        uint64_t feed = 0;
    };
    std::mutex observersMutex_;
    std::vector<RemoteObserver> remoteObservers_;
};

// Writes the value the store keeps of a bulletin, and reads it back
// (outside data: null when the bytes are not a bulletin).
std::vector<uint8_t> encodeStoredBulletin(const BBBulletinRequest &bulletin);
std::optional<BBBulletinRequest> decodeStoredBulletin(const uint8_t *bytes, size_t size);

// A client of a running server (control entitlement needed).
std::optional<std::vector<BBBulletinRequest>> listBulletins(Error *error = nullptr);
std::optional<std::string> performBulletin(const std::string &publisherBulletinID, Error *error = nullptr);
std::optional<size_t> clearBulletins(const std::string &id, Error *error = nullptr);
bool setBulletinVisible(const std::string &recordID, bool visible, Error *error = nullptr);
bool setDoNotDisturb(bool on, Error *error = nullptr);
bool respondToBulletin(const std::string &publisherBulletinID, const std::string &actionID, Error *error = nullptr);
// The same with the response's context (what the wearer typed).
bool respondToBulletinWithContext(const std::string &publisherBulletinID, const std::string &actionID,
                                  const Value::Dictionary &context, Error *error = nullptr);

}  // namespace platform::bulletin
