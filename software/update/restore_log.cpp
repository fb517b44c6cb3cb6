/*
 * Keeps the update's log file and turns it into a crash report. Installing the log hooks a copier,
 * which appends update messages to the file, and a submitter, which runs when an update error is
 * handed over. Submission closes the log, reads it back, overwrites identifying text in place,
 * puts a one-line header before it and links the finished report into the crash reporter's
 * directory; the log is then removed. One descriptor and one default path, both under a single
 * mutex, are shared by these steps. After a close, only a forced open starts the log again.
 */
#include "software/update/restore_log.h"

#include <fcntl.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/base/sibling_temporary.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "software/update/update_ipc.h"

namespace software::update {

namespace {

// Guards logFd and defaultPath(). It is not recursive and the installed copier takes it too, so
// code that holds it must not log a line that reaches the copier on the same thread.
std::mutex logMutex;
int logFd = -1;  // -1 never opened, -2 closed or failed
std::string &defaultPath() {
    static std::string p;
    return p;
}

// The table below runs from top to bottom, each pattern on the text the earlier ones left, so
// longer runs of digits must stand before shorter ones: were the 14-digit pattern tried first on
// 20 hex digits, it would replace 14 of them and leave six readable.
struct Scrub {
    const char *pattern;
    const char *replacement;
};
// glibc spells the end-of-word bracket "\>".
const Scrub kScrubs[] = {
    {"'[^\n]*' has been added", "'<<File name>>' has been added "},
    {"verify_callback: '[^\n]*' did not verify and is not on the exception list.",
     "verify_callback: '<<File name>>' did not verify and is not on the exception list."},
    {"'[^\n]*' is on the exception list", "'<<File name>>' is on the exception list"},
    {"[:-][0-9a-fA-F]{8}", "XXXX"},
    {"[:-] [0-9a-fA-F]{8}", "XXXX"},
    {"[:-] [a-zA-Z0-9]{18}\\>", "XXXX"},
    {"[:-][a-zA-Z0-9]{8}[:-][a-zA-Z0-9]{16}", "XXXX"},
    {"[0-9a-fA-F]{40}", "<<<<<<<<<<<<<<<<<<UDID>>>>>>>>>>>>>>>>>>"},
    {"[0-9a-fA-F]{20}", "<<<<<<<<ICCID>>>>>>>"},
    {"[0-9a-fA-F]{19}", "<<<<<<<ICCID>>>>>>>"},
    {"[0-9]{15}", "<<<<<IMEI>>>>>>"},
    {"ecid=0x[0-9a-fA-F]*,", "ecid=0xXXXXXXXXXXX"},
    {"[0-9a-fA-F]{14}", "<<<<<MEID>>>>>"},
    {"\"ChipSerialNo\"[^\n]*bytes = 0x[0-9a-fA-F]*}", "\"ChipSerialNo\" "},
    {"snum=0x[0-9a-fA-F]*,", "snum=0xXXXXXXXX"},
    {"BbSNUM[^\n]*", "\"BbSNUM\"} = 0xXXXXXXXX }"},
};

// Keeps the text's length, so offsets after the match stay valid: a replacement that is too long
// is cut, one that is too short is filled up with '>'. A nine-character match such as ":0123abcd"
// with "XXXX" becomes "XXXX>>>>>".
void overwrite(std::string &text, size_t at, size_t length, const char *replacement) {
    const size_t r = std::strlen(replacement);
    for (size_t i = 0; i < length; ++i) text[at + i] = i < r ? replacement[i] : '>';
}

bool applyScrub(std::string &text, const Scrub &scrub) {
    regex_t re;
    // REG_NEWLINE is not given, so it is the [^\n] in a pattern that holds its match to one line.
    if (int rc = ::regcomp(&re, scrub.pattern, REG_EXTENDED); rc != 0) {
        log_update_message(true, "unable to compile regex '%s': %d\n", scrub.pattern, rc);
        return false;
    }
    bool ok = true;
    size_t position = 0;
    while (position < text.size()) {
        regmatch_t match[1];
        match[0].rm_so = regoff_t(position);
        match[0].rm_eo = regoff_t(text.size());
        // REG_STARTEND takes the range to search from match[0], and the offsets that come back
        // count from the start of the text, not from position. REG_NOTBOL keeps a later round from
        // taking its starting point for the start of a line.
        const int rc = ::regexec(&re, text.c_str(), 1, match, REG_STARTEND | (position ? REG_NOTBOL : 0));
        if (rc == REG_NOMATCH) break;
        if (rc != 0) {
            log_update_message(true, "regex matching failed for '%s': %d\n", scrub.pattern, rc);
            ok = false;
            break;
        }
        const size_t start = size_t(match[0].rm_so), end = size_t(match[0].rm_eo);
        overwrite(text, start, end - start, scrub.replacement);
        // Goes on behind the replacement, so a pattern does not match its own output; an empty
        // match still moves one character on, or the loop would not end.
        position = end > start ? end : start + 1;
    }
    ::regfree(&re);
    return ok;
}

std::string localTimeName() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (!::localtime_r(&now, &tm)) {
        log_update_message(true, "localtime failed\n");
        return {};
    }
    char buffer[200];
    if (std::strftime(buffer, sizeof buffer, "%F-%H-%M-%S", &tm) == 0) {
        log_update_message(true, "strftime failed\n");
        return {};
    }
    return buffer;
}

bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too, since trying again could loop forever.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The report, written whole under a hidden name beside it (never through a
// link), given to "mobile" by its descriptor and only then linked to its
// name, never over a file that is there: the collector never finds half a
// report, and a failed one leaves nothing. The hidden one is locked while
// written and named after no one report, so the next report takes away
// one a writer killed midway left.
bool writeReport(const std::string &file, const std::string &header, const std::string &text) {
    // Keeps the directory and drops the time stamp, so every report in one directory shares the
    // sibling name and can find what an earlier one left. Without a slash, npos + 1 wraps to 0 and
    // the directory part is empty.
    const std::string sibling = file.substr(0, file.rfind('/') + 1) + "OTAUpdate.ips";
    platform::removeAbandonedSiblingTemporaries(sibling);
    std::string temporary;
    const int fd = platform::createSiblingTemporary(sibling, &temporary);
    if (fd < 0) {
        log_update_message(true, "open\n");
        return false;
    }
    bool ok = true;
    if (::fchmod(fd, 0644) != 0) {
        log_update_message(true, "open\n");
        ok = false;
    } else if (!writeAll(fd, header)) {
        log_update_message(true, "write hdr\n");
        ok = false;
    } else if (!writeAll(fd, text)) {
        log_update_message(true, "write payload\n");
        ok = false;
    } else if (::ftruncate(fd, off_t(header.size() + text.size())) != 0) {
        log_update_message(true, "ftruncate\n");
        ok = false;
    } else {
        // Used when the account is missing, which does not fail the report; a failed change of
        // owner does.
        uint32_t uid = 501, gid = 501;
        if (auto mobile = platform::users::accountNamed(platform::users::kMobileUserName)) {
            uid = mobile->uid;
            gid = mobile->gid;
        } else {
            log_update_message(true, "unable to look up mobile user uid/gid. Defaulting to 501/501\n\n");
        }
        if (::fchown(fd, platform::users::hostUID(uid), platform::users::hostGID(gid)) != 0) {
            log_update_message(true, "unable to chown file '%s': %s\n\n", file, std::strerror(errno));
            ok = false;
        }
    }
    // On the disk before it has a name: a crash never leaves a named report empty.
    if (ok && ::fsync(fd) != 0) {
        log_update_message(true, "write payload\n");
        ok = false;
    }
    // close stands first in the condition so that it runs after a failure as well; its own error
    // is logged only when nothing failed before.
    if (::close(fd) != 0 && ok) {
        log_update_message(true, "write payload\n");
        ok = false;
    }
    // link refuses a name that is taken, where rename would replace the file. Names are stamped to
    // the second, so a second report within the same second fails here and the first one stays.
    if (ok && ::link(temporary.c_str(), file.c_str()) != 0) {
        log_update_message(true, "open\n");
        ok = false;
    }
    ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

void installRestoreLog(const std::string &path) {
    {
        // The lock ends with this block because openRestoreLogFile takes the same mutex.
        std::lock_guard lock(logMutex);
        defaultPath() = path;
    }
    if (openRestoreLogFile(true) < 0) log_update_message(true, "Could not open log file\n");
    // Tries the open for each line, so a log that could not be opened at first can still start
    // later; without force, a closed one stays closed.
    set_update_log_copier([](const std::string &line) {
        if (openRestoreLogFile(false) >= 0) writeToRestoreLogFile(line.data(), line.size());
    });
    set_update_error_submitter(
        [](const platform::Error &error) { submitRestoreLogFile(&error, std::nullopt, std::string("/")); });
}

const std::string &restoreLogDefaultPath() { return defaultPath(); }

bool isRestoreLogOpen() {
    std::lock_guard lock(logMutex);
    return logFd > 0;
}

int openRestoreLogFile(bool force) {
    std::lock_guard lock(logMutex);
    // An open log is handed back as it is, even with force or after the default path has changed.
    if (logFd >= 0) return logFd;
    // Set by a close or by a failed final open, -2 stops further tries until one is forced. The
    // returns for an empty path, a folder that cannot be made or a failed unlink leave logFd as it
    // was, so after those an unforced call may try again if it was -1.
    if (logFd == -2 && !force) return -1;
    if (defaultPath().empty()) return -1;
    const std::string file = platform::paths::resolve(defaultPath());
    const std::string parent = std::filesystem::path(file).parent_path().string();
    if (!platform::paths::makeDirectories(parent, 0755)) {
        log_update_message(false, "Could not create path %s: %s\n", parent, std::strerror(errno));
        return -1;
    }
    // A folder "mobile" owns: never follow a link planted in the log's place,
    // nor wait on a pipe there; either is replaced by a plain file.
    const auto openPlain = [&file] {
        const int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        const int fd = ::open(file.c_str(), flags, 0644);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            // Set after close, which could change errno itself; the caller reads it to decide
            // whether to replace the file.
            errno = EINVAL;
            return -1;
        }
        // Non-blocking mode was wanted for the open alone; later writes to the log are ordinary
        // blocking ones.
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    };
    int fd = openPlain();
    // Cases that removing the name may cure: ELOOP is a link, ENXIO a pipe without a reader,
    // EINVAL the lambda's own answer for anything but a plain file, EACCES and EPERM a file that
    // may not be opened. Others, such as a full disk, fail at once. There is one second try.
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == ELOOP || errno == ENXIO || errno == EINVAL)) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            log_update_message(false, "Failed to unlink '%s': %s\n", file, std::strerror(errno));
            return -1;
        }
        fd = openPlain();
    }
    if (fd < 0) {
        log_update_message(false, "Could not open '%s': %s\n", file, std::strerror(errno));
        logFd = -2;
        return -1;
    }
    logFd = fd;
    return fd;
}

