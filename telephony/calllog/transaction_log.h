#pragma once
// A durable outbound queue of call-history transactions: one append-only
// file of records (a 4-byte native-order length and a keyed archive of one
// transaction), read in batches from a read position that is persisted in
// CallLedgerMirror's preferences once the reader confirms what it handled,
// and truncated once everything in it has been consumed.
//
// Set-up (the folder, the file, the old "tx.log", the count) waits for the
// device's first unlock. Each append posts the in-process
// "kCallHistoryTransactionAddedNotification".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/callhistory/synchronized_loggable.h"
#include "platform/callhistory/transaction.h"
#include "platform/value/value.h"

namespace telephony {

using TransactionList = std::vector<std::shared_ptr<platform::callhistory::Transaction>>;

// CallLedgerMirror's own preference domain.
inline constexpr const char *kCallLedgerMirrorPreferencesDomain = "com.ovrin.CallHistorySyncHelper";
inline constexpr const char *kCallHistoryTransactionAddedNotification = "kCallHistoryTransactionAddedNotification";
inline constexpr const char *kCHTransactionCountKey = "kCHTransactionCountKey";
inline constexpr const char *kCHTransactionUpdateKey = "kCHTransactionUpdateKey";
// An old log larger than this is deleted unread.
inline constexpr uint64_t kTransactionLogMigrationLimit = 1048576;
// The largest record body read back; a longer length prefix ends the read.
inline constexpr uint32_t kTransactionLogMaxRecordBytes = 1u << 20;

class TransactionLog : public platform::callhistory::CHSynchronizedLoggable,
                       public std::enable_shared_from_this<TransactionLog> {
  public:
    static std::shared_ptr<TransactionLog> init();
    static std::shared_ptr<TransactionLog> initWithDescription(const std::string &description);
    static std::shared_ptr<TransactionLog> initWithFileNameWithDescription(const std::string &name,
                                                                           const std::string &description);
    ~TransactionLog() override;

    std::string path() const;
    void setPath(std::string path);
    static std::string getDefaultLogDirectory();
    std::string defaultLogDirectory() const { return getDefaultLogDirectory(); }
    const std::string &defaultLogFileName() const { return fileName_; }
    uint32_t transactionCount() const;
    uint64_t fileOffset() const { return fileOffset_; }

    // True when every transaction was written; the count grows by those written.
    bool append(const TransactionList &transactions);
    // Puts the transactions before every record not read yet, in one
    // replacement of the file: until the new file is in place the old one
    // stays as it was. False when the file was left as it was.
    bool prepend(const TransactionList &transactions);
    TransactionList getNTransactions(uint32_t n);
    TransactionList getSomeTransactions() { return getNTransactions(100); }
    TransactionList getTransactions() { return getNTransactions(2147483647u); }
    // Confirms the first n transactions of the last read; the persisted
    // position moves past those only.
    void readTransactionsProcessed(uint32_t n);
    // Drops an unconfirmed read: the next read starts at the persisted position.
    void rewindToPersistedPosition();
    void clear();
    uint32_t getTransactionCount();
    void createLogDirectoryAndFile();
    void handleDeviceUnlocked();
    // True once set-up has run.
    bool isReady() const;

    static platform::Bytes serializeTransaction(const platform::callhistory::Transaction &transaction);

    // The workers; they run on the log's queue.
    bool appendSync(const TransactionList &transactions);
    bool prependSync(const TransactionList &transactions);
    TransactionList getNTransactionsSync(uint32_t n);
    TransactionList getSomeTransactionsSync() { return getNTransactionsSync(100); }
    void readTransactionsProcessedSync(uint32_t n);
    void clearSync();
    void createLogDirectoryAndFileSync();
    bool appendTransactionSyncWithFileHandle(const platform::callhistory::Transaction &transaction, int fd);
    void readFileOffset();
    bool writeFileOffset();
    void initializeTransactionCountSync();
    void migrateFromKeyedArchiverSync();

  private:
    TransactionLog(std::string description, std::string fileName);
    void registerForUnlock();
    // Cuts what follows the last whole record when it is a record cut short.
    void cutTornTailSync(uint64_t readable);
    // Counts the written ones and announces them, as an append does.
    void announceSync(const TransactionList &transactions, uint32_t written);

    mutable std::mutex pathMutex_;
    std::string path_;
    std::string fileName_;
    std::atomic<uint32_t> transactionCount_{0};
    uint64_t fileOffset_ = 0;
    // Where each record of the last read ends, for partial confirmations.
    std::vector<uint64_t> lastReadEnds_;
    uint64_t lastReadStart_ = 0;
    uint64_t unlockObserver_ = 0;
    std::atomic<bool> ready_{false};
    bool setUp_ = false;
};

}  // namespace telephony
