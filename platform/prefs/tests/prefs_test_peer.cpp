// A second process for the cross-process preference tests.
//   set DOMAIN KEY VALUE          sets KEY to the string VALUE
//   set-many DOMAIN PREFIX COUNT  sets PREFIX0 … PREFIX<COUNT-1> to 0 … COUNT-1, one write each
// Exits 0 on success, 1 with the error on standard error otherwise.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/prefs/prefs.h"

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    std::string command = argv[1];
    platform::Error error;
    if (command == "set") {
        if (platform::prefs::setValue(argv[2], argv[3], argv[4], &error)) return 0;
    } else if (command == "set-many") {
        int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            if (!platform::prefs::setValue(argv[2], std::string(argv[3]) + std::to_string(i), i, &error)) {
                std::fprintf(stderr, "%s\n", error.description().c_str());
                return 1;
            }
        return 0;
    } else {
        return 2;
    }
    std::fprintf(stderr, "%s\n", error.description().c_str());
    return 1;
}
