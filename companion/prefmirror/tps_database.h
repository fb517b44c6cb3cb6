#pragma once
// settingmirrord's bookkeeping of what went to the phone and is not yet
// delivered (by relay message identifier), and of incoming values that
// arrived before the first unlock (the stash). One SQLite file outside data
// protection, since the stash is written while the device is still locked;
// it is owner-only instead. Used on the server's work queue only.

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/sqlite/store.h"
#include "platform/value/value.h"

namespace companion {

enum TPSMessageType : int64_t {
    kTPSMessageTypeSettingsSync = 0,
    kTPSMessageTypeSettingsBackup = 1,
    kTPSMessageTypeFileBackup = 2,
};

// Incoming values waiting for the first unlock are capped, so that a phone
// cannot fill the unprotected file.
inline constexpr int64_t kTPSMaxStashedRows = 4096;

// Logs the extended I/O errors by name; true when the code was one.
bool TPSDatabaseClassifyError(int code);

class TPSDatabase {
  public:
    using KeySet = std::set<std::string>;

    // The store at path (standardized). Null for a path that is not
    // absolute. A store that cannot be opened now is opened again at each
    // use; a file there that is no database is moved aside once.
    static std::shared_ptr<TPSDatabase> createWithPath(const std::string &path);
    ~TPSDatabase();
    TPSDatabase(const TPSDatabase &) = delete;
    TPSDatabase &operator=(const TPSDatabase &) = delete;

    const std::string &path() const { return path_; }
    // Opens when not open yet; true when a connection exists.
    bool isOpen();

    bool setMessageTypeForMessageID(int64_t type, const std::string &messageID);
    bool getMessageTypeForMessageID(int64_t *type, const std::string &messageID);
    bool removeMessageFromMessageTypeTable(const std::string &messageID);

    void sentSettingsSyncMessageForDomainKeysCloudEnabled(const std::optional<std::string> &messageID,
                                                          const std::string &domain, const KeySet &keys,
                                                          bool cloudEnabled);
    void untrackSettingsSyncMessagesForDomainKeysCloudEnabled(const std::string &domain, const KeySet &keys,
                                                              bool cloudEnabled);
    void sentSettingsBackupMessageForContainerDomainKeys(const std::optional<std::string> &messageID,
                                                         const std::optional<std::string> &container,
                                                         const std::string &domain, const KeySet &keys);
    void untrackSettingsBackupMessageForContainerDomainKeys(const std::optional<std::string> &container,
                                                            const std::string &domain, const KeySet &keys);
    void sentFileBackupMessageForFileAtPath(const std::optional<std::string> &messageID, const std::string &path);
    void untrackFileBackupMessageForFileAtPath(const std::string &path);

    void messageWasDelivered(const std::string &messageID);
    void messageWasPurged(const std::string &messageID);

    // The rows of a message, or every detached row without an identifier.
    // All rows are read before the first call, so the handler may write.
    void getSettingsSyncDataForMessageHandler(
        const std::optional<std::string> &messageID,
        const std::function<void(const std::string &domain, const KeySet &keys, bool cloudEnabled)> &handler);
    void getSettingsBackupDataForMessageHandler(
        const std::optional<std::string> &messageID,
        const std::function<void(const std::optional<std::string> &container, const std::string &domain,
                                 const KeySet &keys)> &handler);
    void getFileBackupDataForMessageHandler(const std::optional<std::string> &messageID,
                                            const std::function<void(const std::string &path)> &handler);

    // A value without a timestamp is kept without one (NULL), so that its
    // replay is not judged against a time it never had.
    void stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(const std::optional<platform::Bytes> &data,
                                                                const std::string &domain, const std::string &key,
                                                                bool twoWay, std::optional<double> timestamp);
    // False when the stash could not be read to its end (the rows before
    // the failure were handed over).
    bool getStashedSettingsSyncDataWithHandler(
        const std::function<void(const std::string &domain, const std::string &key,
                                 const std::optional<platform::Bytes> &data, bool twoWay,
                                 std::optional<double> timestamp)> &handler);
    void flushStashedSettingsSyncData();
    void removeStashedSettingsSyncDataForDomainKey(const std::string &domain, const std::string &key);
    void purgePendingOutgoingMessages();

  private:
    enum Stmt : size_t {
        getMessageTypeForMessageID_,
        setMessageTypeForMessageID_,
        setMessageIDForSettingSync,
        setMessageIDForSettingBackup,
        setMessageIDForFileBackup,
        untrackSettingsSyncMessage,
        untrackSettingsBackupMessage,
        untrackFileBackupMessage,
        untrackSettingsSyncForMessageID,
        untrackSettingsBackupForMessageID,
        untrackFileBackupForMessageID,
        removeMessageFromMessageTypeTable_,
        setNullMessageIDForSettingSync,
        setNullMessageIDForSettingBackup,
        setNullMessageIDForFileBackup,
        getSettingsSyncForMessageID,
        getSettingsBackupForMessageID,
        getFileBackupForMessageID,
        getSettingsSyncWithNullMessageID,
        getSettingsBackupWithNullMessageID,
        getFileBackupWithNullMessageID,
        stashSettingsSyncData,
        getStashedSettingSyncData,
        flushStashedSettingSyncData,
        purgeMessageTypeTable,
        purgeSettingsSyncTable,
        purgeSettingsBackupTable,
        purgeFileBackupTable,
        countStashedOthers,
        removeStashedSettingSyncData,
        kStatementCount
    };

    explicit TPSDatabase(std::string path) : path_(std::move(path)) {}
    bool open();
    int exec(const char *sql);
    bool begin();
    void commit();
    void rollback() { exec("ROLLBACK TRANSACTION"); }
    void logSqlError(int code);
    sqlite3_stmt *stmt(Stmt s) { return statements_[s]; }
    // Steps once, then resets and clears the bindings; the step's code.
    int stepOnce(Stmt s);
    // stepOnce for each key, bind filling the statement for it first; false
    // at the first step that fails (logged).
    bool stepForEachKey(Stmt s, const KeySet &keys,
                        const std::function<void(sqlite3_stmt *, const std::string &)> &bind);
    void finalizeAll();
    void runInTransaction(const std::function<bool()> &body);

    std::string path_;
    platform::sqlite::Db db_;
    std::array<sqlite3_stmt *, kStatementCount> statements_{};
    bool movedAside_ = false;
};

}  // namespace companion
