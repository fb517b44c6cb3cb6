// The workspace change log: anchors of recorded batches, what a query for an
// anchor answers, clearing after a session, the persisted anchor.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_workspace_change_log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using Anchor = TARWorkspaceChangeLogAnchor;
using platform::Value;

// Checks a TARWorkspaceChangeLog from outside: batches go in under a database UUID and a sequence
// number, and come back as entry anchors, query answers and a start anchor. Anchors are written as
// UUID, sequence number and subsequence number, the last being 0 when left out. Batches are added
// directly, while reads and clears run inside performClientWorkWithBlock, because queries and
// clears stop the process when made off the log's queue. Small helpers turn short names into
// changes and back, so the cases can be tables of names and anchors. The anchor kept in
// preferences is checked apart from any log.
const Value::Uuid U = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// A second database, whose anchors have no order relative to those of U.
const Value::Uuid V = *Value::Uuid::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

// A leading "-" makes a deletion of the rest of the name, anything else an application with that
// sync id. So {"b", "-c"} becomes an application b followed by a deletion of c, in that order.
TARChanges changesNamed(std::vector<std::string> names) {
    TARChanges out;
    for (auto &n : names) {
        if (n.starts_with("-")) {
            out.push_back(std::make_shared<platform::companionsync::SYDeletedObject>(n.substr(1)));
        } else {
            auto app = std::make_shared<TARPBApplicationWrapper>();
            app->setSyncId(n);
            out.push_back(app);
        }
    }
    return out;
}

// The reverse of changesNamed, so a test can compare an answer with the names it put in, order
// included.
std::vector<std::string> namesOf(const TARChanges &changes) {
    std::vector<std::string> out;
    for (const auto &c : changes)
        out.push_back((c->changeType() == platform::companionsync::SYChangeTypeDelete ? "-" : "") +
                      c->objectIdentifier());
    return out;
}

// Copies the anchors out while inside the block, so the caller can compare them without being on
// the log's queue.
std::vector<Anchor> anchorsOf(TARWorkspaceChangeLog &log) {
    std::vector<Anchor> out;
    log.performClientWorkWithBlock([&] {
        for (const auto &e : log.entries()) out.push_back(e.anchor());
    });
    return out;
}

// The optional is filled by the block and read straight after, which relies on
// performClientWorkWithBlock having run the block before it returns.
Anchor startOf(TARWorkspaceChangeLog &log) {
    std::optional<Anchor> a;
    log.performClientWorkWithBlock([&] { a = log.startAnchor(); });
    return *a;
}

// A log started at (U, 5, 0) with batches at (U, 5), (U, 5) and (U, 6).
std::shared_ptr<TARWorkspaceChangeLog> threeBatchLog() {
    // The start anchor already holds subsequence 0 at sequence 5, so the first batch there gets 1
    // and the second 2. The batch at sequence 6 is the first at its state and gets 0.
    auto log = std::make_shared<TARWorkspaceChangeLog>(Anchor(U, 5));
    log->addChangesUUIDSequenceNumber(changesNamed({"a"}), U, 5);
    log->addChangesUUIDSequenceNumber(changesNamed({"b", "-c"}), U, 5);
    log->addChangesUUIDSequenceNumber(changesNamed({"d"}), U, 6);
    return log;
}

TEST(TARWorkspaceChangeLog, BatchesAtOneStateGetRisingSubSequenceNumbers) {
    auto log = threeBatchLog();
    EXPECT_EQ(anchorsOf(*log), (std::vector<Anchor>{Anchor(U, 5, 1), Anchor(U, 5, 2), Anchor(U, 6, 0)}));
    EXPECT_EQ(startOf(*log), Anchor(U, 5, 0));

    // An empty batch still makes an entry.
    log->addChangesUUIDSequenceNumber({}, U, 6);
    EXPECT_EQ(anchorsOf(*log).back(), Anchor(U, 6, 1));
}

TEST(TARWorkspaceChangeLog, ANewLogAnswersItsOwnAnchorWithNothing) {
    auto log = std::make_shared<TARWorkspaceChangeLog>(Anchor(U, 5));
    log->performClientWorkWithBlock([&] {
        // Asking a log without entries for its own start gives an empty list, which means nothing
        // has changed. A truncated answer would instead mean the log cannot tell.
        auto r = log->changesSinceAnchor(Anchor(U, 5, 0));
        EXPECT_FALSE(r.isTruncated());
        ASSERT_TRUE(r.changes());
        EXPECT_TRUE(r.changes()->empty());
        EXPECT_EQ(r.anchor(), Anchor(U, 5, 0));
    });
}

