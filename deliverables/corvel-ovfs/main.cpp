// corvel-ovfs: makes, checks and mounts user volumes of the volume file
// system. It answers by the name it runs as ("newfs_ovfs", "fsck_ovfs",
// "mount_ovfs"; as corvel-ovfs the first argument names the tool).
// Installed as "<root>/sbin/<tool>", with no CORVEL_ROOT in its
// environment it takes the root from its own path.
//
//   newfs_ovfs -v NAME -s BYTES [-P] [-A] CONTAINER
//   fsck_ovfs -q DEVICE | -fy DEVICE
//   mount_ovfs DEVICE MOUNTPOINT

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/volume/user_volumes.h"

namespace {

namespace vol = platform::volume;

std::string baseName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<root>/sbin/<tool>" gives "<root>".
void takeRootFromOwnPath(const std::string &self) {
    const char *set = std::getenv("CORVEL_ROOT");
    if (set && *set) return;
    const size_t slash = self.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = self.substr(0, slash);
    if (baseName(folder) != "sbin") return;
    const std::string root = folder.substr(0, folder.size() - 5);
    if (!root.empty()) ::setenv("CORVEL_ROOT", root.c_str(), 1);
}

int usage(const std::string &tool) {
    std::fprintf(stderr, "usage: %s …\n", tool.c_str());
    return 64;
}

int newfs(const std::string &tool, const std::vector<std::string> &args) {
    std::string name, container;
    long long size = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-v" && i + 1 < args.size()) name = args[++i];
        else if (args[i] == "-s" && i + 1 < args.size()) {
            char *end = nullptr;
            errno = 0;
            size = std::strtoll(args[++i].c_str(), &end, 10);
            if (errno || !end || *end) return usage(tool);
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

}  // namespace

int main(int argc, char **argv) {
    if (argc < 1) return 64;
    takeRootFromOwnPath(argv[0]);
    std::string tool = baseName(argv[0]);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (tool == "corvel-ovfs") {
        if (args.empty()) return usage(tool);
        tool = args.front();
        args.erase(args.begin());
    }
    if (tool == "newfs_ovfs") return newfs(tool, args);
    if (tool == "fsck_ovfs") return fsck(tool, args);
    if (tool == "mount_ovfs") return mount(tool, args);
    return usage(tool);
}
