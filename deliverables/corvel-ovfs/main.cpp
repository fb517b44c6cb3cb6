// corvel-ovfs: the storage tools. It makes, checks and mounts user volumes
// of the volume file system, and stands in for the tools an erase and the
// restore environment run on the device's storage (platform/volume/storage.h).
// It answers by the name it runs as (as corvel-ovfs the first argument
// names the tool). Installed under the data root at the paths of
// platform/volume/storage_tools.h, with no CORVEL_ROOT in its environment it
// takes the root from its own path. Every run is logged in the tools' log.
//
//   newfs_ovfs -v NAME -s BYTES [-P] [-A] CONTAINER
//   fsck_ovfs -q DEVICE | -fy DEVICE
//   mount_ovfs DEVICE MOUNTPOINT
//   newfs_cvfs [-A] [-o OPT] [-P] -v NAME CONTAINER   makes or empties the volume
//   mount_cvfs | mount_hfs [-o rdonly] DEVICE MOUNTPOINT
//   fsck_cvfs | fsck_hfs FLAGS DEVICE                  0 for a known device, else 8
//   mount -t TYPE DEVICE MOUNTPOINT                    mounts it in the mount table
//   newfs_hfs, hfs_convert, hdik, mount -u, DumpPanic, jobwardenctl,
//   reboot, halt                                       recorded, status 0

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fstream>

#include "platform/base/parse_number.h"
#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "platform/volume/storage_tools.h"
#include "platform/volume/user_volumes.h"

namespace {

namespace vol = platform::volume;

std::string baseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<root><tool path>" gives "<root>".
void takeRootFromOwnPath(const std::string &self) {
    const char *set = std::getenv("CORVEL_ROOT");
    if (set && *set) return;
    for (const char *path : vol::kStorageToolPaths) {
        const std::string tail = path;
        if (self.size() > tail.size() && self.compare(self.size() - tail.size(), tail.size(), tail) == 0) {
            const std::string root = self.substr(0, self.size() - tail.size());
            ::setenv("CORVEL_ROOT", root.c_str(), 1);
            return;
        }
    }
}

struct ToolSynopsis {
    const char *tool, *arguments;
};

constexpr ToolSynopsis kSynopses[] = {
    {"newfs_ovfs", "-v NAME -s BYTES [-P] [-A] CONTAINER"},
    {"fsck_ovfs", "-q DEVICE | -fy DEVICE"},
    {"mount_ovfs", "DEVICE MOUNTPOINT"},
    {"newfs_cvfs", "[-A] [-o OPT] [-P] -v NAME CONTAINER"},
    {"mount_cvfs", "[-o rdonly] DEVICE MOUNTPOINT"},
    {"mount_hfs", "[-o rdonly] DEVICE MOUNTPOINT"},
    {"fsck_cvfs", "FLAGS DEVICE"},
    {"fsck_hfs", "FLAGS DEVICE"},
    {"mount", "-t TYPE DEVICE MOUNTPOINT"},
};

constexpr const char *kRecordedTools[] = {"newfs_hfs", "hfs_convert", "hdik",   "mount",
                                          "DumpPanic", "jobwardenctl", "reboot", "halt"};

bool isTool(const std::string &name) {
    for (const auto &s : kSynopses)
        if (name == s.tool) return true;
    for (const char *recorded : kRecordedTools)
        if (name == recorded) return true;
    return false;
}

// Every tool, for a run under the program's own name.
void printAllUsage(FILE *to) {
    std::fprintf(to, "usage: corvel-ovfs TOOL [ARGUMENT ...], or run as TOOL:\n");
    for (const auto &s : kSynopses) std::fprintf(to, "       %s %s\n", s.tool, s.arguments);
    std::fprintf(to, "       newfs_hfs, hfs_convert, hdik, mount, DumpPanic, jobwardenctl, reboot, halt ...: "
                     "recorded, status 0\n");
}

int usage(const std::string &tool) {
    for (const auto &s : kSynopses) {
        if (tool == s.tool) {
            std::fprintf(stderr, "usage: %s %s\n", s.tool, s.arguments);
            return 64;
        }
    }
    printAllUsage(stderr);
    return 64;
}

void logRun(const std::string &tool, const std::vector<std::string> &args) {
    const std::string file = platform::paths::resolve(vol::kStorageToolsLog);
    platform::paths::makeDirectories(file.substr(0, file.rfind('/')));
    std::ofstream out(file, std::ios::app);
    out << tool;
    for (const auto &a : args) out << ' ' << a;
    out << '\n';
}

// The operands after the options (a "-x VALUE" pair for each option taking one).
std::vector<std::string> operands(const std::vector<std::string> &args, const std::string &withValue,
                                  std::map<std::string, std::string> *options = nullptr) {
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].size() == 2 && args[i][0] == '-' && withValue.find(args[i][1]) != std::string::npos &&
            i + 1 < args.size()) {
            if (options) (*options)[args[i]] = args[i + 1];
            ++i;
        } else if (!args[i].empty() && args[i][0] == '-') {
            if (options) (*options)[args[i]] = "";
        } else {
            rest.push_back(args[i]);
        }
    }
    return rest;
}

