// Accessory control messages through a control session with the daemon's
// whole dispatch table, on a connection whose gates let every message
// through (authenticated, identified, everything declared), so every
// handler sees what an accessory can send. Handlers of later message
// families join by their rows; a family whose handlers need more of the
// connection extends the stand-in (identity_test_support.h).
//
// The first byte picks the connection: its control-session version and
// identification state, and whether authentication has started. The rest
// are the control session's bytes, cut into chunks by the second byte.

#include <cstdint>
#include <cstdlib>

#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/log/log.h"

using namespace accessory;

namespace {

// Nothing leaves the process: the device's own identity answers at once.
class QuietIdentity : public Acp2DeviceIdentity {
  public:
    void copyCertificate(uint32_t, Completion completion) override { completion(platform::Bytes(4, 0xCE)); }
    void signChallenge(platform::Bytes, Completion completion) override { completion(platform::Bytes(8, 0x51)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = [] {
        platform::log::setStderrEnabled(false);
        // A root of its own with no accessory authority: certificates never chain.
        setenv("CORVEL_ROOT", "/nonexistent/corvel-dispatch-fuzz", 1);
        setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
        Acp2DeviceIdentity::setShared(std::make_shared<QuietIdentity>());
        Acp2AuthenticationController::setFailureTimeout(std::chrono::hours(1));
        return true;
    }();
    (void)setUp;
    if (size < 2 || size > 0x20000) return 0;
    const uint8_t mode = data[0];
    const size_t chunk = data[1] ? data[1] : size;
    data += 2;
    size -= 2;

    auto port = std::make_shared<testing::TestIdentityPort>(mode & 0x80 ? kAcp2PortTypeBluetooth : kAcp2PortTypeUSB);
    auto connection = testing::TestIdentityConnection::create(port, mode & 1 ? 2 : 1, Acp2MsgHandlerTable());
    connection->admitAll = true;
    static const int32_t kStates[] = {kAcp2IdentStateNotStarted, kAcp2IdentStateStarted, kAcp2IdentStateRejected,
                                      kAcp2IdentStateIdentified};
    connection->setIdentificationState(kStates[(mode >> 1) & 3]);
    if (mode & 8) connection->onMainQueue([&] { connection->AuthStatus()->startAuthentication(mode & 16); });

    for (size_t at = 0; at < size; at += chunk) {
        const size_t n = std::min(chunk, size - at);
        connection->receiveBytes(platform::Bytes(data + at, data + at + n));
    }
    for (auto &m : connection->sent())
        if (m->getRawMsgLength() == 0) abort();  // everything sent could be encoded
    connection->tearDown();
    return 0;
}
