// The transaction log: appends and their notification, batched reads from
// the persisted position, confirmations (whole and partial), truncation,
// damaged records and the one-time import of the old log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/archive/keyed_archive.h"
#include "platform/notify/center.h"
#include "platform/prefs/prefs.h"
#include "telephony/calllog/tests/calllog_test_support.h"
#include "telephony/calllog/transaction_log.h"
#include "tests/support/killed_writer.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ch = platform::callhistory;
using namespace calllog_testing;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using telephony::TransactionList;
using telephony::TransactionLog;

// Makes n transactions of one kind with running ids, so a read can be checked by id: batch(2, 2)
// gives call-2 and call-3. Tests that append several batches pass first to keep the ids distinct.
TransactionList batch(size_t n, size_t first = 0, uint32_t kind = ch::kTransactionTypeInsert) {
    TransactionList out;
    for (size_t i = 0; i < n; ++i) out.push_back(tx(kind, call("call-" + std::to_string(first + i))));
    return out;
}

// Dereferences the decoded call without a check, so it is only for records known to decode.
std::string idOf(const std::shared_ptr<ch::Transaction> &t) { return ch::unarchiveCall(t->record())->uniqueId(); }

// The position is stored in the preferences under the log's own path, which keeps the logs apart.
// The default ~0ull stands for no stored position and so differs from a stored 0.
uint64_t persistedOffset(const TransactionLog &log) {
    return platform::prefs::copyValue(telephony::kCallLedgerMirrorPreferencesDomain, log.path()).uintValue(~0ull);
}

class TransactionLogTest : public ::testing::Test {
  protected:
    // Opens the service's log, or a per-device log when a name is given, and waits until its
    // set-up is done. Import, repair and the check of the stored position have therefore happened
    // before a test looks at the file.
    std::shared_ptr<TransactionLog> open(const std::string &name = "") {
        auto log = name.empty() ? TransactionLog::initWithDescription("TransactionLog-NBX")
                                : TransactionLog::initWithFileNameWithDescription(name, "TransactionLog-RLY");
        EXPECT_TRUE(waitUntil([&] { return log->isReady(); }));
        return log;
    }
    // Writes past the log object, straight to the end of its file, to plant damage. The temporary
    // stream is closed at the end of the statement, so the bytes are in the file when this
    // returns.
    void appendRaw(const std::string &path, const platform::Bytes &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<const char *>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
    }
    TempRoot root_;
};

TEST_F(TransactionLogTest, AppendsAnnounceTheCountAndWhetherAnUpdateCame) {
    auto log = open();
    std::vector<platform::Value> posted;
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(telephony::kCallHistoryTransactionAddedNotification), nullptr, nullptr,
        [&](const platform::notify::Notification &n) { posted.push_back(n.userInfo); });
    // An empty append succeeds, but posts nothing and counts nothing.
    EXPECT_TRUE(log->append({}));
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(log->getTransactionCount(), 0u);

    EXPECT_TRUE(log->append(batch(2)));
    EXPECT_TRUE(log->append(batch(1, 2, ch::kTransactionTypeUpdate)));
    // Removed before the checks, since the observer refers to a local vector that must not be
    // written to after the test ends.
    platform::notify::Center::defaultCenter().removeObserver(token);
    ASSERT_EQ(posted.size(), 2u);
    // The posted number is the log's whole count, not the size of the append: 2 after the first,
    // then 2 + 1 = 3.
    EXPECT_EQ(posted[0].get(telephony::kCHTransactionCountKey)->uintValue(), 2u);
    // Without an update the key is absent, not present with a false value.
    EXPECT_FALSE(posted[0].contains(telephony::kCHTransactionUpdateKey));
    EXPECT_EQ(posted[1].get(telephony::kCHTransactionCountKey)->uintValue(), 3u);
    EXPECT_TRUE(posted[1].get(telephony::kCHTransactionUpdateKey)->boolValue());
}

