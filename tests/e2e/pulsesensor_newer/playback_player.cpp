// A tester's playback tool as a program of its own: it looks up the named
// virtual sensor, registers as its player, commences a streaming replay and
// says "playing" once the plug-in tells it to play; then it waits to be
// killed. Each step it reaches is one line on standard output.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/playback_tool.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <virtual sensor name>\n", argv[0]);
        return 2;
    }
    auto tool = corvel::testing::PlaybackTool::connect(argv[1]);
    if (!tool) {
        std::puts("no endpoint");
        return 1;
    }
    if (tool->registerPlayer() != std::optional<bool>(true)) {
        std::puts("refused");
        return 1;
    }
    std::puts("registered");
    std::fflush(stdout);
    tool->commenceStreaming(2, false, 50);
    if (!tool->waitFor("play")) {
        std::puts("no play");
        return 1;
    }
    std::puts("playing");
    std::fflush(stdout);
    for (;;) ::pause();
}
