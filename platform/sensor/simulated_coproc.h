#pragma once
// The always-on sensor co-processor, simulated: three registry entries, as
// its kernel service publishes them.
//
//   kSimulatedCoprocDeviceClass   user client kCoprocUserClientType: scalar
//                                 method 0 (reset), 1 (raw SPI mode: one
//                                 scalar and a one-byte structure), 2 and 3
//                                 (one scalar each), structure methods 4 and
//                                 5 (open, close); memory 0 the raw-SPI queue
//                                 and 1 the aggregate queue, both in the
//                                 registry's data-queue format
//                                 (platform/devreg/data_queue.h), each
//                                 announced by an asynchronous message of
//                                 notification type 0 or 1
//   kSimulatedCoprocDriverClass   the same user client type: structure method
//                                 0 (a command: one scalar, the input answered
//                                 back as output), scalar methods 1 and 2
//                                 (start and end of a historical read),
//                                 structure methods 3 and 4 (open, close);
//                                 memory 0 the historical sample buffer,
//                                 mappable only during a read
//   kSimulatedCoprocTimesyncClass property "timesync" {"gvu", "ap",
//                                 "calendar"}: the sync point, each in
//                                 billionths of a second
//
// The historical buffer is the co-processor's message queue: capacity,
// layout word, head and tail each in a slot padded to the alignment, then
// entries of a 16-byte header ("KOP ", length, code, argument in layout 7;
// length, code, argument, "KOP " in any other) and their payload, padded to
// the alignment, wrapping to 0 with a copy of the header at the old tail.
// The simulator writes it as the co-processor does; the reader moves the
// head.
//
// Every user-client call is recorded, in order. The methods' selectors are
// not read-only: callers need the registry's modify entitlement.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/io_types.h"
#include "platform/devreg/publisher.h"
#include "platform/value/value.h"

namespace platform::sensor {

inline constexpr const char *kSimulatedCoprocDeviceClass = "OvrinGVUHIDDevice";
inline constexpr const char *kSimulatedCoprocDriverClass = "OvrinGVUHIDDriver";
inline constexpr const char *kSimulatedCoprocTimesyncClass = "OvrinGVUTimesync";
inline constexpr uint32_t kCoprocUserClientType = 0x6F676864;  // "oghd"
inline constexpr uint32_t kCoprocLayoutWord = 0x00070006;

class SimulatedCoproc {
  public:
    struct Options {
        uint32_t rawQueueSize = 64 * 1024;
        uint32_t aggregateQueueSize = 4096;
        uint32_t historicalSize = 64 * 1024;
        uint8_t historicalAlignment = 64;
    };
    struct Call {
        std::string entry;  // "device" or "driver"
        uint32_t selector = 0;
        std::vector<uint64_t> scalars;
        Bytes structure;
    };
    struct Timesync {
        uint64_t gvu = 0, ap = 0, calendar = 0;
    };

    // Null, with the registry's status, when an entry cannot be published
    // or its memory made.
    static std::unique_ptr<SimulatedCoproc> create(Options options, devreg::IOReturn *status = nullptr);
    ~SimulatedCoproc();
    SimulatedCoproc(const SimulatedCoproc &) = delete;
    SimulatedCoproc &operator=(const SimulatedCoproc &) = delete;

    uint64_t deviceEntryID() const;
    uint64_t driverEntryID() const;

    // An entry in the raw-SPI or aggregate queue, announced to every open
    // device connection; kIOReturnNoSpace when it does not fit.
    devreg::IOReturn sendRaw(const Bytes &packet);
    devreg::IOReturn sendAggregate(const Bytes &record);
    // A historical entry; false when the buffer has no room for it.
    bool addHistorical(uint32_t code, uint32_t argument, const Bytes &payload);
    // Empties the historical buffer, in a layout word of its own.
    void resetHistorical(uint32_t layoutWord = kCoprocLayoutWord);
    // Empties the raw-SPI and aggregate queues (while no one reads them).
    void resetQueues();
    // Whether the historical buffer can be mapped during a read (a mapping
    // that fails otherwise answers kIOReturnNoResources).
    void setHistoricalMappable(bool mappable);
    // The sync point, or none: the property is removed.
    devreg::IOReturn setTimesync(std::optional<Timesync> sync);
    // One taken from the clocks now: the co-processor's clock is the host's,
    // in nanoseconds as the sync point counts.
    static Timesync currentTimesync();

    std::vector<Call> calls() const;
    void clearCalls();
    size_t openDeviceConnections() const;
    bool historicalReadActive() const;

    struct State;
    explicit SimulatedCoproc(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// The control requests of the co-processor (simulated_sensor_control.h's
// frame), each answering "ok":
//   coprocRaw {bytes}                      → status
//   coprocAggregate {bytes}                → status
//   coprocHistorical {code, argument, bytes} → written (bool)
//   coprocResetHistorical {layout}         the buffer emptied in that layout word
//   coprocMappable {mappable}
//   coprocTimesync {gvu, ap, calendar} | {remove: true}
//   coprocCalls                            → calls [{entry, selector, scalars, structure}]
//   coprocReset                            calls cleared, queues and buffer
//                                          emptied, a fresh sync point, mappable
// False for any other op.
bool handleSimulatedCoprocControl(SimulatedCoproc &coproc, const std::string &op, const Value &request,
                                  Value::Dictionary &answer);

// The co-processor's side of the historical queue: writes one entry into a
// region laid out as above (header and entry alignment `alignment`);
// false, writing nothing, when it does not fit or the region's words are
// out of its bounds.
bool coprocQueueEnqueue(uint8_t *region, uint32_t regionSize, uint8_t alignment, uint32_t code, uint32_t argument,
                        const uint8_t *payload, uint32_t length);
// Makes the region an empty queue of that layout word.
void coprocQueueReset(uint8_t *region, uint32_t regionSize, uint8_t alignment, uint32_t layoutWord);

}  // namespace platform::sensor
