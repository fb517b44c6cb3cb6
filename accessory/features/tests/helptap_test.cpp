// Helptap on an accessory connection: the accessory switch, the state
// subscription with its at-once and on-change messages, and the switch
// left off when the connection ends.

#include <gtest/gtest.h>

#include "accessory/features/helptap.h"
#include "accessory/features/tests/accessory_feature_fixture.h"
#include "platform/accessibility/helptap_settings.h"

namespace accessory {
namespace {

using platform::accessibility::HelptapSettings;
using testing::msg;
using testing::paramBytes;
using Bytes = platform::Bytes;
using Params = std::vector<std::pair<uint16_t, Bytes>>;

class HelptapTest : public testing::AccessoryFeatureFixture {
  protected:
    void SetUp() override { connect({0x5400, 0x5401, 0x5402, 0x5404}, {0x5403}); }
};

TEST_F(HelptapTest, TheAccessorySwitchFollowsTheAccessoryAndIsOffAtTheEnd) {
    ASSERT_FALSE(HelptapSettings::accessorySwitch());
    EXPECT_EQ(receive(msg(kAcp2MsgStartHelptap)), 0);
    EXPECT_TRUE(HelptapSettings::accessorySwitch());
    EXPECT_EQ(receive(msg(kAcp2MsgStartHelptap)), 0);  // already on
    EXPECT_TRUE(HelptapSettings::accessorySwitch());
    EXPECT_EQ(receive(msg(kAcp2MsgStopHelptap)), 0);
    EXPECT_FALSE(HelptapSettings::accessorySwitch());

    EXPECT_EQ(receive(msg(kAcp2MsgStartHelptap)), 0);
    connection_->tearDown();
    EXPECT_FALSE(HelptapSettings::accessorySwitch());
    EXPECT_EQ(Acp2MsgHelptapHandler(nullptr, nullptr), -1);
}

TEST_F(HelptapTest, ASubscriptionHearsTheStateAtOnceAndAtEachChange) {
    ASSERT_TRUE(HelptapSettings::setEnabled(true));
    EXPECT_EQ(receive(msg(kAcp2MsgStartHelptapInformation)), 0);
    ASSERT_TRUE(HelptapSettings::setEnabled(false));
    EXPECT_EQ(receive(msg(kAcp2MsgStopHelptapInformation)), 0);
    ASSERT_TRUE(HelptapSettings::setEnabled(true));
    auto sent = sentOf(kAcp2MsgHelptapInformation);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(paramBytes(*sent[0]), (Params{{0, {1}}}));
    EXPECT_EQ(paramBytes(*sent[1]), (Params{{0, {0}}}));
    EXPECT_FALSE(connection_->MsgHelptap()->helptapNotificationsStarted());
}

}  // namespace
}  // namespace accessory
