#include "tools/radioconsole/interpreter.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>
#include <fcntl.h>
#include <unistd.h>
#include <getopt.h>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "tools/radioconsole/bcm.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/transport.h"
#include "tools/radioconsole/zel.h"

namespace tools {
namespace {

bool gInteractive = false;
bool gServing = false;

constexpr size_t kMaxWords = 256;

// The pause msleep's word asks for, read as an unsigned number: none for a
// negative one, and the farthest wait the clock takes for one past it, since
// more overflows the clock's nanoseconds or wraps into the past.
std::chrono::nanoseconds pause_of(const char *word) {
    const char *text = word;
    while (isspace(static_cast<unsigned char>(*text))) ++text;
    if (*text == '-') return std::chrono::nanoseconds::zero();
    const unsigned long msec = strtoul(text, nullptr, 0);
    const std::chrono::nanoseconds farthest = platform::dispatch::waitOfSeconds(HUGE_VAL);
    if (msec >= static_cast<unsigned long>(farthest / std::chrono::milliseconds(1))) return farthest;
    return std::chrono::milliseconds(msec);
}

// Runs words[begin, end) as one command; a word outside the table gives 1.
int run_words(char **words, int count, std::string *capture) {
    if (count <= 0) return 1;
    const Command *command = find_command(words[0]);
    if (!command) return 1;
    reset_option_parser();
    return command->handler(count, words, capture);
}

}  // namespace

const std::array<Command, 15> kCommandTable = {{
    {"?", "Print out all commands and some help.", radioconsole_command_help},
    {"autobaud", "Run automatic baud rate on the selected device.", radioconsole_command_autobaud},
    {"device", "Select the device to communicate over.", radioconsole_command_device},
    {"hci", "Send an HCI command to the Bluetooth device.", radioconsole_command_hci},
    {"zel", "ZEL specific operations.", radioconsole_command_zel},
    {"bcm", "Broadcom specific operations.", radioconsole_command_bcm},
    {"msleep", "Sleep the caller for the given number of milliseconds", radioconsole_command_msleep},
    {"spam", "Spam data to the UART", radioconsole_command_spam},
    {"if", "if <test> ? a : b", radioconsole_command_if},
    {"true", "true", radioconsole_command_true},
    {"false", "false", radioconsole_command_false},
    {"echo", "echo", radioconsole_command_echo},
    {"power", "Power on/off the Bluetooth device.", radioconsole_command_power},
    {"reset", "Reset on/off/pulse the Bluetooth device.", radioconsole_command_reset},
    {"wake", "Wake on/off/pulse the Bluetooth device.", radioconsole_command_wake},
}};

const Command *find_command(const char *word) {
    for (const Command &command : kCommandTable)
        if (strcmp(command.word, word) == 0) return &command;
    return nullptr;
}

void set_serving(bool value) { gServing = value; }
bool serving() { return gServing; }

void reset_option_parser() {
    // glibc's full re-initialisation (the BSD reset flag's effect).
    optind = 0;
    opterr = 1;
}

int execute_line(const std::string &line, std::string *capture) {
    std::vector<char> copy(line.begin(), line.end());
    copy.push_back('\0');
    std::vector<char *> words;
    char *save = nullptr;
    for (char *word = strtok_r(copy.data(), " \t", &save); word; word = strtok_r(nullptr, " \t", &save)) {
        if (words.size() == kMaxWords) {
            fprintf(stderr, "Too many arguments.\n");
            return 1;
        }
        words.push_back(word);
    }
    if (words.empty() || words[0][0] == '#') return 0;
    if (gInteractive) add_history(line.c_str());
    words.push_back(nullptr);
    const int count = static_cast<int>(words.size() - 1);

    if (const Command *command = find_command(words[0])) {
        reset_option_parser();
        const int status = command->handler(count, words.data(), capture);
        if (status != 0) {
            fprintf(stderr, "%s returned %d\n", words[0], status);
            return status;
        }
        return 0;
    }
    if (strcmp(words[0], "quit") == 0 || strcmp(words[0], "exit") == 0) {
        quit_tool();
        return 0;
    }
    fprintf(stderr, "%s - unknown command.\n", words[0]);
    return 0;
}

int run_script_file(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Unable to open file %s.\n", path);
        return 3;
    }
    return run_script_fd(fd, path);
}

