// Sends waiting for their relay report: reports, time-outs, ownership.

#include <gtest/gtest.h>

#include "companion/appchannel/acd_pending_sends.h"
#include "platform/appconnect/ac_constants.h"

using namespace companion;
using Clock = ACDPendingSends::Clock;

TEST(PendingSendsTest, AReportCallsTheHandlerOnceAndALateOneFindsNothing) {
    ACDPendingSends sends;
    int calls = 0;
    // Success adds 1 and an error adds 100, so the total tells both how often and how the handler
    // was called: a second success would give 2, an error 101.
    sends.add("A", "com.example.one", [&](const auto &e) { calls += e ? 100 : 1; }, Clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(sends.report("A", std::nullopt));
    EXPECT_FALSE(sends.report("A", std::nullopt));
    EXPECT_EQ(calls, 1);
}

TEST(PendingSendsTest, ASendWhoseReportNeverComesTimesOutWith7017) {
    ACDPendingSends sends;
    // All deadlines and expiry times are offsets from this one instant, so the test passes through
    // 25 seconds without waiting.
    const auto now = Clock::now();
    std::vector<std::pair<std::string, int64_t>> heard;
    // Makes a handler that notes its own send and the error code, with 0 for success.
    auto handler = [&](const std::string &id) {
        return [&heard, id](const std::optional<platform::Error> &e) { heard.emplace_back(id, e ? e->code() : 0); };
    };
    sends.add("due", "c", handler("due"), now + std::chrono::seconds(25));
    sends.add("later", "c", handler("later"), now + std::chrono::seconds(40));
    EXPECT_EQ(sends.expire(now + std::chrono::seconds(24)), 0u);
    // The deadline itself counts as expired: nothing ends at 24 seconds, and the send due at 25
    // ends at exactly 25.
    EXPECT_EQ(sends.expire(now + std::chrono::seconds(25)), 1u);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(std::string("due"), int64_t{platform::appconnect::ACErrorTransferTimedOut}));
    // Its report, should it come after all, changes nothing.
    EXPECT_FALSE(sends.report("due", std::nullopt));
    // What is left is the send due at 40 seconds.
    EXPECT_EQ(sends.size(), 1u);
}

TEST(PendingSendsTest, OnlyTheOwningAppPairMayNameASend) {
    ACDPendingSends sends;
    const std::string id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // An entry added with a null handler is still counted by size, which is why the count below is
    // 1.
    sends.add(id, "com.example.one", nullptr, Clock::now() + std::chrono::hours(1));
    EXPECT_EQ(sends.ownedSendID(id, "com.example.one"), id);
    // The lookup ignores case and answers with the spelling under which the send was added.
    EXPECT_EQ(sends.ownedSendID("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "com.example.one"), id);
    // An ID that exists but belongs to another app gives the same empty answer as an unknown one.
    EXPECT_FALSE(sends.ownedSendID(id, "com.example.other"));
    EXPECT_FALSE(sends.ownedSendID("00000000-0000-4000-8000-000000000000", "com.example.one"));
    // A transfer waits for no handler and is owned all the same, until its report.
    const std::string transfer = "0B5F4A5E-8C1D-4E0A-9B7E-2F6D3C4B5A69";
    sends.own(transfer, "com.example.one");
    EXPECT_EQ(sends.ownedSendID(transfer, "com.example.one"), transfer);
    EXPECT_FALSE(sends.ownedSendID(transfer, "com.example.other"));
    EXPECT_EQ(sends.size(), 1u);  // no handler waits for it
    // Ends the ownership; from here even the owner gets no ID back.
    sends.forget(transfer);
    EXPECT_FALSE(sends.ownedSendID(transfer, "com.example.one"));
}
