#pragma once
// The library's log buffer and the little-endian log-blob records written
// into it. Every record starts at the beginning of the buffer with a 7-byte
// header: rows (1), entry count per row (uint32), record type, identifier.

#include <cstdint>

#include "heartrate/algorithms/beats/tachogram_alg_types.h"

namespace heartrate {

struct TachoLogBuffer {
    const TachogramAlgConfig *config = nullptr;
    uint8_t *bytes = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;
};

constexpr uint32_t kTachoLogInitialCapacity = 512;
constexpr uint32_t kTachoLogHeaderSize = 7;
constexpr uint32_t kTachoLogEntrySize = 12;  // index, value, confidence
constexpr uint8_t kTachoLogTypeView = 0;
constexpr uint8_t kTachoLogTypeBeat = 6;
constexpr uint8_t kTachoLogTypePeakList = 7;
constexpr uint8_t kTachoLogIdBeat = 4;
constexpr uint8_t kTachoLogIdChannelPeaks = 0x0B;  // + channel

bool TachoLog_Init(TachoLogBuffer *log, const TachogramAlgConfig *config);
void TachoLog_Free(TachoLogBuffer *log);
// Logging is on when logFn is set and the enabling byte exists and is non-zero.
bool TachoLog_Enabled(const TachoLogBuffer *log);
// Grows the buffer to `capacity` bytes; false (buffer kept) when that fails.
bool TachoLog_Grow(TachoLogBuffer *log, uint32_t capacity);
// Starts a record at the beginning of the buffer.
void TachoLog_Header(TachoLogBuffer *log, uint8_t rows, uint32_t count, uint8_t type, uint8_t id);
void TachoLog_PutU32(uint8_t *at, uint32_t value);
void TachoLog_PutF32(uint8_t *at, float value);
// Hands the bytes used to logFn.
void TachoLog_Emit(TachoLogBuffer *log);

}  // namespace heartrate
