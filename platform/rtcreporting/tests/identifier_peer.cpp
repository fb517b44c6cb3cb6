// Prints this process's persistent identifiers, respecting consent first,
// on one line.

#include <cstdio>

#include "platform/rtcreporting/rtcreporting.h"

int main() {
    const std::string respect = platform::rtcreporting::getPersistentIdentifierForDNU(true);
    const std::string override = platform::rtcreporting::getPersistentIdentifierForDNU(false);
    std::printf("%s %s\n", respect.c_str(), override.c_str());
    return 0;
}
