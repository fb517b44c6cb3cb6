#include "platform/log/log.h"
#include "platform/log/system_log_store.h"
#include "platform/log/system_log_records.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <deque>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cerrno>
#include <climits>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace platform::log {
namespace {

std::atomic<bool> gDebug{[] {
    const char *v = std::getenv("CORVEL_LOG_DEBUG");
    return v && *v && *v != '0';
}()};
std::atomic<bool> gStderr{true};
std::atomic<size_t> gMemorySinks{0};  // how many MemorySinks exist

struct Sinks {
    std::mutex mutex;
    std::vector<MemorySink *> memory;
};
Sinks &sinks() {
    static Sinks *s = new Sinks;  // never destroyed: logging may run during exit
    return *s;
}

// The names handles carry; never destroyed, like the sinks.
const std::string *intern(std::string name) {
    static std::mutex *mutex = new std::mutex;
    static std::set<std::string> *names = new std::set<std::string>;
    std::lock_guard lock(*mutex);
    return &*names->insert(std::move(name)).first;
}

// Taken from the program's name rather than a file, so a record can be
// written when the process is out of descriptors.
const std::string &processName() {
    static const std::string *name = [] {
        const char *n = program_invocation_short_name;
        return new std::string(n && *n ? n : "process");
    }();
    return *name;
}

// Under the journal, standard error is its stream; a "<N>" prefix carries the priority.
bool underJournal() {
    static const bool yes = [] {
        const char *js = std::getenv("JOURNAL_STREAM");
        if (!js) return false;
        struct stat st {};
        if (fstat(STDERR_FILENO, &st) != 0) return false;
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(js, "%llu:%llu", &dev, &ino) != 2) return false;
        return dev == st.st_dev && ino == st.st_ino;
    }();
    return yes;
}

int priorityFor(Level level) {
    switch (level) {
        case Level::Debug: return kPriorityDebug;
        case Level::Info: return kPriorityInfo;
        case Level::Default: return kPriorityNotice;
        case Level::Error: return kPriorityError;
        case Level::Fault: return kPriorityCritical;
    }
    return kPriorityNotice;
}

Level levelFor(int priority) {
    if (priority <= kPriorityCritical) return Level::Fault;
    if (priority <= kPriorityError) return Level::Error;
    if (priority <= kPriorityNotice) return Level::Default;
    if (priority == kPriorityInfo) return Level::Info;
    return Level::Debug;
}

