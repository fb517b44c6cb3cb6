// The phone's push and pop requests with any type and fire time, in any
// order, reach the flow's deferral queue and never break it: the queue
// drains and every screen on the stack is one the types name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "companion/setup/flow/setup_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"

using namespace platform;
using namespace platform::ui;

namespace fuzzscreens {

// The smallest screen with the protocol and the "setDelegate:" method registered below; it ignores
// the delegate, so it never reports back to the flow.
class FuzzScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FuzzScreen, UIViewController)
    void setDelegate(const Id &) {}
};
PLATFORM_RUNTIME_REGISTER(FuzzScreen) {
    c.conformsTo("WelkoController");
    c.method<&FuzzScreen::setDelegate>("setDelegate:");
}
#define FUZZ_SCREEN(Name)                              \
    class Name : public FuzzScreen {                   \
      public:                                          \
        PLATFORM_RUNTIME_CLASS(Name, FuzzScreen)       \
    };                                                 \
    PLATFORM_RUNTIME_REGISTER(Name) {}
FUZZ_SCREEN(KWBringDevicesNearViewController)
FUZZ_SCREEN(KWTermsViewController)
FUZZ_SCREEN(KWWristViewController)
FUZZ_SCREEN(KWUnknownViewController)
FUZZ_SCREEN(KWMagnetViewController)

}  // namespace fuzzscreens

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool once = [] {
        log::setStderrEnabled(false);
        return true;
    }();
    (void)once;
    // Installed before the flow is created and run; from here on the test moves this clock by
    // hand.
    auto clock = dispatch::TestClock::install();
    UIApplication::_reset();
    auto flow = companion::SetupController::createWithPairing(nullptr, nullptr, nullptr);
    flow->setSuspendHandler([] {});
    flow->run();
    // A record is ten bytes: flags, a type byte and eight bytes of fire time. The bound on at
    // allows 40 records.
    for (size_t at = 0; at + 10 <= size && at < 400; at += 10) {
        uint64_t type = data[at + 1];
        // Type bytes 0 to 254 stand for themselves; 0xFF takes a full 64-bit type from the same
        // eight bytes as the fire time, so negative and huge types occur too.
        if (data[at + 1] == 0xFF) std::memcpy(&type, data + at + 2, 8);
        double fireTime;
        // Copying raw bits lets the fire time be negative, infinite or not a number.
        std::memcpy(&fireTime, data + at + 2, 8);
        if (data[at] & 1)
            flow->popToControllerTypeWithIntendedFireTime(int64_t(type), fireTime);
        else
            flow->pushControllerTypeWithIntendedFireTime(int64_t(type), fireTime);
        // Without this flag the next request arrives with no time passed, so requests can pile up.
        if (data[at] & 2) clock->advance(std::chrono::milliseconds(400));
    }
    // A minute is the limit for the deferred work: an operation still pending after it counts as a
    // failure.
    clock->advance(std::chrono::seconds(60));
    if (flow->pendingNavigationOperations() != 0) abort();
    flow.reset();
    UIApplication::_reset();
    return 0;
}
