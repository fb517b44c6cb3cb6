/*
 * Tests the cache-delete service and the space sweep end to end, over real IPC. In most tests this
 * process is daemon and asker at once: it writes an entitlement policy for an executable,
 * registers callbacks under a name, and then asks by that name. The policy has to be written
 * before the first ask, since the service looks up the entitlement when a peer connects. Two tests
 * go through other processes: one runs the control tool, the other starts this very binary several
 * times to write the sweep record at the same moment.
 */
#include "platform/cachedelete/cache_delete.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>

#include "platform/cachedelete/space_sweep.h"
#include "platform/ipc/connection.h"
#include "platform/paths/paths.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;

// Googletest builds a new fixture object for each test, so each has a root of its own, and the
// policy is written under it.
class CacheDeleteTest : public ::testing::Test {
  protected:
    // Grants the control entitlement to the one executable named. A failed ASSERT leaves only this
    // helper, not the test that called it.
    void entitle(const std::string &executable) {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{executable, {{cachedelete::kControlEntitlement, Value(true)}}}}));
    }
    // The path of the running test binary, or an empty string if it cannot be read. readlink adds
    // no terminating zero, so the string is built from the length it returns.
    static std::string self() {
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    corvel::testing::TempRoot root_;
};

TEST_F(CacheDeleteTest, CallbacksAnswerByNameAndUrgency) {
    entitle(self());
    // Atomic, because the callbacks write it on the registration's queue while the test reads it
    // on its own thread.
    std::atomic<int> lastUrgency{0};
    auto reg = cachedelete::registerService(
        "com.ovrin.test.cache-delete",
        [&](int urgency) {
            lastUrgency = urgency;
            return int64_t(1000) * urgency;
        },
        [&](int64_t bytes, int urgency) {
            lastUrgency = urgency;
            return bytes / 2;
        });
    ASSERT_TRUE(reg);
    Error error;
    // The first callback gives 1000 * 3 = 3000.
    EXPECT_EQ(cachedelete::copyPurgeableSpace("com.ovrin.test.cache-delete", 3, 5s, &error), 3000);
    // The second gives 800 / 2 = 400 and leaves its urgency, 2, in place of the earlier 3.
    EXPECT_EQ(cachedelete::purge("com.ovrin.test.cache-delete", 800, 2, 5s, &error), 400);
    EXPECT_EQ(lastUrgency, 2);
    EXPECT_FALSE(cachedelete::purge("com.ovrin.test.no-such", 1, 1, 5s, &error));
    EXPECT_EQ(error.code(), cachedelete::kErrorUnreachable);
}

// An urgency is a small number: one that no int holds is refused, never
// cut down to another (2^32 + 3 is not the critical 3).
TEST_F(CacheDeleteTest, AnUrgencyNoIntHoldsIsMalformed) {
    entitle(self());
    std::atomic<int> calls{0};
    auto reg = cachedelete::registerService(
        "com.ovrin.test.cache-delete", [&](int) { return int64_t(++calls); },
        [&](int64_t bytes, int) { return ++calls, bytes; });
    ASSERT_TRUE(reg);
    // The request is built by hand on a raw connection, because copyPurgeableSpace and purge take
    // an int urgency and could not carry these values.
    auto peer = ipc::Connection::createForService("com.ovrin.test.cache-delete", nullptr);
    ASSERT_TRUE(peer);
    peer->setEventHandler([](const Value &) {});
    peer->activate();
    for (const char *op : {"Purgeable", "Purge"}) {
        // Cut down to 32 bits, the first value would be 3 and the last -1. The middle one, 2^31,
        // is just one above the largest int.
        for (const int64_t urgency : {(int64_t{1} << 32) + 3, int64_t{1} << 31, std::numeric_limits<int64_t>::max()}) {
            // The keys are spelled out because their constants are local to the service's source
            // file. Purgeable ignores the amount, so one dictionary serves both operations.
            const Value reply = peer->sendWithReplySync(
                Value(Value::Dictionary{{"CacheDeleteOperation", Value(op)},
                                        {"CacheDeleteUrgency", Value(urgency)},
                                        {"CacheDeleteAmount", Value(int64_t{4096})}}),
                5s);
            ASSERT_TRUE(reply.isDictionary()) << op << " " << urgency;
            EXPECT_EQ(reply.get("CacheDeleteAmount"), nullptr) << op << " " << urgency;
            ASSERT_TRUE(reply.get("CacheDeleteError")) << op << " " << urgency;
            EXPECT_EQ(reply.get("CacheDeleteError")->stringValue(), "malformed request") << op << " " << urgency;
        }
    }
    // Six requests were sent, and none of them reached a callback.
    EXPECT_EQ(calls, 0);
    Error error;
    // The largest int is still accepted: the bound refuses only what the cast would change. The
    // callback gives back the 800 it was asked for.
    EXPECT_EQ(cachedelete::purge("com.ovrin.test.cache-delete", 800, std::numeric_limits<int>::max(), 5s, &error), 800);
    peer->cancel();
}

