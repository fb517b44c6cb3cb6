#include "software/migration/plugins/ReplayStateMover/rd_log.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/log/log_store.h"
#include "platform/paths/path_watch.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "software/migration/plugins/ReplayStateMover/block_bzip2.h"

namespace software {

namespace {

const platform::log::Handle &consoleLog() {
    static auto *h = new platform::log::Handle("com.ovrin.ReplayStateMover", "console");
    return *h;
}

struct Facility {
    std::mutex mutex;
    std::string identifier;
    // Confined to the logging queue:
    std::string initialisedFor;  // the identifier the names below come from
    bool initialised = false;
    std::string baseName, linkName;
    // The folder held open while it stays (its path under the root it was
    // opened in), and the current file while the link names the same one.
    int dir = -1;
    std::string dirPath;
    std::string currentName;
    dev_t currentDevice = 0;
    ino_t currentInode = 0;
    std::unique_ptr<platform::log::LogStoreWriter> writer;
    // The last message went through writer to the file the link names.
    bool writerCurrent = false;
    // That file's blocks compressed while it fills, for its compression
    // once it is followed; advanced again when it has grown to aheadAt.
    std::shared_ptr<GrowingBzip2> ahead;
    uint64_t aheadAt = 0;
    // What tells the next message whether anything it depends on may have
    // changed: the root, the program's name, the user directory's
    // redirection (which moves the preferences), the preferences, the device
    // facts, the folder. Guarded by watchMutex (taken before mutex); polls
    // counts the looks, so the writer knows whether its message's own look
    // has been taken in.
    std::mutex watchMutex;
    platform::paths::PathWatch watch;
    bool watching = false;
    std::string watchedRoot, watchedFor;
    bool settingsStale = true, folderStale = true;
    RDLogSettings settings;
    uint64_t polls = 0, pollsSeenByWriter = 0;
    // Compressions under way.
    int compressing = 0;
    std::condition_variable compressed;
};

Facility &facility() {
    static auto *f = new Facility;
    return *f;
}

std::string identifier() {
    std::lock_guard lock(facility().mutex);
    return facility().identifier;
}

std::string logDirectory() { return platform::paths::resolve(kRDLogDirectory); }

// The name a file begun now gets, made once per second (on the logging
// queue only).
const std::string &freshName() {
    static std::time_t madeFor = -1;
    static auto *base = new std::string;
    static auto *name = new std::string;
    const std::time_t t = std::chrono::system_clock::to_time_t(platform::dispatch::currentDate());
    const std::string &baseName = facility().baseName;
    if (t != madeFor || baseName != *base) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buffer[32];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d-%H%M%S", &tm);
        *name = baseName + "_" + buffer + ".osl";
        *base = baseName;
        madeFor = t;
    }
    return *name;
}

// The folder, made when missing (0755); none when it is not a folder of
// its own (a link in its place is refused).
int openDirectory(bool create) {
    const std::string dir = logDirectory();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT || !create) return fd;
    const std::string parent = dir.substr(0, dir.rfind('/'));
    platform::paths::makeDirectories(parent, 0755);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        consoleLog().notice("unable to create log directory\n");
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void initialise() {
    Facility &f = facility();
    const std::string id = identifier();
    const size_t dot = id.rfind('.');
    f.baseName = dot == std::string::npos ? id : id.substr(dot + 1);
    f.linkName = f.baseName + ".osl";
    f.initialised = true;
    f.initialisedFor = id;
    const int fd = openDirectory(true);
    if (fd >= 0) ::close(fd);
}

std::string errorText(int bzError, int savedErrno) {
    return bzError == BZ_IO_ERROR ? std::string(std::strerror(savedErrno)) : std::string();
}

// Compresses <dir>/<name> into <name>.bz2 beside it, its blocks side by
// side (those `ahead` has compressed already, when it is of this very
// file); the old file goes only once the whole of it is in the compressed
// one.
void compress(std::string name, const std::shared_ptr<GrowingBzip2> &ahead, dev_t device, ino_t inode) {
    _RDLog(5, "compressing old log file %s\n", name);
    std::string target = name + ".bz2";
    if (target.size() > 1023) target.resize(1023);
    const int dir = openDirectory(false);
    if (dir < 0) return;
    const int in = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        _RDLog(7, "unable to open log file '%s' for compression: %s\n", name, std::string(std::strerror(errno)));
        ::unlinkat(dir, target.c_str(), 0);
        ::close(dir);
        return;
    }
    const int out = ::openat(dir, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        _RDLog(7, "unable to open log compression target '%s': %s\n", target, std::string(std::strerror(error)));
        if (error != EEXIST) ::unlinkat(dir, target.c_str(), 0);  // one that exists is not ours to remove
        ::close(in);
        ::close(dir);
        return;
    }
    struct stat st;
    const bool same = ahead && ::fstat(in, &st) == 0 && st.st_dev == device && st.st_ino == inode;
    const Bzip2Outcome outcome = same ? ahead->finish(out) : bzip2FileInBlocks(in, out);
    switch (outcome.failure) {
    case Bzip2Outcome::Failure::None:
        break;
    case Bzip2Outcome::Failure::Open:
        _RDLog(7, "BZ2_bzWriteOpen failed: %d (%s)\n", outcome.bzError, errorText(outcome.bzError, outcome.savedErrno));
        break;
    case Bzip2Outcome::Failure::Read:
        _RDLog(7, "unable to read from log file %s: %s\n", name, std::string(std::strerror(outcome.savedErrno)));
        break;
    case Bzip2Outcome::Failure::Write:
        _RDLog(7, "BZ2_bzWrite failed: %d (%s)\n", outcome.bzError, errorText(outcome.bzError, outcome.savedErrno));
        break;
    }
    ::close(in);
    const bool flushed = ::close(out) == 0;
    if (outcome.failure == Bzip2Outcome::Failure::None && flushed)
        ::unlinkat(dir, name.c_str(), 0);
    else
        ::unlinkat(dir, target.c_str(), 0);
    ::close(dir);
}