TEST(TARWorkspaceChangeLog, ChangesSinceAnAnchor) {
    struct Case {
        const char *name;
        std::optional<Anchor> asked;
        bool truncated;
        std::vector<std::string> changes;
    };
    // A query includes the entry at the asked anchor: (5, 2) gives back b and -c as well as d. An
    // anchor needs no entry of its own, so (5, 3), which sorts after (5, 2) and before (6, 0),
    // gives just d. Truncation comes from an anchor before the start, from another database, or
    // from none at all.
    const std::vector<Case> cases = {
        {"the first entry's anchor includes that entry", Anchor(U, 5, 1), false, {"a", "b", "-c", "d"}},
        {"the second entry's anchor", Anchor(U, 5, 2), false, {"b", "-c", "d"}},
        {"between two entries", Anchor(U, 5, 3), false, {"d"}},
        {"later than every entry", Anchor(U, 7, 0), false, {}},
        {"the start anchor itself", Anchor(U, 5, 0), false, {"a", "b", "-c", "d"}},
        {"before the start", Anchor(U, 4, 0), true, {}},
        {"another database", Anchor(V, 5, 1), true, {}},
        {"no anchor", std::nullopt, true, {}},
    };
    auto log = threeBatchLog();
    log->performClientWorkWithBlock([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            auto r = log->changesSinceAnchor(c.asked);
            EXPECT_EQ(r.isTruncated(), c.truncated);
            // The answer carries the log's latest anchor even when truncated or empty, whatever
            // was asked.
            EXPECT_EQ(r.anchor(), Anchor(U, 6, 0));
            if (c.truncated) {
                EXPECT_FALSE(r.changes());
            } else {
                // A failed ASSERT leaves the lambda, not just this case, so the cases after it
                // would not run.
                ASSERT_TRUE(r.changes());
                EXPECT_EQ(namesOf(*r.changes()), c.changes);
            }
        }
    });
}

TEST(TARWorkspaceChangeLog, ClearingUpToAnAnchor) {
    struct Case {
        const char *name;
        std::optional<Anchor> upTo;
        Anchor start;
        std::vector<Anchor> left;
    };
    const std::vector<Anchor> all = {Anchor(U, 5, 1), Anchor(U, 5, 2), Anchor(U, 6, 0)};
    // Clearing includes the entry at the given anchor, and the new start is the last entry
    // removed, not the anchor asked for: (5, 9) removes (5, 1) and (5, 2) and starts at (5, 2),
    // and (9, 0) starts at (6, 0).
    const std::vector<Case> cases = {
        {"a middle entry leaves the later ones", Anchor(U, 5, 2), Anchor(U, 5, 2), {Anchor(U, 6, 0)}},
        {"between entries starts at the last one cleared", Anchor(U, 5, 9), Anchor(U, 5, 2), {Anchor(U, 6, 0)}},
        {"the last entry empties the log", Anchor(U, 6, 0), Anchor(U, 6, 0), {}},
        {"past the last entry empties the log", Anchor(U, 9, 0), Anchor(U, 6, 0), {}},
        {"the start anchor changes nothing", Anchor(U, 5, 0), Anchor(U, 5, 0), all},
        {"before the start changes nothing", Anchor(U, 4, 0), Anchor(U, 5, 0), all},
        {"another database changes nothing", Anchor(V, 9, 0), Anchor(U, 5, 0), all},
        {"no anchor changes nothing", std::nullopt, Anchor(U, 5, 0), all},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing changes the log, so each case needs a fresh one.
        auto log = threeBatchLog();
        log->performClientWorkWithBlock([&] { log->clearChangesUpToAnchor(c.upTo); });
        EXPECT_EQ(startOf(*log), c.start);
        EXPECT_EQ(anchorsOf(*log), c.left);
    }

    auto empty = std::make_shared<TARWorkspaceChangeLog>(Anchor(U, 5));
    // With no entry to remove the start stays at 5, although the anchor asked for is 8.
    empty->performClientWorkWithBlock([&] { empty->clearChangesUpToAnchor(Anchor(U, 8)); });
    EXPECT_EQ(startOf(*empty), Anchor(U, 5));
}

TEST(TARWorkspaceChangeLog, ANewDatabaseEmptiesTheLog) {
    auto log = threeBatchLog();
    // The batch that brings the new database is not kept as an entry: the log drops everything and
    // starts at that batch's state, (V, 9, 0).
    log->addChangesUUIDSequenceNumber(changesNamed({"e"}), V, 9);
    EXPECT_TRUE(anchorsOf(*log).empty());
    EXPECT_EQ(startOf(*log), Anchor(V, 9, 0));
    log->performClientWorkWithBlock([&] {
        EXPECT_TRUE(log->changesSinceAnchor(Anchor(U, 6, 0)).isTruncated());
        auto r = log->changesSinceAnchor(Anchor(V, 9, 0));
        EXPECT_FALSE(r.isTruncated());
        EXPECT_TRUE(r.changes()->empty());
    });
}

TEST(TARWorkspaceChangeLog, ClearingAllStartsAtTheLastAnchor) {
    auto log = threeBatchLog();
    log->performClientWorkWithBlock([&] { log->clearAllChanges(); });
    EXPECT_TRUE(anchorsOf(*log).empty());
    EXPECT_EQ(startOf(*log), Anchor(U, 6, 0));
    // The start left by clearing is (6, 0), so the next batch at sequence 6 continues with
    // subsequence 1 instead of reusing 0.
    log->addChangesUUIDSequenceNumber(changesNamed({"e"}), U, 6);
    EXPECT_EQ(anchorsOf(*log), (std::vector<Anchor>{Anchor(U, 6, 1)}));
}

