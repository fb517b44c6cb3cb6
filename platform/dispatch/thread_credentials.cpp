#include "platform/dispatch/thread_credentials.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace platform::dispatch {
namespace {

struct Ids {
    uid_t uid[3];
    gid_t gid[3];
    bool operator==(const Ids &o) const {
        for (int i = 0; i < 3; ++i)
            if (uid[i] != o.uid[i] || gid[i] != o.gid[i]) return false;
        return true;
    }
};

bool threadIds(Ids &ids) {
    return ::getresuid(&ids.uid[0], &ids.uid[1], &ids.uid[2]) == 0 &&
           ::getresgid(&ids.gid[0], &ids.gid[1], &ids.gid[2]) == 0;
}

// The process's ids are its first thread's, which is what /proc/self shows.
bool processIds(Ids &ids) {
    FILE *f = std::fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    int found = 0;
    while (found < 2 && std::fgets(line, sizeof line, f)) {
        unsigned a, b, c;
        if (std::sscanf(line, "Uid: %u %u %u", &a, &b, &c) == 3) {
            ids.uid[0] = a, ids.uid[1] = b, ids.uid[2] = c;
            ++found;
        } else if (std::sscanf(line, "Gid: %u %u %u", &a, &b, &c) == 3) {
            ids.gid[0] = a, ids.gid[1] = b, ids.gid[2] = c;
            ++found;
        }
    }
    std::fclose(f);
    return found == 2;
}

// Taken when the library is loaded: a thread holding these needs no look at
// /proc (nearly every thread, in nearly every process).
Ids loadedWith() {
    Ids ids{};
    threadIds(ids);
    return ids;
}
const Ids kLoadedWith = loadedWith();

// The raw calls change this thread alone (the C library's wrappers would
// change every thread of the process).
bool setUser(const Ids &ids) {
    return ::syscall(SYS_setresuid, ids.uid[0], ids.uid[1], ids.uid[2]) == 0;
}
bool setGroup(const Ids &ids) {
    return ::syscall(SYS_setresgid, ids.gid[0], ids.gid[1], ids.gid[2]) == 0;
}

}  // namespace

void adoptProcessCredentials() {
    Ids mine{};
    if (!threadIds(mine) || mine == kLoadedWith) return;
    Ids process{};
    if (!processIds(process) || mine == process) return;
    // Groups change while the thread may still do so: first when it gives
    // up privilege, last when it takes the process's back.
    if (process.uid[1] == 0) {
        if (setUser(process)) setGroup(process);
    } else if (setGroup(process)) {
        setUser(process);
    }
}

}  // namespace platform::dispatch
