#pragma once
// The older sensor's per-sample summary and its digipot bounds, as far as the
// tachogram producer reads them; the other bytes belong to the sensor
// plug-in. The layout is fixed by byte offset.

#include <cstddef>
#include <cstdint>

namespace heartrate {

struct OvrinElementsFerroxInputSummary {
    struct SampleGroup {
        int32_t signal[2];     // first sample, per front end
        int32_t reference[2];  // second sample, per front end
    };

    uint8_t reserved0[0x0A];
    uint16_t sampleCounter;  // wraps at 65536
    uint8_t reserved1[1];
    uint8_t opticalStatus;  // the samples are usable only when it is 3
    uint8_t reserved2[0x08];
    uint16_t ledDriveCode[2];
    uint8_t reserved3[0x0B];
    uint8_t sampleValid[4][2];  // per group and front end; 0 means invalid
    uint8_t reserved4[0x17];
    SampleGroup groups[4];
    uint8_t reserved5[0xF0];
    float accel[3];
    uint8_t reserved6[0x09];
    uint8_t ledSettingsPresent;
    uint8_t reserved7[2];
    uint8_t gainExponent0;
    uint8_t reserved8[0x0A];
    uint8_t gainExponent1;
    uint8_t reserved9[0x08];
    uint8_t accelPresent;  // 1 when the accelerometer sample is present
    uint8_t reserved10[3];
};

static_assert(offsetof(OvrinElementsFerroxInputSummary, sampleCounter) == 0x0A);
static_assert(offsetof(OvrinElementsFerroxInputSummary, opticalStatus) == 0x0D);
static_assert(offsetof(OvrinElementsFerroxInputSummary, ledDriveCode) == 0x16);
static_assert(offsetof(OvrinElementsFerroxInputSummary, sampleValid) == 0x25);
static_assert(offsetof(OvrinElementsFerroxInputSummary, groups) == 0x44);
static_assert(offsetof(OvrinElementsFerroxInputSummary, accel) == 0x174);
static_assert(offsetof(OvrinElementsFerroxInputSummary, ledSettingsPresent) == 0x189);
static_assert(offsetof(OvrinElementsFerroxInputSummary, gainExponent0) == 0x18C);
static_assert(offsetof(OvrinElementsFerroxInputSummary, gainExponent1) == 0x197);
static_assert(offsetof(OvrinElementsFerroxInputSummary, accelPresent) == 0x1A0);

struct AENacrelDigipotBounds {
    uint8_t reserved[6];
    uint8_t ledDriveScale[2];  // bytes 6 and 7: scale the LED drive codes
};

static_assert(sizeof(AENacrelDigipotBounds) == 8);

}  // namespace heartrate
