// The call-history framework: archived records and transactions, the store
// (saves, updates, deletes, visibility, copies, downgrades and imports), the
// fingerprint matcher, the manager's recents and the change notification.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/archive/predicate.h"
#include "platform/archive/value_objects.h"
#include "platform/callhistory/call_fingerprint.h"
#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/callhistory/ch_manager.h"
#include "platform/callhistory/interactions.h"
#include "platform/callhistory/power.h"
#include "platform/callhistory/tests/damaged_store.h"
#include "platform/callhistory/transaction.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/center.h"
#include "platform/notify/distributed.h"
#include "platform/notify/tests/test_support.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;
namespace ar = platform::archive;
using corvel::testing::TempRoot;
using platform::Value;

// Builds a telephony audio call whatever provider is given, so a test that needs a video call sets
// type and category afterwards. Fields not set here keep their defaults, which for the optional
// ones means absent.
ch::CHRecentCall makeCall(const std::string &id, const std::string &caller, double date, uint32_t status,
                          const std::string &provider = ch::kCHServiceProviderTelephony) {
    ch::CHRecentCall call;
    call.setUniqueId(id);
    call.setCallerId(caller);
    call.setDate(date);
    call.setCallStatus(status);
    call.setCallType(ch::kCHCallTypeTelephony);
    call.setCallCategory(ch::kCHCallCategoryAudio);
    call.setServiceProvider(provider);
    return call;
}

// Matches calls whose provider attribute equals the given one; used both to fetch and to delete.
std::shared_ptr<ar::QFPredicate> providerIs(const std::string &provider) {
    return std::make_shared<ar::QFComparisonPredicate>(
        ar::QFExpression::expressionForKeyPath(ch::kCHCallRecordServiceProviderKey),
        ar::QFExpression::expressionForConstantValue(Value(provider)), ar::QFComparisonPredicate::Operator::kEqualTo);
}

// Opens the device's store in a root of its own for each test. An assertion failing in SetUp()
// keeps the test body from running with a null handle.
class CallHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
    }
    // Declared before db_, so the root is there when the store is opened, and the handle is
    // destroyed before the root.
    TempRoot root_;
    std::shared_ptr<ch::CallHistoryDBClientHandle> db_;
};

// The record travels as an archive inside the transaction's archive, so reading it back takes two
// steps: first the transaction, then its record.
TEST(CallHistoryArchive, RecordsAndTransactionsRoundTripAndDecodeOnlyTheirClasses) {
    auto call = makeCall("A", "+15551234", 1000, ch::kCHCallStatusMissed);
    // These two optionals are set while others, such as the contact identifier, stay absent, so
    // the comparison below covers both ways an optional is coded.
    call.setBytesOfDataUsed(1234.5);
    call.setTimeToEstablish(2.5);
    auto transaction = ch::transactionWithCall(ch::kTransactionTypeUpdate, call);
    auto bytes = ch::archiveTransaction(*transaction);
    ASSERT_TRUE(bytes);
    auto back = ch::unarchiveTransaction(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->transactionType(), ch::kTransactionTypeUpdate);
    auto decoded = ch::unarchiveCall(back->record());
    ASSERT_TRUE(decoded);
    // Compares the archived fields one by one, so a key spelt differently in the encoder and the
    // decoder would show here.
    EXPECT_TRUE(decoded->isEqual(call));

    // A plain value's archive is not a transaction, nor is a call's.
    auto other = ar::archiveValue(Value("Insert"));
    ASSERT_TRUE(other);
    platform::Error error;
    EXPECT_FALSE(ch::unarchiveTransaction(*other, &error));
    // These bytes are a valid archive, as the call was just decoded from them; they are refused
    // for the class of their root object.
    EXPECT_FALSE(ch::unarchiveTransaction(back->record()));

    EXPECT_EQ(ch::Transaction::initWithStringAndRecord("Delete", {})->transactionType(), ch::kTransactionTypeDelete);
    // Names are matched with their case: "delete" is an unknown type, not a delete.
    EXPECT_EQ(ch::Transaction::initWithStringAndRecord("delete", {})->transactionType(), ch::kTransactionTypeUnknown);
    EXPECT_EQ(ch::Transaction::toString(ch::kTransactionTypeInsert), "Insert");
}

TEST(CallHistoryArchive, HandleTypesOfCallerIds) {
    // Each row ends in a different kind. The first mixes digits with permitted punctuation, the
    // second is settled by its "@", and the third turns generic at its first letter.
    const std::pair<const char *, uint32_t> cases[] = {
        {"+1 (555) 123-4567", ch::kCHHandleTypePhoneNumber},
        {"someone@example.com", ch::kCHHandleTypeEmailAddress},
        {"Unknown caller", ch::kCHHandleTypeGeneric},
        {"", ch::kCHHandleTypeUnknown},
    };
    for (const auto &[id, type] : cases) EXPECT_EQ(ch::CHRecentCall::handleTypeForCallerId(id), type) << id;
}

// The last argument of the write calls says whether to save at once. With false the record stays
// in the handle's open write, where another connection cannot see it.
TEST_F(CallHistoryTest, UnsavedWritesWaitForTheSave) {
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("A", "555", 100, ch::kCHCallStatusMissed), nullptr, false));
    // A second connection sees nothing before the save.
    auto other = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->callCount(), 0u);
    ASSERT_TRUE(db_->saveDatabase());
    // The second handle is the one that answered 0 before, so it has to look at the store again
    // and not at something it remembers.
    EXPECT_EQ(other->callCount(), 1u);

    // The dictionary names the properties to change and no others; the caller identifier checked
    // below must come through untouched.
    ASSERT_TRUE(db_->updateCallRecordsErrorSave(
        {{"A", Value::Dictionary{{ch::kCallUpdatePropertyRead, true},
                                 {ch::kCallUpdatePropertyCallStatus, uint64_t{ch::kCHCallStatusConnectedIncoming}},
                                 {ch::kCallUpdatePropertyBytesUsed, 42.0}}}},
        nullptr, true));
    auto stored = other->fetchCallWithUniqueId("A");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->read());
    EXPECT_EQ(stored->callStatus(), ch::kCHCallStatusConnectedIncoming);
    EXPECT_EQ(stored->bytesOfDataUsed(), 42.0);
    EXPECT_EQ(stored->callerId(), "555");

    platform::Error error;
    // An update of an identifier that is not stored is a failure with its own code, not a success
    // that changed nothing.
    EXPECT_FALSE(db_->updateCallRecordsErrorSave({{"missing", Value::Dictionary{{ch::kCallUpdatePropertyRead, true}}}},
                                                 &error, true));
    EXPECT_EQ(error.code(), ch::kCHErrorNotFound);
}

// The switch makes the save fail and not the write: the record is accepted first, and the trouble
// is reported by saveDatabase().
TEST_F(CallHistoryTest, AFailedSaveIsReportedAndKeepsNothing) {
    db_->setFailSavesForTesting(true);
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("A", "555", 100, 1), nullptr, false));
    platform::Error error;
    EXPECT_FALSE(db_->saveDatabase(&error));
    EXPECT_EQ(error.domain(), ch::kCallHistoryErrorDomain);
    db_->setFailSavesForTesting(false);
    // Counted with saves working again: the failed save dropped the pending record, so a later
    // save cannot bring it in unannounced.
    EXPECT_EQ(db_->callCount(), 0u);
}

