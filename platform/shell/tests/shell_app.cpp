// An app that tells the shell its own state and then runs until killed.
// Usage: shell_app <output file> <state> [ignore-term]

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/shell/app_states.h"

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) return 2;
    if (argc == 4) ::signal(SIGTERM, SIG_IGN);
    FILE *out = std::fopen(argv[1], "a");
    if (!out) return 1;
    const bool ok = platform::shell::reportApplicationState(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    std::fprintf(out, "%s\n", ok ? "reported" : "refused");
    std::fclose(out);
    for (;;) pause();
}
