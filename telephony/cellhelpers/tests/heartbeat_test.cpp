// The heartbeat's probe packet and checksum, which datagrams count as the
// answer, a probe to the loopback address, and one timer after two starts.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/prefs/prefs.h"
#include "telephony/cellhelpers/heartbeat.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;

TEST(HeartbeatTest, TheProbeIsThirtySixBytesWithAValidChecksum) {
    uint8_t packet[kHeartbeatProbeSize];
    BuildHeartbeatProbe(packet, 0x1234, timeval{0x01020304, 0x0a0b0c});
    EXPECT_EQ(packet[0], 8);
    EXPECT_EQ(packet[1], 0);
    EXPECT_EQ(packet[4], 0x12);
    EXPECT_EQ(packet[5], 0x34);
    EXPECT_EQ(packet[6] | packet[7], 0);
    for (size_t i = 8; i < 28; ++i) EXPECT_EQ(packet[i], 0) << i;
    uint32_t seconds = 0, micros = 0;
    std::memcpy(&seconds, packet + 28, 4);
    std::memcpy(&micros, packet + 32, 4);
    EXPECT_EQ(seconds, 0x01020304u);
    EXPECT_EQ(micros, 0x0a0b0cu);
    // A packet with its checksum in place sums to zero.
    EXPECT_EQ(InternetChecksum(packet, sizeof packet), 0);
    // RFC 1071's example words, and an odd length.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(InternetChecksum(words, sizeof words), static_cast<uint16_t>(~0xddf2));
    const uint8_t odd[] = {0x01};
    EXPECT_EQ(InternetChecksum(odd, 1), static_cast<uint16_t>(~0x0100));
}

TEST(HeartbeatTest, OnlyAnEchoReplyWithOurIdentifierIsTheAnswer) {
    auto reply = [](uint8_t type, uint16_t id, size_t icmpLength, size_t ipHeader) {
        std::vector<uint8_t> d(ipHeader + icmpLength, 0);
        if (ipHeader) d[0] = static_cast<uint8_t>(0x40 | (ipHeader / 4));
        if (icmpLength >= 6) {
            d[ipHeader] = type;
            d[ipHeader + 4] = static_cast<uint8_t>(id >> 8);
            d[ipHeader + 5] = static_cast<uint8_t>(id);
        }
        return d;
    };
    struct Case {
        std::vector<uint8_t> datagram;
        bool answer;
    } cases[] = {
        {reply(0, 0x4242, 36, 20), true},  {reply(0, 0x4242, 36, 0), true}, {reply(0, 0x4242, 64, 24), true},
        {reply(0, 0x4243, 36, 20), false}, {reply(8, 0x4242, 36, 20), false}, {reply(0, 0x4242, 35, 20), false},
        {reply(0, 0x4242, 35, 0), false},  {{0x4f}, false},                  {{0x41, 0, 0}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsHeartbeatAnswer(c.datagram.data(), c.datagram.size(), 0x4242), c.answer)
            << c.datagram.size() << " bytes";
    EXPECT_FALSE(IsHeartbeatAnswer(nullptr, 0, 0x4242));
}

bool icmpSocketsAvailable() {
    for (int type : {SOCK_RAW, SOCK_DGRAM}) {
        int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
    }
    return false;
}

TEST(HeartbeatTest, AProbeToTheLoopbackAddressIsAnswered) {
    if (!icmpSocketsAvailable()) GTEST_SKIP() << "no ICMP socket for this user";
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::prefs::setValue(kHeartbeatSettingsDomain, kHeartbeatTargetKey, platform::Value("127.0.0.1")));
    EXPECT_TRUE(SendHeartbeatProbe());
    // A host name is resolved at each probe.
    ASSERT_TRUE(platform::prefs::setValue(kHeartbeatSettingsDomain, kHeartbeatTargetKey, platform::Value("localhost")));
    EXPECT_TRUE(SendHeartbeatProbe());
}

TEST(HeartbeatTest, TwoStartsLeaveOneTimerAndAStopClearsIt) {
    corvel::testing::TempRoot root;
    HeartbeatSetEnabled(nullptr, true);
    HeartbeatSetEnabled(nullptr, true);
    EXPECT_TRUE(HeartbeatCopyState().timerRunning);
    HeartbeatSetEnabled(nullptr, false);
    HeartbeatStateCopy state = HeartbeatCopyState();
    EXPECT_FALSE(state.timerRunning);
    EXPECT_EQ(state.token, 0u);
    HeartbeatSetEnabled(nullptr, false);
    EXPECT_FALSE(HeartbeatCopyState().timerRunning);
}

}  // namespace
