#pragma once
// Running the system's tools from the restore environment: output streamed
// into the log, optional input, the exit status. A program path is a device
// path ("/sbin/newfs_hfs") and runs from under the data root, never the
// host's; children get an empty environment.
//
// For testing, a boot argument stavel_exec-B=V (B: the base name of the
// program's real path) sends signal V & 0x1F to the child (V >> 8) & 0xFFFF
// milliseconds after it started.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr size_t kStavelResultBufferSize = 1024;
inline constexpr size_t kStavelChunkSize = 1023;

using StavelArgv = std::vector<std::string>;
using StavelOutputCallback = std::function<void(const char *chunk, size_t length, void *context)>;

// The host path a program's device path runs from: under the data root;
// empty for a relative path.
std::string stavel_program_path(const std::string &program);

int spawn_with_pipes(const StavelArgv &argv, pid_t *pid, bool mergeStderr, int *inputFd);
int stavel_execute_command_with_callback(const StavelArgv &argv, const StavelOutputCallback &callback,
                                         bool mergeStderr, char *result, void *context = nullptr);
int stavel_execute_command(const StavelArgv &argv);
int stavel_execute_command_get_cstring_result(const StavelArgv &argv, char *result);
int stavel_execute_command_get_cstring_result_nostderr(const StavelArgv &argv, char *result);
int stavel_execute_command_with_input_data_with_callback(const StavelArgv &argv, const void *input, size_t length,
                                                         const StavelOutputCallback &callback, char *result,
                                                         size_t resultSize, void *context = nullptr);
int stavel_execute_command_with_input_data(const StavelArgv &argv, const void *input, size_t length);
int stavel_execute_command_with_input_data_get_cstring_result(const StavelArgv &argv, const void *input,
                                                              size_t length, char *result, size_t resultSize);

// The signal and delay the boot arguments ask for a program's base name:
// empty when they ask for none.
struct StavelSignalHook {
    int signal = 0;
    int delayMilliseconds = 0;
};
std::optional<StavelSignalHook> stavel_exec_signal_hook(const std::string &bootArguments, const std::string &baseName);
// The cached boot arguments (NVRAM "boot-args", read once).
const std::string &stavel_boot_arguments();

// Ask for a restart or a halt through the platform's tools: they do not
// return; a tool that fails ends the process with status 1.
[[noreturn]] void reboot_device();
[[noreturn]] void shutdown_device();

int create_listen_socket(uint16_t *port);
// Until the host is gone: with the multiplexer, until its registry entry
// says the host detached ("speed" 0 or its host message with argument 0),
// running this thread's run loop; else until the socket reads end of file.
void wait_for_disconnect(int socket, bool useMultiplexer);

// A property list read from a file of at most kStavelMaxPlistSize bytes.
inline constexpr size_t kStavelMaxPlistSize = 16 * 1024 * 1024;
std::optional<platform::Value> create_dictionary_from_plist(const std::string &path, platform::Error *error);

extern std::string previous_os_build_version;
bool stavel_read_previous_os_build_version(const char *mountPoint);

}  // namespace sys
