#include "platform/clock/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/numeric.h"
#include "platform/log/log.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/value.h"

namespace platform::clock {
namespace {

// The clock is read from any thread, also while the process exits: what it
// keeps is never destroyed.
const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.clock", "clock");
    return *h;
}

uint64_t readClock(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The host's boot: a wake recorded before the host last started means
// nothing to tick counts that started again from zero.
const std::string &hostBootID() {
    static const auto *id = [] {
        std::string text;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> text;
        return new std::string(std::move(text));
    }();
    return *id;
}

// One recorded value (or, with no key, the whole record), read again
// whenever its file changes.
class RecordedValue {
  public:
    RecordedValue(const char *devicePath, const char *key) : devicePath_(devicePath), key_(key) {}

    // The value, or empty when there is no record.
    std::optional<Value> read() {
        std::string path = paths::resolve(devicePath_);
        auto stamp = paths::FileStamp::ofPath(path);
        std::lock_guard lock(mutex_);
        if (path != path_ || !(stamp == stamp_)) {
            path_ = path;
            stamp_ = stamp;
            value_.reset();
            if (stamp.exists) {
                Error error;
                auto file = plist::readFile(path, &error);
                if (file && !key_ && file->isDictionary()) value_ = *file;
                else if (file && key_ && file->get(key_)) value_ = *file->get(key_);
                else logger().error("ignoring the clock record %s: %@", path, error);
            }
        }
        return value_;
    }

    bool write(Value::Dictionary record) {
        std::string path = paths::resolve(devicePath_);
        std::string folder = paths::resolve(kClockFolder);
        Error error;
        std::lock_guard lock(mutex_);
        if (!paths::makeDirectories(folder) ||
            !plist::writeFileAtomically(path, Value(std::move(record)), plist::Format::Binary, &error)) {
            logger().error("cannot record %s: %@", path, error);
            return false;
        }
        path_.clear();  // read it back through the file
        return true;
    }

  private:
    const char *devicePath_;
    const char *key_;
    std::mutex mutex_;
    std::string path_;
    paths::FileStamp stamp_;
    std::optional<Value> value_;
};

RecordedValue &systemTimeRecord() {
    static auto *v = new RecordedValue(kSystemTimeOffsetFile, nullptr);
    return *v;
}
RecordedValue &monotonicOffset() {
    static auto *v = new RecordedValue(kMonotonicOffsetFile, "OffsetMicroseconds");
    return *v;
}
RecordedValue &lastWake() {
    static auto *v = new RecordedValue(kLastWakeFile, "Wake");
    return *v;
}
RecordedValue &multiUserWord() {
    static auto *v = new RecordedValue(kMultiUserConfigFile, "Word");
    return *v;
}
RecordedValue &backgroundReceive() {
    static auto *v = new RecordedValue(kBackgroundReceiveFile, "Value");
    return *v;
}

int fail(int error) {
    errno = error;
    return -1;
}

}  // namespace

int sysctlCopyOut(const void *value, size_t size, void *oldp, size_t *oldlenp) {
    if (!oldlenp) return oldp ? fail(EFAULT) : 0;
    if (!oldp) {
        *oldlenp = size;
        return 0;
    }
    if (*oldlenp < size) return fail(ENOMEM);
    std::memcpy(oldp, value, size);
    *oldlenp = size;
    return 0;
}

namespace {

enum class Name { MonotonicUsecs, MonotonicRate, MonotonicOffset, MonotonicSeconds, WakeTime, MultiUser, RecvBackground, WarmUp, NextECCEvent };

struct NameEntry {
    std::string_view name;
    Name id;
};

constexpr NameEntry kNames[] = {
    {"kern.monotonicclock_usecs", Name::MonotonicUsecs},
    {"kern.monotonicclock_rate_usecs", Name::MonotonicRate},
    {"kern.monotoniclock_offset_usecs", Name::MonotonicOffset},
    {"kern.monotonicclock", Name::MonotonicSeconds},
    {"machdep.wake_abstime", Name::WakeTime},
    {"kern.wake_abs_time", Name::WakeTime},
    {kMultiUserConfigName, Name::MultiUser},
    {kBackgroundReceiveName, Name::RecvBackground},
    {kFastWakeWarmUpName, Name::WarmUp},
    {kNextECCEventName, Name::NextECCEvent},
};

// The first number of every name's numeric form, so a number that is not
// ours is told apart.
constexpr int kMibBase = 0x434c4b;

uint64_t lastWakeMachTime() {
    auto record = lastWake().read();
    if (!record) return 0;
    const Value *boot = record->get("BootID");
    const Value *mach = record->get("MachTime");
    if (!boot || !mach || boot->stringValue() != hostBootID()) return 0;
    return mach->asUInt().value_or(0);
}

// A recorded 32-bit value that may be written.
int handle32(RecordedValue &record, const char *key, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    uint32_t previous = 0;
    if (auto v = record.read()) previous = static_cast<uint32_t>(v->asInt().value_or(0));
    if (newp && newlen != sizeof(uint32_t)) return fail(EINVAL);
    if (oldp || oldlenp) {
        if (sysctlCopyOut(&previous, sizeof(previous), oldp, oldlenp) != 0) return -1;
    }
    if (newp) {
        uint32_t next = 0;
        std::memcpy(&next, newp, sizeof(next));
        if (!record.write({{key, Value(int64_t{next})}})) return fail(EIO);
    }
    return 0;
}

// The queue of memory-error events, changed by one process at a time
// (an flock beside the file): a read takes the oldest off.
template <typename Change>
bool changeECCQueue(Change change) {
    const std::string path = paths::resolve(kECCEventsFile);
    if (!paths::makeDirectories(paths::resolve(kClockFolder))) return false;
    const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return false;
    bool ok = false;
    if (flock(lock, LOCK_EX) == 0) {
        Value::Array events;
        if (auto file = plist::readFile(path); file && file->get("Events") && file->get("Events")->asArray())
            events = *file->get("Events")->asArray();
        if (change(events)) {
            Error error;
            ok = plist::writeFileAtomically(path, Value(Value::Dictionary{{"Events", Value(std::move(events))}}),
                                            plist::Format::Binary, &error);
        }
    }
    ::close(lock);
    return ok;
}

int nextECCEvent(void *oldp, size_t *oldlenp, const void *newp) {
    if (newp) return fail(EPERM);
    if (!oldlenp) return fail(EFAULT);
    if (!oldp) {
        *oldlenp = kECCEventSize;
        return 0;
    }
    if (*oldlenp < kECCEventSize) return fail(ENOMEM);
    bool found = false;
    const bool changed = changeECCQueue([&](Value::Array &events) {
        while (!events.empty()) {
            const Bytes *event = events.front().asData();
            const bool whole = event && event->size() == kECCEventSize;
            if (whole) std::memcpy(oldp, event->data(), kECCEventSize);
            events.erase(events.begin());
            if (whole) return found = true;
        }
        return false;
    });
    if (!found) return fail(ENOENT);
    if (!changed) return fail(EIO);
    *oldlenp = kECCEventSize;
    return 0;
}

int handle(Name name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    if (name == Name::NextECCEvent) return nextECCEvent(oldp, oldlenp, newp);
    if (name == Name::MultiUser) return handle32(multiUserWord(), "Word", oldp, oldlenp, newp, newlen);
    if (name == Name::RecvBackground) return handle32(backgroundReceive(), "Value", oldp, oldlenp, newp, newlen);
    if (name == Name::WarmUp) return oldp || newp ? fail(EINVAL) : 0;  // nothing is paged out here
    if (name != Name::MonotonicOffset && newp) return fail(EPERM);
    switch (name) {
        case Name::MonotonicUsecs: {
            uint64_t pair[2] = {machContinuousTime() / 1000, machAbsoluteTime()};
            // Asked for the pair, the kernel gives both; otherwise the counter.
            size_t size = (oldp && oldlenp && *oldlenp >= sizeof(pair)) ? sizeof(pair) : sizeof(uint64_t);
            return sysctlCopyOut(pair, size, oldp, oldlenp);
        }
        case Name::MonotonicRate: {
            uint64_t rate = 1;
            return sysctlCopyOut(&rate, sizeof(rate), oldp, oldlenp);
        }
        case Name::MonotonicSeconds: {
            auto seconds = static_cast<uint32_t>(machContinuousTime() / 1000000000ull);
            return sysctlCopyOut(&seconds, sizeof(seconds), oldp, oldlenp);
        }
        case Name::WakeTime: {
            uint64_t wake = lastWakeMachTime();
            return sysctlCopyOut(&wake, sizeof(wake), oldp, oldlenp);
        }
        case Name::MonotonicOffset: {
            int64_t previous = 0;
            if (auto v = monotonicOffset().read()) previous = v->asInt().value_or(0);
            if (newp && newlen != sizeof(int64_t)) return fail(EINVAL);
            if (oldp || oldlenp) {
                if (sysctlCopyOut(&previous, sizeof(previous), oldp, oldlenp) != 0) return -1;
            }
            if (newp) {
                int64_t next = 0;
                std::memcpy(&next, newp, sizeof(next));
                if (!monotonicOffset().write({{"OffsetMicroseconds", Value(next)}})) return fail(EIO);
            }
            return 0;
        }
        case Name::MultiUser:
        case Name::RecvBackground:
        case Name::WarmUp:
        case Name::NextECCEvent: break;  // answered above
    }
    return fail(ENOENT);
}

// The system time's offset and its discipline, as recorded:
//   {"OffsetNanoseconds": the offset when the slew and the frequency began,
//    "Discipline": {"SlewNanoseconds", "SlewStart", "FrequencyScaled",
//                   "FrequencyStart", "MaxErrorMicroseconds",
//                   "EstErrorMicroseconds", "Status", "BootID"}}
// Starts are boot-time nanoseconds of the host boot BootID names.
// The largest offset from the host clock setTimeOfDay takes (about 285
// years), with room for a slew and the frequency's drift on top.
constexpr int64_t kMaxOffsetNanoseconds = 9000000000ll * 1000000000ll;

struct Discipline {
    int64_t base = 0;
    int64_t slew = 0;
    int64_t slewStart = 0;
    int64_t frequency = 0;
    int64_t frequencyStart = 0;
    int64_t maxError = 0;
    int64_t estError = 0;
    int64_t status = 0;
    std::string boot;
};

int64_t field(const Value *record, const char *key) {
    const Value *v = record ? record->get(key) : nullptr;
    return v ? v->asInt().value_or(0) : 0;
}

// The record is read by every process: a field past what the setting calls
// write is held to their bounds, so working the offset out cannot overflow.
Discipline disciplineOf(const Value &record) {
    Discipline d;
    d.base = std::clamp<int64_t>(field(&record, "OffsetNanoseconds"), -kMaxOffsetNanoseconds, kMaxOffsetNanoseconds);
    const Value *disc = record.get("Discipline");
    d.slew = std::clamp<int64_t>(field(disc, "SlewNanoseconds"), -kMaxSlewNanoseconds, kMaxSlewNanoseconds);
    d.slewStart = std::max<int64_t>(0, field(disc, "SlewStart"));  // boot-time readings are never negative
    const auto frequencyLimit = static_cast<int64_t>(kMaxFrequencyPPM * 65536);
    d.frequency = std::clamp<int64_t>(field(disc, "FrequencyScaled"), -frequencyLimit, frequencyLimit);
    d.frequencyStart = std::max<int64_t>(0, field(disc, "FrequencyStart"));
    d.maxError = field(disc, "MaxErrorMicroseconds");
    d.estError = field(disc, "EstErrorMicroseconds");
    d.status = field(disc, "Status");
    if (const Value *b = disc ? disc->get("BootID") : nullptr) d.boot = b->stringValue();
    return d;
}

int64_t bootNanoseconds() { return static_cast<int64_t>(readClock(CLOCK_BOOTTIME)); }

// The system-time record as parsed, read again only when it may have
// changed: every process that records a time bumps a counter in a small file
// beside the record (kSystemTimeGenerationFile) that every reader maps, so a
// setting by any process shows at the next read of any other for the price
// of a load, where a stat of the record's path cost a walk of it. A change
// made around the counter (the record edited, the folder removed by hand)
// shows once the record's stamp is checked again, kRecheckNanoseconds later.
class SystemTimeCache {
  public:
    static constexpr int64_t kRecheckNanoseconds = 1000000000;

