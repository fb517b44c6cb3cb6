#include "heartrate/algorithms/spectral/ae_logger.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "heartrate/algorithms/spectral/containers.h"

namespace heartrate {

namespace {

void putU32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putF32(std::vector<uint8_t> &out, float f) {
    uint32_t v;
    std::memcpy(&v, &f, sizeof v);
    putU32(out, v);
}

void putTag(std::vector<uint8_t> &out, const char *tag) {
    const size_t n = tag ? strnlen(tag, AELogger::kTagLength) : 0;
    out.insert(out.end(), tag, tag + n);
    out.insert(out.end(), AELogger::kTagLength - n, 0);
}

}  // namespace

AELogger::AELogger() {
    m_vStaged.reserve(1360);
    m_vScratch.reserve(4096);
}

AELogger::~AELogger() = default;

void AELogger::saveEventContext(const PulseSensorPluginEventContext_s *context) {
    if (context == nullptr) return;
    m_Context.target = context->target;
    m_Context.callback = context->callback;
}

void AELogger::sendDataBlob(uint8_t type, const void *data, uint16_t length) {
    if (data == nullptr || length == 0 || m_Context.target == nullptr || m_Context.callback == nullptr) return;
    m_Context.callback(m_Context.target, type, data, length);
}

void AELogger::sendTagged(uint8_t type, const char *tag, const float *time, const float *values, size_t n) {
    const size_t total = 4 + kTagLength + (time ? 4 : 0) + 4 * n;
    m_vScratch.clear();
    putU32(m_vScratch, static_cast<uint32_t>(total));
    putTag(m_vScratch, tag);
    if (time) putF32(m_vScratch, *time);
    for (size_t i = 0; i < n; ++i) putF32(m_vScratch, values[i]);
    sendDataBlob(type, m_vScratch.data(), static_cast<uint16_t>(total));
}

void AELogger::logMessage(const char *tag, const char *format, ...) {
    if (!m_bLogging || format == nullptr) return;
    char text[kMaxMessageLength + 1];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) return;
    const size_t len = std::min(static_cast<size_t>(written), kMaxMessageLength);
    const size_t total = 4 + kTagLength + len;
    m_vScratch.clear();
    putU32(m_vScratch, static_cast<uint32_t>(total));
    putTag(m_vScratch, tag);
    m_vScratch.insert(m_vScratch.end(), text, text + len);
    sendDataBlob(kBlobLogMessage, m_vScratch.data(), static_cast<uint16_t>(total));
}

void AELogger::logVecData(const char *tag, const std::vector<float> &values) {
    if (m_bLogging) sendTagged(kBlobLogVector, tag, nullptr, values.data(), values.size());
}

void AELogger::logBufData(const char *tag, float time, const Buffer *buffer) {
    if (m_bLogging && buffer) sendTagged(kBlobLogVector, tag, &time, buffer->getBuffer(0), buffer->size);
}

void AELogger::recordVecData(const char *tag, float time, const std::vector<float> &values) {
    if (m_bRecording) sendTagged(kBlobRecord, tag, &time, values.data(), values.size());
}

void AELogger::recordBufData(const char *tag, float time, const Buffer *buffer) {
    if (m_bRecording && buffer) sendTagged(kBlobRecord, tag, &time, buffer->getBuffer(0), buffer->size);
}

void AELogger::initLogStage(const char *) { m_vStaged.clear(); }

void AELogger::stage(unsigned id, const float *values, size_t n) {
    m_vStaged.push_back(static_cast<float>(n + 2));
    m_vStaged.push_back(static_cast<float>(id));
    m_vStaged.insert(m_vStaged.end(), values, values + n);
}

void AELogger::stageValData(unsigned id, float value) { stage(id, &value, 1); }

void AELogger::stageTriData(unsigned id, float a, float b, float c) {
    const float v[3] = {a, b, c};
    stage(id, v, 3);
}

void AELogger::stageVecData(unsigned id, const std::vector<float> &values) { stage(id, values.data(), values.size()); }

void AELogger::stageBufData(unsigned id, const Buffer *buffer) {
    if (buffer) stage(id, buffer->getBuffer(0), buffer->size);
}

void AELogger::writeLogData() {
    if (!m_bRecording) return;
    const size_t total = 4 * m_vStaged.size() + 4;
    m_vScratch.clear();
    for (float v : m_vStaged) putF32(m_vScratch, v);
    putU32(m_vScratch, 0);
    sendDataBlob(kBlobRecord, m_vScratch.data(), static_cast<uint16_t>(total));
}

}  // namespace heartrate