TEST_F(CallHistoryTest, RecordsCreatedTogetherAreSavedAllOrNone) {
    ASSERT_TRUE(db_->createCallRecords({makeCall("A", "555", 100, 1), makeCall("B", "556", 200, 1)}));
    EXPECT_EQ(db_->callCount(), 2u);
    // One without an identifier undoes the others of its call, not what was pending before it.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("P", "557", 50, 1), nullptr, false));
    platform::Error error;
    // C is a good record, yet it must go too, because the second record of the same call has no
    // identifier.
    EXPECT_FALSE(db_->createCallRecords({makeCall("C", "558", 300, 1), makeCall("", "559", 400, 1)}, &error));
    EXPECT_EQ(error.code(), ch::kCHErrorBadArgument);
    EXPECT_FALSE(db_->fetchCallWithUniqueId("C"));
    // P was written by an earlier call and is still pending, so undoing the failed call has to
    // stop short of it.
    EXPECT_TRUE(db_->fetchCallWithUniqueId("P"));
    // Of the dates 200, 100 and 50 the limit of two takes B and A, newest first; P is the one left
    // out.
    auto newest = db_->fetchCallsWithLimit(2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0]->uniqueId(), "B");
    EXPECT_EQ(newest[1]->uniqueId(), "A");
    // A limit above the count is no error: A, B and P are all there are.
    EXPECT_EQ(db_->fetchCallsWithLimit(10).size(), 3u);
}

TEST(CallHistoryManager, BootUpMakesTheStoreAndAnswersTheStoredTypeTimersAndTheTemporaryStore) {
    TempRoot root;
    const std::string store = root.resolve(ch::kCallHistoryStorePath);
    // Makes sure that bootUp() itself creates the store, and that it was not there before.
    ASSERT_FALSE(std::filesystem::exists(store));
    EXPECT_EQ(ch::CallHistoryDBManager::bootUp(), ch::kCHDataStoreTypePersistent);
    EXPECT_TRUE(std::filesystem::exists(store));
    const std::string state = root.resolve(ch::kCallHistoryManagerStatePath);
    // The state is written by hand with the type 7, which has no name, and one timer at 90.5, so
    // that the later steps have values to keep and to clear.
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        state, Value(Value::Dictionary{{"DataStoreType", 7}, {"CallTimers", Value(Value::Dictionary{{"all", 90.5}})}}),
        platform::plist::Format::Xml));
    // The stored number is answered as it stands, even though its name comes out as "Unknown".
    EXPECT_EQ(ch::CallHistoryDBManager::bootUp(), 7);
    EXPECT_STREQ(ch::CHDataStoreTypeName(7), "Unknown");

    auto db = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->resetAllTimers());
    Value after(ch::CallHistoryDBManager::state());
    // Both levels are checked before the value is read, as get() may answer null for a missing
    // key.
    ASSERT_TRUE(after.get("CallTimers") && after.get("CallTimers")->get("all"));
    EXPECT_EQ(after.get("CallTimers")->get("all")->realValue(), 0.0);
    // Resetting the timers rewrites the state, and the store type beside them has to survive that.
    EXPECT_EQ(after.get("DataStoreType")->asInt(), 7);

    // No temporary store is nothing to do; one is taken in and removed.
    EXPECT_TRUE(ch::CallHistoryDBManager::moveCallsFromTempDatabase());
    const std::string temp = root.resolve(ch::kCallHistoryTempStorePath);
    {
        // The scope closes the temporary store's handle before the store is moved in and its file
        // removed.
        auto tempDb = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(temp);
        ASSERT_TRUE(tempDb);
        ASSERT_TRUE(tempDb->createCallRecords({makeCall("T", "555", 100, 1)}));
    }
    EXPECT_TRUE(ch::CallHistoryDBManager::moveCallsFromTempDatabase());
    // Read through the handle opened before the move, so the record arrived in the same store that
    // clients already use.
    EXPECT_TRUE(db->fetchCallWithUniqueId("T"));
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(CallHistoryTest, DeletesEveryRecordOfAnIdentifierAndByPredicate) {
    // A is stored twice on purpose: the store accepts several records with one identifier, and a
    // delete has to take them all.
    for (const char *id : {"A", "A", "B", "C"})
        ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall(id, "555", 100, 1), nullptr, true));
    EXPECT_EQ(db_->fetchAllCallsWithUniqueId("A").size(), 2u);
    EXPECT_TRUE(db_->deleteCallWithUniqueIdErrorSave("A", nullptr, true));
    EXPECT_TRUE(db_->fetchAllCallsWithUniqueId("A").empty());
    // With both records of A gone, a second delete finds nothing and answers false.
    EXPECT_FALSE(db_->deleteCallWithUniqueIdErrorSave("A", nullptr, true));

    // NOT (unique_id IN {"B"}) removes C only.
    auto keep = std::make_shared<ar::QFComparisonPredicate>(
        ar::QFExpression::expressionForKeyPath(ch::kCHCallRecordUniqueIdKey),
        ar::QFExpression::expressionForConstantValue(Value(Value::Array{Value("B")})),
        ar::QFComparisonPredicate::Operator::kIn);
    // B and C are left. The inner predicate holds for B, its negation for C, so one record is
    // deleted and B stays.
    ar::QFCompoundPredicate notKept(ar::QFCompoundPredicate::Type::kNot, {keep});
    auto deleted = db_->deleteCallsWithPredicateErrorSave(notKept, nullptr, true);
    // The result is optional so that a failed delete differs from one that matched nothing, which
    // would be a count of 0.
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 1u);
    ASSERT_EQ(db_->fetchAllCalls().size(), 1u);
    EXPECT_EQ(db_->fetchAllCalls()[0]->uniqueId(), "B");
}

