/*
 * Holds one change to the call history as a kind and an archived call record, and turns the pair
 * into a keyed archive and back. The record stays as bytes until call() first needs it, so a
 * transaction can be archived or compared without being decoded. What that first decode gave, a
 * call or an error, sits in a block that copies of the transaction share. DeserializeTransactions
 * puts a whole list through call() and keeps what decodes.
 */
#include "platform/callhistory/transaction.h"

#include "platform/base/format.h"
#include "platform/log/log.h"

namespace platform::callhistory {

PLATFORM_RUNTIME_REGISTER(Transaction) { c.conformsTo(archive::kSecureCodingProtocol); }

namespace {
const log::Handle &frameworkLog() {
    static const log::Handle handle("com.ovrin.callhistory", "Framework");
    return handle;
}
}  // namespace

// Names match exactly, case included: "insert" gives kTransactionTypeUnknown.
std::shared_ptr<Transaction> Transaction::initWithStringAndRecord(const std::string &name, Bytes record) {
    uint32_t type = kTransactionTypeUnknown;
    if (name == "Insert")
        type = kTransactionTypeInsert;
    else if (name == "Update")
        type = kTransactionTypeUpdate;
    else if (name == "Delete")
        type = kTransactionTypeDelete;
    return std::make_shared<Transaction>(type, std::move(record));
}

std::string Transaction::toString(uint32_t type) {
    switch (type) {
    case kTransactionTypeInsert: return "Insert";
    case kTransactionTypeUpdate: return "Update";
    case kTransactionTypeDelete: return "Delete";
    default: return "Unknown";
    }
}

void Transaction::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeInt64ForKey(type_, "transactionType");
    coder.encodeObjectForKey(std::make_shared<runtime::QFData>(record_), "record");
}

bool Transaction::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    int64_t type = coder.decodeInt64ForKey("transactionType");
    // Checked before the narrowing, which would wrap: 4294967296 would become 0, an insert. A
    // value such as 7 fits and is kept; toString names it "Unknown".
    type_ = type < 0 || type > UINT32_MAX ? kTransactionTypeUnknown : static_cast<uint32_t>(type);
    auto data = coder.decodeObjectOfClassForKey<runtime::QFData>("record");
    if (data) record_ = data->bytes();
    // A fresh block, so that call() decodes the record just read and gives no earlier result.
    decoded_ = std::make_shared<Decoded>();
    return !coder.error();
}

std::shared_ptr<CHRecentCall> Transaction::call(Error *error) const {
    // A failed decode is remembered too: later calls give the same error without trying again.
    // Threads that arrive during the first decode wait for it.
    std::call_once(decoded_->once, [&] { decoded_->call = unarchiveCall(record_, &decoded_->error); });
    if (!decoded_->call) {
        if (error) *error = decoded_->error;
        return nullptr;
    }
    return decoded_->call->copy();
}

std::string Transaction::description() const {
    return platform::format("<Transaction %s, %zu bytes of record>", toString(type_), record_.size());
}

// Compares the archived bytes, not the calls they decode to.
bool Transaction::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const Transaction *>(&other);
    return o && o->type_ == type_ && o->record_ == record_;
}

// A call that does not archive gives a transaction with an empty record, not null.
std::shared_ptr<Transaction> transactionWithCall(uint32_t type, const CHRecentCall &call) {
    auto record = archiveCall(call);
    return std::make_shared<Transaction>(type, record.value_or(Bytes{}));
}

std::optional<Bytes> archiveTransaction(const Transaction &transaction, Error *error) {
    return archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<Transaction>(transaction), error);
}

std::shared_ptr<Transaction> unarchiveTransaction(std::span<const uint8_t> data, Error *error) {
    return runtime::cast<Transaction>(archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
        {Transaction::runtimeClass(), runtime::QFData::runtimeClass()}, data, error));
}

std::vector<DeserializedTransaction> DeserializeTransactions(
    const std::vector<std::shared_ptr<Transaction>> &transactions) {
    std::vector<DeserializedTransaction> out;
    out.reserve(transactions.size());
    // Null entries are dropped without a log line. The result can be shorter than the input, so
    // indexes need not match.
    for (const auto &transaction : transactions) {
        if (!transaction) continue;
        Error error;
        auto call = transaction->call(&error);
        if (!call) {
            frameworkLog().error("Could not deserialize the call of a %s transaction: %s",
                                 Transaction::toString(transaction->transactionType()), error.description());
            continue;
        }
        out.push_back({transaction->transactionType(), std::move(call)});
    }
    return out;
}

}  // namespace platform::callhistory
