// The daemon's dispatch table: sorted, complete for the families built, and
// every row found by the control session's search.

#include <gtest/gtest.h>

#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

TEST(MsgHandlerTableTest, EveryRowIsSortedHandledAndFound) {
    const auto table = Acp2MsgHandlerTable();
    EXPECT_TRUE(Acp2MsgHandlerTableIsSorted(table));
    std::vector<uint16_t> ids;
    for (const msgHandlerEntry_ &row : table) {
        EXPECT_NE(row.handler, nullptr) << std::hex << row.msgID;
        ids.push_back(row.msgID);
    }
    // Identification, authentication and the device notifications.
    for (uint16_t id : {0x1D01, 0x1D05, 0x1D06, 0xAA01, 0xAA03, 0xAA06, 0xAA10, 0xAA12, 0xAA14, 0xAA15, 0x4E01, 0x4E03,
                        0x4E05})
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;

    corvel::testing::TempRoot root;
    auto connection = testing::TestIdentityConnection::create(std::make_shared<testing::TestIdentityPort>(), 1, table);
    auto session = connection->ControlSession();
    for (const msgHandlerEntry_ &row : table) EXPECT_EQ(session->getMsgHandlerForID(row.msgID), row.handler);
    EXPECT_EQ(session->getMsgHandlerForID(0x1D03), nullptr);
    EXPECT_EQ(session->getMsgHandlerForID(0xFFFF), nullptr);
    connection->tearDown();
}

}  // namespace
}  // namespace accessory