    // The discipline recorded now, handed to f under the cache's lock;
    // boot is the boot-time clock's reading of now.
    template <typename F>
    auto use(int64_t boot, F f) {
        std::lock_guard lock(mutex_);
        if (root_.empty() || !paths::rootIs(root_)) attach();
        const uint64_t generation = counter_ ? loadCounter() : 0;
        if (!counter_ || !parsed_ || generation != generation_ || boot >= recheckAt_) {
            auto stamp = paths::FileStamp::ofPath(path_);
            if (!parsed_ || !(stamp == stamp_)) {
                stamp_ = stamp;
                discipline_ = Discipline{};
                if (stamp.exists) {
                    Error error;
                    auto file = plist::readFile(path_, &error);
                    if (file && file->isDictionary()) discipline_ = disciplineOf(*file);
                    else logger().error("ignoring the clock record %s: %@", path_, error);
                }
                parsed_ = true;
            }
            generation_ = generation;
            recheckAt_ = boot + kRecheckNanoseconds;
        }
        return f(discipline_);
    }

    // After this process recorded a time: tells every reader.
    void recorded() {
        std::lock_guard lock(mutex_);
        if (root_.empty() || !paths::rootIs(root_)) attach();
        parsed_ = false;
        if (counter_ && writable_)
            std::atomic_ref<uint64_t>(*counter_).fetch_add(1, std::memory_order_acq_rel);
    }

