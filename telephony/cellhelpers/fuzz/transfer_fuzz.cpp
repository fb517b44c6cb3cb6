// The file system manager's transfers over generated trees: a source and a
// destination of files, folders and links (some pointing outside), then a
// move, copy, matching move, tree-wide change or removal. Whatever happens,
// nothing outside the scratch tree changes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "telephony/cellhelpers/file_system_manager.h"
#include "tests/support/fuzz_folder.h"

namespace fs = std::filesystem;

namespace {

// The outside tree's names, kinds, modes and contents.
std::string snapshot(const std::string &folder) {
    std::string s;
    for (const auto &e : fs::recursive_directory_iterator(folder)) {
        struct stat st;
        ::lstat(e.path().c_str(), &st);
        s += e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + "\n";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(e.path());
            s += std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = [] {
        static const corvel::testing::FuzzFolder folder("cellhelper-transfer-fuzz");
        std::string r = folder.path();
        fs::create_directories(r + "/outside/sub");
        std::ofstream(r + "/outside/file") << "outside";
        std::ofstream(r + "/outside/sub/deeper") << "deeper";
        return r;
    }();
    static const std::string before = snapshot(root + "/outside");
    const std::string scratch = root + "/scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch + "/s");
    fs::create_directories(scratch + "/d");
    const std::string names[] = {"a", "b", "a/b", "b/a", "ab", "a/c", "b/b", "c"};
    const std::string outside[] = {root + "/outside", root + "/outside/file", root + "/outside/sub"};
    size_t i = 0;
    for (; i + 1 < size && i < 40; i += 2) {
        const uint8_t what = data[i], which = data[i + 1];
        const std::string place = scratch + ((what & 1) ? "/d/" : "/s/") + names[which % 8];
        std::error_code ec;
        // The tree is made only where no link of its own leads elsewhere.
        if (fs::is_symlink(fs::path(place).parent_path(), ec)) continue;
        switch ((what >> 1) % 4) {
            case 0: fs::create_directories(place, ec); break;
            case 1: {
                // Never through a link the tree already holds.
                int fd = ::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
                if (fd >= 0) {
                    const std::string text(which % 5, 'x');
                    (void)!::write(fd, text.data(), text.size());
                    ::close(fd);
                }
                break;
            }
            case 2: fs::create_symlink(outside[which % 3], place, ec); break;
            case 3: fs::create_symlink(names[which % 8], place, ec); break;
        }
    }
    telephony::FileSystemManager fsm;
    const uint8_t op = i < size ? data[i] : 0;
    const std::string source = scratch + "/s/" + names[op % 8], destination = scratch + "/d/" + names[(op >> 3) % 8];
    // A link on the caller's own path to a single item is the caller's to follow.
    std::error_code ec;
    if ((op >> 6) % 4 < 2 && (fs::is_symlink(fs::path(source).parent_path(), ec) ||
                              fs::is_symlink(fs::path(destination).parent_path(), ec)))
        return 0;
    switch ((op >> 6) % 4) {
        case 0: fsm.moveItem(source, destination); break;
        case 1: fsm.copyItem(source, destination); break;
        case 2: fsm.moveMatchingItems("a", scratch + "/s/", scratch + "/d/"); break;
        case 3:
            fsm.setPermissions(scratch, 0700, true);
            fsm.setOwner(scratch, ::getuid(), ::getgid(), true);
            fsm.removeItem(scratch + "/d");
            break;
    }
    if (snapshot(root + "/outside") != before) abort();
    return 0;
}