// A delete refused at its third record (a trigger stands for a failing
// write) removes none of the records it matched, and what was pending
// before it is still saved.
TEST_F(CallHistoryTest, ADeleteByPredicateThatFailsPartWayRemovesNothing) {
    ASSERT_TRUE(db_->createCallRecords({makeCall("A", "555", 100, 1), makeCall("B", "556", 200, 1),
                                        makeCall("C", "557", 300, 1)}));
    {
        sqlite3 *raw = nullptr;
        // The trigger is put in over a plain SQLite connection, since the handle has no way shown
        // here to run a statement of the test's own.
        ASSERT_EQ(sqlite3_open(root_.resolve(ch::kCallHistoryStorePath).c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw,
                               "CREATE TRIGGER keep_c BEFORE DELETE ON call_record WHEN old.unique_id = 'C' "
                               "BEGIN SELECT RAISE(ABORT, 'held'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    // P is a telephony call like the others, so the predicate matches it too. It is written
    // without a save, to stand for work pending before the delete.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("P", "558", 50, 1), nullptr, false));
    platform::Error error;
    EXPECT_FALSE(db_->deleteCallsWithPredicateErrorSave(*providerIs(ch::kCHServiceProviderTelephony), &error, true));
    EXPECT_EQ(error.code(), ch::kCHErrorSQLite);
    auto other = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(other);
    // Read by a second connection, which cannot see pending writes: finding P here shows that it
    // was really saved, although the delete before it failed.
    for (const char *id : {"A", "B", "C", "P"}) EXPECT_TRUE(other->fetchCallWithUniqueId(id)) << id;
}

// Hiding works on the fetch by predicate and removes nothing, which the two later checks show from
// both sides.
TEST_F(CallHistoryTest, CallsOfAHiddenProviderAreNotFetched) {
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("T", "555", 100, 1), nullptr, true));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("V", "555", 200, 1, ch::kCHServiceProviderVidora), nullptr, true));
    db_->setServiceProviderHidden(ch::kCHServiceProviderVidora, true);
    auto vidora = db_->fetchCallsWithPredicate(*providerIs(ch::kCHServiceProviderVidora));
    ASSERT_TRUE(vidora);
    EXPECT_TRUE(vidora->empty());
    // This fetch does not apply the hiding, so T and V are both counted.
    EXPECT_EQ(db_->fetchAllCalls().size(), 2u);
    db_->setServiceProviderHidden(ch::kCHServiceProviderVidora, false);
    // Shown again, the provider's call is back, so its record was kept all the while.
    EXPECT_EQ(db_->fetchCallsWithPredicate(*providerIs(ch::kCHServiceProviderVidora))->size(), 1u);
}

// The pages of the hidden providers are damaged: the fetch fails rather
// than take none to be hidden and show their calls.
TEST_F(CallHistoryTest, AFetchThatCannotReadTheHiddenProvidersFailsInsteadOfShowingTheirCalls) {
    // A distinctive text that is easy to find in the file: hidden as a provider, it leads the
    // damage to the pages that hold the hidden providers.
    const std::string marker = "hidden-provider-marker";
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("V", "555", 200, 1, ch::kCHServiceProviderVidora), nullptr, true));
    db_->setServiceProviderHidden(ch::kCHServiceProviderVidora, true);
    db_->setServiceProviderHidden(marker, true);
    // The handle is closed before its file is damaged, so that the new one reads the damaged pages
    // and not copies in memory.
    db_.reset();
    // The providers' table and its index.
    ASSERT_EQ(callhistory_testing::damagePagesHolding(root_.resolve(ch::kCallHistoryStorePath), marker), 2u);
    db_ = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db_);
    platform::Error error;
    auto vidora = db_->fetchCallsWithPredicate(*providerIs(ch::kCHServiceProviderVidora), &error);
    // The message is evaluated when the expectation fails, which is just when the optional holds a
    // list, so the dereference is in order.
    EXPECT_FALSE(vidora) << vidora->size() << " calls";
    EXPECT_EQ(error.code(), ch::kCHErrorSQLite);
    platform::Error listed;
    // An empty list is also the answer when nothing is hidden; the error is what tells the two
    // cases apart.
    EXPECT_TRUE(db_->hiddenServiceProviders(&listed).empty());
    EXPECT_EQ(listed.code(), ch::kCHErrorSQLite);
}

// Writing a hidden provider needs the same pages as reading them, so with those damaged both
// hiding and showing must answer false.
TEST_F(CallHistoryTest, AHiddenProviderThatCannotBeWrittenIsReportedAsFailed) {
    const std::string marker = "hidden-provider-marker";
    ASSERT_TRUE(db_->setServiceProviderHidden(marker, true));
    // Hiding a provider twice is a success, so a false further down can only stand for a failed
    // write.
    EXPECT_TRUE(db_->setServiceProviderHidden(marker, true)) << "already hidden";
    db_.reset();
    ASSERT_EQ(callhistory_testing::damagePagesHolding(root_.resolve(ch::kCallHistoryStorePath), marker), 2u);
    db_ = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db_);
    for (bool hidden : {true, false}) {
        platform::Error error;
        // Hides a provider that is new and shows one that is hidden, so that each direction has a
        // real change to make.
        EXPECT_FALSE(db_->setServiceProviderHidden(hidden ? "another" : marker, hidden, &error)) << hidden;
        EXPECT_EQ(error.code(), ch::kCHErrorSQLite) << hidden;
    }
}

// Follows a store through copying, downgrading and import. A carries a time to establish that the
// older schema cannot hold, and B is there to meet a record with the same identifier.
TEST_F(CallHistoryTest, ACopyDowngradedToTheFirstSchemaIsImportedWithoutTheLaterFields) {
    auto call = makeCall("A", "555", 100, 1);
    call.setTimeToEstablish(3);
    call.setHandleType(ch::kCHHandleTypePhoneNumber);
    ASSERT_TRUE(db_->createCallRecordErrorSave(call, nullptr, true));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("B", "556", 200, 2), nullptr, true));

    const std::string copy = db_->path() + ".peer";
    // The destination comes first and the source second, here and in the other uses of this call.
    ASSERT_TRUE(ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(copy, db_->path()));
    EXPECT_EQ(ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(copy), ch::kCHDatabaseVersionCurrent);
    EXPECT_EQ(ch::CallHistoryDBManager::downgradeDatabaseAtLocationToVersion(copy, ch::kCHDatabaseVersionQuibBefore3),
              0);
    EXPECT_EQ(ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(copy), ch::kCHDatabaseVersionQuibBefore3);
    // Success is 0, so a version that does not exist, 7, has to give something else.
    EXPECT_NE(ch::CallHistoryDBManager::downgradeDatabaseAtLocationToVersion(copy, 7), 0);

    auto other = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(root_.path() + "/other.db");
    ASSERT_TRUE(other);
    // The same identifier as in the copy but another caller, 999 instead of 556, so that the check
    // at the end can tell which record survived.
    ASSERT_TRUE(other->createCallRecordErrorSave(makeCall("B", "999", 300, 2), nullptr, true));
    ASSERT_TRUE(other->moveCallRecordsFromDatabaseAtURL("file://" + copy));
    EXPECT_EQ(other->callCount(), 2u);  // B was there already
    auto imported = other->fetchCallWithUniqueId("A");
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->callerId(), "555");
    // The field was lost in the downgrade, so it comes back absent and not as 0.
    EXPECT_FALSE(imported->timeToEstablish());
    // The stored record wins over the imported one of the same identifier.
    EXPECT_EQ(other->fetchCallWithUniqueId("B")->callerId(), "999");
    EXPECT_TRUE(ch::CallHistoryDBManager::destroyDataStoreAtURL(copy));
}