// What the daemons say they freed is summed, however much they claim: the
// sum is held at the largest amount, never wrapped into a debt.
TEST_F(CacheDeleteTest, TheSweepsSumIsHeldAtTheLargestAmount) {
    entitle(self());
    auto first = cachedelete::registerService("com.ovrin.test.sweep-a", nullptr,
                                              [](int64_t, int) { return int64_t(600); });
    // This daemon claims the largest amount there is, although it is asked for only the 400 still
    // missing after the first one's 600.
    auto second = cachedelete::registerService("com.ovrin.test.sweep-b", nullptr,
                                               [](int64_t, int) { return std::numeric_limits<int64_t>::max(); });
    ASSERT_TRUE(first && second);
    const Value request(Value::Dictionary{{cachedelete::kSweepVolumeKey, Value("/private/var")},
                                          {cachedelete::kSweepAmountKey, Value(int64_t(1000))},
                                          {cachedelete::kSweepUrgencyLimitKey, Value(4)}});
    auto answer = cachedelete::spaceSweep(request, 10s);
    ASSERT_TRUE(answer);
    // 600 plus the claim would overflow. The sweep compares the claim with the maximum less 600
    // before it adds, and settles on the maximum.
    EXPECT_EQ(*answer->get(cachedelete::kSweepAmountKey), Value(std::numeric_limits<int64_t>::max()));
}

TEST_F(CacheDeleteTest, AnUnentitledAskerIsRefused) {
    // The policy names some other executable, so this process asks without the entitlement.
    entitle("/nobody");
    int calls = 0;
    auto reg = cachedelete::registerService(
        "com.ovrin.test.cache-delete", [&](int) { return int64_t(++calls); }, nullptr);
    ASSERT_TRUE(reg);
    Error error;
    EXPECT_FALSE(cachedelete::copyPurgeableSpace("com.ovrin.test.cache-delete", 1, 5s, &error));
    EXPECT_EQ(error.code(), cachedelete::kErrorRefused);
    // The refusal comes before the callback, so an asker without the entitlement cannot make the
    // daemon do any work.
    EXPECT_EQ(calls, 0);
}

