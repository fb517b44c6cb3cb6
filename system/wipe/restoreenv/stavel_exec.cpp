#include "system/wipe/restoreenv/stavel_exec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/dispatch/runloop.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/wipe/restoreenv/stavel_device.h"
#include "system/wipe/restoreenv/stavel_log.h"

namespace sys {

std::string previous_os_build_version;

namespace {

void logOutputChunk(const char *chunk, size_t, void *) { stavel_log_msg("%s", std::string(chunk)); }

// The last chunk without its trailing newlines, at most 1023 bytes.
void keepResult(char *result, size_t capacity, const std::string &last) {
    if (!result || capacity == 0) return;
    std::string r = last;
    while (!r.empty() && r.back() == '\n') r.pop_back();
    const size_t n = std::min(r.size(), capacity - 1);
    std::memcpy(result, r.data(), n);
}

int waitChild(pid_t pid, const std::string &program, bool logExit) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        stavel_log_msg("waitpid failed for %s: %s\n", program, std::string(std::strerror(errno)));
        return -1;
    }
    if (WIFSTOPPED(status)) {
        stavel_log_msg("%s was stopped by signal %d\n", program, WSTOPSIG(status));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        stavel_log_msg("%s was terminated by signal %d\n", program, WTERMSIG(status));
        return -1;
    }
    if (logExit) stavel_log_msg("exit status: %d\n", WEXITSTATUS(status));
    return WEXITSTATUS(status);
}

std::string escapedForPattern(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?|^$", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string stavel_program_path(const std::string &program) {
    if (program.empty() || program.front() != '/') return {};
    return platform::paths::resolve(program);
}

std::optional<StavelSignalHook> stavel_exec_signal_hook(const std::string &bootArguments, const std::string &baseName) {
    const std::string pattern = "\\bstavel_exec-" + escapedForPattern(baseName) +
                                "=((0[0-7]+)|(([+-])?[[:digit:]]+)|(0[xX][[:xdigit:]]+))";
    regex_t re;
    if (int e = ::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE); e != 0) {
        char text[256];
        ::regerror(e, &re, text, sizeof text);
        stavel_log_msg("regcomp failed: %s\n", std::string(text));
        return std::nullopt;
    }
    regmatch_t m[2];
    std::optional<StavelSignalHook> hook;
    if (::regexec(&re, bootArguments.c_str(), 2, m, 0) == 0) {
        const std::string value = bootArguments.substr(static_cast<size_t>(m[1].rm_so),
                                                       static_cast<size_t>(m[1].rm_eo - m[1].rm_so));
        stavel_log_msg("found stavel_execute_command option in boot-args: stavel_exec-%s=%s\n", baseName, value);
        errno = 0;
        const long long v = std::strtoll(value.c_str(), nullptr, 0);
        if (errno == 0) {
            StavelSignalHook h;
            h.signal = static_cast<int>(v & 0x1F);
            h.delayMilliseconds = static_cast<int>((v >> 8) & 0xFFFF);
            if (h.signal != 0) hook = h;
        }
    }
    ::regfree(&re);
    return hook;
}

const std::string &stavel_boot_arguments() {
    static std::once_flag once;
    static std::string cache;
    std::call_once(once, [] {
        namespace dr = platform::devreg;
        dr::io_registry_entry_t options = dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/options");
        if (!options) return;
        platform::Value v = dr::IORegistryEntryCreateCFProperty(options, "boot-args");
        dr::IOObjectRelease(options);
        if (const std::string *s = v.asString()) cache = *s;
        else if (const platform::Bytes *d = v.asData()) cache.assign(d->begin(), d->end());
        if (cache.size() > 256) cache.resize(256);
    });
    return cache;
}

