// The find-an-app alert waits for the unlock, across the real daemons:
// accycarrierd, accylinkd, the alert service, the shell and the app
// registry run as processes; the device is locked through the shell when an
// accessory with a protocol no app declares arrives, and the alert shows
// only once the shell unlocks it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "accessory/session/message.h"
#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "tests/e2e/eaprotocol/ea_fixtures.h"

namespace {

using namespace corvel::testing;
namespace alert = platform::alert;
namespace shell = platform::shell;
namespace reg = platform::appregistry;

class FindAppLockEndToEndTest : public AppServicesEndToEndTest {
  protected:
    FindAppLockEndToEndTest() : AppServicesEndToEndTest(PortKind::ClientPort, "FINDAPP-1") {}

    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return {{ACCYLINKD_PATH, {{alert::kPostEntitlement, true}}},
                {self, {{alert::kRespondEntitlement, true}, {shell::kControlEntitlement, true}}}};
    }
};

TEST_F(FindAppLockEndToEndTest, TheAlertWaitsForTheShellToUnlockTheDevice) {
    ASSERT_TRUE(shell::setDeviceLocked(true));
    plugAccessory(1, {{2, accessory::kAcp2ServiceTypeEA, 1, false}});
    // A protocol no installed app declares, matched by the device.
    authenticateThenIdentify(*appProtocolDeclaration("Lost Accessory", "com.corvel.test.nobody"));

    ASSERT_TRUE(waitUntil([&] { return link_.logged("held back while the device is locked"); }, 20s));
    EXPECT_TRUE(alert::shownAlerts().empty());

    ASSERT_TRUE(shell::setDeviceLocked(false));
    ASSERT_TRUE(waitUntil([] { return alert::shownAlerts().size() == 1; }, 20s));
    EXPECT_EQ(alert::shownAlerts()[0].posterPid, link_.process.pid());
    quit();
}

}  // namespace
