/*
 * Collects encoded sensor packets in memory and writes them in chunks to a bounded set of files. A
 * logger's encoder calls back with frames, which fill a buffer; a full chunk is posted to the
 * files' serial write queue, where PacketLogFiles writes it and changes files as needed. Two areas
 * of state are kept apart by queue: the buffer, encoder and preference bits belong to the primary
 * queue, while the open file, its size and the time reference are used on the write queue. Neither
 * has a lock, so work has to cross by being posted.
 */
#include "heartrate/plugin/logs/packet_loggers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "heartrate/plugin/link/log_channels.h"
#include "heartrate/plugin/logs/packet_bytes.h"
#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_observer.h"

namespace heartrate {

namespace {

constexpr const char *kDomain = "com.ovrin.OvrinElements";
// "-yyyy-MM-dd-HHmmss.essk"
constexpr size_t kDateStringLength = 23;
// Names a clash may draw before the chunk is given up.
constexpr int kOpenAttempts = 8;

// A missing answer counts as not internal.
bool isInternalBuild() { return platform::devicefacts::stringAnswer("ReleaseType").value_or("") == "Internal"; }

// The folder, made owner-only; false when it cannot be.
bool prepareFolder(const std::string &folder) {
    // Errors for the parent folders are not checked here: if one is missing, mkdir below fails.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // lstat does not follow links, so a link in the folder's place is refused even if it leads to
    // a folder.
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 0777) != 0700 && st.st_uid == ::geteuid()) ::chmod(folder.c_str(), 0700);
    return true;
}

// Accepts the preference as a number or a boolean, where true means bit 0 alone. Any other type,
// or no value, turns logging off.
uint32_t loggingBits(const platform::Value &v) {
    if (auto u = v.asUInt()) return static_cast<uint32_t>(*u);
    if (auto i = v.asInt()) return static_cast<uint32_t>(*i);
    if (auto b = v.asBool()) return *b ? 1 : 0;
    return 0;
}

}  // namespace

double wallclockNow() { return platform::clock::absoluteTime(); }

// ---- the files ----

PacketLogFiles::PacketLogFiles(Names names)
    : names_(names),
      writeQueue_(platform::dispatch::Queue::createSerial(names.queueLabel)),
      wallclockReference_(wallclockNow()),
      uuid_(platform::Value::Uuid::random()) {}

PacketLogFiles::~PacketLogFiles() {
    if (file_ >= 0) ::close(file_);
}

// Run on the write queue, where the reference is also read for the log.
void PacketLogFiles::associate(double wallclock, uint64_t timestamp) {
    wallclockReference_ = wallclock;
    timestampReference_ = timestamp;
}

bool PacketLogFiles::matches(const std::string &name) const {
    // The whole name matches .*-\d{4}-\d{2}-\d{2}-\d{6}\.<extension>.
    static constexpr std::string_view kDate = "-dddd-dd-dd-dddddd";  // d: a digit
    const std::string suffix = std::string(".") + names_.extension;
    // Keeps the subtraction for at from going below zero on short names.
    if (name.size() < kDate.size() + suffix.size()) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    const size_t at = name.size() - suffix.size() - kDate.size();
    for (size_t i = 0; i < kDate.size(); ++i) {
        const char c = name[at + i];
        // A 'd' in the pattern takes one digit; the other characters must match exactly.
        if (kDate[i] == 'd' ? !(c >= '0' && c <= '9') : c != kDate[i]) return false;
    }
    return true;
}

std::vector<std::string> PacketLogFiles::matchingNames() const {
    std::vector<std::string> names;
    const std::string folder = platform::paths::resolve(kPacketLogFolder);
    DIR *dir = ::opendir(folder.c_str());
    // A folder that cannot be opened counts as empty, so nothing is deleted.
    if (!dir) return names;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (matches(name)) names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

std::string PacketLogFiles::formattedNow() const {
    // The clock counts from 2001 and time_t from 1970, so the offset between them is added. The
    // name uses UTC, which keeps the order of files free of time zone and daylight saving shifts.
    const time_t now = static_cast<time_t>(wallclockNow() + platform::clock::kReferenceDateUnixSeconds);
    struct tm utc;
    ::gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "-%04d-%02d-%02d-%02d%02d%02d.%s", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, names_.extension);
    return text;
}