// Tries five locations that are no usable store, each for a different reason, and expects the same
// error code and an untouched store for all of them.
TEST_F(CallHistoryTest, AnImportedFileThatIsNoCallHistoryStoreTakesNothing) {
    const std::string garbage = root_.path() + "/garbage.db";
    std::ofstream(garbage) << "not a database at all";
    const std::string foreign = root_.path() + "/foreign.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        // A real database with the right table name and a version number, but without the columns
        // of a call record: the name alone must not be enough.
        sqlite3_exec(db, "CREATE TABLE call_record (x); PRAGMA user_version = 1;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string future = root_.path() + "/future.db";
    ASSERT_TRUE(ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(future, db_->path()));
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(future.c_str(), &db), SQLITE_OK);
        // A true copy of the store with nothing but its version changed to 9, so the refusal rests
        // on the version and not on the content.
        sqlite3_exec(db, "PRAGMA user_version = 9;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // The last two are a file that does not exist and a directory.
    for (const std::string &path : {garbage, foreign, future, root_.path() + "/missing.db", root_.path()}) {
        platform::Error error;
        EXPECT_FALSE(db_->moveCallRecordsFromDatabaseAtURL(path, &error)) << path;
        EXPECT_EQ(error.code(), ch::kCHErrorBadDatabase) << path;
    }
    EXPECT_EQ(db_->callCount(), 0u);
}

// The device's store written over: it is set aside as it is and a new one
// begun, where every recorder of calls would fail for good; a file named
// to be read is never moved.
TEST(CallHistoryStore, ADeviceStoreThatIsNoStoreIsSetAsideAndBegunAnew) {
    TempRoot root;
    // 6000 bytes of one character, without the header a SQLite file begins with.
    const std::string garbage(6000, '\x7e');
    auto writeGarbage = [&](const std::string &path) {
        // The device's store may lie in a directory that does not exist yet, and the stream would
        // not create it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << garbage;
    };
    const std::string named = root.path() + "/named.db";
    writeGarbage(named);
    // Opened by its path, the file is refused and left as it was, byte for byte, with no copy set
    // aside next to it.
    EXPECT_FALSE(ch::CallHistoryDBClientHandle::createForDatabaseAtPath(named));
    EXPECT_EQ(corvel::testing::readFile(named), garbage);
    EXPECT_FALSE(std::filesystem::exists(named + ".unreadable"));

    const auto store = ch::CallHistoryDBManager::dataStoreLocation();
    ASSERT_TRUE(store);
    writeGarbage(*store);
    {
        auto db = ch::CallHistoryDBClientHandle::createForClient();
        // The same garbage at the device's own location does not stop the opening, which begins an
        // empty store there.
        ASSERT_TRUE(db);
        EXPECT_EQ(db->callCount(), 0u);
        ASSERT_TRUE(db->createCallRecords({makeCall("A", "555", 100, 1)}));
    }
    // The old bytes are kept under the added suffix, so nothing that was in the file is lost.
    EXPECT_EQ(corvel::testing::readFile(*store + ".unreadable"), garbage);
    auto again = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(again);
    // The second opening finds A, so the new store is taken for a proper one and not set aside in
    // its turn.
    EXPECT_TRUE(again->fetchCallWithUniqueId("A"));
}

// A store file whose second record cannot be read: the read fails part-way.
void writeStoreFailingAtItsSecondRecord(const std::string &path) {
    sqlite3 *db = nullptr;
    // An assertion in a helper returns from the helper alone; the test that called it goes on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // call_record is a view, so that a column can be computed on reading. For n = 2 it asks for
    // abs(-9223372036854775808), whose result does not fit in 64 bits, and SQLite raises an error
    // there. The row of n = 1, X, is read without trouble before that.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE rows (n INTEGER PRIMARY KEY, unique_id TEXT);"
                           "INSERT INTO rows VALUES (1, 'X'), (2, 'Y');"
                           "CREATE VIEW call_record AS SELECT unique_id, '555' AS caller_id, NULL AS caller_name,"
                           " NULL AS contact_identifier, NULL AS device_phone_id, NULL AS iso_country_code,"
                           " NULL AS caller_id_location, NULL AS service_provider, 100.0 AS date, 0 AS duration,"
                           " 0 AS call_type, 0 AS call_status, 0 AS call_category, 0 AS caller_id_availability,"
                           " NULL AS bytes_used, CASE WHEN n = 2 THEN abs(-9223372036854775807 - 1) ELSE 0 END AS read,"
                           " 0 AS unread_count, 0 AS handle_type, NULL AS time_to_establish FROM rows;"
                           "PRAGMA user_version = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The source gives X and then fails, so the import has already taken a record when it has to give
// up. It is tried once with nothing pending and once with P pending.
TEST_F(CallHistoryTest, AFailedImportUndoesOnlyItselfAndLeavesTheStoreFree) {
    const std::string broken = root_.path() + "/broken.db";
    writeStoreFailingAtItsSecondRecord(broken);

    // With nothing pending, the failed import holds no write open.
    platform::Error error;
    EXPECT_FALSE(db_->moveCallRecordsFromDatabaseAtURL(broken, &error));
    auto other = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(other);
    // SQLite lets one connection write at a time, so this save would fail if the import had left
    // its write open in the first handle.
    ASSERT_TRUE(other->createCallRecordErrorSave(makeCall("O", "555", 100, 1), &error, true))
        << error.localizedDescription();

    // What was pending before the import is still there to save.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("P", "557", 50, 1), nullptr, false));
    EXPECT_FALSE(db_->moveCallRecordsFromDatabaseAtURL(broken, &error));
    ASSERT_TRUE(db_->saveDatabase(&error)) << error.localizedDescription();
    EXPECT_TRUE(other->fetchCallWithUniqueId("P"));
    EXPECT_FALSE(other->fetchCallWithUniqueId("X"));
    // O and P; X, which was read before the failure, is not among them.
    EXPECT_EQ(other->callCount(), 2u);
}

// The disk fails once to give the page of the store's identifier index that
// holds A's identifier, and gives it when asked again. The import cannot
// tell whether the store holds A: it takes nothing, rather than A a second
// time.
TEST_F(CallHistoryTest, AnImportThatCannotTellWhetherACallIsStoredTakesNothing) {
    const std::string marker = "unreadable-identifier-marker";
    // Identifiers this long put a few to a page of the index, A's apart from N's.
    const std::string pad(900, '.');
    // The index is ordered by identifier, so the first letters place A at one end, the M fillers
    // between, and N at the other end.
    const std::string idA = "A" + marker + pad, idN = "N" + pad;
    std::vector<ch::CHRecentCall> calls{makeCall(idA, "555", 1000, 1)};
    // Twelve fillers, M10 to M21, with identifiers of some 900 characters, so that the index needs
    // more than one page and the failing page is not the one N belongs to.
    for (int i = 10; i < 22; ++i) calls.push_back(makeCall("M" + std::to_string(i) + pad, "777", 5000 + i, 1));
    ASSERT_TRUE(db_->createCallRecords(calls));
    db_.reset();
    const std::string peer = root_.path() + "/peer.storedata";
    {
        auto source = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(peer);
        ASSERT_TRUE(source);
        // One record the store already has and one that is new to it: the import must skip the
        // first and take the second, if it can tell them apart.
        ASSERT_TRUE(source->createCallRecords({makeCall(idA, "555", 1000, 1), makeCall(idN, "556", 2000, 1)}));
    }
    {
        // The store is opened while the helper is in force; the read that fails comes later,
        // during the import. The last argument limits the failure to one time.
        callhistory_testing::UnreadablePages unreadable(marker, callhistory_testing::UnreadablePages::kIndexLeaf, 1);
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
    }

    platform::Error error;
    EXPECT_FALSE(db_->moveCallRecordsFromDatabaseAtURL(peer, &error));
    // The code names the reading of the store as the trouble. A source file that is no store would
    // give kCHErrorBadDatabase.
    EXPECT_EQ(error.code(), ch::kCHErrorSQLite) << error.description();
    // This lookup reads the page again, now with success, and finds a single A.
    EXPECT_EQ(db_->fetchAllCallsWithUniqueId(idA).size(), 1u);
    // N could have been judged without the bad page, yet it is not taken either: the import is all
    // or nothing.
    EXPECT_FALSE(db_->fetchCallWithUniqueId(idN));
    // Asked again with the page readable, the import takes what is new.
    ASSERT_TRUE(db_->moveCallRecordsFromDatabaseAtURL(peer, &error)) << error.description();
    EXPECT_EQ(db_->fetchAllCallsWithUniqueId(idA).size(), 1u);
    EXPECT_TRUE(db_->fetchCallWithUniqueId(idN));
}

// The disk refuses the page of the identifier index that holds A's
// identifier. The lookup of A fails, and SQLite undoes the open write with
// it: P, pending, is gone. Until the save no write is taken (it would be
// kept alone, whatever the save answers), and the save says the pending
// writes were lost; after it the store takes writes again.
TEST_F(CallHistoryTest, WritesTheStoreUndidOnItsOwnAreReportedLostByTheSaveAndNoneIsKeptAlone) {
    const std::string marker = "unreadable-identifier-marker";
    // Identifiers this long put a few to a page of the index, A's apart from the others'.
    const std::string pad(900, '.');
    const std::string idA = "A" + marker + pad;
    // Gives a short name the long tail, so that identifiers written and looked up later in the
    // test match exactly.
    auto id = [&](const std::string &name) { return name + pad; };
    // V belongs to another provider than the rest, which gives the delete by predicate further
    // down a target of its own.
    std::vector<ch::CHRecentCall> calls{makeCall(idA, "555", 1000, 1),
                                        makeCall(id("V"), "556", 2000, 1, ch::kCHServiceProviderVidora)};
    // Twenty fillers, M10 to M29; M20 and M21 also serve as the targets of the update and the
    // delete below.
    for (int i = 10; i < 30; ++i) calls.push_back(makeCall(id("M" + std::to_string(i)), "777", 5000 + i, 1));
    ASSERT_TRUE(db_->createCallRecords(calls));
    db_.reset();
    const std::string peer = root_.path() + "/peer.storedata";
    {
        auto source = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(peer);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->createCallRecords({makeCall(id("S"), "558", 3000, 1)}));
    }
    {
        // No limit is given here, unlike the 1 in the test above, so the page is not promised back
        // after a first failure.
        callhistory_testing::UnreadablePages unreadable(marker, callhistory_testing::UnreadablePages::kIndexLeaf);
        db_ = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db_);
    }

    // Left unsaved: this is the write that gets lost.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall(id("P"), "557", 100, 1), nullptr, false));
    platform::Error error;
    // It is a read that fails here, and still the pending write goes with it, which the caller of
    // the read could not know.
    EXPECT_FALSE(db_->fetchCallWithUniqueId(idA, &error));
    EXPECT_EQ(error.code(), ch::kCHErrorSQLite);

    using Write = std::function<bool(platform::Error *)>;
    // One entry for each way of writing records. Those that take a save flag pass false, so that
    // nothing but the state of the handle can refuse them.
    const struct {
        const char *what;
        Write write;
    } writes[] = {
        {"an insert",
         [&](platform::Error *e) {
             return db_->createCallRecordErrorSave(makeCall(id("Q"), "559", 200, 1), e, false);
         }},
        {"an update",
         [&](platform::Error *e) {
             // Made as a named dictionary first and wrapped afterwards, which keeps the nested
             // braces of the call readable.
             const Value::Dictionary read{{ch::kCallUpdatePropertyRead, true}};
             return db_->updateCallRecordsErrorSave({{id("M20"), Value(read)}}, e, false);
         }},
        {"a delete", [&](platform::Error *e) { return db_->deleteCallWithUniqueIdErrorSave(id("M21"), e, false); }},
        {"a delete by predicate",
         [&](platform::Error *e) {
             // Turns the optional count into success or failure, so a delete that matched nothing
             // would not pass for a refused one.
             return db_->deleteCallsWithPredicateErrorSave(*providerIs(ch::kCHServiceProviderVidora), e, false)
                 .has_value();
         }},
        {"an import", [&](platform::Error *e) { return db_->moveCallRecordsFromDatabaseAtURL(peer, e); }},
    };
    for (const auto &w : writes) {
        platform::Error refused;
        EXPECT_FALSE(w.write(&refused)) << w.what;
        // A refusal because the target is missing would have another code, so this ties it to the
        // lost transaction.
        EXPECT_EQ(refused.code(), ch::kCHErrorSQLite) << w.what << ": " << refused.description();
    }
    // Hiding a provider is a write to the store as well. Its answer is not looked at here; the
    // empty list after the save shows that it was not kept.
    db_->setServiceProviderHidden("hidden-meanwhile", true);

    platform::Error lost;
    // The save is where the loss is reported. A plain success would let the caller believe that P
    // was stored.
    EXPECT_FALSE(db_->saveDatabase(&lost));
    EXPECT_EQ(lost.domain(), ch::kCallHistoryErrorDomain);
    EXPECT_EQ(lost.code(), ch::kCHErrorSQLite);
    // P was undone, Q was refused, and S would have come from the refused import.
    for (const char *gone : {"P", "Q", "S"}) EXPECT_FALSE(db_->fetchCallWithUniqueId(id(gone))) << gone;
    // Both were targets of refused deletes, so they must still be there.
    for (const char *kept : {"V", "M21"}) EXPECT_TRUE(db_->fetchCallWithUniqueId(id(kept))) << kept;
    ASSERT_TRUE(db_->fetchCallWithUniqueId(id("M20")));
    // The refused update would have set this flag.
    EXPECT_FALSE(db_->fetchCallWithUniqueId(id("M20"))->read());
    EXPECT_TRUE(db_->hiddenServiceProviders().empty());

    // Once the loss has been reported the handle is usable again: this write is taken and saved at
    // once.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall(id("R"), "560", 300, 1), &error, true)) << error.description();
    EXPECT_TRUE(db_->fetchCallWithUniqueId(id("R")));
}