// The process's id, asked once and again in a forked child: each getpid()
// is a system call, and every line to standard error carries it.
std::atomic<pid_t> gPid{0};
pid_t processId() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { gPid.store(::getpid(), std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    pid_t pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// Decimal digits of v written backwards from end; returns where they start.
char *decimalBefore(char *end, unsigned long long v) {
    do *--end = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0);
    return end;
}
char *signedBefore(char *end, long long v) {
    if (v >= 0) return decimalBefore(end, static_cast<unsigned long long>(v));
    char *start = decimalBefore(end, 0ULL - static_cast<unsigned long long>(v));
    *--start = '-';
    return start;
}

// A line's head as standard error shows it: "<priority>" under the journal,
// else the local time to the millisecond, the process and its id. Written
// into out by hand (strftime and printf cost more than the rest of the
// line); 0 when it does not fit or the time is outside the years 1000 to
// 9999, which slowHead writes instead.
size_t putHead(char *out, size_t room, std::chrono::system_clock::time_point time, int priority) {
    char digits[24];
    char *const end = digits + sizeof digits;
    if (underJournal()) {
        const char *start = signedBefore(end, priority);
        const size_t n = static_cast<size_t>(end - start);
        if (n + 2 > room) return 0;
        out[0] = '<';
        std::memcpy(out + 1, start, n);
        out[n + 1] = '>';
        return n + 2;
    }
    const auto t = std::chrono::system_clock::to_time_t(time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    struct tm tmv {};
    localtime_r(&t, &tmv);
    const int year = tmv.tm_year + 1900;
    const bool usual = year >= 1000 && year <= 9999 && tmv.tm_mon >= 0 && tmv.tm_mon < 12 && tmv.tm_mday >= 0 &&
                       tmv.tm_mday < 100 && tmv.tm_hour >= 0 && tmv.tm_hour < 100 && tmv.tm_min >= 0 &&
                       tmv.tm_min < 100 && tmv.tm_sec >= 0 && tmv.tm_sec < 100 && ms >= 0;
    if (!usual || room < 24) return 0;
    size_t at = 0;
    auto two = [&](int v) {
        out[at++] = static_cast<char>('0' + v / 10);
        out[at++] = static_cast<char>('0' + v % 10);
    };
    two(year / 100);
    two(year % 100);
    out[at++] = '-';
    two(tmv.tm_mon + 1);
    out[at++] = '-';
    two(tmv.tm_mday);
    out[at++] = ' ';
    two(tmv.tm_hour);
    out[at++] = ':';
    two(tmv.tm_min);
    out[at++] = ':';
    two(tmv.tm_sec);
    out[at++] = '.';
    out[at++] = static_cast<char>('0' + ms / 100);
    two(static_cast<int>(ms % 100));
    const std::string &name = processName();
    const char *pid = signedBefore(end, processId());
    const size_t pidSize = static_cast<size_t>(end - pid);
    if (at + 1 + name.size() + 1 + pidSize + 2 > room) return 0;
    out[at++] = ' ';
    std::memcpy(out + at, name.data(), name.size());
    at += name.size();
    out[at++] = '[';
    std::memcpy(out + at, pid, pidSize);
    at += pidSize;
    out[at++] = ']';
    out[at++] = ' ';
    return at;
}

// The same head through strftime and the formatter, for what putHead leaves.
std::string slowHead(std::chrono::system_clock::time_point time, int priority) {
    if (underJournal()) return platform::format("<%d>", priority);
    auto t = std::chrono::system_clock::to_time_t(time);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    return platform::format("%s.%03d %s[%d] ", stamp, static_cast<int>(ms), processName(), processId());
}

// How many LineBatches the thread has alive, and the lines they hold. The
// count is plain so a line written while the thread or process ends, when
// no batch lives and the text may be gone, reads only it.
thread_local unsigned tBatches = 0;
thread_local std::string tHeld;

// Standard error on the null device takes nothing: a line for it alone is
// not made. Once it has been found elsewhere it is taken as kept there (a
// line made for nothing costs no more than before); while it is the null
// device it is looked at again for each line, or once for the run of a
// batch, so a descriptor put in its place is written from then on.
std::atomic<bool> gStderrSeenElsewhere{false};
thread_local int tBatchDiscards = -1;  // -1: not looked at in this batch

bool stderrDiscards() {
    if (gStderrSeenElsewhere.load(std::memory_order_relaxed)) return false;
    if (tBatches > 0 && tBatchDiscards >= 0) return tBatchDiscards != 0;
    struct stat st {};
    const bool discards = ::fstat(STDERR_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    if (!discards) gStderrSeenElsewhere.store(true, std::memory_order_relaxed);
    if (tBatches > 0) tBatchDiscards = discards ? 1 : 0;
    return discards;
}

bool stderrTakes() { return gStderr.load(std::memory_order_relaxed) && !stderrDiscards(); }

void writeStderr(const char *data, size_t size) {
    ssize_t ignored = ::write(STDERR_FILENO, data, size);
    (void)ignored;
}

void writeHeld() {
    if (tHeld.empty()) return;
    writeStderr(tHeld.data(), tHeld.size());
    tHeld.clear();
}

// A line goes out whole in one write, held ones first; under a batch it is
// held while the run still fits in one pipe write.
void writeLine(const char *line, size_t size, Level level) {
    if (tBatches == 0) {
        writeStderr(line, size);
        return;
    }
    if (level >= Level::Error || tHeld.size() + size > PIPE_BUF) {
        writeHeld();
        if (level >= Level::Error || size > PIPE_BUF) {
            writeStderr(line, size);
            return;
        }
    }
    tHeld.append(line, size);
}

void emit(std::chrono::system_clock::time_point time, std::string_view subsystem, std::string_view category,
          Level level, int priority, std::string message) {
    // A record is one line: older formats end their messages with a newline.
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (stderrTakes()) {
        // The line is put together on the stack when it fits, else on the heap.
        char small[1024];
        char head[320];
        const size_t headSize = putHead(head, sizeof head, time, priority);
        const std::string longHead = headSize ? std::string() : slowHead(time, priority);
        const std::string_view headText = headSize ? std::string_view(head, headSize) : std::string_view(longHead);
        const std::string_view levelText = levelName(level);
        size_t size = headText.size() + 1 + levelText.size() + 2 + message.size() + 1;
        if (!subsystem.empty()) size += 1 + subsystem.size() + 1 + category.size() + 2;
        std::string big;
        char *line = small;
        if (size > sizeof small) {
            big.resize(size);
            line = big.data();
        }
        size_t at = 0;
        auto put = [&](std::string_view text) {
            std::memcpy(line + at, text.data(), text.size());
            at += text.size();
        };
        put(headText);
        put("<");
        put(levelText);
        put("> ");
        if (!subsystem.empty()) {
            put("[");
            put(subsystem);
            put(":");
            put(category);
            put("] ");
        }
        put(message);
        put("\n");
        // Whole lines per write keep them whole between threads and processes.
        writeLine(line, at, level);
    }
    // A record is made for the sinks only when there are any.
    if (gMemorySinks.load(std::memory_order_relaxed) == 0) return;
    Sinks &s = sinks();
    const Record record{time, std::string(subsystem), std::string(category), level, priority, std::move(message)};
    std::lock_guard lock(s.mutex);
    for (MemorySink *sink : s.memory) sink->add(record);
}

}  // namespace

const char *levelName(Level level) {
    switch (level) {
        case Level::Debug: return "Debug";
        case Level::Info: return "Info";
        case Level::Default: return "Notice";
        case Level::Error: return "Error";
        case Level::Fault: return "Fault";
    }
    return "Notice";
}

LineBatch::LineBatch() { ++tBatches; }

LineBatch::~LineBatch() {
    if (--tBatches == 0) tBatchDiscards = -1;
    writeHeld();
}

void setDebugEnabled(bool enabled) { gDebug.store(enabled, std::memory_order_relaxed); }
bool debugEnabled() { return gDebug.load(std::memory_order_relaxed); }
void setStderrEnabled(bool enabled) { gStderr.store(enabled, std::memory_order_relaxed); }
bool anyDestination() { return gMemorySinks.load(std::memory_order_relaxed) > 0 || stderrTakes(); }

Handle::Handle(std::string subsystem, std::string category)
    : subsystem_(intern(std::move(subsystem))), category_(intern(std::move(category))) {}

void Handle::write(Level level, std::string message) const {
    if (!enabled(level)) return;
    emit(std::chrono::system_clock::now(), *subsystem_, *category_, level, priorityFor(level), std::move(message));
}

namespace {
struct Numbered {
    std::mutex mutex;
    std::deque<NumberedRecord> records;
    uint64_t next = 1;
};
Numbered &numbered() {
    static auto *n = new Numbered;  // never destroyed: logging may go on during exit
    return *n;
}
void keepNumbered(int priority, const std::string &message) {
    static const char *const kNames[] = {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice", "Info", "Debug"};
    const std::time_t t = std::time(nullptr);
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    Numbered &n = numbered();
    std::lock_guard lock(n.mutex);
    n.records.push_back({n.next++, std::string(stamp) + " <" + kNames[priority] + ">: " + message});
    while (n.records.size() > kSystemLogKept) n.records.pop_front();
}
}  // namespace

std::vector<NumberedRecord> copySystemLogRecords(uint64_t after, size_t max) {
    std::vector<NumberedRecord> out;
    Numbered &n = numbered();
    std::lock_guard lock(n.mutex);
    for (const auto &r : n.records) {
        if (out.size() >= max) break;
        if (r.number > after) out.push_back(r);
    }
    return out;
}

void syslogWrite(int priority, std::string message) {
    priority = std::clamp(priority & 7, 0, 7);
    if (priority == kPriorityDebug && !debugEnabled()) return;
    keepNumbered(priority, message);
    appendToSystemLogStore(priority, message);
    emit(std::chrono::system_clock::now(), {}, {}, levelFor(priority), priority, std::move(message));
}

MemorySink::MemorySink() {
    Sinks &s = sinks();
    std::lock_guard lock(s.mutex);
    s.memory.push_back(this);
    gMemorySinks.store(s.memory.size(), std::memory_order_relaxed);
}

MemorySink::~MemorySink() {
    Sinks &s = sinks();
    std::lock_guard lock(s.mutex);
    s.memory.erase(std::remove(s.memory.begin(), s.memory.end(), this), s.memory.end());
    gMemorySinks.store(s.memory.size(), std::memory_order_relaxed);
}

void MemorySink::add(const Record &record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> MemorySink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

bool MemorySink::contains(std::string_view text) const { return count(text) > 0; }

size_t MemorySink::count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const Record &r) {
        return r.message.find(text) != std::string::npos;
    }));
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace platform::log