// Runs on the write queue. The file is opened by the first chunk, not when the logger is made, so
// a logger that writes nothing leaves no file.
void PacketLogFiles::writeChunk(const std::vector<uint8_t> &chunk) {
    const auto &log = ae_get_log();
    if (file_ < 0) {
        openANewFile();
    } else {
        struct stat st;
        // A link count of zero means the open file has no name left; writes would still succeed,
        // but the data would be lost on close.
        if (::fstat(file_, &st) == 0 && st.st_nlink == 0) {
            log.error("Someone deleted the current %s file. Let's open a new one.", names_.kind);
            uuid_ = platform::Value::Uuid::random();
            openANewFile();
        }
    }
    // A short write is continued; only an error drops the chunk.
    size_t done = 0;
    ssize_t result = 0;
    // Skipped when no file could be opened, which leads to the failure branch below unless the
    // chunk is empty.
    while (file_ >= 0 && done < chunk.size()) {
        result = writeCall_ ? writeCall_(file_, chunk.data() + done, chunk.size() - done)
                            : ::write(file_, chunk.data() + done, chunk.size() - done);
        // A signal that interrupts the call before any byte is written is no failure, so the same
        // bytes are tried again.
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) break;
        done += static_cast<size_t>(result);
    }
    if (file_ >= 0 && done == chunk.size()) {
        log.debug("%ld bytes of %s data written", static_cast<long>(done), names_.kind);
        fileSize_ += static_cast<int64_t>(done);
    } else {
        log.error("%s logging: write returned %ld", names_.kind, static_cast<long>(file_ >= 0 ? result : -1));
        ++droppedChunks_;
        // A part of the chunk may already be in the file, so nothing more is added to it: the next
        // chunk starts a file with a new identifier. The call below opens that file and resets the
        // size.
        if (file_ >= 0) ::close(file_);
        file_ = -1;
        uuid_ = platform::Value::Uuid::random();
    }
    rolloverToNextFileIfNecessary();
}

void PacketLogFiles::rolloverToNextFileIfNecessary() {
    // Goes on when the file is full or when there is none. The size is tested after a whole chunk,
    // so a file can exceed the limit by part of a chunk.
    if (fileSize_ < kPacketLogFileSize && file_ >= 0) return;
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    fileSize_ = 0;
    // The file just closed is among these names and counts towards the limit.
    std::vector<std::string> names = matchingNames();
    if (names.size() >= kPacketLogFilesKept) {
        // The date ends every name; its fixed form sorts as time does.
        std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
            // Names begin with a random identifier, so only the tail is compared. It is 18
            // characters of date and 5 of extension, which makes a four-letter extension
            // necessary; matches() has ensured that the tail is there.
            return a.compare(a.size() - kDateStringLength, kDateStringLength, b, b.size() - kDateStringLength,
                             kDateStringLength) < 0;
        });
        const std::string folder = platform::paths::resolve(kPacketLogFolder);
        // Leaves one place free for the file opened below. If the limit were 5 and 7 names were
        // found, i would run from 0 to 2, four files would stay and the new one would be the
        // fifth.
        for (size_t i = 0; i + kPacketLogFilesKept - 1 < names.size(); ++i) {
            const std::string path = folder + "/" + names[i];
            if (::unlink(path.c_str()) == 0) ae_get_log().info("deleted old vessik log: %s", names[i]);
            else ae_get_log().error("failed to delete %s: %s", names[i], std::strerror(errno));
        }
    }
    openANewFile();
}

