#include "platform/log/log.h"
#include "platform/log/system_log_store.h"
#include "platform/log/system_log_records.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <deque>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cerrno>
#include <set>
#include <sys/stat.h>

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

void emit(Record record) {
    // A record is one line: older formats end their messages with a newline.
    while (!record.message.empty() && record.message.back() == '\n') record.message.pop_back();
    if (gStderr.load(std::memory_order_relaxed)) {
        std::string line;
        if (underJournal()) {
            line = platform::format("<%d>", record.priority);
        } else {
            auto t = std::chrono::system_clock::to_time_t(record.time);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count() % 1000;
            struct tm tmv {};
            localtime_r(&t, &tmv);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
            line = platform::format("%s.%03d %s[%d] ", stamp, static_cast<int>(ms), processName(), getpid());
        }
        line += platform::format("<%s> ", levelName(record.level));
        if (!record.subsystem.empty()) line += platform::format("[%s:%s] ", record.subsystem, record.category);
        line += record.message;
        line += '\n';
        // One write per record keeps lines whole between threads and processes.
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    }
    Sinks &s = sinks();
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

void setDebugEnabled(bool enabled) { gDebug.store(enabled, std::memory_order_relaxed); }
bool debugEnabled() { return gDebug.load(std::memory_order_relaxed); }
void setStderrEnabled(bool enabled) { gStderr.store(enabled, std::memory_order_relaxed); }
bool anyDestination() {
    return gStderr.load(std::memory_order_relaxed) || gMemorySinks.load(std::memory_order_relaxed) > 0;
}

Handle::Handle(std::string subsystem, std::string category)
    : subsystem_(intern(std::move(subsystem))), category_(intern(std::move(category))) {}

void Handle::write(Level level, std::string message) const {
    if (!enabled(level)) return;
    emit(Record{std::chrono::system_clock::now(), *subsystem_, *category_, level, priorityFor(level),
                std::move(message)});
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
    emit(Record{std::chrono::system_clock::now(), {}, {}, levelFor(priority), priority, std::move(message)});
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
