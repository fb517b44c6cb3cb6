#pragma once
// RadioConsole's command language: one line is split into words, the first
// word picks a row of kCommandTable, and the row's handler runs with the
// words. Handlers return 0 on success, 1 for bad use, 3 when the device is
// not open and -1 when a controller exchange failed.
//
// A handler's capture target is null except when the IPC service runs a
// command; a handler with a result text appends it there.

#include <array>
#include <string>

namespace tools {

using CommandHandler = int (*)(int argc, char **argv, std::string *capture);

struct Command {
    const char *word;
    const char *help;
    CommandHandler handler;
};

extern const std::array<Command, 15> kCommandTable;

// Looks a word up in the table (exact, case-sensitive); null when absent.
const Command *find_command(const char *word);

// Runs one command line; returns the command's status (2 when out of memory,
// 1 for more than 256 words, 0 for blank and comment lines).
int execute_line(const std::string &line, std::string *capture);

// Runs every non-empty line of the file; 3 when it cannot be opened, else 0.
int run_script_file(const char *path);
// The same on an open file, which it closes; path names it in messages.
int run_script_fd(int fd, const char *path);

// Releases the wake line, closes the transport and ends the process with 0,
// except when serving, where it just returns.
void quit_tool();

// The interactive prompt loop; returns at the end of input (after quit_tool).
int run_console();

// The serving flag keeps `quit` from ending the process.
void set_serving(bool serving);
bool serving();

// Resets the option parser before a handler parses its own options.
void reset_option_parser();

// Built-in commands.
int radioconsole_command_help(int argc, char **argv, std::string *capture);
int radioconsole_command_msleep(int argc, char **argv, std::string *capture);
int radioconsole_command_spam(int argc, char **argv, std::string *capture);
int radioconsole_command_if(int argc, char **argv, std::string *capture);
int radioconsole_command_true(int argc, char **argv, std::string *capture);
int radioconsole_command_false(int argc, char **argv, std::string *capture);
int radioconsole_command_echo(int argc, char **argv, std::string *capture);

}  // namespace tools
