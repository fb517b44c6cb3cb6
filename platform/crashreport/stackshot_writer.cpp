// The crash reporter's stack-snapshot writers, loaded at run time by the
// processes that take snapshots. It links no platform library: it finds the
// data root itself and writes its small property list by hand.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sibling_temporary.h"
#include "platform/base/utf8.h"
#include "platform/crashreport/crash_report.h"
#include "platform/paths/paths.h"

namespace {

std::atomic<int> gCounter{0};

// A property list holds text: a byte of no character (the kernel cuts
// names at 15 bytes, through a character as readily as not) reads as U+FFFD.
std::string escape(const std::string &raw) {
    const std::string s = platform::withBadUTF8Replaced(raw);
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
    }
    return out;
}

std::string readComm(const std::string &path) {
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return "";
    char buffer[64] = {0};
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    std::string s(buffer, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

int makeFolders(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        }
    }
    return 0;
}

int write(const std::string &reason, uint64_t code, int pid) {
    // Where the platform keeps reports under the data root, never the machine's own /var.
    const std::string folder = platform::paths::resolve(platform::crashreport::kReportsDirectory);
    if (int e = makeFolders(folder)) return e;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string process = readComm(proc + "/comm");
    std::vector<std::string> threads;
    if (DIR *d = opendir((proc + "/task").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') threads.push_back(readComm(proc + "/task/" + e->d_name + "/comm"));
        closedir(d);
    }
    char hexCode[32];
    snprintf(hexCode, sizeof hexCode, "0x%llx", static_cast<unsigned long long>(code));
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>reason</key>\n\t<string>" + escape(reason) + "</string>\n"
        "\t<key>exceptionCode</key>\n\t<string>" + hexCode + "</string>\n"
        "\t<key>pid</key>\n\t<integer>" + std::to_string(pid) + "</integer>\n"
        "\t<key>process</key>\n\t<string>" + escape(process) + "</string>\n"
        "\t<key>threads</key>\n\t<array>\n";
    for (const auto &t : threads) body += "\t\t<string>" + escape(t) + "</string>\n";
    body += "\t</array>\n</dict>\n</plist>\n";
    // A process may name itself with a slash; its report stays in the folder.
    std::string stem = process.empty() ? "process" : process;
    for (char &c : stem)
        if (c == '/') c = '_';
    stem = folder + "/stacks+" + stem + "-" + std::to_string(pid) + "-";
    int n = gCounter++;
    // Made new under a name nobody can plant (a link would have the report
    // written over its target), locked while written and named after no one
    // report: the next report takes away one a writer killed midway left.
    const std::string sibling = folder + "/stacks.ips";
    platform::removeAbandonedSiblingTemporaries(sibling);
    std::string temp;
    int fd = platform::createSiblingTemporary(sibling, &temp);
    if (fd < 0) return errno;
    if (fchmod(fd, 0644) != 0) {
        int e = errno;
        close(fd);
        unlink(temp.c_str());
        return e;
    }
    size_t done = 0;
    while (done < body.size()) {
        ssize_t wrote = ::write(fd, body.data() + done, body.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            int e = errno;
            close(fd);
            unlink(temp.c_str());
            return e ? e : EIO;
        }
        done += size_t(wrote);
    }
    // On the disk before it has a name: a crash never leaves a named report empty.
    if (fsync(fd) != 0) {
        int e = errno;
        close(fd);
        unlink(temp.c_str());
        return e;
    }
    close(fd);
    // The count starts again with each process: a report an earlier process
    // left under the same name is kept, this one takes the next free number.
    for (;; n = gCounter++) {
        const std::string name = stem + std::to_string(n) + ".ips";
        if (link(temp.c_str(), name.c_str()) == 0) break;
        if (errno == EEXIST) continue;
        // A file system without links: the plain rename, as before.
        if (errno == EPERM || errno == EOPNOTSUPP) return rename(temp.c_str(), name.c_str()) == 0 ? 0 : errno;
        int e = errno;
        unlink(temp.c_str());
        return e;
    }
    unlink(temp.c_str());
    return 0;
}

}  // namespace

extern "C" int CRWriteStackshotReport(const char *reason, uint64_t code, int pid) {
    return write(reason ? reason : "", code, pid);
}

extern "C" int CRWriteStackshotReportAsync(const char *reason, uint64_t code, int pid) {
    std::string r = reason ? reason : "";
    std::thread([r, code, pid] { write(r, code, pid); }).detach();
    return 0;
}