void compressInBackground(std::string name, std::shared_ptr<GrowingBzip2> ahead = nullptr, dev_t device = 0,
                          ino_t inode = 0) {
    Facility &f = facility();
    {
        std::lock_guard lock(f.mutex);
        ++f.compressing;
    }
    platform::dispatch::Queue::global()->async([name = std::move(name), ahead = std::move(ahead), device, inode] {
        compress(name, ahead, device, inode);
        Facility &f = facility();
        std::lock_guard lock(f.mutex);
        --f.compressing;
        f.compressed.notify_all();
    });
}

// The current file's name in the folder, rotating when it is full; empty
// for a link whose target holds a "/" (written with no path).
// A folder removed while held is noticed through its link, which went with
// it: gone is set and nothing is done.
// The examined file's status goes to *examined (when it was examined).
std::string currentFile(int dir, bool *gone, std::optional<struct stat> *examined) {
    examined->reset();
    Facility &f = facility();
    char target[1024];
    const ssize_t n = ::readlinkat(dir, f.linkName.c_str(), target, 1023);
    struct stat folder;
    if (n < 0 && errno == ENOENT && ::fstat(dir, &folder) == 0 && folder.st_nlink == 0) {
        *gone = true;
        return std::string();
    }
    if (n > 0 && n <= 1023) {
        const std::string name(target, static_cast<size_t>(n));
        if (name.find('/') != std::string::npos) return std::string();
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // A full file started within this second would be followed by
            // itself: it stays current until the second turns.
            if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= kRDLogRotateBytes ||
                name == freshName()) {
                *examined = st;
                return name;
            }
            // The file written until now takes the blocks compressed as
            // it filled.
            std::shared_ptr<GrowingBzip2> ahead;
            if (st.st_dev == f.currentDevice && st.st_ino == f.currentInode) ahead = std::move(f.ahead);
            compressInBackground(name, std::move(ahead), st.st_dev, st.st_ino);
        }
    }
    const std::string fresh = freshName();
    ::unlinkat(dir, f.linkName.c_str(), 0);
    if (::symlinkat(fresh.c_str(), dir, f.linkName.c_str()) != 0)
        consoleLog().notice("unable to create symlink from %@ to %@: %s\n", f.linkName, fresh,
                            std::string(std::strerror(errno)));
    return fresh;
}

