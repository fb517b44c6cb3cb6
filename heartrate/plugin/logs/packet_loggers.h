#pragma once
// The sensor packet logs: VessikLogger puts the newer sensor's HAL packets
// into ".essk" files, DranholtLogger the older sensor's raw packets into
// ".anht" files, both in kPacketLogFolder, as the stream of their encoder
// (packet_encoders.h). The preference "VessikLogging" of the domain
// "com.ovrin.OvrinElements" switches them: any non-zero value logs. The
// newer sensor also gets the low four bits as its data-log options.
//
// Packets are encoded on the controller's primary queue into a buffer that
// is handed over in 128 KiB chunks to a serial write queue; only that
// queue touches files. A file is closed once it reaches 5 MiB; before a
// new one is opened the oldest files of the kind are deleted so that at
// most 20 remain. No file is opened until the first chunk is written.
//
// The files hold raw health signals: they are made owner-only (0600, in a
// 0700 folder), always new (never an existing name, never through a
// symbolic link). A write that falls short is continued; only a failed
// write drops its chunk (counted in droppedChunks()), after which a new
// file with a new name is begun.

#include <atomic>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "heartrate/plugin/logs/packet_encoders.h"
#include "platform/dispatch/queue.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/value/value.h"

namespace heartrate {

inline constexpr const char *kPacketLogFolder = "/var/mobile/Library/Logs/CrashReporter/HeartRateSensor";
inline constexpr const char *kVessikLoggingPreference = "VessikLogging";
inline constexpr size_t kPacketLogChunkSize = 131072;
inline constexpr int64_t kPacketLogFileSize = 5242880;
inline constexpr size_t kPacketLogFilesKept = 20;
// What an internal build logs when the preference is absent: fg, bg-zeze, bg-tacho.
inline constexpr uint32_t kDefaultInternalVessikLogging = 13;

// The write-queue side both loggers share: the open file and its rotation.
class PacketLogFiles {
  public:
    struct Names {
        const char *kind;       // "Vessik" or "Dranholt", in log lines
        const char *extension;  // "essk" or "anht"
        const char *queueLabel;
    };
    explicit PacketLogFiles(Names names);
    ~PacketLogFiles();

    const std::shared_ptr<platform::dispatch::Queue> &writeQueue() const { return writeQueue_; }
    // Write queue: the time pair, and what runs before each file is opened.
    void associate(double wallclock, uint64_t timestamp);
    std::function<void()> onOpen;
    double wallclockReference() const { return wallclockReference_; }
    uint64_t timestampReference() const { return timestampReference_; }
    std::string uuid() const { return uuid_.string(); }

    uint64_t droppedChunks() const { return droppedChunks_; }
    // The write call (tests give one that writes short or fails).
    using WriteCall = std::function<ssize_t(int fd, const void *bytes, size_t length)>;
    void setWriteCall(WriteCall call) { writeCall_ = std::move(call); }
    // The files of this kind in the folder, as names.
    std::vector<std::string> matchingNames() const;
    bool matches(const std::string &name) const;

    // Write queue.
    void writeChunk(const std::vector<uint8_t> &chunk);
    void rolloverToNextFileIfNecessary();
    void openANewFile();

  private:
    std::string formattedNow() const;

    Names names_;
    std::shared_ptr<platform::dispatch::Queue> writeQueue_;
    int file_ = -1;
    int64_t fileSize_ = 0;
    double wallclockReference_ = 0;
    uint64_t timestampReference_ = 0;
    platform::Value::Uuid uuid_;
    std::atomic<uint64_t> droppedChunks_{0};
    WriteCall writeCall_;
};

class VessikLogger : public std::enable_shared_from_this<VessikLogger> {
  public:
    // Null without a device object or queue.
    static std::shared_ptr<VessikLogger> initWithFerroxDeviceDispatchQueue(
        std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> device,
        std::shared_ptr<platform::dispatch::Queue> primaryQueue);
    ~VessikLogger();

    // Primary queue.
    void logHalPacket(const uint8_t *packet);
    void logVessikBytesLength(const uint8_t *bytes, size_t length);
    void logData(std::vector<uint8_t> chunk);
    void flush();
    void setVessikLogging(uint32_t bits);
    void updateDatalogOptions();
    void setPreferenceOverride(std::optional<uint32_t> value);
    // Any queue.
    void associateTimeIntervalSinceReferenceDateWithRtpTimestamp(double wallclock, uint64_t rtpTimestamp);
    void logTimestampReference();

    uint32_t vessikLogging() const { return vessikLogging_; }
    std::optional<uint32_t> preferenceOverride() const { return preferenceOverride_; }
    bool internalBuild() const { return internalBuild_; }
    size_t bufferedBytes() const { return vessikBuffer_.size(); }
    PacketLogFiles &files() { return *files_; }
    const std::shared_ptr<platform::dispatch::Queue> &writeQueue() const { return files_->writeQueue(); }

    VessikLogger() = default;

  private:
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> device_;
    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::shared_ptr<PacketLogFiles> files_;
    std::shared_ptr<VessikEncoder> encoder_;
    std::vector<uint8_t> vessikBuffer_;
    bool internalBuild_ = false;
    uint32_t vessikLogging_ = 0;
    std::optional<uint32_t> preferenceOverride_;
    uint64_t observation_ = 0;
};

class DranholtLogger : public std::enable_shared_from_this<DranholtLogger> {
  public:
    static std::shared_ptr<DranholtLogger> initWithDispatchQueue(std::shared_ptr<platform::dispatch::Queue> primaryQueue);
    ~DranholtLogger();

    void logPacket(const uint8_t *packet);
    void logDranholtBytesLength(const uint8_t *bytes, size_t length);
    void logData(std::vector<uint8_t> chunk);
    void flush();
    void setVessikLogging(uint32_t bits);
    void associateTimeIntervalSinceReferenceDateWithAccelTimestamp(double wallclock, uint64_t accelTimestamp);

    uint32_t vessikLogging() const { return vessikLogging_; }
    size_t bufferedBytes() const { return logBuffer_.size(); }
    PacketLogFiles &files() { return *files_; }
    const std::shared_ptr<platform::dispatch::Queue> &writeQueue() const { return files_->writeQueue(); }

    DranholtLogger() = default;

  private:
    std::shared_ptr<platform::dispatch::Queue> primaryQueue_;
    std::shared_ptr<PacketLogFiles> files_;
    std::shared_ptr<DranholtEncoder> encoder_;
    std::vector<uint8_t> logBuffer_;
    bool internalBuild_ = false;
    uint32_t vessikLogging_ = 0;
    uint64_t observation_ = 0;
};

// Seconds since 2001-01-01 UTC, now.
double wallclockNow();

}  // namespace heartrate