TEST_F(CallHistoryTest, AnImportReadsTheFileNamedAndNoOtherWhateverItsName) {
    // A store with a record, and beside it files whose names read as
    // something else inside a URI.
    const std::string store = root_.path() + "/calls.db";
    {
        auto source = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(store);
        ASSERT_TRUE(source);
        ASSERT_TRUE(source->createCallRecords({makeCall("Z", "555", 100, 1)}));
    }
    // In a URI "?" begins a query, "#" a fragment, and "%2E" stands for a dot. Pasted in
    // unescaped, each of the three names would lead to calls.db beside it.
    for (const std::string name : {"calls.db?x", "calls.db#x", "calls%2Edb"}) {
        const std::string path = root_.path() + "/" + name;
        // The named file holds garbage, so the right answer is an error; a success would mean that
        // calls.db had been read in its place.
        std::ofstream(path) << "not a database at all";
        platform::Error error;
        EXPECT_FALSE(db_->moveCallRecordsFromDatabaseAtURL(path, &error)) << name;
        EXPECT_EQ(error.code(), ch::kCHErrorBadDatabase) << name;
        // The version query opens files too and has to keep to the same name; no value is its
        // answer for a file that is no store.
        EXPECT_EQ(ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(path), std::nullopt) << name;
    }
    // Z would be counted here if one of the names had led to the good store.
    EXPECT_EQ(db_->callCount(), 0u);

    // The same names on a real store are read.
    const std::string odd = root_.path() + "/odd ?#%.db";
    // A name with a space and all three special characters, this time on a real copy, so that
    // refusing odd names outright would not pass.
    ASSERT_TRUE(ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(odd, store));
    EXPECT_EQ(ch::CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(odd), ch::kCHDatabaseVersionCurrent);
    ASSERT_TRUE(db_->moveCallRecordsFromDatabaseAtURL(odd));
    EXPECT_TRUE(db_->fetchCallWithUniqueId("Z"));
}

