#include "diagnostics/reporting/reporting_utilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"
#include "platform/rtcreporting/rtcreporting.h"

namespace diagnostics {

const platform::log::Handle &reportingLog() {
    static const platform::log::Handle h("com.ovrin.callmetricsd", "reporting");
    return h;
}

namespace {

std::string dateText(int64_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return text;
}

void deleteLogFile(const std::string &path, int64_t created) {
    ::unlink(path.c_str());
    reportingLog().notice("writeToLogFile: Deleted expired callmetricsd log file %s (%s)", path, dateText(created));
}

// One writer at a time: a second call must not judge the file the first is
// writing stale and delete it.
std::mutex &messageLogMutex() {
    static auto *m = new std::mutex;
    return *m;
}

}  // namespace

std::string messageLogDirectoryPath() { return platform::paths::resolve(kMessageLogDirectory); }

std::optional<int64_t> messageLogCreationTime(const std::string &name) {
    const size_t a = name.find('_');
    if (a == std::string::npos) return std::nullopt;
    const size_t b = name.find('_', a + 1);
    if (b == std::string::npos || name.find('_', b + 1) != std::string::npos) return std::nullopt;
    if (name.compare(0, a, kMessageLogPrefix) != 0 || name.substr(b + 1) != kMessageLogSuffix) return std::nullopt;
    int64_t seconds = 0;
    const char *first = name.data() + a + 1, *last = name.data() + b;
    auto [end, ec] = std::from_chars(first, last, seconds);
    if (ec != std::errc() || end != last || first == last) return std::nullopt;
    return seconds;
}

void writeToLogFileLine(const std::string &message) {
    std::lock_guard lock(messageLogMutex());
    const std::string directory = messageLogDirectoryPath();
    const int64_t now = static_cast<int64_t>(::time(nullptr));

    std::vector<std::pair<std::string, int64_t>> ours;
    if (DIR *dir = ::opendir(directory.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            auto created = messageLogCreationTime(entry->d_name);
            if (!created) continue;
            struct stat st{};
            const std::string path = directory + "/" + entry->d_name;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            ours.emplace_back(path, *created);
        }
        ::closedir(dir);
    } else if (errno == ENOENT) {
        reportingLog().notice("writeToLogFile: Creating callmetricsd log directory at %s", directory);
        platform::paths::makeDirectories(directory, 0755);
    } else {
        reportingLog().error("writeToLogFile: Error reading from log directory: %s", std::string(strerror(errno)));
    }

    std::optional<std::pair<std::string, int64_t>> kept;
    for (const auto &file : ours) {
        // Compared without the difference: a name may carry any creation time.
        if (file.second < now - kMessageLogMaxAge) {
            deleteLogFile(file.first, file.second);
        } else if (!kept) {
            kept = file;
        } else if (file.second > kept->second) {
            deleteLogFile(kept->first, kept->second);
            kept = file;
        } else {
            deleteLogFile(file.first, file.second);
        }
    }

    std::string path;
    if (kept) {
        path = kept->first;
    } else {
        path = directory + "/" + platform::format("%s_%d_%s", std::string(kMessageLogPrefix), now,
                                                  std::string(kMessageLogSuffix));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) {
            reportingLog().error("writeToLogFile: Failed to create new callmetricsd log file %s", path);
            return;
        }
        if (fd >= 0) ::close(fd);
        reportingLog().notice("writeToLogFile: Created new callmetricsd log file %s (%s)", path, dateText(now));
    }

    const std::string line = "(" + dateText(now) + ") " + message + "\n";
    // The folder is the mobile user's: a pipe put under the name is refused,
    // not waited on with every writer of the log held behind it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    if (fd >= 0 && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        reportingLog().error("writeToLogFile: Failed to create new callmetricsd log file %s", path);
        return;
    }
    // One write of the whole line: an entry is never split.
    const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(line.size())) {
        ::unlink(path.c_str());
        return;
    }
    reportingLog().notice("writeToLogFile: Saved log message to %s", path);
}

std::string getPersistentIdentifierForCustomClientIDSuffix(const std::string *first, const std::string *second) {
    const std::string key = platform::format("%s:%s:%s", std::string("uuid"), first ? *first : std::string(),
                                             second ? *second : std::string());
    // Read and made in one step under the domain's lock: sessions starting
    // together must all keep the one identifier stored first.
    platform::Error error;
    const platform::Value value = platform::prefs::copyOrSetValue(
        kReportingPreferenceDomain, key, [](const platform::Value &v) { return v.isString() && !v.asString()->empty(); },
        [] { return platform::Value(platform::Value::Uuid::random().string()); }, &error);
    std::string identifier;
    if (value.isString()) {
        identifier = *value.asString();
    } else {
        reportingLog().error("Cannot keep the persistent identifier %s: %@", key, error);
        identifier = platform::Value::Uuid::random().string();
    }
    reportingLog().notice("getPersistentIdentifierForCustomClientIDSuffix: The value for %s: %s", key, identifier);
    return identifier;
}