TEST_F(TransactionLogTest, BatchesResumeAtTheFirstUnconfirmedRecordAfterARestart) {
    auto log = open();
    // Three appends of 50 give call-0 to call-149. The read below crosses the border between
    // appends, as its batch holds up to 100 records.
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(log->append(batch(50, i * 50)));
    auto first = log->getSomeTransactions();
    ASSERT_EQ(first.size(), 100u);
    log->readTransactionsProcessed(100);
    // All that was read is now confirmed, so the stored position and the read position in memory
    // are the same.
    EXPECT_EQ(persistedOffset(*log), log->fileOffset());
    EXPECT_EQ(log->getTransactionCount(), 50u);

    // A read not confirmed before the process stops is read again.
    EXPECT_EQ(log->getSomeTransactions().size(), 50u);
    // Dropping the object stands for the end of the process. Only the file and the stored position
    // carry over to the next one.
    log.reset();
    auto again = open();
    EXPECT_EQ(again->getTransactionCount(), 50u);
    auto rest = again->getSomeTransactions();
    ASSERT_EQ(rest.size(), 50u);
    // The first 100 records, call-0 to call-99, were confirmed, so reading goes on at call-100,
    // although the earlier object had read up to the end.
    EXPECT_EQ(idOf(rest.front()), "call-100");
    // Nothing is left to read, yet the 50 records still count until they are confirmed.
    EXPECT_TRUE(again->getSomeTransactions().empty());

    // Confirming the last record truncates the file and persists 0.
    again->readTransactionsProcessed(50);
    EXPECT_EQ(fs::file_size(again->path()), 0u);
    EXPECT_EQ(persistedOffset(*again), 0u);
    EXPECT_EQ(again->getTransactionCount(), 0u);
}

TEST_F(TransactionLogTest, APartialConfirmationPersistsOnlyWhatWasConfirmed) {
    auto log = open();
    ASSERT_TRUE(log->append(batch(10)));
    ASSERT_EQ(log->getTransactions().size(), 10u);
    // All 10 were read but only 4 are confirmed, so the stored position has to be the end of the
    // fourth record and not the place where reading stopped. Storing the latter would lose six
    // records at the next start.
    log->readTransactionsProcessed(4);
    EXPECT_EQ(log->getTransactionCount(), 6u);
    log.reset();
    auto again = open();
    auto rest = again->getTransactions();
    ASSERT_EQ(rest.size(), 6u);
    EXPECT_EQ(idOf(rest.front()), "call-4");
}

TEST_F(TransactionLogTest, APositionPastTheEndOfATruncatedFileReadsItFromTheStart) {
    auto log = open();
    ASSERT_TRUE(log->append(batch(3)));
    ASSERT_EQ(log->getTransactions().size(), 3u);
    // Only 2 of 3 are confirmed: confirming all of them would truncate the file and store 0, and
    // there would be no stale position to test.
    log->readTransactionsProcessed(2);
    ASSERT_GT(persistedOffset(*log), 0u);
    // The process stopped after truncating the file, before storing position 0.
    const std::string path = log->path();
    log.reset();
    fs::resize_file(path, 0);
    auto again = open();
    // Set-up notices that the position lies beyond the end of the empty file and stores 0 in its
    // place.
    EXPECT_EQ(persistedOffset(*again), 0u);
    // If the old position were kept, reading would start somewhere inside these new records and
    // take the wrong bytes for a length.
    ASSERT_TRUE(again->append(batch(4, 10)));
    auto read = again->getTransactions();
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(idOf(read.front()), "call-10");
}

