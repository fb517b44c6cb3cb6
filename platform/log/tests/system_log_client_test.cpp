/*
 * Checks that a client's filter mask decides both what it says it would send and what it writes,
 * using a memory sink to see what got through.
 */
#include "platform/log/system_log_client.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

using platform::log::SystemLogClient;

TEST(SystemLogClientTest, FilterMaskDecidesWhatIsWritten) {
    platform::log::setStderrEnabled(false);
    platform::log::MemorySink sink;
    auto client = SystemLogClient::open("tool", "com.example.facility", SystemLogClient::kOptionConnectAtOnce);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options(), SystemLogClient::kOptionConnectAtOnce);
    // 63 has bits 0 to 5 set, so level 5 passes, while level 6 would need bit 64.
    client->setFilterMask(63);
    EXPECT_TRUE(client->wouldSend(5));
    EXPECT_FALSE(client->wouldSend(6));
    EXPECT_FALSE(client->wouldSend(-1));
    EXPECT_EQ(client->write(5, "noticed"), 0);
    EXPECT_EQ(client->write(6, "informed"), 1);
    EXPECT_TRUE(sink.contains("tool[com.example.facility]: noticed"));
    EXPECT_FALSE(sink.contains("informed"));
    platform::log::setStderrEnabled(true);
}

TEST(SystemLogClientTest, EmptyIdentDoesNotOpen) { EXPECT_FALSE(SystemLogClient::open("", "f", 0)); }

}  // namespace
