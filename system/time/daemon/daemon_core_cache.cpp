// The daemon cache: the whole state in one binary property list, written
// after every state-changing command and checked at start; its
// modification time is the time source of last resort after an RTC reset.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/archive/keyed_archive.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/common/tm_kernel.h"
#include "system/time/daemon/daemon_core.h"

namespace sys {

using platform::Value;

namespace {

// Written into each cache; loadCache() discards files with version 9 or lower.
constexpr int64_t kCacheVersion = 10;
// In seconds of the monotonic clock. A reading below this at start is taken as a fresh RTC, so 299
// discards the cache and 300 goes on to the next check.
constexpr double kRtcResetThreshold = 300;
// In seconds, 16 hours and 40 minutes: the claim only says when the cache was last stamped, not
// how long ago that was.
constexpr double kFilesystemTimestampError = 60000.0;

}  // namespace

std::string TMDaemonCore::cacheDir() const {
    const std::string dir = platform::paths::resolve(kTMDaemonFolder);
    // An empty string means that the folder could not be made; cacheUrl() and tempPath() pass it
    // on, so callers test for an empty path.
    if (!platform::paths::makeDirectories(dir, 0700)) return {};
    ::chmod(dir.c_str(), 0700);
    return dir;
}

std::string TMDaemonCore::cacheUrl() const {
    const std::string dir = cacheDir();
    return dir.empty() ? std::string() : dir + "/" + kTMBundleIdentifier + ".plist";
}

std::string TMDaemonCore::tempPath() const {
    const std::string dir = platform::paths::resolve(kTMDaemonTemporaryFolder);
    // cacheDir() comes first because the temporary folder lies inside the daemon's folder, which
    // must exist with its own mode.
    if (cacheDir().empty() || !platform::paths::makeDirectories(dir, 0700)) {
        TMTextLog().error("Could not access or create temp directory\n");
        TMTextLog().error("Failed to get temp path\n");
        return {};
    }
    ::chmod(dir.c_str(), 0700);
    return dir + "/" + kTMBundleIdentifier + ".plist";
}

Value::Bytes TMDaemonCore::UUID() {
    // Asked for once and then kept. An empty answer is not remembered as final, so the next call
    // asks again.
    if (hostUUID_.empty() && environment_.hostUUID) hostUUID_ = environment_.hostUUID();
    return hostUUID_;
}

// Gathers the state under the keys that loadCache() checks and start() reads back; a new entry
// needs all three places. The synthesizer, both managers and the NTP source are used unchecked, so
// this must not run before start() has made them.
void TMDaemonCore::cacheStateToDisk() {
    platform::prefs::synchronize(prefs_->domain());
    Value cache = Value::dictionary();
    // The next start compares its own clock with this value to notice an RTC reset.
    cache.set("TMLastRtcTime", Value(clock_->coarseMonotonicTime()));
    cache.set("UUID", Value(UUID()));
    cache.set("TMVersionKey", Value(kCacheVersion));
    cache.set("TMTimeZoneConfirmed", Value(timeZoneConfirmed_));
    // If archiving fails, the entry is left out and the rest of the state is still saved.
    if (auto data = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(timeSynthesizer_))
        cache.set("TMTimeSynthesizer", Value(*data));
    cache.set("TMSystemTimeSet", Value(systemTimeSet_));
    if (lastSystemTime_.isDictionary()) cache.set("TMLastSystemTime", lastSystemTime_);
    cache.set("TMSystemSource", systemTimeManager_->getSources());
    cache.set("TMTimeZoneSources", timeZoneManager_->getSources());
    cache.set("TMLastNtpFetchAttempt", Value(ntpSource_->lastFetchAttempt()));
    Value history = Value::array();
    for (const Value &command : commandHistory_) history.push(command);
    cache.set("TMCommandHistory", history);

    platform::Error error;
    auto data = platform::plist::serialize(cache, platform::plist::Format::Binary, &error);
    // A state that cannot be serialized stops here, before the file on disk is touched.
    if (!data) {
        TMTextLog().error("Failed to cache state: %@", error);
        return;
    }
    const std::string path = cacheUrl();
    if (path.empty()) {
        TMTextLog().error("Failed to get cache URL");
        return;
    }
    if (!platform::plist::writeFileAtomically(path, cache, platform::plist::Format::Binary, &error)) {
        TMTextLog().error("Failed to cache state with error %@!", error);
        return;
    }
    // The file system of the device stamps a write with the device's time,
    // not the host's.
    struct timeval now {};
    // filesystemTimestamp() may later read this modification time back as a time claim, so it has
    // to come from the system clock. If that clock cannot be read, the stamp from the write stays.
    if (TMCommonKernel().getTimeOfDay(&now) == 0) touchCache(now);
}

void TMDaemonCore::emptyCache() {
    const std::string path = cacheUrl();
    if (path.empty()) return;
    // A cache that is already gone is the wanted result, so ENOENT is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        TMTextLog().error("Unable to delete cache: %@", std::string(std::strerror(errno)));
}

void TMDaemonCore::touchCache(const struct timeval &tv) {
    const std::string path = cacheUrl();
    // Access and modification time get the same value, with microseconds turned into nanoseconds:
    // 250000 becomes 250000000. A link at the path would be stamped itself, not its target.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = tv.tv_sec;
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
    if (path.empty() || ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        TMTextLog().error("Failed to touch the cache plist at %s.", path);
}

// Must run while the cache file still exists. The result is null when the preference is off, the
// path is empty, the file is not a regular one or its time cannot be converted.
Value TMDaemonCore::filesystemTimestamp() {
    const std::string path = cacheUrl();
    if (!prefs_->shouldUseFilesystemTimestamp() || path.empty()) return Value();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        TMTextLog().notice("Unable to stat cache for modification timestamp: %@",
                           std::string(errno ? std::strerror(errno) : "not a file"));
        return Value();
    }
    struct timeval mtime {};
    mtime.tv_sec = st.st_mtim.tv_sec;
    mtime.tv_usec = st.st_mtim.tv_nsec / 1000;
    const double modified = TMCommonTimevalToCFAbsoluteTime(mtime);
    // The claim carries the time both as a real number and as integer nanoseconds, so a time
    // without a nanosecond form gives no claim.
    auto nanos = TMNanoTimeIntervalFromCF(modified);
    if (!std::isfinite(modified) || !nanos) {
        TMTextLog().notice("Unable to access the modification timestamp for cache");
        return Value();
    }
    TMTextLog().notice("Saving modification timestamp from cache");
    // Pairs the old modification time with the present RTC and mach time, as if the file had been
    // stamped just now. If it was in fact written two hours ago, the claim is 7200 seconds behind,
    // well within its error of 60000.
    return Value(Value::Dictionary{
        {"TMCommand", Value("TMSetSourceTime")},
        {"TMSource", Value("FilesystemTimestamp")},
        {"TMCurrentTime", Value(modified)},
        {"TMTimeError", Value(kFilesystemTimestampError)},
        {"TMRtcTime", Value(clock_->coarseMonotonicTime())},
        {"TMMachTime", Value(clock_->machTime())},
        {"TMAbsoluteNanoTime", Value(*nanos)},
        {"TMNanoTimeError", Value(static_cast<int64_t>(kFilesystemTimestampError * 1e9))},
    });
}

// Returns null for a missing or rejected cache, and start() then begins without saved state.
// filesystemClaim is written only in the two RTC reset cases; a version or UUID mismatch leaves it
// as it was.
Value TMDaemonCore::loadCache(Value *filesystemClaim) {
    const std::string path = cacheUrl();
    if (path.empty()) {
        TMTextLog().error("Cache URL is nil.\n");
        return Value();
    }
    struct stat st {};
    std::optional<Value> read;
    // Only a plain file of ours is read; a link in its place is no cache.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) read = platform::plist::readFile(path);
    if (!read || !read->isDictionary()) {
        TMTextLog().notice("Cache is empty.");
        return Value();
    }
    Value cache = std::move(*read);
    // A missing or non-numeric entry reads as 0, so a cache without an RTC time cannot look newer
    // than the clock.
    auto number = [&](const char *key) {
        const Value *v = cache.get(key);
        return v ? v->asReal().value_or(0) : 0;
    };
    const double cachedRtc = number("TMLastRtcTime");
    const double currentRtc = clock_->coarseMonotonicTime();
    const Value *versionValue = cache.get("TMVersionKey");
    const int64_t version = versionValue ? versionValue->asInt().value_or(0) : 0;
    TMTextLog().notice("Current RTC: %lf Cached RTC: %lf", currentRtc, cachedRtc);
    // Rejecting a cache also drops the scheduled check and deletes the file. The reset branches
    // must therefore take the file's timestamp before they call this.
    auto invalidate = [&] {
        environment_.unregisterActivity(kTMCheckActiveActivity);
        emptyCache();
        return Value();
    };
    if (currentRtc < kRtcResetThreshold) {
        TMTextLog().notice("Current RTC value suspiciously small. RTC reset likely. Cache invalid.");
        *filesystemClaim = filesystemTimestamp();
        return invalidate();
    }
    // The monotonic clock should not run backwards: a cached 5000 against a current 400 passes the
    // threshold above but still shows a reset.
    if (currentRtc < cachedRtc) {
        TMTextLog().notice("Current RTC value older than cache. RTC reset likely. Cache invalid.");
        *filesystemClaim = filesystemTimestamp();
        return invalidate();
    }
    // A missing or non-integer version was read as 0 and is rejected here too.
    if (version <= 9) {
        TMTextLog().notice("Cache format changed from %ld to %ld. Cache invalid.", version, kCacheVersion);
        return invalidate();
    }
    const Value *cachedUuid = cache.get("UUID");
    const Value host(UUID());
    if (!cachedUuid || !(*cachedUuid == host)) {
        TMTextLog().notice("Host UUID has changed. Cache Invalid. Cached:%@ Host:%@", cachedUuid ? *cachedUuid : Value(),
                           host);
        return invalidate();
    }
    TMTextLog().notice("Loading data from cache.");
    // The file is outside input: an entry of the wrong type counts as absent.
    auto keepIf = [&](const char *key, bool (Value::*is)() const) {
        // Removing the entry makes later lookups find nothing, so start() needs no type checks of
        // its own for these keys.
        if (const Value *v = cache.get(key); v && !(v->*is)()) cache.remove(key);
    };
    keepIf("TMSystemSource", &Value::isDictionary);
    keepIf("TMTimeZoneSources", &Value::isDictionary);
    keepIf("TMLastSystemTime", &Value::isDictionary);
    keepIf("TMCommandHistory", &Value::isArray);
    keepIf("TMTimeSynthesizer", &Value::isData);
    keepIf("TMSystemTimeSet", &Value::isBool);
    keepIf("TMTimeZoneConfirmed", &Value::isBool);
    // The attempt is an RTC time, so it must lie between 0 and the current reading. With the clock
    // at 5000, a stored 6000 is dropped, as is a NaN or an infinite value.
    if (const Value *last = cache.get("TMLastNtpFetchAttempt");
        last && !(last->isNumber() && std::isfinite(last->realValue()) && last->realValue() >= 0 &&
                  last->realValue() <= currentRtc))
        cache.remove("TMLastNtpFetchAttempt");
    return cache;
}

}  // namespace sys