// The folder, opened again when it has gone or the root has changed.
int heldDirectory() {
    Facility &f = facility();
    const std::string path = logDirectory();
    if (f.initialised && identifier() != f.initialisedFor) f.initialised = false;
    if (f.dir >= 0) {
        if (f.initialised && path == f.dirPath) return f.dir;
        ::close(f.dir);
        f.dir = -1;
        f.writer.reset();
        f.ahead.reset();
        f.currentName.clear();
    }
    if (!f.initialised) initialise();
    f.dir = openDirectory(false);
    if (f.dir < 0 && errno == ENOENT) {
        initialise();
        f.dir = openDirectory(false);
    }
    f.dirPath = path;
    return f.dir;
}

enum WatchedEntry { kRedirect, kPreferences, kDeviceFacts, kFolder };
constexpr uint64_t bit(WatchedEntry e) { return uint64_t(1) << e; }

// Takes in what changed since the last look (watchMutex held).
void pollLocked() {
    Facility &f = facility();
    ++f.polls;
    bool renamed;
    {
        std::lock_guard lock(f.mutex);
        renamed = f.identifier != f.watchedFor;
        if (renamed) f.watchedFor = f.identifier;
    }
    if (f.watching && !renamed && platform::paths::rootIs(f.watchedRoot)) {
        const uint64_t changed = f.watch.changes();
        if (!(changed & bit(kRedirect))) {
            if (changed & (bit(kPreferences) | bit(kDeviceFacts))) f.settingsStale = true;
            if (changed & bit(kFolder)) f.folderStale = true;
            return;
        }
    }
    using Entry = platform::paths::PathWatch::Entry;
    using Kind = platform::paths::PathWatch::Kind;
    f.watchedRoot = platform::paths::root();
    std::vector<Entry> entries(4);
    entries[kRedirect] = Entry{f.watchedRoot + platform::paths::kUserDirectoryRedirectFile, Kind::File, true};
    entries[kPreferences] = Entry{platform::prefs::pathForDomain(f.watchedFor), Kind::File, true};
    entries[kDeviceFacts] = Entry{platform::devicefacts::factsFilePath(), Kind::File, true};
    // The current file grows with every message: its size is asked of the
    // open file instead.
    entries[kFolder] = Entry{logDirectory(), Kind::Folder, false};
    f.watch.watch(std::move(entries));
    f.watching = true;
    f.settingsStale = f.folderStale = true;
}

// Whether the folder may have changed since the writer last looked.
bool folderChanged() {
    Facility &f = facility();
    std::lock_guard lock(f.watchMutex);
    if (f.polls == f.pollsSeenByWriter) pollLocked();  // a message whose settings were not read here
    f.pollsSeenByWriter = f.polls;
    const bool changed = f.folderStale;
    f.folderStale = false;
    return changed;
}

// How much the current file grows between looks for blocks it filled.
constexpr uint64_t kAheadStep = 256 * 1024;

// Compression of the current file's filled blocks, started when it has
// grown to `bytes` (read through a descriptor of its own, which must be
// the very file written).
void compressAhead(uint64_t bytes) {
    Facility &f = facility();
    f.aheadAt = bytes + kAheadStep;
    if (!f.ahead) {
        const int fd = ::openat(f.dir, f.currentName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) != 0 || st.st_dev != f.currentDevice || st.st_ino != f.currentInode) {
            ::close(fd);
            return;
        }
        f.ahead = std::make_shared<GrowingBzip2>(fd);
    }
    f.ahead->advance();
}