// Closes the current file and tries to open the next. On failure file_ stays -1, and the next
// chunk tries again.
void PacketLogFiles::openANewFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    fileSize_ = 0;
    const std::string folder = platform::paths::resolve(kPacketLogFolder);
    const bool folderReady = prepareFolder(folder);
    if (onOpen) onOpen();
    std::string path;
    int error = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        path = folder + "/" + uuid_.string() + formattedNow();
        if (!folderReady) {
            error = errno ? errno : ENOTDIR;
            break;
        }
        // O_EXCL makes the call fail if the name exists, so an earlier file is never reopened or
        // cut short. Only the owner may read or write the new file, and a program started by exec
        // does not inherit it.
        file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file_ >= 0) break;
        error = errno;
        // Another name helps only against a clash; other errors, such as a full disk, would come
        // back for each name.
        if (error != EEXIST) break;
        // The name is taken (by anything, a link included): another name.
        uuid_ = platform::Value::Uuid::random();
    }
    if (file_ >= 0) ae_get_log().notice("opened a new %s file: %s", names_.kind, path);
    else
        ae_get_log().error("failed to open %s log %s: %s", std::strcmp(names_.kind, "Vessik") == 0 ? "vessik" : names_.kind,
                           path, std::strerror(error));
}

// ---- the newer sensor's log ----

std::shared_ptr<VessikLogger> VessikLogger::initWithFerroxDeviceDispatchQueue(
    std::shared_ptr<platform::sensor::AEAmbrelFerroxDevice> device,
    std::shared_ptr<platform::dispatch::Queue> primaryQueue) {
    if (!device || !primaryQueue) return nullptr;
    auto l = std::make_shared<VessikLogger>();
    l->device_ = std::move(device);
    l->primaryQueue_ = std::move(primaryQueue);
    l->internalBuild_ = isInternalBuild();
    l->files_ = std::make_shared<PacketLogFiles>(
        PacketLogFiles::Names{"Vessik", "essk", "com.ovrin.ovrinelements.vessik"});
    // The logger owns the files, the encoder and the observation, whose callbacks point back to
    // it. Strong references there would form a cycle, and the destructor would never run.
    std::weak_ptr<VessikLogger> weak = l;
    l->files_->onOpen = [weak] {
        if (auto self = weak.lock()) self->logTimestampReference();
    };
    l->encoder_ = VessikEncoder::encoderWithOutputHandler([weak](const uint8_t *bytes, size_t length) {
        if (auto self = weak.lock()) self->logVessikBytesLength(bytes, length);
    });
    // Registered last, because the callback uses the device, files and build flag set above.
    l->observation_ = platform::prefs::addKeyObserver(
        kDomain, kVessikLoggingPreference, l->primaryQueue_, [weak](const platform::Value &value) {
            auto self = weak.lock();
            if (!self) return;
            uint32_t bits = loggingBits(value);
            if (value.isNull() && self->internalBuild_) {
                ae_get_log().notice("internal build: enabling VessikLogging preference since key is absent");
                platform::prefs::setValue(kDomain, kVessikLoggingPreference,
                                          platform::Value(uint64_t{kDefaultInternalVessikLogging}));
                // The default is applied at once, without waiting for a notice of the new value.
                bits = kDefaultInternalVessikLogging;
            }
            self->setVessikLogging(bits);
        });
    return l;
}

VessikLogger::~VessikLogger() {
    // Ends the observation first, then waits until the writes already queued are done. A sync from
    // the write queue onto itself would deadlock, hence the test.
    if (observation_) platform::prefs::removeKeyObserver(observation_);
    // Queued writes still hold the files through their own reference. A
    // queued block may hold the last reference: on the write queue there is
    // nothing earlier left to wait for.
    if (files_ && !files_->writeQueue()->isCurrent()) files_->writeQueue()->sync([] {});
}

void VessikLogger::logHalPacket(const uint8_t *packet) {
    // Packets skipped while logging is off do not reach the encoder. When it resumes, the sample
    // index as a rule no longer follows, so the stream goes on with a key frame.
    if (vessikLogging_ != 0) encoder_->encodePacketOfLength(packet, VessikEncoder::kPacketSize);
}

void VessikLogger::logVessikBytesLength(const uint8_t *bytes, size_t length) {
    vessikBuffer_.insert(vessikBuffer_.end(), bytes, bytes + length);
    // What exceeds the chunk stays as the start of the next one, so a frame may lie across two
    // chunks but its bytes keep their order.
    if (vessikBuffer_.size() >= kPacketLogChunkSize) {
        std::vector<uint8_t> chunk(vessikBuffer_.begin(), vessikBuffer_.begin() + kPacketLogChunkSize);
        vessikBuffer_.erase(vessikBuffer_.begin(), vessikBuffer_.begin() + kPacketLogChunkSize);
        logData(std::move(chunk));
    }
}

