// The media framework's server, as far as its host sees it: a start that
// succeeds and a stop, each recorded on the host's standard error.

#include <cstdint>
#include <cstdio>

extern "C" __attribute__((visibility("default"))) int32_t ZorpMediaServerStart() {
    std::fputs("Orbiton: ZorpMediaServerStart\n", stderr);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void ZorpMediaServerStop() {
    std::fputs("Orbiton: ZorpMediaServerStop\n", stderr);
}