TEST(TARWorkspaceChangeLog, PastTheEntryLimitTheLogEmptiesAndAsksForAReset) {
    auto log = std::make_shared<TARWorkspaceChangeLog>(Anchor(U, 1));
    std::atomic<int> resets{0};
    log->setMaximumEntries(3);
    log->setOverflowHandler([&] { ++resets; });
    // Sequences 2, 3 and 4 make three entries, which is exactly the limit and does not overflow
    // yet.
    for (uint64_t n = 2; n <= 4; ++n) log->addChangesUUIDSequenceNumber(changesNamed({"x"}), U, n);
    EXPECT_EQ(anchorsOf(*log).size(), 3u);
    EXPECT_EQ(resets.load(), 0);
    // The fourth batch passes the limit. It is dropped along with the three before it, the start
    // moves to its state (U, 5, 0), and the handler runs once.
    log->addChangesUUIDSequenceNumber(changesNamed({"y"}), U, 5);
    EXPECT_TRUE(anchorsOf(*log).empty());
    EXPECT_EQ(startOf(*log), Anchor(U, 5));
    EXPECT_EQ(resets.load(), 1);
    // The phone's older anchor can no longer be answered from the log.
    log->performClientWorkWithBlock([&] { EXPECT_TRUE(log->changesSinceAnchor(Anchor(U, 2)).isTruncated()); });
}

TEST(TARWorkspaceChangeLog, AnchorOrderAndText) {
    EXPECT_TRUE(Anchor(U, 5, 1).isComparableToAnchor(Anchor(U, 9)));
    EXPECT_FALSE(Anchor(U, 5, 1).isComparableToAnchor(Anchor(V, 5, 1)));
    EXPECT_EQ(Anchor(U, 5, 1).compare(Anchor(U, 5, 2)), std::weak_ordering::less);
    // The sequence number decides first: 6 with subsequence 0 comes after 5 with subsequence 9.
    EXPECT_EQ(Anchor(U, 6, 0).compare(Anchor(U, 5, 9)), std::weak_ordering::greater);
    // Equivalent does not mean the same anchor: these two differ in their UUID, so a caller has to
    // ask isComparableToAnchor before trusting the order.
    EXPECT_EQ(Anchor(U, 5, 1).compare(Anchor(V, 5, 1)), std::weak_ordering::equivalent);
    const auto text = Anchor(U, 5, 2).description();
    EXPECT_NE(text.find("UUID=E621E1F8-C36C-495A-93FC-0C247A3E6E5F; sequenceNumber=5; subSequenceNumber=2>"),
              std::string::npos)
        << text;
    TARWorkspaceChangeLogEntry entry(changesNamed({"a", "b"}), Anchor(U, 5));
    EXPECT_NE(entry.description().find("changeCount=2; anchor=<TARWorkspaceChangeLogAnchor"), std::string::npos);
}

TEST(TARWorkspaceChangeLog, PersistedAnchor) {
    corvel::testing::TempRoot root;
    const char *domain = "com.example.appregistry-test";
    EXPECT_FALSE(TARReadPersistedAnchor(domain));
    ASSERT_TRUE(TARWritePersistedAnchor(domain, Anchor(U, 5, 2)));
    // The subsequence number is not persisted: (5, 2) is written and (5, 0) is read back.
    EXPECT_EQ(TARReadPersistedAnchor(domain), Anchor(U, 5, 0));

    struct Case {
        const char *name;
        const char *key;
        Value value;
    };
    const std::vector<Case> broken = {
        {"UUID missing", kTARWorkspaceAnchorUUIDKey, Value()},
        {"UUID not a UUID", kTARWorkspaceAnchorUUIDKey, Value("not-a-uuid")},
        {"UUID not a string", kTARWorkspaceAnchorUUIDKey, Value(int64_t{7})},
        {"sequence number missing", kTARWorkspaceAnchorSequenceNumberKey, Value()},
        {"sequence number negative", kTARWorkspaceAnchorSequenceNumberKey, Value(int64_t{-1})},
    };
    for (const auto &c : broken) {
        SCOPED_TRACE(c.name);
        // Each case starts from a whole anchor and then spoils one key, so a failed read is down
        // to that key alone.
        ASSERT_TRUE(TARWritePersistedAnchor(domain, Anchor(U, 5)));
        ASSERT_TRUE(platform::prefs::setValue(domain, c.key, c.value));
        EXPECT_FALSE(TARReadPersistedAnchor(domain));
    }
}

TEST(TARWorkspaceChangeLogDeathTest, QueueBoundCallsOffTheQueueStop) {
    // The threadsafe style runs the binary again for each death check, instead of carrying on in a
    // fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto log = std::make_shared<TARWorkspaceChangeLog>(Anchor(U, 5));
    EXPECT_DEATH((void)log->changesSinceAnchor(Anchor(U, 5)), "assertion failed");
    EXPECT_DEATH(log->clearChangesUpToAnchor(Anchor(U, 6)), "assertion failed");
    EXPECT_DEATH(log->clearAllChanges(), "assertion failed");
}

}  // namespace
}  // namespace companion
