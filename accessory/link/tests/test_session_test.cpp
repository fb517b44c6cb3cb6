// Test-session framing: messages put back together across packets, headers
// split across packets, lengths beyond the limit skipped, and sends cut into
// the link's packets.

#include "accessory/link/test_session.h"

#include <gtest/gtest.h>

#include <vector>

#include "accessory/link/tests/test_link.h"

namespace accessory::test {
namespace {

std::vector<std::vector<uint8_t>> gDelivered;

void record(Acp2TestSession_st *s) {
    const uint8_t *m = Acp2TestSessionMessage(s);
    gDelivered.emplace_back(m, m + Acp2TestSessionMessageLen(s));
}

std::vector<uint8_t> frame(uint8_t kind, uint8_t id, std::vector<uint8_t> data) {
    std::vector<uint8_t> f = {kind, id};
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (24 - 8 * i)));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

class TestSessionRecv : public ::testing::Test {
  protected:
    void SetUp() override {
        gDelivered.clear();
        Acp2TestSessionCreate2(nullptr, 4, 3, &record, &session);
    }
    void TearDown() override { Acp2TestSessionReset(&session); }
    // Feeds the bytes in pieces cut at the given offsets.
    void feed(const std::vector<uint8_t> &bytes, std::vector<size_t> cuts) {
        size_t at = 0;
        cuts.push_back(bytes.size());
        for (size_t cut : cuts) {
            Acp2TestSessionHandleRecv(&session, bytes.data() + at, static_cast<uint32_t>(cut - at));
            at = cut;
        }
    }
    Acp2TestSession_st session{};
};

TEST_F(TestSessionRecv, MessagesArriveWholeHowEverTheInputIsCut) {
    const auto a = frame(0, 7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const auto b = frame(1, 8, {'h', 'i', 0});
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    struct Case {
        const char *name;
        std::vector<size_t> cuts;
    };
    const Case cases[] = {
        {"one chunk", {}},
        {"three packets", {8, 12}},
        {"header split", {1, 4}},
        {"second header split", {a.size() + 3}},
        {"byte by byte", [&] {
             std::vector<size_t> c;
             for (size_t i = 1; i < both.size(); ++i) c.push_back(i);
             return c;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gDelivered.clear();
        feed(both, c.cuts);
        ASSERT_EQ(gDelivered.size(), 2u);
        EXPECT_EQ(gDelivered[0], a);
        EXPECT_EQ(gDelivered[1], b);
    }
}

TEST_F(TestSessionRecv, AMessageBeyondTheLimitIsSkippedAndTheNextOneStillArrives) {
    Acp2TestSessionSetMaxMessageLength(&session, 16);
    const auto big = frame(0, 1, std::vector<uint8_t>(17, 0xEE));
    const auto ok = frame(0, 2, std::vector<uint8_t>(16, 0x11));
    std::vector<uint8_t> bytes = big;
    bytes.insert(bytes.end(), ok.begin(), ok.end());
    feed(bytes, {10, 20});
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0], ok);
    // A length that wraps with its header is refused the same way.
    Acp2TestSessionSetMaxMessageLength(&session, 0xFFFFFFFF);
    gDelivered.clear();
    std::vector<uint8_t> wrap = {0, 3, 0xFF, 0xFF, 0xFF, 0xFD};
    Acp2TestSessionHandleRecv(&session, wrap.data(), static_cast<uint32_t>(wrap.size()));
    EXPECT_TRUE(gDelivered.empty());
    EXPECT_EQ(session.msgTotalLen, 0u);
}

TEST(TestSessionSend, FramesAreCutIntoTheLinksPacketsAndEmptyOnesRefused) {
    TestLink t(64, 2);
    t.link->negotiatedParams.numSessionInfo = 1;
    t.link->negotiatedParams.sessionInfo[0] = {9, kAcp2ServiceTypeTest, 1, false};
    t.link->negotiatedParams.peerMaxPacketSize = 64;
    Acp2TestSession_st session{};
    Acp2TestSessionCreate2(t.link, 9, 3, nullptr, &session);
    const uint8_t byte = 1;
    EXPECT_EQ(Acp2TestSessionSend(&session, 0, 1, &byte, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Acp2TestSessionSend(nullptr, 0, 1, &byte, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Acp2TestSessionSend(&session, 0, 1, nullptr, 1, nullptr, nullptr, nullptr), 0);
    const uint32_t payload = Acp2LinkGetMaxSendPayloadSize(t.link, nullptr);
    std::vector<uint8_t> data(payload * 2, 0x5A);  // with the header, three packets
    EXPECT_EQ(Acp2TestSessionSend(&session, 0, 1, data.data(), static_cast<uint32_t>(data.size()), nullptr, nullptr,
                                  nullptr),
              1);
    EXPECT_EQ(Acp2ListArrayGetCount(t.link->sessionSendLists[kAcp2ServiceTypeTest]), 3u);
}

}  // namespace
}  // namespace accessory::test
