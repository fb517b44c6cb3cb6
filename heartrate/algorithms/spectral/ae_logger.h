#pragma once
// Carries debug text and algorithm data from the heart-rate algorithms to the
// sensor plug-in's device layer. It never writes files: every message becomes
// a little-endian data blob handed to the callback of the registered context.
//
// Blob types: 4 logged vectors and buffers, 5 log messages (both only while
// logging is on), 6 recorded vectors and buffers and the per-block record of
// staged values (only while recording is on). Each blob except the staged
// record starts with a uint32 total length and a 32-byte NUL-padded tag.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace heartrate {

class Buffer;

struct PulseSensorPluginEventContext_s {
    void *target = nullptr;
    void (*callback)(void *target, uint8_t type, const void *data, uint16_t length) = nullptr;
};

class AELogger {
  public:
    static constexpr uint8_t kBlobLogVector = 4;
    static constexpr uint8_t kBlobLogMessage = 5;
    static constexpr uint8_t kBlobRecord = 6;
    static constexpr size_t kTagLength = 32;
    static constexpr size_t kMaxMessageLength = 1024;

    AELogger();
    ~AELogger();

    void enableLog(bool on) { m_bLogging = on; }
    void enableRecording(bool on) { m_bRecording = on; }
    bool loggingEnabled() const { return m_bLogging; }
    bool recordingEnabled() const { return m_bRecording; }
    void saveEventContext(const PulseSensorPluginEventContext_s *context);

    // Forwards to the callback when data, length, target and callback are all there.
    void sendDataBlob(uint8_t type, const void *data, uint16_t length);

    void logMessage(const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void logVecData(const char *tag, const std::vector<float> &values);
    void logBufData(const char *tag, float time, const Buffer *buffer);
    void recordVecData(const char *tag, float time, const std::vector<float> &values);
    void recordBufData(const char *tag, float time, const Buffer *buffer);

    // Staged values: items of (item length = values + 2, identifier, values).
    void initLogStage(const char *name);
    void stageValData(unsigned id, float value);
    void stageTriData(unsigned id, float a, float b, float c);
    void stageVecData(unsigned id, const std::vector<float> &values);
    void stageBufData(unsigned id, const Buffer *buffer);
    const std::vector<float> &stagedValues() const { return m_vStaged; }
    // Sends the staged values (kept until the next initLogStage) while recording.
    void writeLogData();
    void closeLogFile() {}

  private:
    void sendTagged(uint8_t type, const char *tag, const float *time, const float *values, size_t n);
    void stage(unsigned id, const float *values, size_t n);

    bool m_bLogging = false;
    bool m_bRecording = true;
    PulseSensorPluginEventContext_s m_Context;
    std::vector<float> m_vStaged;
    std::vector<uint8_t> m_vScratch;  // blob being built
};

}  // namespace heartrate