  private:
    uint64_t loadCounter() const { return std::atomic_ref<uint64_t>(*counter_).load(std::memory_order_acquire); }

    // Maps the counter of the current root's record, made when missing
    // under a root the process was given (reading the clock leaves nothing
    // in the default one); without a counter every read checks the record's
    // stamp.
    void attach() {
        if (counter_) ::munmap(counter_, sizeof(uint64_t));
        counter_ = nullptr;
        writable_ = false;
        parsed_ = false;
        root_ = paths::root();
        path_ = paths::resolve(kSystemTimeOffsetFile);
        const std::string counterPath = paths::resolve(kSystemTimeGenerationFile);
        const char *given = std::getenv("CORVEL_ROOT");
        const bool make = given && *given;
        if (make && !paths::makeDirectories(paths::resolve(kClockFolder))) return;
        int fd = ::open(counterPath.c_str(), O_RDWR | (make ? O_CREAT : 0) | O_CLOEXEC, 0644);
        writable_ = fd >= 0;
        if (fd < 0) fd = ::open(counterPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        // Made longer only, never cut: another process may have it mapped.
        if (::fstat(fd, &st) == 0 && st.st_size < static_cast<off_t>(sizeof(uint64_t)) &&
            (!writable_ || ::ftruncate(fd, sizeof(uint64_t)) != 0)) {
            ::close(fd);
            return;
        }
        void *p = ::mmap(nullptr, sizeof(uint64_t), writable_ ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) counter_ = static_cast<uint64_t *>(p);
    }

    std::mutex mutex_;
    std::string root_;
    std::string path_;
    uint64_t *counter_ = nullptr;
    bool writable_ = false;
    bool parsed_ = false;
    uint64_t generation_ = 0;
    int64_t recheckAt_ = 0;
    paths::FileStamp stamp_;
    Discipline discipline_;
};

SystemTimeCache &systemTime() {
    static auto *cache = new SystemTimeCache;
    return *cache;
}

Discipline readDiscipline() {
    return systemTime().use(bootNanoseconds(), [](const Discipline &d) { return d; });
}

bool writeDiscipline(const Discipline &d) {
    Value::Dictionary disc{{"SlewNanoseconds", Value(d.slew)},
                           {"SlewStart", Value(d.slewStart)},
                           {"FrequencyScaled", Value(d.frequency)},
                           {"FrequencyStart", Value(d.frequencyStart)},
                           {"MaxErrorMicroseconds", Value(d.maxError)},
                           {"EstErrorMicroseconds", Value(d.estError)},
                           {"Status", Value(d.status)},
                           {"BootID", Value(hostBootID())}};
    const bool written =
        systemTimeRecord().write({{"OffsetNanoseconds", Value(d.base)}, {"Discipline", Value(std::move(disc))}});
    if (written) systemTime().recorded();
    return written;
}

// What is left of the slew at boot-time now.
int64_t slewLeft(const Discipline &d, int64_t now) {
    if (d.slew == 0 || d.boot != hostBootID()) return 0;
    int64_t elapsed = std::max<int64_t>(0, now - d.slewStart);
    int64_t done = static_cast<int64_t>(static_cast<double>(elapsed) * kSlewRatePPM * 1e-6);
    int64_t magnitude = d.slew < 0 ? -d.slew : d.slew;
    if (done >= magnitude) return 0;
    return d.slew < 0 ? d.slew + done : d.slew - done;
}

int64_t offsetAt(const Discipline &d, int64_t now) {
    int64_t offset = d.base + (d.slew - slewLeft(d, now));
    if (d.frequency != 0 && d.boot == hostBootID()) {
        double ppm = static_cast<double>(d.frequency) / 65536.0;
        offset += static_cast<int64_t>(ppm * 1e-6 * static_cast<double>(std::max<int64_t>(0, now - d.frequencyStart)));
    }
    return offset;
}

// The discipline restarted at now, with everything done so far in the base.
Discipline restartedAt(const Discipline &d, int64_t now) {
    Discipline r = d;
    // The part of the slew done so far goes into the base; the rest is
    // still to come from the new start.
    r.base = offsetAt(d, now);
    r.slew = slewLeft(d, now);
    r.slewStart = now;
    r.frequencyStart = now;
    r.boot = hostBootID();
    return r;
}

}  // namespace

int64_t systemTimeOffsetNanoseconds() {
    const int64_t boot = bootNanoseconds();
    return systemTime().use(boot, [boot](const Discipline &d) { return offsetAt(d, boot); });
}

std::chrono::system_clock::time_point now() {
    // The one place the system time is made.
    using Duration = std::chrono::system_clock::duration;
    const int64_t host =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Far offsets hold at the ends of the range (the lowest a microsecond
    // short, so whole microseconds of it still round down in range).
    const int64_t ns = std::max(saturatingAdd(host, systemTimeOffsetNanoseconds()),
                                std::numeric_limits<int64_t>::min() + 1000);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
}

double absoluteTime() {
    auto since = now().time_since_epoch();
    return std::chrono::duration<double>(since).count() - kReferenceDateUnixSeconds;
}

int getTimeOfDay(struct timeval *tv) {
    if (!tv) return fail(EFAULT);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    // Floor division keeps microseconds in [0, 1e6) before 1970 too.
    int64_t us = ns >= 0 ? ns / 1000 : -((-ns + 999) / 1000);
    int64_t sec = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    tv->tv_sec = static_cast<time_t>(sec);
    tv->tv_usec = static_cast<suseconds_t>(us - sec * 1000000);
    return 0;
}

int setTimeOfDay(const struct timeval *tv) {
    if (!tv) return fail(EFAULT);
    // Beyond about ±292 years the offset no longer fits 64-bit nanoseconds.
    constexpr int64_t kLimitSeconds = 9000000000ll;
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec > kLimitSeconds || tv->tv_sec < -kLimitSeconds)
        return fail(EINVAL);
    int64_t target = static_cast<int64_t>(tv->tv_sec) * 1000000000ll + static_cast<int64_t>(tv->tv_usec) * 1000ll;
    int64_t host = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The offset from the host clock must fit as well, with room for a slew
    // and the frequency's drift on top.
    int64_t offset = 0;
    if (__builtin_sub_overflow(target, host, &offset) || offset > kLimitSeconds * 1000000000ll ||
        offset < -kLimitSeconds * 1000000000ll)
        return fail(EINVAL);
    // Setting the time ends a slew; the frequency runs on from now.
    Discipline d = readDiscipline();
    int64_t now = bootNanoseconds();
    d.base = offset;
    d.slew = 0;
    d.slewStart = now;
    d.frequencyStart = now;
    if (!writeDiscipline(d)) return fail(EIO);
    logger().notice("system time set (offset %lld ns from the host clock)", static_cast<long long>(offset));
    return 0;
}

int ntpAdjtime(struct timex *tx) {
    if (!tx) return fail(EFAULT);
    constexpr unsigned kTaken = MOD_OFFSET | MOD_FREQUENCY | MOD_MAXERROR | MOD_ESTERROR | MOD_STATUS | MOD_NANO | MOD_MICRO;
    const unsigned modes = tx->modes;
    if ((modes & ~kTaken) || ((modes & MOD_NANO) && (modes & MOD_MICRO))) return fail(EINVAL);
    if (((modes & MOD_MAXERROR) && tx->maxerror < 0) || ((modes & MOD_ESTERROR) && tx->esterror < 0))
        return fail(EINVAL);
    const int64_t now = bootNanoseconds();
    Discipline d = restartedAt(readDiscipline(), now);
    if (modes & MOD_STATUS) d.status = (tx->status & ~STA_NANO) | (d.status & STA_NANO);
    if (modes & MOD_NANO) d.status |= STA_NANO;
    if (modes & MOD_MICRO) d.status &= ~STA_NANO;
    const bool nano = (d.status & STA_NANO) != 0;
    if (modes & MOD_OFFSET) {
        const int64_t limit = nano ? kMaxSlewNanoseconds : kMaxSlewNanoseconds / 1000;
        int64_t offset = std::clamp<int64_t>(tx->offset, -limit, limit);
        d.slew = nano ? offset : offset * 1000;
        d.slewStart = now;
    }
    if (modes & MOD_FREQUENCY) {
        const auto limit = static_cast<int64_t>(kMaxFrequencyPPM * 65536);
        d.frequency = std::clamp<int64_t>(tx->freq, -limit, limit);
    }
    if (modes & MOD_MAXERROR) d.maxError = tx->maxerror;
    if (modes & MOD_ESTERROR) d.estError = tx->esterror;
    if (modes != 0 && !writeDiscipline(d)) return fail(EIO);

    tx->offset = static_cast<long>(nano ? d.slew : d.slew / 1000);
    tx->freq = static_cast<long>(d.frequency);
    tx->maxerror = static_cast<long>(d.maxError);
    tx->esterror = static_cast<long>(d.estError);
    tx->status = static_cast<int>(d.status);
    tx->constant = 0;
    tx->precision = 1;
    tx->tolerance = static_cast<long>(kMaxFrequencyPPM * 65536);
    tx->tick = 10000;
    timeval tv{};
    getTimeOfDay(&tv);
    tx->time.tv_sec = tv.tv_sec;
    tx->time.tv_usec = nano ? tv.tv_usec * 1000 : tv.tv_usec;
    return TIME_OK;
}

uint64_t machAbsoluteTime() { return readClock(CLOCK_MONOTONIC); }
uint64_t machContinuousTime() { return readClock(CLOCK_BOOTTIME); }

void machTimebase(uint32_t *numer, uint32_t *denom) {
    if (numer) *numer = 1;
    if (denom) *denom = 1;
}

int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    if (!name) return fail(EFAULT);
    for (const auto &entry : kNames)
        if (entry.name == name) return handle(entry.id, oldp, oldlenp, newp, newlen);
    return fail(ENOENT);
}

int sysctlnametomib(const char *name, int *mibp, size_t *sizep) {
    if (!name || !mibp || !sizep) return fail(EFAULT);
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i].name != name) continue;
        if (*sizep < 2) return fail(ENOMEM);
        mibp[0] = kMibBase;
        mibp[1] = static_cast<int>(i);
        *sizep = 2;
        return 0;
    }
    return fail(ENOENT);
}

int sysctl(const int *name, unsigned namelen, void *oldp, size_t *oldlenp, const void *newp, size_t newlen) {
    if (!name) return fail(EFAULT);
    if (namelen != 2 || name[0] != kMibBase || name[1] < 0 || static_cast<size_t>(name[1]) >= std::size(kNames))
        return fail(ENOENT);
    return handle(kNames[name[1]].id, oldp, oldlenp, newp, newlen);
}

bool recordWake() {
    return lastWake().write({{"Wake", Value(Value::Dictionary{{"MachTime", Value(machAbsoluteTime())},
                                                              {"BootID", Value(hostBootID())}})}});
}

bool queueECCEvent(const uint8_t *event, size_t size) {
    if (!event || size != kECCEventSize) return false;
    return changeECCQueue([&](Value::Array &events) {
        events.push_back(Value(Bytes(event, event + size)));
        return true;
    });
}

}  // namespace platform::clock
