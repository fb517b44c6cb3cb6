// For a test's child process (a death test's) that must find no room for
// another thread: its address space is held to what it uses now and a few
// megabytes more, less than a thread's stack.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace corvel::testing {

// False when the use cannot be read or the limit set.
inline bool holdAddressSpaceNearUse(size_t slack = size_t{4} << 20) {
    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    if (pages <= 0) return false;
    rlimit tight{};
    if (::getrlimit(RLIMIT_AS, &tight) != 0) return false;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + slack;
    return ::setrlimit(RLIMIT_AS, &tight) == 0;
}

}  // namespace corvel::testing
