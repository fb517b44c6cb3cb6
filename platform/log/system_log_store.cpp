#include "platform/log/system_log_store.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/log_store.h"

namespace platform::log {

namespace {

std::optional<std::string> storeFolder() {
    const char *root = std::getenv("CORVEL_ROOT");
    if (!root || !*root) return std::nullopt;
    std::string folder = root;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    folder += kSystemLogStoreFolder;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folder;
}

void appendEntries(const std::string &path, std::vector<SystemLogEntry> &out) {
    auto records = readLogStore(path);
    if (!records) return;
    for (const LogStoreRecord &r : *records) {
        SystemLogEntry e;
        e.time = std::chrono::system_clock::time_point(std::chrono::microseconds(r.timeMicros));
        e.priority = r.level;
        size_t first = r.text.find('\t');
        size_t second = first == std::string::npos ? std::string::npos : r.text.find('\t', first + 1);
        if (second == std::string::npos) {
            e.message = r.text;
        } else {
            e.sender = r.text.substr(0, first);
            e.pid = static_cast<pid_t>(std::strtol(r.text.c_str() + first + 1, nullptr, 10));
            e.message = r.text.substr(second + 1);
        }
        out.push_back(std::move(e));
    }
}

}  // namespace

std::optional<std::string> systemLogStorePath() {
    auto folder = storeFolder();
    if (!folder) return std::nullopt;
    return *folder + "/system.store";
}

void appendToSystemLogStore(int priority, const std::string &message) {
    auto path = systemLogStorePath();
    if (!path) return;
    struct stat st;
    if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > kSystemLogStoreLimit)
        ::rename(path->c_str(), (*path + ".0").c_str());
    const int saved = errno;
    if (auto writer = LogStoreWriter::open(*path)) {
        const char *sender = program_invocation_short_name;
        writer->append(priority, std::string(sender && *sender ? sender : "process") + "\t" +
                                     std::to_string(::getpid()) + "\t" + message);
    }
    errno = saved;
}

std::vector<SystemLogEntry> querySystemLogStore() {
    std::vector<SystemLogEntry> out;
    auto path = systemLogStorePath();
    if (!path) return out;
    appendEntries(*path + ".0", out);
    appendEntries(*path, out);
    return out;
}

}  // namespace platform::log
