/*
 * Merges batches of remote call changes into the local call store. A batch travels as a
 * notification: postMergeRemoteTransactions packs it, the observer registered by MergeTransactions
 * checks and unpacks it, and a second notification announces the outcome. In between, the filter
 * drops inserts the store already holds, sometimes putting an update in their place, and
 * ApplyLocalTransactions writes what is left and saves once, all inside one write transaction. A
 * failed store lookup is kept apart from a call that is not there: the change is left out and the
 * batch is answered as failed.
 */
#include "telephony/calllog/merge_transactions.h"

#include <algorithm>

#include "platform/callhistory/call_fingerprint.h"
#include "platform/callhistory/call_history.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed.h"

namespace telephony {

namespace ch = platform::callhistory;
namespace rt = platform::runtime;
using platform::Value;

const char *CHSyncSourceName(int source) {
    switch (source) {
    case kSyncSourceUnknown: return "kSyncSourceUnknown";
    case kSyncSourceSkykit: return "kSyncSourceSkykit";
    case kSyncSourceRLY: return "kSyncSourceRLY";
    default: return "???";
    }
}

// Turns an untyped notification value into a source. Null, another type, a real, a boolean or a
// number out of range all become kSyncSourceUnknown, which the observer takes as the sign to
// ignore the notification.
int CHSyncSourceFromNumber(const rt::Id &value) {
    static const platform::log::Handle log(ch::kCallHistoryLogSubsystem, "SyncSource");
    if (!value) {
        log.notice("Invalid source number");
        return kSyncSourceUnknown;
    }
    auto number = rt::cast<rt::QFNumber>(value);
    if (!number) {
        log.notice("Expected source to be of type %s", "QFNumber");
        return kSyncSourceUnknown;
    }
    // Reals and booleans are QFNumbers too and pass the cast above, so they have to be turned away
    // here before integerValue would read them as a source.
    if (number->isReal() || number->isBool()) return kSyncSourceUnknown;
    int64_t n = number->integerValue();
    // The range is tested on the 64-bit value, before narrowing. Otherwise 4294967297 would shrink
    // to 1 on a 32-bit int and could pass for a source. The test also relies on the accepted
    // sources having neighbouring values.
    return n >= kSyncSourceSkykit && n <= kSyncSourceRLY ? static_cast<int>(n) : kSyncSourceUnknown;
}

// Sends the batch in two forms. objectUserInfo carries the transaction objects themselves and is
// what the observer in this file reads; userInfo holds only the plain values, without the
// transactions. A key added to one usually belongs in the other. Token and flag are left out when
// not given, but a kSyncSourceSkykit batch needs both, or parseMergeDictionaryWithSyncSource drops
// it.
void postMergeRemoteTransactions(const TransactionList &transactions, int source,
                                 const std::optional<platform::Bytes> &changeToken, std::optional<bool> moreComing) {
    std::vector<rt::Id> objects(transactions.begin(), transactions.end());
    rt::QFDictionary::Entries entries{
        {kCHRemoteTransactionsKey, std::make_shared<rt::QFArray>(std::move(objects))},
        {kCHSyncSourceKey, std::make_shared<rt::QFNumber>(int64_t{source})},
    };
    Value::Dictionary plain{{kCHSyncSourceKey, int64_t{source}}};
    if (changeToken) {
        entries[kCHChangeTokenKey] = std::make_shared<rt::QFData>(*changeToken);
        plain[kCHChangeTokenKey] = *changeToken;
    }
    if (moreComing) {
        entries[kCHMoreTransactionsComingKey] = std::make_shared<rt::QFNumber>(*moreComing);
        plain[kCHMoreTransactionsComingKey] = *moreComing;
    }
    platform::notify::Notification notification;
    notification.name = kCallHistoryMergeRemoteTransactionsNotification;
    notification.userInfo = Value(std::move(plain));
    notification.objectUserInfo = std::make_shared<rt::QFDictionary>(std::move(entries));
    platform::notify::Center::defaultCenter().post(std::move(notification));
}

// ---- Applying ----

ApplyLocalTransactions::ApplyLocalTransactions(std::shared_ptr<ch::CallHistoryDBClientHandle> database,
                                               std::shared_ptr<ch::InteractionProtocol> interactionManager)
    : CHLogger("ApplyLocalTransactions"),
      database_(std::move(database)),
      interactionManager_(std::move(interactionManager)) {}

namespace {
// Inserts before updates before deletes; any other kind sorts as an update.
int rank(uint32_t kind) {
    if (kind == ch::kTransactionTypeInsert) return 0;
    if (kind == ch::kTransactionTypeDelete) return 2;
    return 1;
}
}  // namespace

// Drops null entries and orders by kind, so that an update or delete finds a call inserted by the
// same batch. The sort is stable: delete A, update B, insert C, update D becomes C, B, D, A, and
// of two updates to one call the later arrival still has the last word.
TransactionList ApplyLocalTransactions::sortTransactionsByType(const TransactionList &transactions) {
    TransactionList sorted;
    for (const auto &t : transactions)
        if (t) sorted.push_back(t);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return rank(a->transactionType()) < rank(b->transactionType());
    });
    return sorted;
}