void VessikLogger::logData(std::vector<uint8_t> chunk) {
    // The block holds the files itself, not the logger, so a queued chunk is written even if the
    // logger goes away. The bytes are shared, so copying the block does not copy them.
    auto files = files_;
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(chunk));
    files->writeQueue()->async([files, shared] { files->writeChunk(*shared); });
}

// Sends out a partial chunk, which would otherwise wait for more packets. The time reference is
// logged even when the buffer is empty; as the queue is serial, that happens after the chunk is
// written.
void VessikLogger::flush() {
    if (!vessikBuffer_.empty()) {
        ae_get_log().info("flushing vessik buffer to disk");
        logData(vessikBuffer_);
        vessikBuffer_.clear();
    }
    std::weak_ptr<VessikLogger> weak = weak_from_this();
    files_->writeQueue()->async([weak] {
        if (auto self = weak.lock()) self->logTimestampReference();
    });
}

void VessikLogger::associateTimeIntervalSinceReferenceDateWithRtpTimestamp(double wallclock, uint64_t rtpTimestamp) {
    // Posted, because the write queue reads the reference when it logs it.
    auto files = files_;
    files->writeQueue()->async([files, wallclock, rtpTimestamp] { files->associate(wallclock, rtpTimestamp); });
}

// Called on the write queue, where uuid and reference do not change while they are read.
void VessikLogger::logTimestampReference() {
    ae_get_output_log().notice("Vessik time reference: uuid=%s rtp_timestamp=%llu wallclock=%f", files_->uuid(),
                               static_cast<unsigned long long>(files_->timestampReference()),
                               files_->wallclockReference());
}

void VessikLogger::setVessikLogging(uint32_t bits) {
    // Bits of 5 print as fg=1 bg-fal=0 bg-zeze=1 bg-tacho=0.
    ae_get_log().notice("VessikLogging preference: fg=%u bg-fal=%u bg-zeze=%u bg-tacho=%u", bits & 1, bits >> 1 & 1,
                        bits >> 2 & 1, bits >> 3 & 1);
    vessikLogging_ = bits;
    // While an override is set, the new preference is only stored; it reaches the device once the
    // override is removed.
    if (!preferenceOverride_) updateDatalogOptions();
}

void VessikLogger::updateDatalogOptions() {
    const uint32_t bits = preferenceOverride_ ? *preferenceOverride_ : vessikLogging_;
    ae_get_log().notice("setting datalog options to fg=%u bg-fal=%u bg-zeze=%u bg-tacho=%u", bits & 1, bits >> 1 & 1,
                        bits >> 2 & 1, bits >> 3 & 1);
    // The device gets the low four bits only. The flush then writes out what was collected under
    // the earlier options.
    device_->setDatalogOptionsError(static_cast<uint8_t>(bits & 0xF));
    flush();
}

void VessikLogger::setPreferenceOverride(std::optional<uint32_t> value) {
    // Setting the same value again neither touches the device nor flushes. An empty value goes
    // back to the stored preference.
    if (value == preferenceOverride_) return;
    preferenceOverride_ = value;
    updateDatalogOptions();
}

// ---- the older sensor's log ----

