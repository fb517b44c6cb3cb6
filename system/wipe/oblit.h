#pragma once
// devicewiper: erases the wrist device on request ("com.ovrin.mobile.obliteration")
// and, started with "--init" at boot, finishes an erase that was cut short.
// Its trail is kept on the console, in the NVRAM variable "obliteration" (the
// last message) and in "oblit-begins" (who asked, and why).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"
#include "platform/volume/storage.h"

namespace sys {

inline constexpr const char *kObliterationServiceName = "com.ovrin.mobile.obliteration";
inline constexpr const char *kObliterationEntitlement = "allow-obliterate-device";
inline constexpr const char *kOblitInProgressVariable = "oblit-inprogress";
inline constexpr const char *kOblitBeginsVariable = "oblit-begins";
inline constexpr const char *kObliterationVariable = "obliteration";
inline constexpr const char *kDataVolumeMountPoint = "/private/var";
inline constexpr int kInitWipedStatus = 89;
// The longest wait after an early reply (a larger one is cut to it).
inline constexpr int kMaxDelayAfterReply = 60;
// The erase service's preference domain, read as the service starts:
// "PauseAfterRequest" (seconds, above 0 and at most 60) is how long the end
// of a request waits after its reply, before its restart or the next
// request; kPauseAfterRequest when unset. "PauseAfterProgress" (seconds,
// above 0 and at most 60, read by the boot check too) is how long the full
// progress bar stays at an erase's end; kPauseAfterProgress when unset.
inline constexpr const char *kObliterationPreferencesDomain = "com.ovrin.mobile.obliteration";
inline constexpr const char *kPauseAfterRequestKey = "PauseAfterRequest";
inline constexpr double kPauseAfterRequest = 1;
inline constexpr const char *kPauseAfterProgressKey = "PauseAfterProgress";
inline constexpr double kPauseAfterProgress = 0.25;
inline constexpr uint64_t kRebootFullRestart = uint64_t{1} << 63;
inline constexpr uint64_t kRebootStopUserSpace = uint64_t{1} << 62;

// The process-wide state of the tool.
struct OblitState {
    int consoleFd = -1;
    bool internalBuild = false;
    std::atomic<bool> dataVolumeUnmounted{false};
    bool pathMissOkay = false;
    bool showProgress = true;
    bool eraseInProgress = false;
    double pauseAfterRequest = kPauseAfterRequest;
    double pauseAfterProgress = kPauseAfterProgress;
    std::vector<std::string> exclusionPaths;
};
OblitState &oblit_state();
// Opens "/dev/console" (under the data root) write-only for appending.
int oblit_open_console();

// The tool's only log routine: to NVRAM "obliteration" and the console.
void oblit_log_text(const char *function, const std::string &format, const std::string &formatted);
template <class... A>
void oblit_log(const char *function, std::string_view format, const A &...args) {
    oblit_log_text(function, std::string(format), platform::format(format, args...));
}
// The message as the log routine makes it (exposed for tests): "" when none.
std::string oblit_compose(const char *function, const std::string &format, const std::string &formatted,
                          bool unmounted);

// NVRAM.
int check_oblit_in_progress(int mode, int *value);
void setOblitNVRAMkey();
void clearOblitNVRAMkey();
void writeMessageToNVRAM(const std::string &message, const char *variable);
// A variable's text, empty when absent (tests and the trail).
std::string oblit_read_nvram(const char *variable);

// The data volume's description, as statfs gives it.
using DataVolume = platform::volume::FileSystemStatus;

// The service: one request at a time. A reply is sent through send; the
// end of a request is queued after what was sent.
struct OblitConnection {
    virtual ~OblitConnection() = default;
    // The peer's value of the entitlement (null: none).
    virtual platform::Value entitlement(const std::string &name) = 0;
    virtual bool send(const platform::Value &reply) = 0;
    // Runs once everything sent has been delivered.
    virtual void barrier(std::function<void()> work) = 0;
};
void handle_message(OblitConnection &connection, const platform::Value &message);
bool send_reply_response_cf(OblitConnection &connection, const char *status);
// The erase sequences.
void obliterate(const DataVolume &volume, bool showProgress, bool rebuild, bool deleteFirmware, bool stopOnError);
int terminate_daemons();
void safeObliterate();
void begin_fakery(float start);
void end_fakery();
int set_progress_fraction(float fraction);

// The whole program: "--init" or the service.
int devicewiper_main(int argc, char **argv);

// Sleeps of the tool (the restore environment's sleep).
void oblit_sleep(double seconds);

}  // namespace sys