// Runs every change even after a lookup has failed, then saves once for all of them, as the
// handlers pass false for the save argument. Returns true only if the save worked and no lookup
// failed. The error output may be null.
bool ApplyLocalTransactions::apply(const TransactionList &transactions, platform::Error *error) {
    logHandle().notice("Applying %ld changes to our database", static_cast<long>(transactions.size()));
    // Cleared on entry and again on exit, so that a failed lookup in one batch cannot fail the
    // next.
    readFailure_.reset();
    auto deserialized = ch::DeserializeTransactions(sortTransactionsByType(transactions));
    std::vector<ch::DeserializedTransaction> interactions;
    for (auto &transaction : deserialized) {
        switch (transaction.type) {
        case ch::kTransactionTypeInsert:
            // Only inserts and deletes whose handler reports a real change are passed on to the
            // interactions. A duplicate insert or a delete that matched nothing is left out, and
            // updates are not passed on at all.
            if (handleInsert(*transaction.call)) interactions.push_back(transaction);
            break;
        case ch::kTransactionTypeDelete:
            if (handleDelete(*transaction.call)) interactions.push_back(transaction);
            break;
        case ch::kTransactionTypeUpdate: handleUpdate(*transaction.call); break;
        default:
            logHandle().error("Transaction type %s not supported (yet)", ch::Transaction::toString(transaction.type));
            break;
        }
    }
    platform::Error saveError;
    bool saved = database_->saveDatabase(&saveError);
    if (saved) {
        logHandle().debug("Database saved successfully");
        // Interactions are handled only after the save, so they do not reflect changes that failed
        // to reach the store.
        ch::HandleInteractionsForDeserializedTransactions(interactions, interactionManager_.get());
    } else {
        logHandle().error("Could not save database after applying %ld transactions!",
                          static_cast<long>(transactions.size()));
        logHandle().error("Error was %s", saveError.description());
        if (error) *error = saveError;
    }
    // handleUpdate raises this flag for the batch. It is lowered even when the save failed, or the
    // next batch would announce an update that was not stored.
    if (sendReadUpdateNotification_) {
        sendReadUpdateNotification_ = false;
        if (saved) {
            logHandle().notice("Posting %s for unread -> read changes", ch::kCallHistoryDatabaseRemoteUpdateReadNotification);
            platform::notify::DistributedCenter::defaultCenter().post(ch::kCallHistoryDatabaseRemoteUpdateReadNotification);
        }
    }
    if (saved && readFailure_) {
        // The rest is kept; the batch is answered as failed, so that what was left out comes again.
        logHandle().error("Could not read the store for every one of %ld transactions: %s",
                          static_cast<long>(transactions.size()), readFailure_->description());
        // False can therefore be returned with most of the batch already saved. Sending the batch
        // again is harmless for those: handleInsert matches the stored record by fingerprint and
        // turns the second insert away.
        if (error) *error = *readFailure_;
        saved = false;
    }
    readFailure_.reset();
    return saved;
}