void closeRestoreLogFile() {
    std::lock_guard lock(logMutex);
    if (logFd >= 0) ::close(logFd);
    // Set even if the log was never open, so the copier cannot create it from here on.
    logFd = -2;
}

ssize_t writeToRestoreLogFile(const char *bytes, size_t length) {
    // Held across the write so that no other thread closes the descriptor and lets its number be
    // reused midway.
    std::lock_guard lock(logMutex);
    if (logFd < 0) return -1;
    return ::write(logFd, bytes, length);
}

int checkForRestoreLogFile(const std::string &path, std::string *text) {
    log_update_message(true, "entering %s\n", "checkForRestoreLogFile");
    const std::string file = platform::paths::resolve(path);
    // Without waiting: a pipe in the log's place is no log.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_update_message(true, "restore log (%s) does not exist\n", path);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        log_update_message(true, "fstat on restore log failed: %s\n", std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        log_update_message(true, "restore log (%s) does not exist\n", path);
        ::close(fd);
        return -1;
    }
    log_update_message(true, "found restore log (size = %llu)\n", uint64_t(st.st_size));
    // Checked before the buffer is made, so the size of the file on disk cannot ask for unlimited
    // memory.
    if (uint64_t(st.st_size) > kRestoreLogLimit) {
        log_update_message(true, "restore log is suspiciously large - ignoring\n");
        ::close(fd);
        return -1;
    }
    std::string buffer(size_t(st.st_size), '\0');
    const ssize_t n = buffer.empty() ? 0 : ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (n < 0) {
        log_update_message(true, "unable to read from restore log file: %s\n", std::strerror(errno));
        return -1;
    }
    // Cuts the buffer to what was read, in case the file shrank after fstat. An empty log is a
    // success with empty text.
    buffer.resize(size_t(n));
    *text = std::move(buffer);
    return 0;
}

