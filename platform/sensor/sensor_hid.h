#pragma once
// How the heart-rate sensor's device objects talk to the sensor over its
// HID device (hid_device.h). Every report's first byte is its report ID.
//
// The device's registry properties:
//   "ConfigID"       the sensor's configuration: 0 and 1 the older
//                    generation, 2 and above the newer
//   "Product"        its name
//   "VirtualDevice"  true for a device that plays recorded sessions back
//
// Older sensor, input reports:
//   0x10  a raw packet: the report is the 169-byte packet itself, whose
//         frame type is 0x10
//   0x21  an input summary: ID, then the 424-byte record
//   0x22  a reset notice: ID, then the 8-byte record
// Feature reports it answers:
//   0x30  digipot bounds: ID, then the 8 bounds
// Feature reports it takes (set), the commands:
//   0x40  stream: ID, op (0 stop, 1 start with its own settings, 2 start
//         with a device configuration), the configuration as a u64
//   0x41  sampling rate: ID, u16 Hz (64 or 256)
//   0x42  scan schedule: ID, u8 (3 or 4)
//   0x43  digipot source: ID, u8
//   0x44  fixed digipot configuration: ID, 6 bytes
// Both generations answer feature report 214, the sensor's clock: ID, u64
// ticks, u32 ticks per second.
//
// Newer sensor, feature reports it answers:
//   0x60  optical power-control counts: ID, then the 320-byte record
//   0x61  heart-rate session counters: ID, then the 112-byte record
//   0x62  the walking background heart rate's daily budget: ID, u16
//   0x63  hours whose walking budget was exceeded: ID, u16
// and takes (set):
//   0x64  operating mode: ID, u8
//   0x65  hardware counters: ID, then the 48-byte record
//   0x66  optical power-control status: ID, then its record
//   0x67  sampling periods: ID, u16 normal, u16 hi-res
//   0x68  algorithm memory: ID, then the 24-byte record
//   0x69  escalation state: ID, then its record
//   0x6A  kernel use: ID, four u16
//   0x6B  background tachogram budget: ID, u16 seconds per hour, u16 most
//         seconds per escalation, u32 hold-off seconds
// and takes (set):
//   0x70  reset counters: ID, u8 which (0 kernel use, 1 power control,
//         2 session, 3 hours exceeded, 4 background tachogram budget)
//   0x71 … 0x83  one setting each (kAmbrelSetting…): ID, then its bytes
// Its input reports (byte 0 the kind; each at its fixed length):
//   0x40 HAL packet, 0x41 heart rate, 0x42 alert confirmation, 0x43
//   tachogram statistics, 0x44 tachogram pulse, 0x45 escalation, 0x46
//   de-escalation, 0x47 background tachogram reset, 0x48 walking heart-rate
//   log, 0x49 mode switch, 0x4A alert log, 0x90 long and 0x91 short
//   algorithm debug data.

#include <cstdint>