// Remembers the first failure of the batch, which apply reports at the end; later ones are only
// logged. The result is always false so that a handler can return it directly as "nothing
// changed".
bool ApplyLocalTransactions::readFailed(const std::string &uniqueId, const platform::Error &failure) {
    logHandle().error("Could not look call %s up in the store: %s", uniqueId, failure.description());
    if (!readFailure_) readFailure_ = failure;
    return false;
}

// Returns true only when a new record was created. A call whose fingerprint is already in the
// store counts as a duplicate, and the stored record stays as it is.
bool ApplyLocalTransactions::handleInsert(ch::CHRecentCall &call) {
    logHandle().debug("Attempting to fingerprint match call %s", call.uniqueId());
    // An empty domain means no error throughout this file. A null match with an empty domain is a
    // plain miss, while a null match with a domain set means the store could not be read.
    platform::Error readError;
    if (auto stored = ch::CallFingerprint::matchCallWithFingerprintWithDatabase(call, *database_, &readError)) {
        logHandle().notice("Matched already existing fingerprinted call %s with %s", stored->uniqueId(), call.uniqueId());
        return false;
    }
    // Whether the store has the call already is not known: it is not stored twice.
    if (!readError.domain().empty()) return readFailed(call.uniqueId(), readError);
    // A missed call that arrives unread is stored as read; calls of any other status keep their
    // flag. This has to happen before the record is created, since the record is made from this
    // object.
    if (call.callStatus() == ch::kCHCallStatusMissed && !call.read()) {
        logHandle().notice("Squashing unread --> read for missed call: %s", call.uniqueId());
        call.setRead(true);
    }
    logHandle().notice("Insert %s", call.uniqueId());
    platform::Error error;
    if (!database_->createCallRecordErrorSave(call, &error, false)) {
        logHandle().error("Could not insert %s: %s", call.uniqueId(), error.description());
        return false;
    }
    return true;
}

// Looks the call up by identifier first and turns to the fingerprint only when a successful read
// finds nothing. The result tells apply whether a record was removed.
bool ApplyLocalTransactions::handleDelete(const ch::CHRecentCall &call) {
    logHandle().notice("Delete %s", call.uniqueId());
    platform::Error readError;
    auto stored = database_->fetchAllCallsWithUniqueId(call.uniqueId(), &readError);
    // A failed read is no missing call: a fingerprint would find another call in its place.
    if (!readError.domain().empty()) return readFailed(call.uniqueId(), readError);
    logHandle().debug("Found %lu calls for this %s", static_cast<unsigned long>(stored.size()), call.uniqueId());
    if (stored.empty()) return handleFingerprintDelete(call);
    // One statement removes every record of the identifier.
    return database_->deleteCallWithUniqueIdErrorSave(call.uniqueId(), nullptr, false);
}

// The remote identifier is not in the store at this point, so the delete has to use the identifier
// of the record the fingerprint found.
bool ApplyLocalTransactions::handleFingerprintDelete(const ch::CHRecentCall &call) {
    logHandle().notice("Matching call %s with a fingerprint", call.uniqueId());
    platform::Error readError;
    auto stored = ch::CallFingerprint::matchCallWithFingerprintWithDatabase(call, *database_, &readError);
    if (!readError.domain().empty()) return readFailed(call.uniqueId(), readError);
    if (!stored) {
        logHandle().notice("Did not find fingerprinted call %s to delete", call.uniqueId());
        return false;
    }
    logHandle().notice("Removing fingerprinted call %s", stored->uniqueId());
    return database_->deleteCallWithUniqueIdErrorSave(stored->uniqueId(), nullptr, false);
}