int run_script_fd(int fd, const char *path) {
    FILE *file = fdopen(fd, "r");
    if (!file) {
        close(fd);
        fprintf(stderr, "Unable to open file %s.\n", path);
        return 3;
    }
    fprintf(stderr, "Running %s.\n", path);
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        const size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        if (line[0] != '\0') execute_line(line, nullptr);
    }
    fclose(file);
    return 0;
}

void quit_tool() {
    release_wake_line();
    TransportRecord &record = transport();
    if (record.open && record.ops.close) record.ops.close(record.descriptor);
    if (!gServing) exit(0);
}

int run_console() {
    reset_transport();
    rl_readline_name = "RadioConsole";
    gInteractive = true;
    fprintf(stdout, "\nWelcome to RadioConsole... Rev 6.0\n\n");
    const char *chip = getenv("BT_CHIP");
    if (chip && strcmp(chip, "ZEL BT") == 0) execute_line("zel -V", nullptr);
    while (char *line = readline("radioconsole-> ")) {
        if (line[0] != '\0') execute_line(line, nullptr);
        free(line);
    }
    quit_tool();
    return 0;
}

int radioconsole_command_help(int, char **, std::string *) {
    fprintf(stderr, "RadioConsole Help\n");
    for (const Command &command : kCommandTable) fprintf(stderr, "  %-16s : %s\n", command.word, command.help);
    fprintf(stderr, "Give any commands '-h' for more details.\n");
    return 0;
}

int radioconsole_command_msleep(int argc, char **argv, std::string *) {
    if (argc != 2) {
        fprintf(stderr, "usage: msleep <msec>\n");
        return 1;
    }
    const std::chrono::nanoseconds wait = pause_of(argv[1]);
    if (wait.count() <= 0) return 0;
    // On the test clock when one runs, as the vendor commands' pauses are.
    if (platform::dispatch::TestClock *clock = platform::dispatch::TestClock::current())
        clock->advance(wait);
    else
        std::this_thread::sleep_for(wait);
    return 0;
}

int radioconsole_command_spam(int, char **, std::string *) {
    TransportRecord &record = transport();
    if (!record.ops.spam) {
        fprintf(stderr, "Device not open yet, use 'device' to open it.\n");
        return 0;
    }
    record.ops.spam(record.descriptor);
    return 0;
}

int radioconsole_command_true(int, char **, std::string *) { return 0; }
int radioconsole_command_false(int, char **, std::string *) { return 1; }

int radioconsole_command_echo(int argc, char **argv, std::string *capture) {
    std::string captured;
    for (int i = 1; i < argc; ++i) {
        fprintf(stderr, " %s", argv[i]);
        captured += argv[i];
        captured += ' ';
    }
    fprintf(stderr, "\n");
    if (capture) *capture += captured;
    return 0;
}

int radioconsole_command_if(int argc, char **argv, std::string *capture) {
    int question = -1;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "?") == 0) {
            question = i;
            break;
        }
    if (argc < 6 || question < 0) {
        fprintf(stderr, "usage: if <test> ? a : b");
        return 1;
    }
    int colon = argc;
    for (int i = question + 1; i < argc; ++i)
        if (strcmp(argv[i], ":") == 0) {
            colon = i;
            break;
        }
    // Each part runs on a copy that ends in a null, as a handler's words do.
    auto part = [&](int begin, int end) {
        std::vector<char *> words(argv + begin, argv + end);
        words.push_back(nullptr);
        return words;
    };
    std::vector<char *> test = part(1, question);
    const int testStatus = run_words(test.data(), question - 1, nullptr);
    if (testStatus != 0) {
        if (colon - question - 1 <= 0) return 1;
        std::vector<char *> a = part(question + 1, colon);
        return run_words(a.data(), colon - question - 1, capture);
    }
    if (colon + 1 >= argc) return 0;
    std::vector<char *> b = part(colon + 1, argc);
    return run_words(b.data(), argc - colon - 1, capture);
}

}  // namespace tools
