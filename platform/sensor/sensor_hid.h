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
//   0x70  reset counters: ID, u8 which (0 fall stats, 1 power control,
//         2 session, 3 hours exceeded)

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

inline constexpr uint32_t kSensorTicksPerSecond = 32768;

}  // namespace platform::sensor