namespace {

const char *initErrorText(int result) {
    switch (result) {
    case Z_STREAM_ERROR: return "Invalid parameter passed in to function.";
    case Z_MEM_ERROR: return "Insufficient memory.";
    case Z_VERSION_ERROR: return "The version of zlib.h and the version of the library linked do not match.";
    default: return "Unknown error code.";
    }
}

const char *deflateErrorText(int result) {
    switch (result) {
    case Z_ERRNO: return "Error occured while reading file.";
    case Z_STREAM_ERROR: return "The stream state was inconsistent (e.g., next_in or next_out was NULL).";
    case Z_DATA_ERROR: return "The deflate data was invalid or incomplete.";
    case Z_MEM_ERROR: return "Memory could not be allocated for processing.";
    case Z_BUF_ERROR: return "Ran out of output buffer for writing compressed bytes.";
    case Z_VERSION_ERROR: return "The version of zlib.h and the version of the library linked do not match.";
    default: return "Unknown error code.";
    }
}

}  // namespace

std::optional<Bytes> compressDataWithZlibOrGzip(bool gzip, const Bytes &data) {
    if (data.empty()) {
        reportingLog().error("compressDataWithZlibOrGzip: Cannot compress empty NSData");
        return std::nullopt;
    }
    z_stream stream{};
    stream.next_in = const_cast<Bytef *>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        reportingLog().error("compressDataWithZlibOrGzip: deflateInit2() Error: \"%s\" Message: \"%s\"",
                             std::string(initErrorText(result)), std::string(stream.msg ? stream.msg : ""));
        return std::nullopt;
    }
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    do {
        stream.next_out = out.data() + stream.total_out;
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        result = deflate(&stream, Z_FINISH);
    } while (result == Z_OK);
    if (result != Z_STREAM_END) {
        reportingLog().error("compressDataWithZlibOrGzip: zlib error while attempting compression: \"%s\" Message: \"%s\"",
                             std::string(deflateErrorText(result)), std::string(stream.msg ? stream.msg : ""));
        deflateEnd(&stream);
        return std::nullopt;
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    reportingLog().debug("compressDataWithZlibOrGzip: Compressed file from %u to %u",
                         static_cast<unsigned>(data.size()), static_cast<unsigned>(out.size()));
    return out;
}

namespace {
std::atomic<int> gInternalOverride{-1};
}

bool isInternalBuild() {
    const int forced = gInternalOverride.load();
    if (forced >= 0) return forced == 1;
    static const bool internal = [] {
        auto release = platform::devicefacts::stringAnswer("ReleaseType");
        return release && *release == "Internal";
    }();
    return internal;
}

void setInternalBuildForTesting(std::optional<bool> internal) { gInternalOverride = internal ? int(*internal) : -1; }

std::optional<std::string> copyDeviceFact(const std::string &key) { return platform::devicefacts::stringAnswer(key); }

void copyUniqueDeviceID(char *buffer, size_t size) {
    auto udid = copyDeviceFact("UniqueDeviceID");
    if (!udid || size == 0 || udid->size() + 1 > size) return;
    std::memcpy(buffer, udid->data(), udid->size());
    buffer[udid->size()] = '\0';
    buffer[size - 1] = '\0';
}

Error reportingError(const std::string &description, int64_t code) {
    return Error::make(platform::rtcreporting::kRTCReportingErrorDomain, code, description);
}

int64_t integerOf(const Value &value, int64_t fallback) {
    if (value.isInt()) return *value.asInt();
    if (value.isUInt()) return static_cast<int64_t>(std::min<uint64_t>(*value.asUInt(), INT64_MAX));
    if (!value.isReal()) return fallback;
    const double d = *value.asReal();
    if (std::isnan(d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
}

double finiteOrMinusOne(double value) { return std::isfinite(value) ? value : -1.0; }

timeval timeOfDay() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return tv;
}

uint32_t estimatedObjectSize(const Value &value) {
    uint64_t size = sizeof(Value);
    if (const auto *d = value.asDictionary()) {
        for (const auto &[key, element] : *d) size += sizeof(std::string) + key.size() + estimatedObjectSize(element);
    } else if (const auto *a = value.asArray()) {
        for (const auto &element : *a) size += estimatedObjectSize(element);
    } else if (const auto *s = value.asString()) {
        size += s->size();
    } else if (const auto *b = value.asData()) {
        size += b->size();
    }
    return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

uint32_t processMemoryUsage() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) != 0) continue;
        const uint64_t kb = std::strtoull(line.c_str() + 8, nullptr, 10);
        return static_cast<uint32_t>(kb * 1024);
    }
    return 0;
}

}  // namespace diagnostics
