// A client's relative path walked beneath a fixture folder holding links
// out, links in and a file: what is reached always lies inside the folder
// and is never a link followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "software/containers/client_connection.h"
#include "software/containers/fuzz/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = software::fuzzing::fuzzRoot();
    static const int baseFd = [&] {
        namespace fs = std::filesystem;
        const std::string base = root + "/beneath/base", outside = root + "/beneath/outside";
        std::error_code ec;
        fs::create_directories(base + "/a/b", ec);
        fs::create_directories(outside, ec);
        std::ofstream(base + "/a/file") << "f";
        std::ofstream(outside + "/secret") << "s";
        fs::create_directory_symlink(outside, base + "/out", ec);
        fs::create_directory_symlink("../..", base + "/a/b/up", ec);
        fs::create_directory_symlink(base + "/a", base + "/in", ec);
        fs::create_symlink(outside + "/secret", base + "/a/secretlink", ec);
        return ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }();
    static const ino_t outsideIno = [&] {
        struct stat st {};
        ::stat((root + "/beneath/outside").c_str(), &st);
        return st.st_ino;
    }();
    const std::string relative(reinterpret_cast<const char *>(data), size);
    software::HSMBeneathItem item;
    if (!software::HSMOpenBeneath(baseFd, relative, &item)) return 0;
    // The folder reached is the base or below it, never the outside folder.
    struct stat parent {};
    if (::fstat(item.parentFd, &parent) != 0 || parent.st_ino == outsideIno) __builtin_trap();
    if (item.name.empty() || item.name == ".." || item.name.find('/') != std::string::npos) __builtin_trap();
    return 0;
}