std::shared_ptr<DranholtLogger> DranholtLogger::initWithDispatchQueue(
    std::shared_ptr<platform::dispatch::Queue> primaryQueue) {
    if (!primaryQueue) return nullptr;
    auto l = std::make_shared<DranholtLogger>();
    l->primaryQueue_ = std::move(primaryQueue);
    l->internalBuild_ = isInternalBuild();
    l->files_ = std::make_shared<PacketLogFiles>(
        PacketLogFiles::Names{"Dranholt", "anht", "com.ovrin.ovrinelements.dranholt"});
    // The callback is stored inside the files object, so a plain pointer to it lives long enough,
    // and a shared one would keep the object alive forever.
    PacketLogFiles *files = l->files_.get();
    l->files_->onOpen = [files] {
        ae_get_output_log().notice("Dranholt time reference: uuid=%s accel_timestamp=%llu wallclock=%f", files->uuid(),
                                   static_cast<unsigned long long>(files->timestampReference()),
                                   files->wallclockReference());
    };
    std::weak_ptr<DranholtLogger> weak = l;
    l->encoder_ = DranholtEncoder::encoderWithOutputHandler([weak](const uint8_t *bytes, size_t length) {
        if (auto self = weak.lock()) self->logDranholtBytesLength(bytes, length);
    });
    l->observation_ = platform::prefs::addKeyObserver(
        kDomain, kVessikLoggingPreference, l->primaryQueue_, [weak](const platform::Value &value) {
            auto self = weak.lock();
            if (!self) return;
            if (value.isNull() && self->internalBuild_) {
                ae_get_log().notice("internal build: enabling VessikLogging since key is absent");
                // The write's own notice brings the value.
                platform::prefs::setValue(kDomain, kVessikLoggingPreference,
                                          platform::Value(uint64_t{kDefaultInternalVessikLogging}));
            }
            // With the key absent this sets 0, so logging stays off until the notice arrives.
            self->setVessikLogging(loggingBits(value));
        });
    return l;
}

DranholtLogger::~DranholtLogger() {
    if (observation_) platform::prefs::removeKeyObserver(observation_);
    // Waits for queued writes, except on the write queue itself, where waiting would deadlock.
    if (files_ && !files_->writeQueue()->isCurrent()) files_->writeQueue()->sync([] {});
}

void DranholtLogger::logPacket(const uint8_t *packet) {
    using namespace packetbytes::dranholt;
    // Null is tested here because fields are read before the encoder makes its own checks.
    if (vessikLogging_ == 0 || !packet) return;
    const uint64_t accelTimestamp = packetbytes::get<uint64_t>(packet, kAccelTimestamp);
    // Pairs the two clocks once in 512 samples, at index 511, 1023 and so on, if the packet has an
    // accelerometer time. Doing it before encoding queues the new reference ahead of any chunk
    // this packet completes.
    if (accelTimestamp != 0 && (packetbytes::get<uint16_t>(packet, kSampleIndex) & 0x1FF) == 0x1FF)
        associateTimeIntervalSinceReferenceDateWithAccelTimestamp(wallclockNow(), accelTimestamp);
    encoder_->encodePacketOfLength(packet, DranholtEncoder::kPacketSize);
}

void DranholtLogger::logDranholtBytesLength(const uint8_t *bytes, size_t length) {
    logBuffer_.insert(logBuffer_.end(), bytes, bytes + length);
    // Cuts one chunk from the front and keeps the rest in order for the next.
    if (logBuffer_.size() >= kPacketLogChunkSize) {
        std::vector<uint8_t> chunk(logBuffer_.begin(), logBuffer_.begin() + kPacketLogChunkSize);
        logBuffer_.erase(logBuffer_.begin(), logBuffer_.begin() + kPacketLogChunkSize);
        logData(std::move(chunk));
    }
}

void DranholtLogger::logData(std::vector<uint8_t> chunk) {
    // The block owns what it needs, so the write does not depend on the logger still existing.
    auto files = files_;
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(chunk));
    files->writeQueue()->async([files, shared] { files->writeChunk(*shared); });
}

void DranholtLogger::flush() {
    // With nothing buffered there is nothing to post; unlike the newer sensor's flush, this one
    // logs no time reference.
    if (logBuffer_.empty()) return;
    ae_get_log().info("flushing Dranholt buffer to disk");
    logData(logBuffer_);
    logBuffer_.clear();
}

void DranholtLogger::setVessikLogging(uint32_t bits) {
    ae_get_log().notice("VessikLogging: %u", bits);
    vessikLogging_ = bits;
    // Also runs when logging is turned off, so the last partial chunk still reaches the file.
    flush();
}

void DranholtLogger::associateTimeIntervalSinceReferenceDateWithAccelTimestamp(double wallclock,
                                                                              uint64_t accelTimestamp) {
    // Posted so that the reference changes in order with the chunks around it.
    auto files = files_;
    files->writeQueue()->async([files, wallclock, accelTimestamp] { files->associate(wallclock, accelTimestamp); });
}

}  // namespace heartrate
