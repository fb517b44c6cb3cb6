// The media library messages across the real daemons: accycarrierd,
// accylinkd and the media service corvel-mediad run as processes under the
// test's root (accylinkd with the service's library entitlement, the test
// with its control entitlement), a client-port app (transport_client_app) carries the bytes, and this
// test is the accessory behind the app. Identification claims no media
// library message, so an accessory declaring them is refused by ID; one
// declaring none is taken, and its StartMediaLibraryInformation stops at the
// receive gate: no library list goes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "accessory/session/message.h"
#include "platform/ipc/service_address.h"
#include "platform/medialib/media_library.h"
#include "tests/support/accessory_rig.h"

namespace {

using namespace corvel::testing;

class MediaLibraryEndToEndTest : public AccessoryEndToEndTest {
  protected:
    MediaLibraryEndToEndTest() : AccessoryEndToEndTest(PortKind::ClientPort, "MEDIA-1") {}

    std::map<std::string, platform::Value::Dictionary> extraPolicy() const override {
        return {{ACCYLINKD_PATH, {{platform::medialib::kLibraryEntitlement, platform::Value(true)}}},
                {std::filesystem::read_symlink("/proc/self/exe").string(),
                 {{platform::medialib::kControlEntitlement, platform::Value(true)}}}};
    }
    void SetUp() override {
        AccessoryEndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        startDaemon("corvel-mediad", CORVEL_MEDIAD_PATH, platform::medialib::kServiceName);
    }
};

TEST_F(MediaLibraryEndToEndTest, DeclaringMediaLibraryMessagesIsRefusedAndAnUndeclaredStartSendsNoList) {
    // A library to offer, were the family admitted.
    auto store = platform::medialib::Store::open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setRadioEnabled(true));

    plugAccessory(2);
    ASSERT_TRUE(awaitFromDevice(0x1D00));
    send(*clientPortDeclaration("Car Stereo", messageIDs({0x4C00, 0x4C02, 0x4C03})));
    auto rejected = awaitFromDevice(0x1D03);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(paramBytes(*rejected, 6), (Bytes{0x4C, 0x00, 0x4C, 0x02, 0x4C, 0x03}));
    EXPECT_TRUE(waitUntil([&] {
        return link_.logged(
            "iapreject:  Param: MessagesSentByAccessory [msgID: 0x4c00 Reason: Unsupported] [msgID: 0x4c02 Reason: "
            "Unsupported] [msgID: 0x4c03 Reason: Unsupported]");
    }));

    send(*clientPortDeclaration("Car Stereo", {}));
    ASSERT_TRUE(awaitFromDevice(0x1D02));
    ASSERT_TRUE(awaitFromDevice(0xAA00));
    authenticate("accessory-v2", "accessory-v2");
    ASSERT_TRUE(awaitFromDevice(0xAA05));
    send(*Acp2Message::createMsgWithID(0x4C00));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("msgID:4C00, NOT IDENTIFIED FOR !"); }));
    const auto sent = deviceIDs();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 0x4C01), 0);
    quit();
}

}  // namespace