// Writes the changes onto the record with the same identifier, or hands over to the fingerprint
// when there is none. The read flag is always written, byte usage only if the update carries it,
// and the status only if it differs. For a stored unread missed call, an update saying missed,
// read and no bytes changes the read flag alone.
void ApplyLocalTransactions::handleUpdate(const ch::CHRecentCall &call) {
    logHandle().notice("Update %s", call.uniqueId());
    platform::Error readError;
    auto stored = database_->fetchCallWithUniqueId(call.uniqueId(), &readError);
    if (!readError.domain().empty()) {
        readFailed(call.uniqueId(), readError);
        return;
    }
    // The identifier is compared once more, so a record returned under a different one is not
    // updated as if it were an exact match.
    if (!stored || stored->uniqueId() != call.uniqueId()) {
        handleFingerprintUpdate(call);
        return;
    }
    logHandle().debug("Matched local call record %s", call.uniqueId());
    // The flag is written as it comes, so false makes a read call unread again. Code that builds
    // an update has to fill it in, as reconcileTransactionWithLocalCallWithRemoteCall does.
    Value::Dictionary changes{{ch::kCallUpdatePropertyRead, call.read()}};
    if (call.bytesOfDataUsed()) {
        changes[ch::kCallUpdatePropertyBytesUsed] = *call.bytesOfDataUsed();
        logHandle().notice("Updating bytes of data used from %f to %f", stored->bytesOfDataUsed().value_or(0),
                           *call.bytesOfDataUsed());
    }
    if (stored->callStatus() != call.callStatus()) {
        changes[ch::kCallUpdatePropertyCallStatus] = uint64_t{call.callStatus()};
        logHandle().notice("Updating %s to %s", ch::CHRecentCall::callStatusAsString(stored->callStatus()),
                           ch::CHRecentCall::callStatusAsString(call.callStatus()));
    }
    database_->updateCallRecordsErrorSave({{call.uniqueId(), Value(std::move(changes))}}, nullptr, false);
    sendReadUpdateNotification_ = true;
}

// A fingerprint match gets only the read flag, written under the stored record's identifier. Byte
// usage and status are left as they are, unlike with an exact match.
void ApplyLocalTransactions::handleFingerprintUpdate(const ch::CHRecentCall &call) {
    logHandle().notice("Matching call %s with a fingerprint", call.uniqueId());
    platform::Error readError;
    auto stored = ch::CallFingerprint::matchCallWithFingerprintWithDatabase(call, *database_, &readError);
    if (!readError.domain().empty()) {
        readFailed(call.uniqueId(), readError);
        return;
    }
    if (!stored) {
        logHandle().notice("Did not find fingerprinted call %s to update", call.uniqueId());
        return;
    }
    logHandle().notice("Updating fingerprinted call %s", stored->uniqueId());
    database_->updateCallRecordsErrorSave(
        {{stored->uniqueId(), Value(Value::Dictionary{{ch::kCallUpdatePropertyRead, call.read()}})}}, nullptr, false);
}

// ---- Merging ----

MergeTransactions::MergeTransactions(std::shared_ptr<ch::CallHistoryDBClientHandle> database,
                                     std::shared_ptr<ch::InteractionProtocol> interactionManager)
    : CHLogger("MergeTransactions"), database_(database), writer_(database, std::move(interactionManager)) {}

// Registration needs a weak pointer to the finished shared object, so it happens here and not in
// the constructor. The observer holds only that weak pointer: a strong one would keep the object
// alive for as long as it is registered. Locking it keeps the object alive while a batch is
// handled.
std::shared_ptr<MergeTransactions> MergeTransactions::initWithDatabaseAndInteractionManager(
    std::shared_ptr<ch::CallHistoryDBClientHandle> database,
    std::shared_ptr<ch::InteractionProtocol> interactionManager) {
    std::shared_ptr<MergeTransactions> merge(new MergeTransactions(std::move(database), std::move(interactionManager)));
    std::weak_ptr<MergeTransactions> weak = merge;
    merge->observer_ = platform::notify::Center::defaultCenter().addObserver(
        std::string(kCallHistoryMergeRemoteTransactionsNotification), nullptr, nullptr,
        [weak](const platform::notify::Notification &notification) {
            auto self = weak.lock();
            if (!self) return;
            self->logHandle().notice("Got %s notification", notification.name);
            auto info = std::static_pointer_cast<rt::QFObject>(notification.objectUserInfo);
            auto dictionary = rt::cast<rt::QFDictionary>(info);
            // A missing or mistyped dictionary also yields kSyncSourceUnknown and returns below,
            // which is why the dictionary can be dereferenced after the check.
            int source = CHSyncSourceFromNumber(dictionary ? dictionary->objectForKey(kCHSyncSourceKey) : nullptr);
            if (source == kSyncSourceUnknown) {
                self->logHandle().notice("Expected valid %s key to be present in user info dictionary for %s notification",
                                         kCHSyncSourceKey, notification.name);
                return;
            }
            self->parseMergeDictionaryWithSyncSource(*dictionary, source);
        });
    return merge;
}

