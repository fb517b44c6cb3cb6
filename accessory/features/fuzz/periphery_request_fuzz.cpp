// What app-side services hand accylinkd for an accessory: the screen
// reader's answers (a property list) and shared destinations (a keyed
// archive of a dictionary), read as the daemon's IPC requests read them and
// turned into messages on a connection that lets everything through.
//
// Input: a mode byte (bit 0: destination archive), then the bytes.

#include <cstdint>
#include <cstdlib>

#include "accessory/features/destination_sharing.h"
#include "accessory/features/narrio.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

using namespace accessory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        setenv("CORVEL_ROOT", "/nonexistent/corvel-periphery-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
        return true;
    }();
    (void)setUp;
    if (size < 1 || size > 0x10000) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    auto port = std::make_shared<testing::TestIdentityPort>();
    auto connection = testing::TestIdentityConnection::create(port, 2, Acp2MsgHandlerTable());
    connection->admitAll = true;
    connection->setIdentificationState(kAcp2IdentStateIdentified);
    if (data[0] & 1) {
        auto parameters = platform::archive::unarchiveValue(bytes);
        auto feature = connection->MsgDestinationSharing();
        feature->setEnabled(true);
        if (parameters) feature->sendDesitinationInformationMessageWithParametersIdentifier(*parameters, "fuzz");
    } else if (auto info = platform::plist::parse(bytes)) {
        auto narrio = connection->MsgNarrio();
        narrio->setInformationMask(data[0] >> 1 & 7);
        narrio->setPropertyMask(data[0] >> 4);
        sendAccessibilityResponseToAccessory(*info, connection);
    }
    connection->tearDown();
    return 0;
}