void scrubSerialNumber(std::string &text, const std::string &serial) {
    // An empty serial would match at every place and move on by 0, an endless loop.
    if (serial.empty() || serial.size() > text.size()) return;
    for (size_t at = 0; at + serial.size() <= text.size();) {
        // Letter case is ignored and the length kept: serial "ab12" turns "id AB12." into "id
        // XXXX.".
        if (::strncasecmp(text.c_str() + at, serial.c_str(), serial.size()) == 0) {
            for (size_t i = 0; i < serial.size(); ++i) text[at + i] = 'X';
            at += serial.size();
        } else {
            ++at;
        }
    }
}

bool scrubRestoreLogText(std::string &text) {
    for (const auto &scrub : kScrubs)
        if (!applyScrub(text, scrub)) return false;
    // Comes after the patterns and replaces byte for byte. The casts matter, as isprint and
    // isspace are undefined for negative char values other than EOF.
    for (char &c : text)
        if (!std::isprint(static_cast<unsigned char>(c)) && !std::isspace(static_cast<unsigned char>(c))) c = '.';
    return true;
}

std::string restoreReportHeader(const platform::Error *failure, const std::optional<std::string> &buildVersion) {
    std::string target = "Unknown";
    if (failure) {
        auto it = failure->userInfo().find(kTargetUpdateKey);
        if (it != failure->userInfo().end()) target = it->second.stringValue(it->second.description());
    }
    const std::string build = buildVersion.value_or("Unknown");
    const std::pair<const char *, std::string> entries[] = {
        {"melisto_version", build},
        {"restore_payload_version", target},
        {"restore_type", "OTAUpdate"},
        {"name", "FennikRestore"},
        {"os_version", build},
        {"bug_type", "183"},
        {"restore_error", std::to_string(failure ? failure->code() : -1)},
    };
    std::string header = "{";
    for (const auto &[key, value] : entries) header += "\"" + std::string(key) + "\":\"" + value + "\",";
    // Each entry ends in a comma, so the last one is taken off before the brace closes the object.
    header.pop_back();
    header += "}\n";
    return header;
}

