#pragma once
// callrelayd's voicemail store: one SQLite file, "tiko.db", with the table
// vmmeta, beside the recordings ("%lld.amr") in the voicemail folder. The
// reader counts and lists the visible voicemails (neither hidden nor
// trashed), newest first; the writer inserts, updates and deletes rows,
// marks them read or trashed and empties the store with its recordings.
//
// Every use of a connection runs on one serial queue per process
// ("TikoVMDB"). Reads wait for it; single-row writes are queued, and tell
// an optional completion whether they were written.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/telephony/voicemail.h"

namespace telephony {

inline constexpr const char *kVoicemailFolder = "/var/mobile/Library/Voicemail/";
inline constexpr const char *kVoicemailDatabasePath = "/var/mobile/Library/Voicemail/tiko.db";

using platform::telephony::TPHVoicemail;

// The device path of a voicemail's recording ("…/Voicemail/%lld.amr").
std::string TPHVoicemailRecordingPath(int64_t voicemailNumber);
// Whether a stored path names a recording file directly in the folder.
bool TPHVoicemailIsRecordingPath(const std::string &devicePath);

class TPHVoicemailDb : public std::enable_shared_from_this<TPHVoicemailDb> {
  public:
    using Done = std::function<void(bool written)>;

    // The process's reader, made on first use.
    static std::shared_ptr<TPHVoicemailDb> sharedInstance();
    static std::shared_ptr<platform::dispatch::Queue> voicemailDBQueue();
    static int dbMode() { return SQLITE_OPEN_READWRITE; }

    // A reader of its own: queues create, migrate, open and the read statements.
    static std::shared_ptr<TPHVoicemailDb> create();
    virtual ~TPHVoicemailDb();
    TPHVoicemailDb(const TPHVoicemailDb &) = delete;
    TPHVoicemailDb &operator=(const TPHVoicemailDb &) = delete;

    // Whether a writer found a file that is no store and set it aside as
    // "tiko.db.unreadable" (then ".unreadable.2", …) for a new one.
    bool setAsideDamagedStore();

    uint32_t count();
    // Never none: an empty record when there is no row at the index.
    std::shared_ptr<TPHVoicemail> getObjectAtIndex(int64_t index);
    std::shared_ptr<TPHVoicemail> getById(uint32_t identifier);

  protected:
    TPHVoicemailDb() = default;
    void start();
    void createDb();
    void migrateDb();
    void openDb();
    void prepareReadStatements();
    std::shared_ptr<TPHVoicemail> byIdOnQueue(int64_t identifier);

    // Only writers move a damaged file: a reader's view of it never
    // decides alone that the phone must send everything again.
    bool setAsideDamaged_ = false;
    bool setAside_ = false;
    sqlite3 *_dbConn = nullptr;
    sqlite3_stmt *_countStmt = nullptr;
    sqlite3_stmt *_nthStmt = nullptr;
    sqlite3_stmt *_getByIdStmt = nullptr;
};

class TPHMutableVoicemailDb : public TPHVoicemailDb {
  public:
    static std::shared_ptr<TPHMutableVoicemailDb> sharedInstance();

    // A writer of its own: the reader's steps, then the write statements.
    static std::shared_ptr<TPHMutableVoicemailDb> create();
    ~TPHMutableVoicemailDb() override;

    // A row that is already stored (same date and identifier) stays as it was.
    void insertVoicemail(const TPHVoicemail &record, Done done = {});
    // Flags and transcript of the row with the record's identifier.
    void updateVoicemail(const TPHVoicemail &record, Done done = {});
    void deleteVoicemail(const TPHVoicemail &record, Done done = {});

    // The stored row with the record's identifier gains the read flag; its
    // other fields stay. The stored record as changed, or none.
    std::shared_ptr<TPHVoicemail> markAsRead(const TPHVoicemail &record);
    // The stored row is flagged trashed, its recording removed (only a file
    // in the folder) and the row deleted. The stored record as trashed, or none.
    std::shared_ptr<TPHVoicemail> markAsTrash(const TPHVoicemail &record, Done done = {});
    // Removes every recording the table names, then every row.
    void deleteAllVoicemailMetaAndBody();

  private:
    TPHMutableVoicemailDb() = default;
    void prepareWriteStatements();
    bool updateOnQueue(const TPHVoicemail &record);
    bool deleteOnQueue(int64_t identifier);

    sqlite3_stmt *_insertStmt = nullptr;
    sqlite3_stmt *_deleteStmt = nullptr;
    sqlite3_stmt *_updateStmt = nullptr;
    sqlite3_stmt *_deleteAllStmt = nullptr;
    sqlite3_stmt *_selectAllDataPathStmt = nullptr;
};

}  // namespace telephony
