#include "tools/radioconsole/radioconsole.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>

#include "tools/radioconsole/builtin_firmware.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/service.h"

namespace tools {
namespace {

void print_usage() {
    fprintf(stdout, "RadioConsole -- A Bluetooth Config/Control Tool\n");
    fprintf(stdout, "\n");
    fprintf(stdout, "Options:\n");
    fprintf(stdout, "\t-h              This message.\n");
    fprintf(stdout, "\t-f <filename>   Read commands from file at startup.\n");
    fprintf(stdout, "\t-F sequence\t\truns the default script for a given sequence.\n");
    fprintf(stdout, "\t-c <commands>   Execute commands from string at startup.\n");
    fprintf(stdout, "\n");
}

int run_commands(const char *commands) {
    std::string text(commands);
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        execute_line(text.substr(start, end == std::string::npos ? std::string::npos : end - start), nullptr);
        if (end == std::string::npos) return 0;
        start = end + 1;
    }
}

int sequence_number(const char *word) {
    if (strcmp(word, "boot") == 0) return 1;
    if (strcmp(word, "init") == 0) return 2;
    if (strcmp(word, "deepsleep") == 0) return 3;
    return 0;
}

}  // namespace

int radioconsole_main(int argc, char **argv) {
    register_builtin_firmware();
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    reset_option_parser();
    int option;
    while ((option = getopt(argc, argv, "+c:hf:F:R")) != -1) {
        switch (option) {
        case 'c':
            return run_commands(optarg);
        case 'f':
            return run_script_file(optarg);
        case 'F': {
            const int sequence = sequence_number(optarg);
            if (sequence == 0) return 1;
            run_sequence(sequence);  // its own status is not passed on
            return 0;
        }
        case 'R':
            set_serving(true);
            return serve_requests();
        case 'h':
            print_usage();
            return 0;
        default:
            break;  // an unknown option is skipped
        }
    }
    return run_console();
}

}  // namespace tools