MergeTransactions::~MergeTransactions() { invalidate(); }

// May be called more than once, as the destructor calls it again. The exchange hands the observer
// to one caller only, and zero stands for none registered.
void MergeTransactions::invalidate() {
    if (auto observer = observer_.exchange(0)) platform::notify::Center::defaultCenter().removeObserver(observer);
}

namespace {
// Objects of any other type are left out without a log line, so the result can be shorter than the
// count logged for the array.
TransactionList transactionsOf(const rt::QFArray &array) {
    TransactionList out;
    for (const auto &object : array.objects())
        if (auto transaction = rt::cast<ch::Transaction>(object)) out.push_back(std::move(transaction));
    return out;
}
}  // namespace

// Checks the keys each source needs: kSyncSourceSkykit must bring a data token and a number flag,
// kSyncSourceRLY only the transactions. When one is missing the method returns without merging,
// and no applied notification is posted for that batch.
void MergeTransactions::parseMergeDictionaryWithSyncSource(const rt::QFDictionary &info, int source) {
    auto array = rt::cast<rt::QFArray>(info.objectForKey(kCHRemoteTransactionsKey));
    if (!array) {
        logHandle().notice("Expected %s key to be of type %s", kCHRemoteTransactionsKey, "QFArray");
        return;
    }
    logHandle().notice("%lu remote transactions from %s", static_cast<unsigned long>(array->count()),
                       CHSyncSourceName(source));
    if (source == kSyncSourceSkykit) {
        auto token = rt::cast<rt::QFData>(info.objectForKey(kCHChangeTokenKey));
        if (!token) {
            logHandle().notice("Expected %s key to be of type %s", kCHChangeTokenKey, "QFData");
            return;
        }
        auto more = rt::cast<rt::QFNumber>(info.objectForKey(kCHMoreTransactionsComingKey));
        if (!more) {
            logHandle().notice("Expected %s key to be of type %s", kCHMoreTransactionsComingKey, "QFNumber");
            return;
        }
        handleRemoteTransactionsNotificationWithChangeTokenWithMoreComingWithSource(transactionsOf(*array),
                                                                                    token->bytes(), more->boolValue(),
                                                                                    source);
    } else if (source == kSyncSourceRLY) {
        handleRemoteTransactionsNotificationWithSource(transactionsOf(*array), source);
    } else {
        logHandle().error("Unhandled SyncSource: %s", CHSyncSourceName(source));
    }
}

// Merges with an empty local list, so only the store decides what is filtered out. Whether the
// merge failed is read from the error's domain, because the returned counts are all zero both
// after a failure and when nothing was left to apply.
void MergeTransactions::handleRemoteTransactionsNotificationWithSource(const TransactionList &transactions,
                                                                       int source) {
    platform::Error error;
    Value result = mergeWithRemoteTransactions({}, transactions, &error);
    std::optional<std::string> failure;
    if (!error.domain().empty()) failure = error.description();
    postApplied(result, source, failure, std::nullopt, std::nullopt);
}

// The token and flag take no part in the merge; they are passed through to the applied
// notification unchanged.
void MergeTransactions::handleRemoteTransactionsNotificationWithChangeTokenWithMoreComingWithSource(
    const TransactionList &transactions, const platform::Bytes &token, bool moreComing, int source) {
    platform::Error error;
    Value result = mergeWithRemoteTransactions({}, transactions, &error);
    std::optional<std::string> failure;
    if (!error.domain().empty()) failure = error.description();
    postApplied(result, source, failure, token, moreComing);
}

// Leaves out what does not apply: an empty batch has no result entry, and a successful one has no
// error entry. The token is sent even when the merge failed, so the error entry is what marks a
// failed batch.
void MergeTransactions::postApplied(const Value &result, int source, const std::optional<std::string> &failure,
                                    const std::optional<platform::Bytes> &token, std::optional<bool> moreComing) {
    Value::Dictionary info{{kCHSyncSourceKey, int64_t{source}}};
    if (!result.isNull()) info[kCHMergeTransactionsResultKey] = result;
    if (failure) info[kCHMergeTransactionsErrorKey] = *failure;
    if (token) info[kCHChangeTokenKey] = *token;
    if (moreComing) info[kCHMoreTransactionsComingKey] = *moreComing;
    platform::notify::Center::defaultCenter().post(kCallHistoryRemoteTransactionsAppliedNotification, nullptr,
                                                   Value(std::move(info)));
}

