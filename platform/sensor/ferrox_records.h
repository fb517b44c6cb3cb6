#pragma once
// The records the heart-rate sensor's device objects hand to their
// delegates, laid out byte for byte as the sensor's firmware and the
// plug-in expect them (little-endian; static_asserts hold every offset).

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::sensor {

#pragma pack(push, 1)
// The gain state of one receive path, packed.
struct ADCProfile {
    bool saturation = false;
    uint8_t reserved = 0;
    uint8_t pgaGain = 0;
    int32_t lowestCode = 0;
    int32_t highestCode = 0;
};
#pragma pack(pop)
static_assert(sizeof(ADCProfile) == 11);

// The older sensor's LED digital-potentiometer limits.
struct AENacrelDigipotBounds {
    uint8_t left_ir_min = 0;
    uint8_t right_ir_min = 0;
    uint8_t left_grn_min = 0;
    uint8_t right_grn_min = 0;
    uint8_t left_ir_max = 0;
    uint8_t right_ir_max = 0;
    uint8_t left_grn_max = 0;
    uint8_t right_grn_max = 0;
};
static_assert(sizeof(AENacrelDigipotBounds) == 8);

// One frame of the older sensor: natural alignment, the two gain records
// packed.
struct OvrinElementsFerroxInputSummary {
    static constexpr int kEmitters = 8;
    static constexpr int kUsedEmitters = 6;

    uint64_t timestamp = 0;    // sensor ticks
    uint16_t sampleRate = 0;   // Hz: 64 or 256
    uint16_t frameNumber = 0;  // wraps at 65536
    uint8_t reserved12 = 0;
    uint8_t scheduleId = 0;
    uint8_t reserved14[2] = {};
    // [1] left IR, [2] right IR, [3] left green, [4] right green.
    uint16_t digipotValues[6] = {};
    bool greenVoltageYanked = false;
    bool emitterActive[6] = {};
    bool slotUpdated[kEmitters][2] = {};
    uint8_t reserved51 = 0;
    int32_t samples[kEmitters][2][2] = {};  // emitter, slot, photodiode
    int32_t reserved180[kEmitters][3][2] = {};
    float accel[3] = {};
    double accelTimestamp = 0;  // seconds
    uint8_t signalStatus = 0;
    bool signalConverged = false;
    ADCProfile adcProfile[2];
    bool accelValid = false;
    uint8_t reserved417[7] = {};
};
static_assert(sizeof(OvrinElementsFerroxInputSummary) == 424);
static_assert(offsetof(OvrinElementsFerroxInputSummary, sampleRate) == 8);
static_assert(offsetof(OvrinElementsFerroxInputSummary, frameNumber) == 10);
static_assert(offsetof(OvrinElementsFerroxInputSummary, scheduleId) == 13);
static_assert(offsetof(OvrinElementsFerroxInputSummary, digipotValues) == 16);
static_assert(offsetof(OvrinElementsFerroxInputSummary, greenVoltageYanked) == 28);
static_assert(offsetof(OvrinElementsFerroxInputSummary, emitterActive) == 29);
static_assert(offsetof(OvrinElementsFerroxInputSummary, slotUpdated) == 35);
static_assert(offsetof(OvrinElementsFerroxInputSummary, samples) == 52);
static_assert(offsetof(OvrinElementsFerroxInputSummary, reserved180) == 180);
static_assert(offsetof(OvrinElementsFerroxInputSummary, accel) == 372);
static_assert(offsetof(OvrinElementsFerroxInputSummary, accelTimestamp) == 384);
static_assert(offsetof(OvrinElementsFerroxInputSummary, signalStatus) == 392);
static_assert(offsetof(OvrinElementsFerroxInputSummary, signalConverged) == 393);
static_assert(offsetof(OvrinElementsFerroxInputSummary, adcProfile) == 394);
static_assert(offsetof(OvrinElementsFerroxInputSummary, accelValid) == 416);

#pragma pack(push, 1)
// The older sensor's reset notice; only the reason is meaningful here.
struct OvrinElementsFerroxResetPacket {
    uint8_t type = 0;
    uint16_t field1 = 0;
    uint16_t field2 = 0;
    uint16_t field3 = 0;
    uint8_t resetReason = 0;
};

// One 32-bit subsample word: the value in the low 24 bits, the operation
// in the high 8.
struct DranholtSubsample {
    uint32_t word = 0;
    uint32_t value() const { return word & 0xFFFFFF; }
    uint8_t op() const { return static_cast<uint8_t>(word >> 24); }
};

// The older sensor's raw packet, as its packet log keeps it.
struct DranholtPacket {
    static constexpr uint8_t kFrameType = 0x10;

    uint8_t frameType = kFrameType;
    struct Ppg {
        uint16_t sampleIndex = 0;
        uint16_t payloadLength = 0;
        uint16_t timestamp = 0;
        uint8_t scheduleIndex = 0;
        uint8_t scanConfig = 0;
        uint8_t errors = 0;
        uint16_t validBits = 0;
        uint8_t cookie = 0;
        uint32_t digipotSettings = 0;
        uint8_t owdDigipotSetting = 0;
        uint8_t scanConfigExt = 0;
        uint8_t signalStatus = 0;
        DranholtSubsample subsamples[24];
    } ppg;
    uint8_t unused[32] = {};
    struct Accel {
        int32_t subsamples[3] = {};
        uint64_t timestamp = 0;
        uint8_t accelIsValid = 0;
    } accel;
};
#pragma pack(pop)
static_assert(sizeof(OvrinElementsFerroxResetPacket) == 8);
static_assert(offsetof(OvrinElementsFerroxResetPacket, resetReason) == 7);
static_assert(sizeof(DranholtPacket) == 169);
static_assert(offsetof(DranholtPacket, ppg) + offsetof(DranholtPacket::Ppg, subsamples) == 20);
static_assert(offsetof(DranholtPacket, unused) == 116);
static_assert(offsetof(DranholtPacket, accel) == 148);
inline constexpr size_t kDranholtPacketSize = sizeof(DranholtPacket);
// The raw packet's first bytes, which the framework also offers alone.
inline constexpr size_t kDranholtHeaderSize = 20;

// The newer sensor's optical power-control counts: channel (0 "Ir", 1
// "Grn"), group (8), bin (5).
struct AEAmbrelFerroxOPCStats {
    uint32_t counts[2][8][5] = {};
};
static_assert(sizeof(AEAmbrelFerroxOPCStats) == 320);

// The newer sensor's counters of one heart-rate session.
struct AEAmbrelFerroxHRMSessionStats {
    uint32_t iDCGreen[8] = {};
    uint32_t iDCIr[8] = {};
    uint32_t iDark[8] = {};
    uint16_t agcOpcRerunCount = 0;
    uint16_t sampleRateSwitchCount = 0;
    uint32_t droppedFrames = 0;
    uint32_t msecAt256Hz = 0;
    uint32_t msecAt64Hz = 0;
};
static_assert(sizeof(AEAmbrelFerroxHRMSessionStats) == 112);

}  // namespace platform::sensor