// In write-ahead mode new records go to a "-wal" file first and are folded into the database
// later, usually when the last connection closes. The test rebuilds what a writer leaves behind
// when it never came to that.
TEST_F(CallHistoryTest, TheTemporaryStoreGivesTheRecordsStillInItsWriteAheadLog) {
    // A temporary store whose writer ended without folding its log into the file.
    const std::string made = root_.path() + "/made.storedata";
    const std::string temp = root_.resolve(ch::kCallHistoryTempStorePath);
    {
        // This handle closes at the end of its scope, which folds its record into the main file.
        auto first = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(made);
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->createCallRecords({makeCall("folded", "555", 100, 1)}));
    }
    auto writer = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(made);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->createCallRecords({makeCall("logged", "556", 200, 1)}));
    // The writer is still open, so its record should be in the log; without a log file the test
    // would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(made + "-wal"));
    // Both files are copied while the writer is open. Closing it first would fold the log, and the
    // copy would no longer show the unfinished state.
    std::filesystem::copy_file(made, temp);
    std::filesystem::copy_file(made + "-wal", temp + "-wal");
    writer.reset();

    platform::Error error;
    ASSERT_TRUE(ch::CallHistoryDBManager::moveCallsFromTempDatabase(&error)) << error.localizedDescription();
    EXPECT_TRUE(db_->fetchCallWithUniqueId("folded"));
    // A reader of the main file alone would find "folded" and miss this one.
    EXPECT_TRUE(db_->fetchCallWithUniqueId("logged"));
    EXPECT_FALSE(std::filesystem::exists(temp));
    // The log goes with its store, so that it is not left lying beside a temporary store made
    // later.
    EXPECT_FALSE(std::filesystem::exists(temp + "-wal"));
}

// Each row differs from the base call at 1000 in the respect its text names. Twenty seconds and
// another form of the number still match; 31 seconds do not, nor does another direction, category
// or caller.
TEST(CallFingerprintTest, SameCallAcrossDevices) {
    auto base = makeCall("A", "+1 555 123 4567", 1000, ch::kCHCallStatusMissed);
    struct Case {
        const char *what;
        std::string caller;
        double date;
        uint32_t status;
        uint32_t category;
        bool same;
    } cases[] = {
        {"another form of the number, seconds apart", "5551234567", 1020, ch::kCHCallStatusConnectedIncoming, 1, true},
        {"too far apart", "5551234567", 1031, ch::kCHCallStatusMissed, 1, false},
        {"the other direction", "5551234567", 1000, ch::kCHCallStatusConnectedOutgoing, 1, false},
        {"video", "5551234567", 1000, ch::kCHCallStatusMissed, 2, false},
        {"another caller", "5551234568", 1000, ch::kCHCallStatusMissed, 1, false},
    };
    for (const auto &c : cases) {
        auto other = makeCall("B", c.caller, c.date, c.status);
        // makeCall() gives every record the audio category, so the row's own has to be set
        // afterwards.
        other.setCallCategory(c.category);
        EXPECT_EQ(ch::CallFingerprint::match(base, other), c.same) << c.what;
    }
}

// Both stored calls match the one sought, at 25 and 5 seconds' distance, and the nearer must win.
// The farther one is stored first, so taking the first match would fail.
TEST_F(CallHistoryTest, TheFingerprintFindsTheClosestStoredCall) {
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("far", "555", 1025, 8), nullptr, false));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("near", "555", 1005, 8), nullptr, true));
    auto found = ch::CallFingerprint::matchCallWithFingerprintWithDatabase(makeCall("X", "555", 1000, 1), *db_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uniqueId(), "near");
    // From 900 the stored calls are 105 and 125 seconds away, and the closest of calls that are
    // too far is still no match.
    EXPECT_FALSE(ch::CallFingerprint::matchCallWithFingerprintWithDatabase(makeCall("X", "555", 900, 1), *db_));
}

