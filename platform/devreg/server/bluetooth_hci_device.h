#pragma once
// The Bluetooth controller on the device registry's HCI transport, enabled
// by the machine description's Devices "BluetoothHci" (true, or a
// dictionary with "Chip", a name bluetooth::ControllerModel::setChip takes;
// "OVRIN_M1" when not given). Two entries:
//
//   "OvrinBTHci"   user client type 0: 0 open, 1 close, 2 write, 3 read.
//                  Packets travel as items on pipes, pipe 0 for the host's
//                  packets and pipe 5 for the controller's events. An item
//                  is a 16-bit little-endian length, a sequence number, a
//                  zero byte and an H4 packet (type byte first). A pipe
//                  descriptor is 16 bytes: pipe, item count, two zero
//                  bytes, item buffer size (32-bit), the buffer's offset
//                  (32-bit; a pointer does not cross processes) and a zero
//                  word. Write: the structure is the descriptors and then
//                  the buffers they point into, the output room 8 bytes per
//                  descriptor; the answer holds 8 bytes per descriptor (items written, three zero bytes, signed
//                  32-bit status). Read: the structure is the descriptors;
//                  the answer holds the 8-byte results and then each
//                  descriptor's buffer, full size, the items from its start.
//                  A read waits for an event. A write while the event pipe
//                  holds kEventPipeCapacity unread items is refused with
//                  kIOReturnNoSpace in its result (nothing written).
//   "OvrinBTMgmt"  user client type 0: 0 power on (a reset), 1 power off.
//                  While off the controller hears nothing.
//
// The control (kOpBluetoothHci, kControlEntitlement) takes "chip" (a name),
// "failing" (opcodes answered with a failing status), "zelStatus"
// ({"major", "minor", "revision", "macBinId"}), "rssiShortfall",
// "answering" (false: it hears but says nothing), "clear" (forgets the
// record), and answers the record: "packets" (every packet written, in
// order), "speeds", "power" ("on"/"off" as the management service was
// called), "localName", "address" and "open".

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/bluetooth/controller_model.h"
#include "platform/devreg/server/registry.h"

namespace platform::devreg::server {

inline constexpr const char *kBluetoothHciClass = "OvrinBTHci";
inline constexpr const char *kBluetoothMgmtClass = "OvrinBTMgmt";
inline constexpr size_t kEventPipeCapacity = 64;
inline constexpr uint8_t kHciWritePipe = 0;
inline constexpr uint8_t kHciEventPipe = 5;

class BluetoothHciDevice : public Device {
  public:
    explicit BluetoothHciDevice(Registry &registry) : registry_(registry) {}
    void attach(const Value &settings);
    IOReturn open(uint64_t entry, uint32_t type, const Caller &caller) override;
    void close(uint64_t connect) override;
    void callAsync(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller,
                   std::function<void(CallResult)> done) override;
    Value control(const Value &request);

  private:
    struct PendingRead {
        uint64_t connect;
        CallArgs args;
        std::function<void(CallResult)> done;
    };
    CallResult write(const CallArgs &args);
    // Fills the read from the event pipe; false when it has to wait.
    bool tryRead(const CallArgs &args, CallResult *result);
    void servePendingReads();

    Registry &registry_;
    uint64_t hci_ = 0, mgmt_ = 0;
    bluetooth::ControllerModel model_;
    bool answering_ = true;
    bool powered_ = true;
    uint64_t openedBy_ = 0;  // the connection that called open (method 0)
    uint8_t eventSeq_ = 0;
    std::deque<Bytes> events_;
    std::vector<PendingRead> pending_;
    std::vector<std::string> power_;
};

}  // namespace platform::devreg::server