TEST_F(CacheDeleteTest, TheControlToolAsksARegisteredDaemon) {
    // Only the tool is entitled here, not this process: what counts is who asks, not who serves.
    entitle(CACHEDELETECTL_PATH);
    auto reg = cachedelete::registerService(
        "com.ovrin.test.cache-delete", [](int urgency) { return int64_t(7 * urgency); },
        [](int64_t bytes, int) { return bytes; });
    ASSERT_TRUE(reg);
    const std::string out = root_.path() + "/out";
    // Runs the tool through the shell and returns its exit code, or -1 if it did not exit
    // normally. The arguments are not quoted, so they must hold no spaces or shell characters.
    // Each run overwrites the output file.
    auto run = [&](const std::vector<std::string> &args) {
        std::string cmd = std::string("\"") + CACHEDELETECTL_PATH + "\"";
        for (const auto &a : args) cmd += " " + a;
        const int status = std::system((cmd + " >" + out).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run({"purgeable", "com.ovrin.test.cache-delete", "3"}), 0);
    // 7 * 3, printed as a bare number and a newline.
    EXPECT_EQ(corvel::testing::readFile(out), "21\n");
    EXPECT_EQ(run({"purge", "com.ovrin.test.cache-delete", "4096", "1"}), 0);
    EXPECT_EQ(corvel::testing::readFile(out), "4096\n");
    // Without the bytes and the urgency the tool must fail.
    EXPECT_NE(run({"purge", "com.ovrin.test.cache-delete"}), 0);
}

TEST_F(CacheDeleteTest, TheSpaceSweepAsksEachDaemonForWhatIsStillMissing) {
    entitle(self());
    // Each daemon notes the bytes it was asked for; 0 means it was never asked.
    std::atomic<int64_t> askedFirst{0}, askedSecond{0}, askedThird{0};
    auto first = cachedelete::registerService(
        "com.ovrin.test.sweep-a", nullptr, [&](int64_t bytes, int) { return askedFirst = bytes, int64_t(600); });
    auto second = cachedelete::registerService(
        "com.ovrin.test.sweep-b", nullptr, [&](int64_t bytes, int) { return askedSecond = bytes, bytes; });
    auto third = cachedelete::registerService(
        "com.ovrin.test.sweep-c", nullptr, [&](int64_t bytes, int) { return askedThird = bytes, bytes; });
    ASSERT_TRUE(first && second && third);
    third->cancel();  // gone: skipped
    // Cancelling a registration does not take its name out of the record, so all three are listed,
    // in the order they registered.
    EXPECT_EQ(cachedelete::sweepServices(),
              (std::vector<std::string>{"com.ovrin.test.sweep-a", "com.ovrin.test.sweep-b", "com.ovrin.test.sweep-c"}));
    const Value request(Value::Dictionary{{cachedelete::kSweepVolumeKey, Value("/private/var")},
                                          {cachedelete::kSweepAmountKey, Value(int64_t(1000))},
                                          {cachedelete::kSweepUrgencyLimitKey, Value(4)}});
    auto answer = cachedelete::spaceSweep(request, 10s);
    ASSERT_TRUE(answer);
    // The first daemon is asked for 1000 and frees 600, the second is asked for the remaining 400
    // and frees it all. Nothing is missing then, and the loop ends.
    EXPECT_EQ(*answer->get(cachedelete::kSweepAmountKey), Value(int64_t(1000)));
    EXPECT_EQ(askedFirst, 1000);
    EXPECT_EQ(askedSecond, 400);
    EXPECT_EQ(askedThird, 0);
    Error error;
    // The volume and the urgency limit are absent, so the request is refused before any daemon is
    // asked.
    EXPECT_FALSE(cachedelete::spaceSweep(Value(Value::Dictionary{{cachedelete::kSweepAmountKey, Value(int64_t(1))}}),
                                         1s, &error));
    EXPECT_EQ(error.code(), cachedelete::kErrorRefused);
}

// A record that is there but cannot be read is not taken for an empty one:
// a name is not recorded over it, and the names in it stay.
TEST_F(CacheDeleteTest, ARecordThatCannotBeReadTakesNoNameAndStays) {
    ASSERT_TRUE(cachedelete::recordSweepService("com.ovrin.test.kept-a"));
    ASSERT_TRUE(cachedelete::recordSweepService("com.ovrin.test.kept-b"));
    const std::string path = paths::resolve(cachedelete::kSweepServicesRecord);
    // With mode 0 the record is still there but cannot be opened, which is a different case from a
    // missing record: that one would be started afresh.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        EXPECT_FALSE(cachedelete::recordSweepService("com.ovrin.test.new"));
    }
    // The mode has to be restored before the check, because sweepServices gives an empty list for
    // a record it cannot read.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(cachedelete::sweepServices(),
              (std::vector<std::string>{"com.ovrin.test.kept-a", "com.ovrin.test.kept-b"}));
}

// A daemon's part of the test below: it records the names it is given, as
// each of its registrations would.
TEST(CacheDeleteSweepRecordChild, DISABLED_RecordsItsNames) {
    const char *prefix = std::getenv("CACHEDELETE_TEST_NAME_PREFIX");
    ASSERT_TRUE(prefix);
    // Results are not checked here. The parent looks for every name in the record once all the
    // children are done.
    for (int i = 0; i < 30; ++i) cachedelete::recordSweepService(std::string(prefix) + std::to_string(i));
}

// Daemons start together and each records its name in the one list: none
// is lost to another written at the same moment.
TEST_F(CacheDeleteTest, DaemonsRecordingAtOnceAllStayInTheSweep) {
    std::vector<ChildProcess> daemons;
    // Separate processes are needed: threads would already take turns on the mutex inside
    // recordSweepService, while processes have only the lock file between them.
    for (int d = 0; d < 8; ++d)
        daemons.push_back(ChildProcess::start(
            self(), {"--gtest_also_run_disabled_tests", "--gtest_filter=CacheDeleteSweepRecordChild.*"},
            {{"CACHEDELETE_TEST_NAME_PREFIX", "com.ovrin.test.daemon-" + std::to_string(d) + "."}}));
    for (auto &daemon : daemons) {
        auto status = daemon.wait(120s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    const auto names = cachedelete::sweepServices();
    const std::set<std::string> distinct(names.begin(), names.end());
    // Equal sizes mean that no name was recorded twice.
    EXPECT_EQ(distinct.size(), names.size());
    for (int d = 0; d < 8; ++d)
        for (int i = 0; i < 30; ++i) {
            // Built the same way as in the child, prefix and then index, for 8 * 30 = 240 names in
            // all.
            const std::string name = "com.ovrin.test.daemon-" + std::to_string(d) + "." + std::to_string(i);
            EXPECT_TRUE(distinct.count(name)) << name;
        }
}

}  // namespace
