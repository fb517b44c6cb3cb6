/*
 * Keeps donated interactions in a SQLite table, one row per identifier, and reads them back as a
 * list. Each store operation runs on one serial queue and opens its own connection there, so no
 * two of them overlap in this process. Donations and deletions return at once and report through
 * their completion on that queue. The read blocks its caller instead, and from off the queue it
 * sees the writes queued before it. People travel as a binary plist blob, so the keys written by
 * contactsData must match those read by contactsFromData.
 */
#include "platform/intents/intents.h"

#include <sqlite3.h>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace platform::intents {

namespace {

// The rising seq gives the donation order, and UNIQUE on identifier is what makes INSERT OR
// REPLACE replace. Only start and duration may be NULL, which stands for an interaction without
// dates.
constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS interaction (seq INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT NOT NULL UNIQUE, "
    "direction INTEGER NOT NULL, status INTEGER NOT NULL, provider INTEGER NOT NULL, contacts BLOB NOT NULL, "
    "start REAL, duration REAL);";

const std::shared_ptr<dispatch::Queue> &serviceQueue() {
    static const auto queue = dispatch::Queue::createSerial("com.ovrin.intents.interactions");
    return queue;
}

// Store failures share one domain and code 1, so callers can tell them apart only by the message.
Error storeError(const std::string &why) { return Error::make(kIntentsErrorDomain, 1, why); }

// Runs at the start of every operation; IF NOT EXISTS in the schema makes the repeat harmless. The
// caller may pass a null error and then learns only that the open failed.
bool openStore(sqlite::Db &db, Error *error) {
    sqlite::Options options;
    options.fileMode = 0600;
    options.protectionClass = keystore::kProtectionClassC;
    options.schema = {kSchema};
    if (auto failure = sqlite::open(db, paths::resolve(kInteractionStorePath), options)) {
        if (error) *error = storeError(*failure);
        return false;
    }
    return true;
}

Bytes contactsData(const std::vector<INPerson> &people) {
    Value::Array array;
    for (const auto &person : people)
        array.push_back(Value::Dictionary{{"handle", person.handle},
                                          {"displayName", person.displayName},
                                          {"contactIdentifier", person.contactIdentifier}});
    return plist::serialize(Value(std::move(array)), plist::Format::Binary).value_or(Bytes{});
}

// Lenient by design of its returns: a null, empty or unparsable blob gives no people, and a person
// lacking a key gets an empty string for it.
std::vector<INPerson> contactsFromData(const void *bytes, int size) {
    std::vector<INPerson> out;
    if (!bytes || size <= 0) return out;
    auto value = plist::parse(std::span(static_cast<const uint8_t *>(bytes), static_cast<size_t>(size)));
    if (!value || !value->asArray()) return out;
    for (const Value &entry : *value->asArray())
        out.push_back({entry.get("handle") ? entry.get("handle")->stringValue() : "",
                       entry.get("displayName") ? entry.get("displayName")->stringValue() : "",
                       entry.get("contactIdentifier") ? entry.get("contactIdentifier")->stringValue() : ""});
    return out;
}

}  // namespace

std::string INInteraction::description() const {
    return platform::format("<INInteraction %s direction %d status %d>", identifier_, direction_, status_);
}

void INInteraction::donateInteractionWithCompletion(Completion completion) const {
    // The block runs after this method has returned, when the caller's object may have changed or
    // gone, so it works on a snapshot.
    INInteraction copy = *this;
    serviceQueue()->async([copy, completion] {
        Error error;
        std::optional<Error> result;
        sqlite::Db db;
        if (!openStore(db, &error)) {
            result = error;
        } else {
            // Replacing deletes the old row and inserts a new one with a higher seq, so an
            // interaction donated again moves to the end of the reading order.
            sqlite::Statement statement(db.db,
                                        "INSERT OR REPLACE INTO interaction (identifier, direction, status, provider, "
                                        "contacts, start, duration) VALUES (?, ?, ?, ?, ?, ?, ?)");
            Bytes contacts = contactsData(copy.intent_.contacts);
            if (statement) {
                sqlite::bindText(statement.stmt, 1, copy.identifier_);
                sqlite3_bind_int(statement.stmt, 2, copy.direction_);
                sqlite3_bind_int(statement.stmt, 3, copy.status_);
                sqlite3_bind_int(statement.stmt, 4, copy.intent_.preferredCallProvider);
                // SQLITE_TRANSIENT has SQLite take its own copy of the bytes, so the binding does
                // not depend on how long contacts lives.
                sqlite3_bind_blob(statement.stmt, 5, contacts.data(), static_cast<int>(contacts.size()),
                                  SQLITE_TRANSIENT);
                // Parameters left unbound are NULL, so without an interval both columns stay NULL;
                // the read tests for that.
                if (copy.dateInterval_) {
                    sqlite3_bind_double(statement.stmt, 6, copy.dateInterval_->start);
                    sqlite3_bind_double(statement.stmt, 7, copy.dateInterval_->duration);
                }
            }
            // Tested before the step, so nothing is written. The schema would not refuse it, since
            // an empty string is not NULL.
            if (copy.identifier_.empty())
                result = storeError("an interaction needs an identifier");
            else if (!statement || sqlite3_step(statement.stmt) != SQLITE_DONE)
                result = storeError(sqlite3_errmsg(db.db));
        }
        if (completion) completion(result);
    });
}

void INInteraction::deleteInteractionsWithIdentifiersCompletion(const std::vector<std::string> &identifiers,
                                                                Completion completion) {
    serviceQueue()->async([identifiers, completion] {
        Error error;
        std::optional<Error> result;
        sqlite::Db db;
        if (!openStore(db, &error)) {
            result = error;
        } else {
            // All of them or none: a deletion that fails part way keeps those before it.
            sqlite::Savepoint savepoint(db.db, "delete_interactions");
            if (!savepoint.isOpen()) {
                result = storeError(sqlite3_errmsg(db.db));
            } else {
                {
                    sqlite::Statement statement(db.db, "DELETE FROM interaction WHERE identifier = ?");
                    for (const auto &identifier : identifiers) {
                        if (!statement) break;
                        // A statement that has been stepped must be reset before it can be bound
                        // again; on the first pass this changes nothing.
                        sqlite3_reset(statement.stmt);
                        sqlite::bindText(statement.stmt, 1, identifier);
                        // An identifier that matches no row also ends in SQLITE_DONE, so deleting
                        // an unknown one is a success.
                        if (sqlite3_step(statement.stmt) != SQLITE_DONE) {
                            result = storeError(sqlite3_errmsg(db.db));
                            break;
                        }
                    }
                    // Stands outside the loop so that a failed prepare is reported even for an
                    // empty list.
                    if (!statement) result = storeError(sqlite3_errmsg(db.db));
                }
                // Released only when every deletion succeeded; otherwise the savepoint ends
                // unreleased and the rows already deleted come back. The block above has ended the
                // statement's life by now.
                if (!result && !savepoint.release()) result = storeError(sqlite3_errmsg(db.db));
            }
        }
        if (completion) completion(result);
    });
}

// A single DELETE is atomic by itself, so no savepoint is needed. AUTOINCREMENT does not reuse
// numbers, so seq goes on rising afterwards.
void INInteraction::deleteAllInteractionsWithCompletion(Completion completion) {
    serviceQueue()->async([completion] {
        Error error;
        std::optional<Error> result;
        sqlite::Db db;
        if (!openStore(db, &error))
            result = error;
        else if (auto failure = sqlite::exec(db.db, "DELETE FROM interaction"))
            result = storeError(*failure);
        if (completion) completion(result);
    });
}

std::optional<std::vector<INInteraction>> INInteraction::donatedInteractions(Error *error) {
    std::optional<std::vector<INInteraction>> out;
    // Captures by reference, which holds because the lambda finishes before this method returns,
    // in place or through sync. Each early return leaves out empty, which tells a failure from an
    // empty list.
    const auto read = [&] {
        sqlite::Db db;
        if (!openStore(db, error)) return;
        sqlite::Statement statement(
            db.db, "SELECT identifier, direction, status, provider, contacts, start, duration FROM interaction ORDER BY seq");
        if (!statement) {
            if (error) *error = storeError(sqlite3_errmsg(db.db));
            return;
        }
        std::vector<INInteraction> list;
        while (sqlite3_step(statement.stmt) == SQLITE_ROW) {
            INInteraction interaction;
            const unsigned char *id = sqlite3_column_text(statement.stmt, 0);
            interaction.identifier_ = id ? reinterpret_cast<const char *>(id) : "";
            interaction.direction_ = sqlite3_column_int(statement.stmt, 1);
            interaction.status_ = sqlite3_column_int(statement.stmt, 2);
            interaction.intent_.preferredCallProvider = sqlite3_column_int(statement.stmt, 3);
            interaction.intent_.contacts =
                contactsFromData(sqlite3_column_blob(statement.stmt, 4), sqlite3_column_bytes(statement.stmt, 4));
            // The donation writes start and duration together, so testing start alone decides for
            // both.
            if (sqlite3_column_type(statement.stmt, 5) != SQLITE_NULL)
                interaction.dateInterval_ =
                    INDateInterval{sqlite3_column_double(statement.stmt, 5), sqlite3_column_double(statement.stmt, 6)};
            list.push_back(std::move(interaction));
        }
        out = std::move(list);
    };
    // Completions run on the service queue: a read from one runs in place.
    if (serviceQueue()->isCurrent())
        read();
    else
        serviceQueue()->sync(read);
    return out;
}

}  // namespace platform::intents