int spawn_with_pipes(const StavelArgv &argv, pid_t *pid, bool mergeStderr, int *inputFd) {
    if (argv.empty() || !pid) return -1;
    const std::string &program = argv[0];
    std::string line = "executing " + program;
    for (size_t i = 1; i < argv.size() && i <= 9; ++i) line += " " + argv[i];
    stavel_log_msg("%s\n", line);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (inputFd && ::pipe2(in, O_CLOEXEC) != 0)) {
        stavel_log_msg("pipe failed while preparing to execute %s: %s\n", program, std::string(std::strerror(errno)));
        for (int fd : {out[0], out[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
        return -1;
    }
    const std::string path = stavel_program_path(program);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (mergeStderr) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    if (inputFd) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<std::string> args = argv;
    args[0] = path;
    std::vector<char *> cargv;
    for (auto &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    char *envp[] = {nullptr};
    int r = path.empty() ? ENOENT : ::posix_spawn(pid, path.c_str(), &actions, nullptr, cargv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (inputFd) ::close(in[0]);
    if (r != 0) {
        stavel_log_msg("posix_spawn %s failed: %s\n", program, std::string(std::strerror(r)));
        ::close(out[0]);
        if (inputFd) ::close(in[1]);
        return -1;
    }
    if (inputFd) *inputFd = in[1];

    char real[PATH_MAX];
    std::string base = ::realpath(path.c_str(), real) ? real : path;
    base = base.substr(base.rfind('/') + 1);
    if (auto hook = stavel_exec_signal_hook(stavel_boot_arguments(), base)) {
        stavel_log_msg("sending signal %d to process %d in %d millisecond(s)...\n", hook->signal,
                       static_cast<int>(*pid), hook->delayMilliseconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(hook->delayMilliseconds));
        if (::kill(*pid, hook->signal) != 0)
            stavel_log_msg("could not send signal %d to process %d: error %d\n", hook->signal, static_cast<int>(*pid),
                           errno);
    }
    return out[0];
}

int stavel_execute_command_with_callback(const StavelArgv &argv, const StavelOutputCallback &callback,
                                         bool mergeStderr, char *result, void *context) {
    pid_t pid = -1;
    const int fd = spawn_with_pipes(argv, &pid, mergeStderr, nullptr);
    if (fd < 0) return -1;
    std::string last;
    char chunk[kStavelChunkSize + 1];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, kStavelChunkSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        chunk[n] = '\0';
        if (callback) callback(chunk, static_cast<size_t>(n), context);
        last.assign(chunk, static_cast<size_t>(n));
    }
    keepResult(result, kStavelResultBufferSize, last);
    const int status = waitChild(pid, argv[0], false);
    ::close(fd);
    return status;
}

int stavel_execute_command(const StavelArgv &argv) {
    return stavel_execute_command_with_callback(argv, logOutputChunk, true, nullptr);
}

int stavel_execute_command_get_cstring_result(const StavelArgv &argv, char *result) {
    return stavel_execute_command_with_callback(argv, logOutputChunk, true, result);
}

int stavel_execute_command_get_cstring_result_nostderr(const StavelArgv &argv, char *result) {
    return stavel_execute_command_with_callback(argv, logOutputChunk, false, result);
}

int stavel_execute_command_with_input_data_with_callback(const StavelArgv &argv, const void *input, size_t length,
                                                         const StavelOutputCallback &callback, char *result,
                                                         size_t resultSize, void *context) {
    if (argv.empty()) return -1;
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    stavel_log_msg("entering stavel_execute_command_with_input_data: %s (%p - %zu)\n", argv[0], input, length);
    pid_t pid = -1;
    int inputFd = -1;
    const int fd = spawn_with_pipes(argv, &pid, false, &inputFd);
    if (fd < 0) {
        ::sigaction(SIGPIPE, &previous, nullptr);
        return -1;
    }
    const auto *bytes = static_cast<const char *>(input);
    for (size_t done = 0; bytes && done < length;) {
        const ssize_t n = ::write(inputFd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stavel_log_msg("write failed for %s: %s\n", argv[0], std::string(std::strerror(errno)));
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(inputFd);
    size_t chunkSize = kStavelChunkSize;
    if (result && resultSize > 0) chunkSize = std::min(resultSize - 1, kStavelChunkSize);
    if (chunkSize == 0) chunkSize = kStavelChunkSize;
    std::string last;
    std::vector<char> chunk(chunkSize + 1);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunkSize);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        chunk[static_cast<size_t>(n)] = '\0';
        if (callback) callback(chunk.data(), static_cast<size_t>(n), context);
        last.assign(chunk.data(), static_cast<size_t>(n));
    }
    if (result && resultSize > 0) keepResult(result, resultSize, last);
    stavel_log_msg("waiting for child to exit\n");
    const int status = waitChild(pid, argv[0], true);
    stavel_log_msg("child exited\n");
    ::close(fd);
    ::sigaction(SIGPIPE, &previous, nullptr);
    return status;
}

int stavel_execute_command_with_input_data(const StavelArgv &argv, const void *input, size_t length) {
    return stavel_execute_command_with_input_data_with_callback(argv, input, length, logOutputChunk, nullptr, 0);
}

int stavel_execute_command_with_input_data_get_cstring_result(const StavelArgv &argv, const void *input,
                                                              size_t length, char *result, size_t resultSize) {
    return stavel_execute_command_with_input_data_with_callback(argv, input, length, logOutputChunk, result,
                                                                resultSize);
}

void reboot_device() {
    if (stavel_execute_command({"/sbin/reboot"}) != 0) {
        stavel_log_msg("unable to reboot - exiting\n");
        std::exit(1);
    }
    stavel_log_msg("reboot in progress, hanging\n");
    for (;;) ::pause();
}

void shutdown_device() {
    if (stavel_execute_command({"/sbin/halt"}) != 0) {
        stavel_log_msg("unable to shutdown - exiting\n");
        std::exit(1);
    }
    stavel_log_msg("shutdown in progress, hanging\n");
    for (;;) ::pause();
}

int create_listen_socket(uint16_t *port) {
    if (!port) return -1;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        stavel_log_msg("unable to create socket: %s\n", std::string(std::strerror(errno)));
        return -1;
    }
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(*port);
    const char *failed = nullptr;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) failed = "bind failed";
    if (!failed && *port == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) failed = "getsockname failed";
        else *port = ntohs(a.sin_port);
    }
    if (!failed && ::listen(s, 128) != 0) failed = "listen failed";
    if (failed) {
        stavel_log_msg("%s: %s\n", std::string(failed), std::string(std::strerror(errno)));
        ::close(s);
        return -1;
    }
    return s;
}