// A's record sits on a page of its own that a failing disk has damaged: a
// read that reaches it fails, and says so, instead of answering the rows
// before it (or none) as if they were all. B, a call back of the same
// caller ten seconds before, is no stand-in for A.
TEST_F(CallHistoryTest, AFetchThatCannotReadTheStoreFailsInsteadOfAnsweringFewerCalls) {
    const std::string marker = "damaged-record-marker";
    auto a = makeCall("A", "555", 1000, 1);
    // A record this long fills a page: no other record shares A's.
    a.setCallerIdForDisplay(marker + std::string(3000, '.'));
    // As long as A's record, so that B lies on a page of its own and stays readable.
    auto b = makeCall("B", "555", 990, 1);
    b.setCallerIdForDisplay(std::string(3000, '.'));
    std::vector<ch::CHRecentCall> calls{b};
    // Three more long records, with much later dates and another caller, so they are the newest
    // calls but never match the dates or the fingerprint asked for.
    for (int i = 0; i < 3; ++i) {
        auto filler = makeCall("F" + std::to_string(i), "777", 5000 + i, 1);
        filler.setCallerIdForDisplay(std::string(3000, '.'));
        calls.push_back(filler);
    }
    calls.push_back(a);
    ASSERT_TRUE(db_->createCallRecords(calls));
    db_.reset();
    // Exactly one page is to be hit; more would mean that the marker had spread and other records
    // were damaged too.
    ASSERT_EQ(callhistory_testing::damagePagesHolding(root_.resolve(ch::kCallHistoryStorePath), marker), 1u);
    db_ = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(db_);

    using Read = std::function<size_t(platform::Error *)>;
    // Each row is one way to read, with whether it must fail and how many calls it may answer. The
    // dates from 970 to 1030 take in B at 990 as well, yet the failing rows expect 0, because part
    // of an answer would look like a whole one. The newest three are the fillers at 5002, 5001 and
    // 5000, so that read never comes to A.
    const struct {
        const char *what;
        Read read;
        bool fails;
        size_t found;
    } cases[] = {
        {"A by identifier", [&](platform::Error *e) { return size_t{db_->fetchCallWithUniqueId("A", e) != nullptr}; },
         true, 0},
        {"every A", [&](platform::Error *e) { return db_->fetchAllCallsWithUniqueId("A", e).size(); }, true, 0},
        {"A's dates", [&](platform::Error *e) { return db_->fetchCallsDatedBetween(970, 1030, e).size(); }, true, 0},
        {"every call", [&](platform::Error *e) { return db_->fetchAllCalls(e).size(); }, true, 0},
        {"the newest ten", [&](platform::Error *e) { return db_->fetchCallsWithLimit(10, e).size(); }, true, 0},
        {"A's fingerprint",
         [&](platform::Error *e) {
             return size_t{ch::CallFingerprint::matchCallWithFingerprintWithDatabase(makeCall("X", "555", 1000, 1),
                                                                                     *db_, e) != nullptr};
         },
         true, 0},
        // Reads that do not reach A's page answer as before, a missing call as none.
        {"B by identifier", [&](platform::Error *e) { return size_t{db_->fetchCallWithUniqueId("B", e) != nullptr}; },
         false, 1},
        {"a missing call", [&](platform::Error *e) { return db_->fetchAllCallsWithUniqueId("Z", e).size(); }, false, 0},
        {"the newest three", [&](platform::Error *e) { return db_->fetchCallsWithLimit(3, e).size(); }, false, 3},
        {"B's fingerprint",
         [&](platform::Error *e) {
             // From 960, B at 990 is 30 seconds away and still matches, while A at 1000 is 40 away
             // and out of range, so the damaged record is not needed.
             return size_t{ch::CallFingerprint::matchCallWithFingerprintWithDatabase(makeCall("X", "555", 960, 1),
                                                                                     *db_, e) != nullptr};
         },
         false, 1},
    };
    for (const auto &c : cases) {
        platform::Error error;
        EXPECT_EQ(c.read(&error), c.found) << c.what;
        if (c.fails) {
            EXPECT_EQ(error.domain(), ch::kCallHistoryErrorDomain) << c.what;
            EXPECT_EQ(error.code(), ch::kCHErrorSQLite) << c.what;
        } else {
            // A read that succeeds leaves the error as it was, here without a domain.
            EXPECT_TRUE(error.domain().empty()) << c.what << ": " << error.description();
        }
    }
}

TEST_F(CallHistoryTest, RecentsCoalesceCallsInARowAndKeepTheKindsAskedFor) {
    // Newest first: 555 missed twice, 556, 555 missed, then a video call.
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("1", "555", 500, 8), nullptr, false));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("2", "555", 400, 8), nullptr, false));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("3", "556", 300, 2), nullptr, false));
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("4", "555", 200, 8), nullptr, false));
    auto video = makeCall("5", "555", 100, 8, ch::kCHServiceProviderVidora);
    // Provider, type and category all change, as makeCall() set the last two for a telephony audio
    // call.
    video.setCallCategory(ch::kCHCallCategoryVideo);
    video.setCallType(ch::kCHCallTypeVidoraVideo);
    ASSERT_TRUE(db_->createCallRecordErrorSave(video, nullptr, true));

    ch::CHManager manager(db_);
    // Before any setter is called there is no filter and no coalescing, so the five calls come
    // back one by one. This also fills the kept answer that the setters then have to drop.
    EXPECT_EQ(manager.recentCalls().size(), 5u);
    manager.setCoalescingStrategy(ch::kCHCoalescingStrategyRecents);
    // Two kinds, joined by "or": telephony of media type 1 and Vidora of media type 1. The video
    // call has the second kind's provider but another media type, so it is dropped.
    manager.setLimitingCallKinds(Value(Value::Array{
        Value::Dictionary{{ch::kCHLimitServiceProviderKey, ch::kCHServiceProviderTelephony},
                          {ch::kCHLimitMediaTypeKey, uint64_t{1}}},
        Value::Dictionary{{ch::kCHLimitServiceProviderKey, ch::kCHServiceProviderVidora},
                          {ch::kCHLimitMediaTypeKey, uint64_t{1}}}}));
    auto recents = manager.recentCalls();
    // Calls 1 and 2 become one recent, 3 stands alone, and 4 has the caller of the first but comes
    // after 3, so it is a recent of its own.
    ASSERT_EQ(recents.size(), 3u);
    // The merged recent keeps the record of its newest call.
    EXPECT_EQ(recents[0]->uniqueId(), "1");
    EXPECT_EQ(recents[0]->numberOfOccurrences(), 2u);
    EXPECT_EQ(recents[1]->uniqueId(), "3");
    EXPECT_EQ(recents[2]->numberOfOccurrences(), 1u);

    // A change by another connection is seen at the next ask.
    auto other = ch::CallHistoryDBClientHandle::createForClient();
    ASSERT_TRUE(other->createCallRecordErrorSave(makeCall("6", "557", 600, 2), nullptr, true));
    // Call 6 has a new caller and the newest date, so it adds one recent in front of the three.
    EXPECT_EQ(manager.recentCalls().size(), 4u);
}

// The manager's answer follows the handle it was given, including writes not yet saved. When a
// save fails, the answer must go back with it.
TEST_F(CallHistoryTest, RecentsDropTheCallsOfASaveThatFailed) {
    ch::CHManager manager(db_);
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("kept", "555", 100, 8), nullptr, true));
    ASSERT_EQ(manager.recentCalls().size(), 1u);
    db_->setFailSavesForTesting(true);
    ASSERT_TRUE(db_->createCallRecordErrorSave(makeCall("lost", "556", 200, 8), nullptr, false));
    EXPECT_EQ(manager.recentCalls().size(), 2u) << "the handle reads what it has pending";
    EXPECT_FALSE(db_->saveDatabase());
    db_->setFailSavesForTesting(false);
    // The manager keeps a list of two at this point. It can answer one only if undoing the write
    // also moves the store's change stamp.
    auto recents = manager.recentCalls();
    ASSERT_EQ(recents.size(), 1u);
    EXPECT_EQ(recents[0]->uniqueId(), "kept");
}

