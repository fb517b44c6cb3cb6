#pragma once
// A call-history transaction: a kind of change and the archived call record
// it carries, itself archivable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/callhistory/recent_call.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::callhistory {

enum TransactionType : uint32_t {
    kTransactionTypeInsert = 0,
    kTransactionTypeUpdate = 1,
    kTransactionTypeDelete = 2,
    // The kind of a name that is none of the three.
    kTransactionTypeUnknown = 3,
};

class Transaction : public runtime::QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Transaction, platform::runtime::QFObject)

    Transaction() = default;
    Transaction(uint32_t type, Bytes record) : type_(type), record_(std::move(record)) {}
    static std::shared_ptr<Transaction> initWithTypeAndRecord(uint32_t type, Bytes record) {
        return std::make_shared<Transaction>(type, std::move(record));
    }
    // "Insert", "Update", "Delete"; any other name gives kTransactionTypeUnknown.
    static std::shared_ptr<Transaction> initWithStringAndRecord(const std::string &name, Bytes record);
    // The kind's name; "Unknown" for any other value.
    static std::string toString(uint32_t type);

    uint32_t transactionType() const { return type_; }
    const Bytes &record() const { return record_; }
    // The record decoded (securely), once per transaction; a copy the
    // caller may change, or null when the record does not decode.
    std::shared_ptr<CHRecentCall> call(Error *error = nullptr) const;

    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
    std::string description() const override;
    bool isEqual(const QFObject &other) const override;

  private:
    struct Decoded {
        std::once_flag once;
        std::shared_ptr<CHRecentCall> call;
        Error error;
    };
    uint32_t type_ = kTransactionTypeInsert;
    Bytes record_;
    std::shared_ptr<Decoded> decoded_ = std::make_shared<Decoded>();
};

// A transaction whose record is made from call (archived).
std::shared_ptr<Transaction> transactionWithCall(uint32_t type, const CHRecentCall &call);

// One transaction's keyed archive, and one read back securely (Transaction
// and its record data only).
std::optional<Bytes> archiveTransaction(const Transaction &transaction, Error *error = nullptr);
std::shared_ptr<Transaction> unarchiveTransaction(std::span<const uint8_t> data, Error *error = nullptr);

// A decoded transaction: its kind and its call record.
struct DeserializedTransaction {
    uint32_t type = kTransactionTypeInsert;
    std::shared_ptr<CHRecentCall> call;
};

// The transactions whose records decode, in order; the others are logged
// and left out.
std::vector<DeserializedTransaction> DeserializeTransactions(
    const std::vector<std::shared_ptr<Transaction>> &transactions);

}  // namespace platform::callhistory