namespace {

// The multiplexer's word that the host went away (its argument 0).
constexpr uint32_t kMuxHostMessage = 0xE3FF8201;

void wait_for_mux_disconnect() {
    namespace dr = platform::devreg;
    namespace dp = platform::dispatch;
    dr::io_service_t mux = wait_for_io_service_matching_class("OvrinUSBDeviceMux");
    if (!mux) {
        stavel_log_msg("unable to get OvrinUSBDeviceMux service\n");
        return;
    }
    dp::RunLoop &loop = dp::RunLoop::current();
    dr::IONotificationPortRef port = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    if (!port) {
        stavel_log_msg("unable to register for mux notifications\n");
        dr::IOObjectRelease(mux);
        return;
    }
    dr::IONotificationPortSetRunLoop(port, loop);
    // The port's deliveries are performed blocks: without a source of its
    // own the loop has nothing to wait for and would end the wait at once.
    const auto portSource = loop.addSource([] {});
    // Set on the loop's thread, which is this one.
    bool disconnected = false;
    dr::io_object_t interest = 0;
    const dr::IOReturn r = dr::IOServiceAddInterestNotification(
        port, mux, dr::kIOGeneralInterest,
        [&disconnected](dr::io_service_t, uint32_t type, intptr_t argument) {
            if (type == kMuxHostMessage && argument == 0) disconnected = true;
        },
        &interest);
    if (r != dr::kIOReturnSuccess) {
        stavel_log_msg("unable to add interest notifications for mux service: 0x%x\n", static_cast<uint32_t>(r));
    } else {
        const platform::Value speed = dr::IORegistryEntryCreateCFProperty(mux, "speed");
        if (speed.isNull()) {
            stavel_log_msg("mux service does not have 'speed' property\n");
        } else if (!speed.isNumber()) {
            stavel_log_msg("mux 'speed' property is present but unexpected type\n");
            stavel_log_msg("%@\n", speed);
        } else if (speed.realValue() == 0) {
            disconnected = true;
        }
        // No time limit: a year at a time.
        while (!disconnected) {
            const auto status = loop.runFor(std::chrono::hours(24 * 365), true);
            if (disconnected) break;
            if (status != dp::RunLoop::RunResult::HandledSource) {
                stavel_log_msg("device not disconnected, but done waiting: runloop_status=%d\n",
                               static_cast<int>(status));
                break;
            }
        }
    }
    if (interest) dr::IOObjectRelease(interest);
    dr::IONotificationPortDestroy(port);
    dr::IOObjectRelease(mux);
}

}  // namespace