TEST(CallHistoryNotifications, ASaveIsAnnouncedToTheManagersOfEveryProcess) {
    platform::notify::testing::SavedEnvironment savedEnvironment;
    std::string root = platform::notify::testing::useFreshRoot("callhistory-test", NOTIFYD_PATH);
    ASSERT_FALSE(root.empty());
    {
        auto db = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db);
        // Atomic because the observer may run on another thread than the one waiting for it.
        std::atomic<int> changed{0};
        auto token = platform::notify::Center::defaultCenter().addObserver(
            std::string(ch::kCallHistoryDatabaseChangedNotification), nullptr, nullptr,
            [&](const platform::notify::Notification &) { ++changed; });
        {
            // The one manager of this scope holds the relay; leaving the scope ends the relaying
            // that the second half of the test depends on.
            ch::CHManager manager(db);
            // The relay's registration reaches the broker before the post.
            ASSERT_TRUE(corvel::testing::waitUntil([&] {
                // Saved anew in each round, since a notice posted before the relay was registered
                // is not repeated. The record A may therefore be stored more than once, which does
                // not matter here.
                db->createCallRecordErrorSave(makeCall("A", "555", 100, 1), nullptr, true);
                return corvel::testing::waitUntil([&] { return changed > 0; }, std::chrono::milliseconds(500));
            }));
        }
        // With the last manager gone the notice is no longer relayed: an
        // observer of its own sees the next save, the default centre does not.
        std::atomic<int> seen{0};
        // Listens to the distributed centre directly, so it hears the next save whether or not a
        // manager lives.
        auto &distributed = platform::notify::DistributedCenter::defaultCenter();
        auto marker = distributed.addObserver(ch::kCallHistoryDatabaseChangedNotification, nullptr,
                                              [&](const platform::notify::Notification &) { ++seen; });
        ASSERT_NE(marker, 0u);
        // Cleared after the manager is gone, so that a later count can come from the next save.
        changed = 0;
        ASSERT_TRUE(db->createCallRecordErrorSave(makeCall("B", "556", 200, 1), nullptr, true));
        // Waits until the notice has demonstrably gone round; checking for 0 without that could
        // pass just by looking too early.
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return seen > 0; }));
        EXPECT_EQ(changed, 0);
        // Both observers hold references to counters of this scope, so they are removed before the
        // counters go.
        distributed.removeObserver(marker);
        platform::notify::Center::defaultCenter().removeObserver(token);
    }
    EXPECT_TRUE(platform::notify::testing::stopBroker());
    std::filesystem::remove_all(root);
}

// The provider is hidden inside a write that is still open, so the change becomes visible to
// others, and has to be announced, when that write is saved.
TEST(CallHistoryNotifications, AProviderHiddenInsideAWriteIsAnnouncedByItsSave) {
    platform::notify::testing::SavedEnvironment savedEnvironment;
    std::string root = platform::notify::testing::useFreshRoot("callhistory-hidden-test", NOTIFYD_PATH);
    ASSERT_FALSE(root.empty());
    {
        auto db = ch::CallHistoryDBClientHandle::createForClient();
        ASSERT_TRUE(db);
        // Not asked for anything: it is here because a living manager keeps the relay going.
        ch::CHManager manager(db);
        std::atomic<int> changed{0};
        auto token = platform::notify::Center::defaultCenter().addObserver(
            std::string(ch::kCallHistoryDatabaseChangedNotification), nullptr, nullptr,
            [&](const platform::notify::Notification &) { ++changed; });
        // The relay's registration reaches the broker before the posts that count.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            db->createCallRecordErrorSave(makeCall("A", "555", 100, 1), nullptr, true);
            return corvel::testing::waitUntil([&] { return changed > 0; }, std::chrono::milliseconds(500));
        }));
        db->performInWriteTransaction([&] { db->setServiceProviderHidden(ch::kCHServiceProviderVidora, true); });
        // Cleared between the hiding and the save, so that the notice waited for belongs to the
        // save and not to the rounds above.
        changed = 0;
        ASSERT_TRUE(db->saveDatabase());
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return changed > 0; }));
        // The announcement alone would not show what was saved, so the list is read as well.
        EXPECT_EQ(db->hiddenServiceProviders(), std::vector<std::string>{ch::kCHServiceProviderVidora});
        platform::notify::Center::defaultCenter().removeObserver(token);
    }
    EXPECT_TRUE(platform::notify::testing::stopBroker());
    std::filesystem::remove_all(root);
}

TEST(CallHistoryPower, AWatchdogOfNoNumberFiresAtOnceAndOneOfAgesWaitsItsCentury) {
    // Time stands still until the test advances it, so waits of a year cost nothing.
    auto clock = platform::dispatch::TestClock::install();
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.callhistory-test.watchdog");
    // A NaN and a negative time-out are both treated as no wait, so one nanosecond is enough for
    // the timer to fire.
    for (double seconds : {std::nan(""), -5.0}) {
        std::atomic<bool> fired{false};
        auto timer = ch::ZidizDogTimer::initWithQueue(queue, "now", seconds, [&] { fired = true; });
        clock->advance(std::chrono::nanoseconds(1));
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return fired.load(); })) << seconds;
        timer->cancel();
        // The queue is serial: an empty closure run with waiting returns after what was queued
        // before it. No callback can then still touch this round's flag, which is about to go.
        queue->sync([] {});
    }
    std::atomic<bool> fired{false};
    // 1e300 seconds is far beyond what a 64-bit count of nanoseconds can hold; a careless
    // conversion could give a wait that is already over.
    auto ages = ch::ZidizDogTimer::initWithQueue(queue, "ages", 1e300, [&] { fired = true; });
    clock->advance(std::chrono::hours(24 * 365));
    // Lets the queue finish first, so that a timer that fired wrongly would have set the flag
    // before it is checked.
    queue->sync([] {});
    EXPECT_FALSE(fired) << "a year is not its wait";
    ages->cancel();
    queue->sync([] {});
}

TEST(CallHistoryInteractions, InsertsDonateAndDeletesRemoveInOneCall) {
    // Records what the function asks of a manager. The override for many identifiers counts its
    // calls and then hands on to the base version, which goes through deleteInteractionWithCall()
    // for each, so both the grouping and the identifiers can be checked.
    struct Recorder : ch::InteractionProtocol {
        std::vector<std::string> donated, deleted;
        int deleteCalls = 0;
        void donateCallHistoryInteractionWithCall(const ch::CHRecentCall &call) override {
            donated.push_back(call.uniqueId());
        }
        void deleteInteractionWithCall(const std::string &identifier) override { deleted.push_back(identifier); }
        void deleteInteractionWithCalls(const std::vector<std::string> &ids) override {
            ++deleteCalls;
            InteractionProtocol::deleteInteractionWithCalls(ids);
        }
    } recorder;
    // Five transactions: an insert, an update, a delete whose three bytes are no archive, and two
    // proper deletes.
    auto decoded = ch::DeserializeTransactions(
        {ch::transactionWithCall(ch::kTransactionTypeInsert, makeCall("I", "5", 1, 1)),
         ch::transactionWithCall(ch::kTransactionTypeUpdate, makeCall("U", "5", 1, 1)),
         std::make_shared<ch::Transaction>(ch::kTransactionTypeDelete, platform::Bytes{1, 2, 3}),
         ch::transactionWithCall(ch::kTransactionTypeDelete, makeCall("D1", "5", 1, 1)),
         ch::transactionWithCall(ch::kTransactionTypeDelete, makeCall("D2", "5", 1, 1))});
    ASSERT_EQ(decoded.size(), 4u);  // the undecodable record is left out
    ch::HandleInteractionsForDeserializedTransactions(decoded, &recorder);
    // The update U is among the decoded ones and yet leaves no trace, neither here nor among the
    // deleted.
    EXPECT_EQ(recorder.donated, std::vector<std::string>{"I"});
    EXPECT_EQ(recorder.deleted, (std::vector<std::string>{"D1", "D2"}));
    // Two identifiers in one call: one call for each would give 2.
    EXPECT_EQ(recorder.deleteCalls, 1);
}

}  // namespace