TEST_F(TransactionLogTest, DamagedRecordsEndTheReadAndAreNotRetried) {
    // A record is a four-byte length, lowest byte first, and then the body. {3, 0, 0, 0} announces
    // the three bytes of "abc", and {0xff, 0xff, 0xff, 0x7f} announces 2147483647 bytes where only
    // two follow. In the first two cases the next record can still be found, in the last two it
    // cannot.
    struct Case {
        const char *what;
        platform::Bytes damage;
        size_t after;  // records read back after the damage
    } cases[] = {
        {"a zero length", {0, 0, 0, 0}, 1},
        {"a body that is no archive", {3, 0, 0, 0, 'a', 'b', 'c'}, 1},
        {"a length longer than the file", {0xff, 0xff, 0xff, 0x7f, 1, 2}, 0},
        {"a length prefix cut short", {7, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own root, so neither the file nor the stored position of the case
        // before it plays a part.
        TempRoot root;
        auto log = open();
        ASSERT_TRUE(log->append(batch(2)));
        // The log is open while the damage is added, so the repair made at set-up does not see it
        // and the reader has to cope.
        appendRaw(log->path(), c.damage);
        if (c.after) {
            ASSERT_TRUE(log->append(batch(c.after, 2)));
        }
        // The read stops at the damage and hands out the two good records before it.
        EXPECT_EQ(log->getTransactions().size(), 2u);
        auto next = log->getTransactions();
        // The second read starts behind the damage instead of meeting it again. It finds call-2
        // where a record was appended, and nothing where the rest of the file could not be split
        // into records.
        EXPECT_EQ(next.size(), c.after);
        if (!c.after) {
            EXPECT_EQ(log->fileOffset(), fs::file_size(log->path()));
            // Two confirmations are enough to empty the file: the damaged bytes never became a
            // transaction, so they must not hold back the truncation.
            log->readTransactionsProcessed(2);
            EXPECT_EQ(fs::file_size(log->path()), 0u);
        }
    }
}

TEST_F(TransactionLogTest, ARecordTornByAStopIsCutAtSetUpSoThatLaterAppendsStayReadable) {
    struct Case {
        const char *what;
        platform::Bytes torn;
    } cases[] = {
        {"a body cut short", {40, 0, 0, 0, 1, 2, 3, 4, 5}},
        {"a length prefix cut short", {7, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        auto log = open();
        ASSERT_TRUE(log->append(batch(2)));
        // The process stopped in the middle of writing a record.
        const std::string path = log->path();
        log.reset();
        // Added while no log object exists, so the next set-up is the first to see the torn end.
        appendRaw(path, c.torn);
        auto again = open();
        EXPECT_EQ(again->getTransactionCount(), 2u);
        ASSERT_TRUE(again->append(batch(2, 2)));
        auto read = again->getTransactions();
        // Had the torn bytes stayed, the length 40 with only five bytes behind it would take 35
        // bytes from the next record appended, and call-2 and call-3 would be unreadable.
        ASSERT_EQ(read.size(), 4u);
        EXPECT_EQ(idOf(read[2]), "call-2");
        EXPECT_EQ(idOf(read[3]), "call-3");
    }
}

TEST_F(TransactionLogTest, AWholeRecordThatDoesNotDecodeIsKeptAtSetUp) {
    auto log = open();
    ASSERT_TRUE(log->append(batch(1)));
    const std::string path = log->path();
    log.reset();
    appendRaw(path, {3, 0, 0, 0, 'a', 'b', 'c'});
    // The body has the full three bytes that its length announces, so this record is complete
    // though useless. Set-up cuts only an incomplete end, and the size must stay the same.
    const auto size = fs::file_size(path);
    auto again = open();
    EXPECT_EQ(fs::file_size(path), size);
}

TEST_F(TransactionLogTest, PutBackTransactionsGoBeforeTheUnreadOnesAndAStopMidwayLeavesTheOldFile) {
    auto log = open();
    ASSERT_TRUE(log->append(batch(3)));
    ASSERT_EQ(log->getTransactions().size(), 3u);
    // Confirms call-0 and leaves call-1 and call-2, which were read but still have to be kept.
    log->readTransactionsProcessed(1);
    const auto before = fs::file_size(log->path());
    // The worker itself: a forked child has no queue threads to run it.
    ASSERT_TRUE(corvel::testing::killedWhileWriting([&] { log->prependSync(batch(1, 10)); }));
    // The stopped write did not touch the real file, so the old records are still there to be
    // read.
    EXPECT_EQ(fs::file_size(log->path()), before);

    ASSERT_TRUE(log->prepend(batch(1, 10)));
    // One record put back plus the two unconfirmed ones. The confirmed call-0 does not return.
    EXPECT_EQ(log->getTransactionCount(), 3u);
    // Reopened so that the order is checked from the file and the stored position, not from what
    // the first object held in memory.
    log.reset();
    auto again = open();
    EXPECT_EQ(again->getTransactionCount(), 3u);
    auto read = again->getTransactions();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(idOf(read[0]), "call-10");
    EXPECT_EQ(idOf(read[1]), "call-1");
    EXPECT_EQ(idOf(read[2]), "call-2");
}

TEST_F(TransactionLogTest, AnAppendThatCannotWriteIsReportedAndNotCounted) {
    auto log = open();
    fs::remove(log->path());
    // The log does not make the missing file anew; it reports the failure and leaves the count
    // alone.
    EXPECT_FALSE(log->append(batch(3)));
    EXPECT_EQ(log->getTransactionCount(), 0u);
}

TEST_F(TransactionLogTest, ARecordAboveTheReadBoundIsNotWrittenAndTheRestStayReadable) {
    auto log = open();
    ch::CHRecentCall huge = call("call-huge");
    // The location text alone is as long as the largest allowed record, so the archive around it
    // is sure to exceed the bound.
    huge.setCallerIdLocation(std::string(telephony::kTransactionLogMaxRecordBytes, 'x'));
    TransactionList mixed = batch(1);
    mixed.push_back(tx(ch::kTransactionTypeInsert, huge));
    TransactionList after = batch(2, 1);
    mixed.insert(mixed.end(), after.begin(), after.end());
    // False means that not everything was written, not that nothing was. The order is call-0, the
    // huge record, call-1, call-2, and the three small ones are logged and counted, so a caller
    // that repeats the whole list would store them twice.
    EXPECT_FALSE(log->append(mixed));
    EXPECT_EQ(log->getTransactionCount(), 3u);
    auto read = log->getTransactions();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(idOf(read[0]), "call-0");
    EXPECT_EQ(idOf(read[2]), "call-2");
}

TEST_F(TransactionLogTest, APerDeviceLogLivesBesideTheServiceLogWithItsOwnPosition) {
    auto service = open();
    auto device = open("DEVICE-1");
    EXPECT_EQ(fs::path(device->path()).parent_path(), fs::path(service->path()).parent_path());
    EXPECT_EQ(fs::path(device->path()).filename(), "DEVICE-1.log");
    EXPECT_EQ(fs::path(service->path()).filename(), "transaction.log");
    EXPECT_EQ(fs::path(service->path()).parent_path().filename(), "CallHistoryTransactions");
    ASSERT_TRUE(device->append(batch(3)));
    ASSERT_TRUE(service->append(batch(3)));
    // Reads and confirms one of three, so the device's log stores a position above 0 instead of
    // being truncated.
    device->getNTransactions(1);
    device->readTransactionsProcessed(1);
    // The service's log has no stored position at all, which shows that the confirmation went to
    // the device's log alone.
    EXPECT_EQ(persistedOffset(*service), ~0ull);
    EXPECT_GT(persistedOffset(*device), 0u);
}

// An old log of exactly size bytes: one keyed archive of an array of one
// transaction whose record is padded to fit.
platform::Bytes oldLogOfSize(size_t size) {
    // A first guess that leaves 400 bytes for the archive around the record. The size has to be
    // greater than 400, or the unsigned subtraction wraps.
    size_t pad = size - 400;
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto t = std::make_shared<ch::Transaction>(ch::kTransactionTypeInsert, platform::Bytes(pad, 'x'));
        auto array = std::make_shared<platform::runtime::QFArray>(std::vector<platform::runtime::Id>{t});
        auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(array);
        if (!bytes) return {};
        if (bytes->size() == size) return *bytes;
        // Corrects the padding by the difference just measured: for a target of 4000, a result of
        // 4010 takes 10 off. The archive's own share can change with the length of the record, so
        // one correction may not be enough.
        pad = pad + size - bytes->size();
    }
    // Empty when no padding fits. Callers check the size before they use the result.
    return {};
}

TEST_F(TransactionLogTest, TheOldLogIsImportedUpToItsSizeLimitAndRemoved) {
    // 1048576 bytes is the largest old log that is imported; one byte more is refused.
    for (size_t size : {size_t{1048576}, size_t{1048577}}) {
        SCOPED_TRACE(size);
        TempRoot root;
        const std::string directory = TransactionLog::getDefaultLogDirectory();
        fs::create_directories(directory);
        platform::Bytes old = oldLogOfSize(size);
        ASSERT_EQ(old.size(), size);
        appendRaw(directory + "/tx.log", old);
        auto log = open();
        // The old file goes in both cases. Above the limit its transaction is dropped, and the
        // count below is 0.
        EXPECT_FALSE(fs::exists(directory + "/tx.log"));
        EXPECT_EQ(log->getTransactionCount(), size == 1048576 ? 1u : 0u);
    }
}

TEST_F(TransactionLogTest, AnOldLogThatCannotBeImportedWholeStaysForTheNextStart) {
    const std::string directory = TransactionLog::getDefaultLogDirectory();
    fs::create_directories(directory);
    platform::Bytes old = oldLogOfSize(4000);
    ASSERT_EQ(old.size(), 4000u);
    appendRaw(directory + "/tx.log", old);
    {
        // The disk fills up before the import is written.
        corvel::testing::FileSizeLimit full(100);
        auto log = open();
        EXPECT_TRUE(fs::exists(directory + "/tx.log"));
        EXPECT_EQ(log->getTransactionCount(), 0u);
        // No part of the failed import stays behind, so the next start can import the whole
        // without doubling anything.
        EXPECT_EQ(fs::file_size(log->path()), 0u);
    }
    // The block has ended, and with it the first log and then the size limit. This start finds the
    // old file again and imports its one transaction.
    auto log = open();
    EXPECT_FALSE(fs::exists(directory + "/tx.log"));
    EXPECT_EQ(log->getTransactionCount(), 1u);
}

}  // namespace