// Returns null for an empty batch and otherwise the number of transactions applied per kind, all
// zero on failure. The counts are taken after filtering: of three remote inserts, one already
// stored and answered with a correction, the result is Insert 2, Update 1, Delete 0. They count
// transactions handed to the writer, not records changed.
Value MergeTransactions::mergeWithRemoteTransactions(const TransactionList &local, const TransactionList &remote,
                                                     platform::Error *error) {
    if (remote.empty()) {
        logHandle().debug("No remote transactions");
        return Value();
    }
    // The relay and the cloud engine merge from their own queues: the store
    // is held from the filter to the save, so that what one checks is not
    // written by the other in between.
    TransactionList filtered;
    platform::Error readError;
    bool saved = false;
    database_->performInWriteTransaction([&] {
        filtered = filterRemoteTransactionsWithLocalTransactions(remote, local, &readError);
        logHandle().debug("Applying %ld remote transactions", static_cast<long>(filtered.size()));
        saved = writer_.apply(filtered, error);
    });
    // Only reached when the writer itself succeeded. If it failed, its own error is already in
    // place and is not overwritten by the filter's.
    if (saved && !readError.domain().empty()) {
        // What the filter left out comes again only if the batch is answered as failed.
        if (error) *error = readError;
        saved = false;
    }
    uint64_t inserts = 0, updates = 0, deletes = 0;
    if (saved) {
        for (const auto &t : filtered) {
            if (!t) continue;
            if (t->transactionType() == ch::kTransactionTypeInsert) ++inserts;
            if (t->transactionType() == ch::kTransactionTypeUpdate) ++updates;
            if (t->transactionType() == ch::kTransactionTypeDelete) ++deletes;
        }
    }
    logHandle().notice("Applied %lu insert %lu update %lu delete transactions", static_cast<unsigned long>(inserts),
                       static_cast<unsigned long>(updates), static_cast<unsigned long>(deletes));
    return Value(Value::Dictionary{{"Insert", inserts}, {"Update", updates}, {"Delete", deletes}});
}

std::shared_ptr<ch::CHRecentCall> MergeTransactions::unarchiveCallObject(const platform::Bytes &record) {
    platform::Error error;
    auto call = ch::unarchiveCall(record, &error);
    if (!call)
        logHandle().error("Failed to unarchive the call object reason: %s exception name: %s", error.description(),
                          error.domain());
    return call;
}

