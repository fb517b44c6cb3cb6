#pragma once
// The embedded secure element's passcode application as a device of
// corvel-devregd: class "OvrinSecureElementPasscode", enabled by the
// machine description's Devices "SecureElement". A user client (type 0) is
// one session; its selectors answer scalars (framework error, status word,
// then what the operation gives) and a structure where it gives bytes:
//
//   1 allocate    slot, authorizing user; [token]  → error, status, write count; token
//   2 derive      slot; user hash                  → error, status, write count; derived data
//   3 reset       slot; token                      → error, status, write count
//   4 authorize   yes/no, slot; [token]            → error, status, write count
//   5 delete      slot                             → error, status, write count
//   6 get data                                     → error, status, write count, write limit, update byte; slot map
//   7 element (read-only)                          → hardware type, sequence counter, boot history sum,
//                                                    boot history readable (1/0)
//   8 pre-warm (read-only)                         → 1 when it worked
//
// Sessions are refused (kIOReturnNotPermitted) while the control says so.
// The control (kOpSecureElement, kControlEntitlement) injects faults:
// "fault" an operation name ("allocateSlot", "derive", "resetCounter",
// "authorizeUpdate", "deleteSlot", "getData") with "error" and "status", or
// "clear" one; "refuseSessions", "unstable" (booleans); "writeCount",
// "writeLimit" (numbers); "bootHistory" (an array of numbers). The
// element's memory (slots with their keys and tokens, update byte, write
// count and limit) is kept in kSecureElementFile, written after every
// change; faults and the boot history live only while the daemon runs.

#include <memory>

#include "platform/devreg/server/registry.h"
#include "platform/nearfield/simulated_element.h"

namespace platform::devreg::server {

inline constexpr const char *kSecureElementClass = "OvrinSecureElementPasscode";
inline constexpr const char *kSecureElementFile = "/var/db/devreg/secure_element.plist";

class SecureElementDevice : public Device {
  public:
    explicit SecureElementDevice(Registry &registry)
        : registry_(registry), element_(std::make_shared<nearfield::SimulatedElement>()) {}
    uint64_t attach();
    IOReturn open(uint64_t entry, uint32_t type, const Caller &caller) override;
    CallResult call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller) override;
    IOReturn control(const Value &request);

  private:
    bool save();
    CallResult callElement(const CallArgs &args);

    Registry &registry_;
    std::shared_ptr<nearfield::SimulatedElement> element_;
};

}  // namespace platform::devreg::server