int submitRestoreLogFile(const platform::Error *failure, const std::optional<std::string> &path,
                         const std::optional<std::string> &mountPoint) {
    // Must come first: it leaves logFd at -2, so the messages logged below are not appended to the
    // file while it is read, nor do they create it anew once it is removed.
    closeRestoreLogFile();
    std::string logPath;
    {
        // Only the path is copied under the lock; the calls that follow log messages, and the
        // copier needs the mutex.
        std::lock_guard lock(logMutex);
        logPath = path.value_or(defaultPath());
    }
    std::string text;
    if (logPath.empty() || checkForRestoreLogFile(logPath, &text) != 0) {
        log_update_message(true, "unable to read from restore log file\n");
        return -1;
    }
    const auto serial = platform::devicefacts::stringAnswer("SerialNumber");
    if (!serial) {
        log_update_message(true, "failed to query device serial number\n");
        return -1;
    }
    if (serial->empty())
        log_update_message(true, "device has no serial number for scrubbing\n");
    else if (serial->size() >= 31)
        log_update_message(true, "unable to get c string for device serial number\n");
    else
        scrubSerialNumber(text, *serial);
    // Runs after the serial number is replaced. The other way round, a pattern such as a colon and
    // eight hex digits could overwrite the front of a serial, which would then no longer match and
    // keep its tail. On failure the text may be half scrubbed, so no report is written from it.
    if (!scrubRestoreLogText(text)) {
        log_update_message(true, "failed to scrub log\n");
        return -1;
    }
    const std::string header = restoreReportHeader(failure, platform::devicefacts::stringAnswer("BuildVersion"));
    const std::string stamp = localTimeName();
    if (stamp.empty()) return -1;
    std::string directory = kCrashReporterDirectory;
    if (mountPoint) {
        // Trailing slashes go before the join: "/" becomes empty and gives the same directory as
        // no mount point, "/mnt/" becomes "/mnt".
        std::string base = *mountPoint;
        while (!base.empty() && base.back() == '/') base.pop_back();
        directory = base + kCrashReporterDirectory;
    }
    const std::string file = platform::paths::resolve(directory) + "/OTAUpdate-" + stamp + ".ips";
    log_update_message(true, "Trying to write crashreporter log file %s\n", file);
    // The log is removed only after its report has its name; when writing fails it stays for a
    // later submission, and the result is 0 either way.
    if (!writeReport(file, header, text)) {
        log_update_message(true, "failed to create %s\n", file);
        return 0;
    }
    ::unlink(platform::paths::resolve(logPath).c_str());
    return 0;
}

}  // namespace software::update