int newfsContainerVolume(const std::string &tool, const std::vector<std::string> &args) {
    std::map<std::string, std::string> options;
    auto rest = operands(args, "vo", &options);
    if (rest.size() != 1 || options["-v"].empty()) return usage(tool);
    std::string made;
    const int r = vol::formatContainerVolume(rest[0], options["-v"], &made);
    if (r != 0) {
        std::fprintf(stderr, "%s: cannot make %s in %s: %s\n", tool.c_str(), options["-v"].c_str(), rest[0].c_str(),
                     std::strerror(r));
        return 1;
    }
    std::printf("%s\n", made.c_str());
    return 0;
}

int mountStorage(const std::string &tool, const std::vector<std::string> &args) {
    auto rest = operands(args, "o");
    if (rest.size() != 2) return usage(tool);
    const bool data = platform::paths::withoutPrivatePrefix(rest[1]) == "/var";
    const int r = data ? vol::mountDataVolume(rest[0], rest[1])
                       : vol::mountVolume(rest[0], rest[1], tool == "mount_hfs" ? "hfs" : "cvfs");
    if (r != 0) {
        std::fprintf(stderr, "%s: cannot mount %s on %s: %s\n", tool.c_str(), rest[0].c_str(), rest[1].c_str(),
                     std::strerror(r));
        return 1;
    }
    return 0;
}

int fsckStorage(const std::vector<std::string> &args) {
    auto rest = operands(args, "");
    if (rest.size() != 1) return 8;
    return vol::containerVolume(rest[0]) || !vol::diskFile(rest[0]).empty() ? 0 : 8;
}


int newfs(const std::string &tool, const std::vector<std::string> &args) {
    std::string name, container;
    long long size = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-v" && i + 1 < args.size()) name = args[++i];
        else if (args[i] == "-s" && i + 1 < args.size()) {
            const auto parsed = platform::parseInteger(args[++i]);
            if (!parsed) return usage(tool);
            size = *parsed;
        } else if (args[i] == "-P" || args[i] == "-A") {
        } else if (!args[i].empty() && args[i][0] != '-' && container.empty()) container = args[i];
        else return usage(tool);
    }
    if (name.empty() || container.empty()) return usage(tool);
    vol::UserVolume made;
    const int r = vol::createUserVolume(container, name, size, &made);
    if (r != 0) {
        std::fprintf(stderr, "%s: cannot create volume %s in %s: %s\n", tool.c_str(), name.c_str(), container.c_str(),
                     std::strerror(r));
        return 1;
    }
    std::printf("%s %s\n", made.bsdName.c_str(), made.uuid.string().c_str());
    return 0;
}

int fsck(const std::string &tool, const std::vector<std::string> &args) {
    if (args.size() != 2 || (args[0] != "-q" && args[0] != "-fy")) return usage(tool);
    const int r = vol::checkUserVolume(args[1], args[0] == "-fy");
    if (r == ENOENT) {
        std::fprintf(stderr, "%s: no volume %s\n", tool.c_str(), args[1].c_str());
        return 8;
    }
    return r;
}

int mount(const std::string &tool, const std::vector<std::string> &args) {
    if (args.size() != 2) return usage(tool);
    const int r = vol::mountUserVolume(args[0], args[1]);
    if (r != 0) {
        std::fprintf(stderr, "%s: cannot mount %s on %s: %s\n", tool.c_str(), args[0].c_str(), args[1].c_str(),
                     std::strerror(r));
        return 1;
    }
    return 0;
}

// "/sbin/mount -t TYPE DEVICE MOUNTPOINT": the device joins the mount table.
int mountTyped(const std::vector<std::string> &args) {
    const int r = vol::mountVolume(args[2], args[3], args[1]);
    if (r != 0) {
        std::fprintf(stderr, "mount: cannot mount %s on %s: %s\n", args[2].c_str(), args[3].c_str(), std::strerror(r));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 1) return 64;
    takeRootFromOwnPath(argv[0]);
    std::string tool = baseName(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (tool == "corvel-ovfs") {
        if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
            printAllUsage(stdout);
            return 0;
        }
        // Nothing runs, so nothing is logged, for a name that is no tool.
        if (args.empty() || !isTool(args.front())) return usage(tool);
        tool = args.front();
        args.erase(args.begin());
    }
    if (tool == "newfs_ovfs") return newfs(tool, args);
    if (tool == "fsck_ovfs") return fsck(tool, args);
    if (tool == "mount_ovfs") return mount(tool, args);
    logRun(tool, args);
    if (tool == "newfs_cvfs") return newfsContainerVolume(tool, args);
    if (tool == "mount_cvfs" || tool == "mount_hfs") return mountStorage(tool, args);
    if (tool == "fsck_cvfs" || tool == "fsck_hfs") return fsckStorage(args);
    if (tool == "mount" && args.size() == 4 && args[0] == "-t") return mountTyped(args);
    for (const char *recorded : kRecordedTools)
        if (tool == recorded) return 0;
    return usage(tool);
}