namespace platform::sensor {

inline constexpr const char *kConfigIDKey = "ConfigID";
inline constexpr const char *kVirtualDeviceKey = "VirtualDevice";

inline constexpr uint8_t kReportRawPacket = 0x10;
inline constexpr uint8_t kReportInputSummary = 0x21;
inline constexpr uint8_t kReportReset = 0x22;
inline constexpr uint8_t kReportDigipotBounds = 0x30;
inline constexpr uint8_t kReportStream = 0x40;
inline constexpr uint8_t kReportSamplingRate = 0x41;
inline constexpr uint8_t kReportScheduleIndex = 0x42;
inline constexpr uint8_t kReportDigipotSource = 0x43;
inline constexpr uint8_t kReportDigipotFixedConfiguration = 0x44;
inline constexpr uint8_t kReportClock = 214;

inline constexpr uint8_t kStreamStop = 0;
inline constexpr uint8_t kStreamStart = 1;
inline constexpr uint8_t kStreamStartWithConfig = 2;

inline constexpr uint8_t kReportOPCStats = 0x60;
inline constexpr uint8_t kReportHRMSessionStats = 0x61;
inline constexpr uint8_t kReportBghrWalkingDailyBudget = 0x62;
inline constexpr uint8_t kReportBghrWalkingHourlyExceeded = 0x63;
inline constexpr uint8_t kReportResetCounters = 0x70;

inline constexpr uint8_t kResetFALStats = 0;
inline constexpr uint8_t kResetOPCStats = 1;
inline constexpr uint8_t kResetHRMSessionStats = 2;
inline constexpr uint8_t kResetHourlyExceeded = 3;
inline constexpr uint8_t kResetBgTachBudget = 4;

inline constexpr uint8_t kReportOperatingMode = 0x64;
inline constexpr uint8_t kReportHwStats = 0x65;
inline constexpr uint8_t kReportOPCStatus = 0x66;
inline constexpr uint8_t kReportSamplingPeriods = 0x67;
inline constexpr uint8_t kReportAlgsMemoryStats = 0x68;
inline constexpr uint8_t kReportAlgsEscalationState = 0x69;
inline constexpr uint8_t kReportFALStats = 0x6A;
inline constexpr uint8_t kReportBgTachBudget = 0x6B;

enum AmbrelSetting : uint8_t {
    kAmbrelSettingOperatingMode = 0x71,          // u8
    kAmbrelSettingMinHR = 0x72,                  // u8 bpm
    kAmbrelSettingHRMActivity = 0x73,            // u8 activity, u8 motion, u8 in session, u8 indoor
    kAmbrelSettingWheelchairUser = 0x74,         // u8
    kAmbrelSettingPeakPowerSharing = 0x75,       // u8
    kAmbrelSettingQuorliteEnabled = 0x76,        // u8
    kAmbrelSettingQuorliteThreshold = 0x77,      // u8 bpm
    kAmbrelSettingBghrWalkingEnabled = 0x78,     // u8
    kAmbrelSettingBghrWalkingDailyBudget = 0x79, // u16
    kAmbrelSettingBackgroundTachogram = 0x7A,    // u8
    kAmbrelSettingBgTachBudget = 0x7B,           // u16, u16, u32
    kAmbrelSettingScheduleBgTachogram = 0x7D,    // u32 seconds
    kAmbrelSettingPlayback = 0x7E,               // u8 enable, u8 mode
    kAmbrelSettingDebugOutput = 0x7F,            // u8 × 5: opc, spectra, vals, checker, bghr
    kAmbrelSettingTachogramDebugOutput = 0x80,   // u8 × 2: algs, opc
    kAmbrelSettingModeSwitchOutput = 0x81,       // u8
    kAmbrelSettingAlgsLogging = 0x82,            // u8 × 2: walking, alerts
    kAmbrelSettingDatalogOptions = 0x83,         // u8, low four bits
};

inline constexpr uint8_t kReportHALPacket = 0x40;
inline constexpr uint8_t kReportHeartRate = 0x41;
inline constexpr uint8_t kReportQuorlite = 0x42;
inline constexpr uint8_t kReportTachogramStats = 0x43;
inline constexpr uint8_t kReportTachogramPulse = 0x44;
inline constexpr uint8_t kReportGreenEscalation = 0x45;
inline constexpr uint8_t kReportGreenDeescalation = 0x46;
inline constexpr uint8_t kReportBgTachReset = 0x47;
inline constexpr uint8_t kReportBghrWalkingLog = 0x48;
inline constexpr uint8_t kReportAlgsModeSwitch = 0x49;
inline constexpr uint8_t kReportQuorliteLog = 0x4A;
inline constexpr uint8_t kReportAlgsLongDebug = 0x90;
inline constexpr uint8_t kReportAlgsShortDebug = 0x91;

inline constexpr uint32_t kSensorTicksPerSecond = 32768;

}  // namespace platform::sensor