void writeRecord(int level, const std::string &message, const RDLogSettings &settings) {
    Facility &f = facility();
    const std::string_view text =
        message.size() < kRDLogMessageLimit ? std::string_view(message) : std::string_view("<Log message too large>");
    if (settings.logFile.isString()) {
        if (auto writer = platform::log::LogStoreWriter::open(platform::paths::resolve(settings.logFile.stringValue())))
            writer->append(level, text);
        return;
    }
    if (!settings.logFile.isNull())
        consoleLog().notice("'%@' preference key has unexpected type (%@)\n", std::string(kRDLogFileKey),
                            settings.logFile.description());
    if (!folderChanged() && f.writerCurrent) {
        // The link and the file it names are as the last message found them
        // (its removal or renaming would have changed the folder), so only
        // its size is asked; a full one begun this second stays current (see
        // currentFile).
        const auto bytes = f.writer->bytes();
        if (bytes && (*bytes <= kRDLogRotateBytes || f.currentName == freshName())) {
            f.writer->append(level, text);
            if (*bytes >= f.aheadAt) compressAhead(*bytes);
            return;
        }
    }
    f.writerCurrent = false;
    int dir = heldDirectory();
    if (dir < 0) return;
    bool gone = false;
    std::optional<struct stat> examined;
    std::string name = currentFile(dir, &gone, &examined);
    if (gone) {
        f.initialised = false;
        dir = heldDirectory();
        if (dir < 0) return;
        name = currentFile(dir, &gone, &examined);
    }
    if (name.empty()) {
        platform::log::LogStoreWriter::open("")->append(level, text);
        return;
    }
    // The file stays open while the link names the same regular file.
    struct stat st;
    const bool same = f.writer && name == f.currentName && examined && examined->st_dev == f.currentDevice &&
                      examined->st_ino == f.currentInode;
    if (!same) {
        f.writer = platform::log::LogStoreWriter::openAt(dir, name);
        f.ahead.reset();
        f.aheadAt = kAheadStep;
        f.currentName = name;
        if (f.writer && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            f.currentDevice = st.st_dev;
            f.currentInode = st.st_ino;
        }
    }
    if (!f.writer) return;
    f.writer->append(level, text);
    f.writerCurrent = true;
}

const std::shared_ptr<platform::dispatch::Queue> &loggingQueue() {
    static auto *queue = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial(kRDLoggingQueueLabel));
    return *queue;
}

}  // namespace

void initialize_logging(std::string programIdentifier) {
    Facility &f = facility();
    std::lock_guard lock(f.mutex);
    // A new name starts its own files: the logging queue sees the change at
    // its next message.
    f.identifier = std::move(programIdentifier);
}

std::shared_ptr<platform::dispatch::Queue> RDGetLoggingQueue() { return loggingQueue(); }

namespace {

// The settings as the files have them now.
RDLogSettings readSettings() {
    RDLogSettings s;
    const platform::Value::Dictionary prefs = platform::prefs::copyAll(identifier());
    if (auto it = prefs.find(kRDLogFileKey); it != prefs.end()) s.logFile = it->second;
    auto level = prefs.find(kRDLogLevelKey);
    // A real that is no number says no level: it has no integer to clamp.
    if (level != prefs.end() && level->second.isNumber() &&
        !(level->second.isReal() && std::isnan(level->second.realValue()))) {
        const platform::Value &v = level->second;
        const double d = v.isReal() ? v.realValue() : 0;
        s.level = v.isReal() ? (d < -1 ? -1 : d > 7 ? 7 : static_cast<int>(d))
                             : static_cast<int>(std::clamp<int64_t>(v.intValue(v.isUInt() ? 7 : 2), -1, 7));
    } else {
        const auto release = platform::devicefacts::stringAnswer("ReleaseType");
        s.level = release && *release == "Internal" ? 7 : 2;
    }
    return s;
}

}  // namespace

RDLogSettings RDReadLogSettings() {
    Facility &f = facility();
    std::lock_guard lock(f.watchMutex);
    pollLocked();
    if (f.settingsStale) {
        f.settingsStale = false;
        f.settings = readSettings();
    }
    return f.settings;
}

int RDCurrentLogLevel() { return RDReadLogSettings().level; }

bool RDDebugLoggingEnabled() { return RDCurrentLogLevel() == 7; }

void RDLogMessage(int level, std::string message) {
    const RDLogSettings settings = RDReadLogSettings();
    if (settings.level < level) return;
    RDWriteMessage(level, std::move(message), settings);
}

void RDWriteMessage(int level, std::string message, const RDLogSettings &settings) {
    const struct {
        int level;
        const std::string &message;
        const RDLogSettings &settings;
    } job{level, message, settings};
    loggingQueue()->sync([&job] { writeRecord(job.level, job.message, job.settings); });
}

bool RDWaitForCompressions(int milliseconds) {
    Facility &f = facility();
    std::unique_lock lock(f.mutex);
    return f.compressed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return f.compressing == 0; });
}

}  // namespace software