void wait_for_disconnect(int socket, bool useMultiplexer) {
    if (useMultiplexer) {
        wait_for_mux_disconnect();
        return;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(socket, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) stavel_log_msg("read error waiting for socket disconnect: %s\n", std::string(std::strerror(errno)));
        return;
    }
}

std::optional<platform::Value> create_dictionary_from_plist(const std::string &path, platform::Error *error) {
    const char *fn = "create_dictionary_from_plist";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        stavel_create_error_internal(error, "NSPOSIXErrorDomain", errno, nullptr, "%s: unable to open plist", fn);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        stavel_create_error_internal(error, "NSPOSIXErrorDomain", errno, nullptr, "%s: unable to stat plist", fn);
        ::close(fd);
        return std::nullopt;
    }
    // Bounded, and read to the end: a file may be shorter or longer than it said.
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kStavelMaxPlistSize) {
        stavel_create_error_internal(error, "NSPOSIXErrorDomain", EFBIG, nullptr, "%s: malloc failed plist (size = %zd)",
                                     fn, static_cast<ssize_t>(st.st_size));
        ::close(fd);
        return std::nullopt;
    }
    platform::Bytes bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            stavel_create_error_internal(error, "NSPOSIXErrorDomain", errno, nullptr, "%s: plist read failed", fn);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<size_t>(n) > kStavelMaxPlistSize) {
            stavel_create_error_internal(error, "NSPOSIXErrorDomain", EFBIG, nullptr, "%s: plist read failed", fn);
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    platform::Error parseError;
    auto v = platform::plist::parse(bytes, &parseError);
    if (!v) {
        if (error) *error = parseError;
        return std::nullopt;
    }
    return v;
}

bool stavel_read_previous_os_build_version(const char *mountPoint) {
    const char *fn = "stavel_read_previous_os_build_version";
    if (!mountPoint) {
        stavel_log_msg("%s: NULL system partition mount point\n", fn);
        return false;
    }
    const std::string path = std::string(mountPoint) + "/System/Library/CoreServices/SystemVersion.plist";
    auto v = create_dictionary_from_plist(path, nullptr);
    if (!v) {
        stavel_log_msg("%s: Unable to read system version plist\n", fn);
        return false;
    }
    const platform::Value *build = v->get("ProductBuildVersion");
    if (!build || !build->isString()) {
        stavel_log_msg("%s: Unable to read build version from plist", fn);
        return false;
    }
    previous_os_build_version = *build->asString();
    stavel_log_msg("%s: previous OS version: %s\n", fn, previous_os_build_version);
    return true;
}

}  // namespace sys