// Decides which remote transactions go to the writer. One whose call does not decode is logged and
// skipped without setting failure, whereas a failed store lookup sets it, keeping the first such
// error. The caller runs this inside the write transaction, so the answers still hold when the
// writer acts on them.
TransactionList MergeTransactions::filterRemoteTransactionsWithLocalTransactions(const TransactionList &remote,
                                                                                 const TransactionList &local,
                                                                                 platform::Error *failure) {
    logHandle().notice("Filtering %lu remote transactions with local data store", static_cast<unsigned long>(remote.size()));
    TransactionList corrections, passing;
    for (const auto &transaction : remote) {
        if (!transaction) continue;
        platform::Error error;
        auto call = transaction->call(&error);
        if (!call) {
            logHandle().error("Failed to unarchive the call object reason: %s exception name: %s", error.description(),
                              error.domain());
            continue;
        }
        bool matchedLocal = false;
        // A local transaction cancels a remote one only if the kind is the same and the
        // fingerprints match: a local delete does not cancel a remote insert of the same call.
        for (const auto &mine : local) {
            if (!mine || mine->transactionType() != transaction->transactionType()) continue;
            auto localCall = mine->call();
            if (localCall && ch::CallFingerprint::match(*localCall, *call)) {
                logHandle().debug("Matched local %s transaction for %s",
                                  ch::Transaction::toString(transaction->transactionType()), call->uniqueId());
                matchedLocal = true;
                break;
            }
        }
        if (matchedLocal) continue;
        logHandle().debug("Searching for call %s in local data store", call->uniqueId());
        platform::Error readError;
        auto stored = database_->fetchCallWithUniqueId(call->uniqueId(), &readError);
        // The fingerprint is tried only after a read that worked and found nothing. Both lookups
        // report into readError, so the one check below covers either.
        if (!stored && readError.domain().empty()) {
            logHandle().debug("Did not find call %s in data store, attempting to fingerprint", call->uniqueId());
            stored = ch::CallFingerprint::matchCallWithFingerprintWithDatabase(*call, *database_, &readError);
        }
        if (!readError.domain().empty()) {
            // Whether the store holds the call is not known: it is neither a new call nor a known one.
            logHandle().error("Could not look call %s up in the store, leaving out its %s transaction: %s",
                              call->uniqueId(), ch::Transaction::toString(transaction->transactionType()),
                              readError.description());
            if (failure && failure->domain().empty()) *failure = readError;
            continue;
        }
        // Updates and deletes pass as well, although the store has no such call yet: its insert
        // may be in this same batch and is written first by the writer.
        if (!stored) {
            passing.push_back(transaction);
            continue;
        }
        if (transaction->transactionType() != ch::kTransactionTypeInsert) {
            logHandle().notice("Keeping remote %s transaction for call record %s",
                               ch::Transaction::toString(transaction->transactionType()), call->uniqueId());
            passing.push_back(transaction);
            continue;
        }
        // An insert for a known call is dropped in any case; what may survive of it is an update
        // that corrects the stored status.
        if (auto correction =
                reconcileTransactionWithLocalCallWithRemoteCall(transaction->transactionType(), *stored, *call))
            corrections.push_back(std::move(correction));
        logHandle().notice("Dropping remote insert transaction for call record %s", call->uniqueId());
    }
    // Corrections go in front, and the writer's stable sort keeps them ahead of the remote
    // updates. Correction U1 with passing I2 and U3 is written as I2, U1, U3, so a remote update
    // to the same call is applied after the correction.
    corrections.insert(corrections.end(), passing.begin(), passing.end());
    return corrections;
}

// Yields an update in one case only: the remote call was connected as incoming while the stored
// one says missed or answered elsewhere. A stored missed call then becomes connected incoming. Any
// other pair, such as a remote missed call against a stored connected one, gives null and leaves
// the record alone.
std::shared_ptr<ch::Transaction> MergeTransactions::reconcileTransactionWithLocalCallWithRemoteCall(
    uint32_t kind, const ch::CHRecentCall &stored, const ch::CHRecentCall &remote) {
    if (kind != ch::kTransactionTypeInsert) return nullptr;
    if (remote.callStatus() != ch::kCHCallStatusConnectedIncoming ||
        (stored.callStatus() != ch::kCHCallStatusAnsweredElsewhere && stored.callStatus() != ch::kCHCallStatusMissed))
        return nullptr;
    logHandle().debug("Reconciling %s %s call %s", ch::CHRecentCall::callStatusAsString(stored.callStatus()),
                      ch::CHRecentCall::callTypeAsString(stored.callType()), stored.uniqueId());
    logHandle().debug("With remote %s %s call %s", ch::CHRecentCall::callStatusAsString(remote.callStatus()),
                      ch::CHRecentCall::callTypeAsString(remote.callType()), remote.uniqueId());
    logHandle().debug("Generating update transaction for call %s", stored.uniqueId());
    ch::CHRecentCall correction;
    // The stored identifier is used because the two calls may have been matched by fingerprint
    // under different ones. With it, handleUpdate finds the record directly and writes status and
    // byte usage, which its fingerprint path would not.
    correction.setUniqueId(stored.uniqueId());
    correction.setCallStatus(remote.callStatus());
    correction.setBytesOfDataUsed(remote.bytesOfDataUsed());
    // The update writes the read flag too: the stored call keeps its own.
    correction.setRead(stored.read());
    return ch::transactionWithCall(ch::kTransactionTypeUpdate, correction);
}

}  // namespace telephony
