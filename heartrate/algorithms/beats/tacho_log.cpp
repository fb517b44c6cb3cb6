/*
 * Builds log records in one reusable byte buffer and hands them to the configured callback. A
 * record is made by checking that logging is enabled, growing the buffer if needed, writing the
 * header, appending entries that advance `used`, and emitting. Nothing is queued, because the next
 * header overwrites the previous record.
 */
#include "heartrate/algorithms/beats/tacho_log.h"

#include <cstdlib>
#include <cstring>

namespace heartrate {

bool TachoLog_Init(TachoLogBuffer *log, const TachogramAlgConfig *config) {
    log->config = config;
    log->bytes = static_cast<uint8_t *>(std::calloc(kTachoLogInitialCapacity, 1));
    log->capacity = log->bytes ? kTachoLogInitialCapacity : 0;
    log->used = 0;
    return log->bytes != nullptr;
}

void TachoLog_Free(TachoLogBuffer *log) {
    std::free(log->bytes);
    log->bytes = nullptr;
    log->capacity = 0;
    log->used = 0;
}

bool TachoLog_Enabled(const TachoLogBuffer *log) {
    const TachogramAlgConfig *c = log->config;
    return c && c->logFn && c->loggingEnabled && *c->loggingEnabled != 0 && log->bytes;
}

// Goes through a second pointer because realloc leaves the old block valid on failure; assigning
// its null directly would lose that block.
bool TachoLog_Grow(TachoLogBuffer *log, uint32_t capacity) {
    if (capacity <= log->capacity) return true;
    auto *grown = static_cast<uint8_t *>(std::realloc(log->bytes, capacity));
    if (!grown) return false;
    log->bytes = grown;
    log->capacity = capacity;
    return true;
}

// Written byte by byte, so `at` needs no alignment: the header puts its count at offset 1.
void TachoLog_PutU32(uint8_t *at, uint32_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

void TachoLog_PutF32(uint8_t *at, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    TachoLog_PutU32(at, bits);
}

void TachoLog_Header(TachoLogBuffer *log, uint8_t rows, uint32_t count, uint8_t type, uint8_t id) {
    log->bytes[0] = rows;
    TachoLog_PutU32(log->bytes + 1, count);
    log->bytes[5] = type;
    log->bytes[6] = id;
    log->used = kTachoLogHeaderSize;
}

// Calls logFn without a check, so TachoLog_Enabled must have returned true first.
void TachoLog_Emit(TachoLogBuffer *log) {
    log->config->logFn(log->config->context, log->bytes, log->used);
}

}  // namespace heartrate
