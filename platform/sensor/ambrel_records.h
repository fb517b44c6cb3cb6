#pragma once
// The newer sensor's reports and the records its device object fills,
// byte for byte as the firmware sends them: little-endian, packed. Byte 0
// of a report is its kind (its HID report ID, sensor_hid.h). Multi-byte
// fields of a packed record are read and written through memcpy or the
// record's own members, never through a pointer to the field.

#include <cstddef>
#include <cstdint>

namespace platform::sensor {

#pragma pack(push, 1)
// Five bytes, so adc lies at byte 1 and the second subframe of a pair begins five bytes after the
// first.
struct VessikSubframe {
    uint8_t type;
    int32_t adc;
};

// Eleven bytes of settings and ambient reading, then two subframes of five: 11 + 2 × 5 = 21.
struct VessikSubsample {
    uint8_t invalidity_reason;
    uint8_t timeslot;
    uint8_t rx_chan;
    uint8_t led;
    uint8_t led_wavelength;
    uint16_t iled_counts;
    uint8_t pga_gain;
    uint8_t tia_gain;
    int16_t adc_ambient_data;
    VessikSubframe subframes[2];
};

// Five bytes, then room for 16 subsamples whatever the counts say, so the packet's length never
// varies. Subsample i starts at 5 + 21 × i: number 3 is at byte 68 here, byte 84 of a
// VessikPacket. The two counts are plain wire bytes and can claim more than 16, so a loop over
// subsamples has to be bounded by the array too.
struct VessikPpg {
    uint16_t sampling_period;
    uint8_t modulation_type;
    uint8_t num_timeslots;
    uint8_t num_rxchans;
    VessikSubsample subsamples[16];
};

struct VessikAccel {
    uint8_t invalidity_reason;
    int32_t subsamples[3];
};

// The HAL packet: one sample of raw optical and motion data.
struct VessikPacket {
    // Static, so it takes no room in the record; frame_type is the byte on the wire.
    static constexpr uint8_t kFrameType = 0x40;
    uint8_t frame_type;
    uint16_t sample_index;
    uint64_t timestamp;  // RTP ticks
    // As masks these are 0x08 and 0x10; a packet with 0x18 set is both first and final.
    uint32_t flags;      // bit 3 first of session, bit 4 final of session
    uint8_t cookie;
    VessikPpg ppg;
    VessikAccel accel;
    uint8_t alg_response_flags;
    uint8_t reserved[7];
};

struct AEAmbrelFerroxHRPacket {
    uint8_t frame_type;
    // With 0 meaning no counter, a 0 here says nothing about lost reports.
    uint16_t index;  // 0: no counter
    uint64_t rtp_timestamp;
    uint8_t reserved11;
    uint8_t type;  // 0 background, 2 streaming, 4 sedentary, 5 walking, 6 wheeling
    uint64_t session_timestamp;
    uint8_t bpm;
    uint8_t streaming_confidence;
    uint8_t flags;  // bit 0 conf_flag
    uint8_t raw_confidence;
    // As masks, 0x40 and 0x80.
    uint32_t error;  // bit 6 off the wrist, bit 7 presence unknown
    uint16_t sdnn;
    // Fixed point with 24 fraction bits: 0x00800000 is 0.5, and the largest value is just under
    // 256.
    uint32_t ext_mav;  // × 2^-24
    uint8_t num_high_mav;
    uint8_t resting_state_confidence;
};

// The payload starts at byte 18. Its floats are whatever bits arrived, so NaN and infinity are
// possible.
struct AEAmbrelFerroxAlgsShortDebugPacket {
    uint8_t frame_type;
    uint32_t debug_type;
    uint16_t frame_index;
    uint64_t timestamp;
    uint8_t cookie;
    uint16_t total_size;
    float payload[4];
};

// Laid out like the short debug packet up to and including total_size, then two more fields that
// place this piece within the whole.
struct AEAmbrelFerroxAlgsDebugPacketHeader {
    uint8_t frame_type;
    uint32_t debug_type;
    uint16_t frame_index;
    uint64_t timestamp;
    uint8_t cookie;
    uint16_t total_size;
    uint16_t sub_pkt_offset;
    uint16_t sub_pkt_size;
};

// data is the most one piece can hold. sub_pkt_size can say up to 65535, so it must be held
// against both 512 and the bytes received before it is used as a copy length.
struct AEAmbrelFerroxAlgsDebugPacket {
    AEAmbrelFerroxAlgsDebugPacketHeader header;
    uint8_t data[512];
};

struct AEAmbrelFerroxTachogramPulsePacket {
    uint8_t frame_type;
    uint16_t index;
    uint64_t timestamp;
    uint8_t reserved11;
    // 2560 is 10 s; the 32 bits wrap after 2^24 s, about 194 days.
    uint32_t pulse_time;  // 1/256 s
    uint32_t features[4];  // × 2^-24
    uint8_t confidence;    // / 255
    uint8_t valid;
};

struct AEAmbrelFerroxTachogramStatsPacket {
    uint8_t frame_type;
    uint16_t index;
    uint64_t timestamp;
    uint8_t reserved11;
    uint32_t time;  // 1/256 s
    uint8_t accel_preprocessing;
    uint16_t accel_count;
    // Signed, unlike the sums of squares: 65536 is 1.0 and -32768 is -0.5.
    int32_t accel_sums[3];          // × 2^-16
    uint32_t accel_sum_squares[3];  // × 2^-16
    // Sixteen bits of 1/256 s reach just under 256 s.
    uint16_t time_in_reset;         // 1/256 s
    uint16_t dropped;
    uint16_t saturated;
    uint8_t output_frequency;
};

// The reserved fields fill bytes 1 to 3, which puts the 64-bit time at byte 4. The escalation,
// walking log and quorlite log packets open the same way.
struct AEAmbrelFerroxQuorlitePacket {
    uint8_t frame_type;
    uint16_t reserved1;
    uint8_t reserved3;
    uint64_t last_hr_timestamp;
    uint8_t hr_threshold;
    uint8_t hr_indexes[15];
};

// The escalation, de-escalation and background tachogram reset reports.
struct AEAmbrelFerroxEscalationPacket {
    // The three aliases below are one type, so overloads cannot tell these reports apart; only
    // this byte does.
    uint8_t frame_type;
    uint16_t reserved1;
    uint8_t reserved3;
    uint64_t ticks;
    uint32_t reason;
};
using AEAmbrelFerroxGreenEscalationPacket = AEAmbrelFerroxEscalationPacket;
using AEAmbrelFerroxGreenDeescalationPacket = AEAmbrelFerroxEscalationPacket;
using AEAmbrelFerroxBgTachResetPacket = AEAmbrelFerroxEscalationPacket;

struct AEAmbrelFerroxBghrWalkingLogPacket {
    uint8_t frame_type;
    uint16_t reserved1;
    uint8_t reserved3;
    uint64_t endTimestamp;
    uint16_t sessionTimestamp;
    uint16_t hrGapSec;
    uint16_t walkSec;
    uint16_t stepCount;
    uint16_t remainingDailySec;
    uint16_t remainingHourlySec;
};

// No reserved bytes here, so the timestamp starts at byte 1, not byte 4.
struct AEAmbrelFerroxAlgsModeSwitchPacket {
    uint8_t frame_type;
    uint64_t timestamp;
    uint8_t mode;
    uint8_t algorithm;
};

struct AEAmbrelFerroxQuorliteLogPacket {
    uint8_t frame_type;
    uint16_t reserved1;
    uint8_t reserved3;
    uint64_t end_timestamp;
    uint8_t is_alert;
    uint8_t bpm_thresh;
    uint8_t num_hcs_events;
    uint8_t num_quorlite_events;
    uint8_t num_low_events;
    uint8_t num_high_rsc[4];
};

// What the device object's state queries fill.
struct AEAmbrelFerroxHwStats {
    uint32_t tx_hvldo_down_count;
    uint32_t tx_lvldo_down_count;
    uint32_t hw_critical_count;
    uint32_t vdd_main_under_voltage_count;
    uint32_t driver_down_count;
    uint32_t adc_overflow_count;
    uint32_t wait_stop_fail_count;
    uint32_t queue_overrun_count;
    uint32_t ambrel_brown_out_count;
    uint32_t kelmet_brown_out_count;
    uint32_t kelmet_i2c_nak_count;
    uint32_t ambrel_wdg_reset_cnt;
};

struct AEAmbrelFerroxOPCStatus {
    uint8_t opc_calibration_status[4];
    uint32_t rerun_number;
    // Signed fixed point with 10 fraction bits: 1536 is 1.5 µA.
    int32_t rerun_idark[4];  // µA × 1024
    int32_t rerun_idc[4];    // µA × 1024
    uint32_t rerun_idark_exceed_counter;
    uint32_t rerun_idc_exceed_counter;
    uint16_t rerun_iled_count[2];
    uint8_t rerun_tia_gain[2];
};

struct AEAmbrelFerroxAlgsMemoryStats {
    uint32_t base_address;
    uint32_t total_mem;
    uint32_t free_mem;
    uint32_t free_but_not_avail;
    uint32_t pointer_to_free_block;
    uint32_t max_usage_water_mark;
};

// Forty bytes. The two bgtacho timestamps fall at bytes 8 and 16, but bghrw_timestamp_hourly falls
// at byte 30, off any 8-byte boundary.
struct AEAmbrelFerroxAlgsEscalationState {
    uint8_t run_state_pre_mode_switch;
    uint8_t forgant_mode;
    uint8_t bgtacho_enable;
    uint8_t bgtacho_scheduled_esc;
    uint8_t bgtacho_ini;
    uint8_t bgtacho_ini_holdoff;
    uint16_t bgtacho_green_s;
    uint64_t bgtacho_holdoff_timestamp;
    uint64_t bgtacho_opportunistic_timestamp;
    uint8_t quorlite_enable;
    uint8_t quorlite_logging_enable;
    uint8_t bghrw_enable;
    uint8_t bghrw_logging_enable;
    uint16_t bghrw_remaining_s_daily;
    uint64_t bghrw_timestamp_hourly;
    uint16_t bghrw_n_times_budget_exceeded;
};

// Four counts of 5-minute periods, one per firmware algorithm kernel.
struct AEAmbrelFerroxFALStats {
    // A count of 12 is one hour; 16 bits last about 227 days.
    uint16_t kernel[4];
};
#pragma pack(pop)

static_assert(sizeof(VessikSubsample) == 21);
static_assert(sizeof(VessikPpg) == 341);
static_assert(sizeof(VessikPacket) == 378);
static_assert(offsetof(VessikPacket, ppg) == 16);
static_assert(offsetof(VessikPacket, accel) == 357);
static_assert(offsetof(VessikPacket, alg_response_flags) == 370);
static_assert(sizeof(AEAmbrelFerroxHRPacket) == 37);
static_assert(offsetof(AEAmbrelFerroxHRPacket, type) == 12);
static_assert(offsetof(AEAmbrelFerroxHRPacket, bpm) == 21);
static_assert(offsetof(AEAmbrelFerroxHRPacket, error) == 25);
static_assert(offsetof(AEAmbrelFerroxHRPacket, ext_mav) == 31);
static_assert(sizeof(AEAmbrelFerroxAlgsShortDebugPacket) == 34);
static_assert(sizeof(AEAmbrelFerroxAlgsDebugPacketHeader) == 22);
static_assert(sizeof(AEAmbrelFerroxAlgsDebugPacket) == 534);
static_assert(sizeof(AEAmbrelFerroxTachogramPulsePacket) == 34);
static_assert(sizeof(AEAmbrelFerroxTachogramStatsPacket) == 50);
static_assert(offsetof(AEAmbrelFerroxTachogramStatsPacket, time_in_reset) == 43);
static_assert(sizeof(AEAmbrelFerroxQuorlitePacket) == 28);
static_assert(sizeof(AEAmbrelFerroxEscalationPacket) == 16);
static_assert(sizeof(AEAmbrelFerroxBghrWalkingLogPacket) == 24);
static_assert(sizeof(AEAmbrelFerroxAlgsModeSwitchPacket) == 11);
static_assert(sizeof(AEAmbrelFerroxQuorliteLogPacket) == 21);
static_assert(sizeof(AEAmbrelFerroxHwStats) == 48);
static_assert(sizeof(AEAmbrelFerroxFALStats) == 8);

inline constexpr size_t kVessikPacketSize = sizeof(VessikPacket);

}  // namespace platform::sensor
