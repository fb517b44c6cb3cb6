// An app that tells the shell its own state and then runs until killed.
// Usage: shell_app <output file> <state> [ignore-term | urls | fork]
// With "urls" it writes each URL the shell hands it as "url <URL>". With
// "fork" it leaves a child holding its connection ("child <pid>") and ends.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shell/app_states.h"

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4 && std::strcmp(argv[3], "urls") == 0) {
        const std::string path = argv[1];
        platform::shell::setOpenURLHandler([path](const std::string &url, const std::string &) {
            if (FILE *f = std::fopen(path.c_str(), "a")) {
                std::fprintf(f, "url %s\n", url.c_str());
                std::fclose(f);
            }
        });
    } else if (argc == 4 && std::strcmp(argv[3], "fork") == 0) {
    } else if (argc == 4) {
        ::signal(SIGTERM, SIG_IGN);
    }
    const bool ok = platform::shell::reportApplicationState(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (FILE *out = std::fopen(argv[1], "a")) {
        std::fprintf(out, "%s\n", ok ? "reported" : "refused");
        std::fclose(out);
    }
    if (argc == 4 && std::strcmp(argv[3], "fork") == 0) {
        const pid_t child = ::fork();
        if (child != 0) _exit(child > 0 ? 0 : 1);
        if (FILE *out = std::fopen(argv[1], "a")) {
            std::fprintf(out, "child %d\n", static_cast<int>(::getpid()));
            std::fclose(out);
        }
    }
    for (;;) pause();
}
