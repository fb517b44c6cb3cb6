#include "system/wipe/oblit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/queue.h"
#include "platform/paths/paths.h"
#include "system/wipe/primitives.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "system/wipe/scraper.h"

namespace sys {

namespace dr = platform::devreg;
using platform::Value;

OblitState &oblit_state() {
    static auto *s = new OblitState;
    return *s;
}

int oblit_open_console() {
    const std::string console = platform::paths::resolve("/dev/console");
    platform::paths::makeDirectories(console.substr(0, console.rfind('/')));
    return ::open(console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

void oblit_sleep(double seconds) { stavel_sleep(seconds); }

namespace {

dr::io_registry_entry_t optionsNode() {
    return dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, "IODeviceTree:/options");
}

std::string ctimeNow() {
    const std::time_t t = std::time(nullptr);
    char buffer[32] = {};
    ::ctime_r(&t, buffer);
    return std::string(buffer, strnlen(buffer, 24));
}

// The short date and the full time of the current locale's default form.
std::string dateText() {
    const std::time_t t = std::time(nullptr);
    struct tm local {};
    ::localtime_r(&t, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%m/%d/%y, %H:%M:%S %Z", &local);
    return buffer;
}

void consoleOnly(const std::string &message) {
    const int fd = oblit_state().consoleFd;
    if (fd < 0 || message.size() >= 1024) return;
    const std::string line = ctimeNow() + ": " + message + "\n";
    (void)!::write(fd, line.data(), line.size());
}

}  // namespace

std::string oblit_compose(const char *function, const std::string &format, const std::string &formatted,
                          bool unmounted) {
    const std::string prefix = function ? std::string(function) + ": " : std::string();
    if (!unmounted) return prefix + formatted;
    if (prefix.size() + format.size() > 1023) return {};
    std::string text = prefix + formatted;
    const bool longer = text.size() >= 1024;
    if (text.size() > 1023) text.resize(1023);
    if (!longer) text += "\n";
    return text;
}

void oblit_log_text(const char *function, const std::string &format, const std::string &formatted) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    const std::string message = oblit_compose(function, format, formatted, oblit_state().dataVolumeUnmounted);
    if (message.empty()) return;
    writeMessageToNVRAM(message, kObliterationVariable);
    consoleOnly(message);
}

void writeMessageToNVRAM(const std::string &message, const char *variable) {
    if (!variable) return;
    const OblitState &s = oblit_state();
    const std::string value = s.internalBuild && !s.dataVolumeUnmounted ? dateText() + ": " + message : message;
    dr::mach_port_t master = 0;
    if (dr::IOMasterPort(dr::MACH_PORT_NULL, &master) != dr::kIOReturnSuccess) {
        consoleOnly("writeMessageToNVRAM: Could not get master port");
        return;
    }
    dr::io_registry_entry_t options = optionsNode();
    if (!options) {
        consoleOnly("writeMessageToNVRAM: Could not get options entry from the device tree");
        return;
    }
    if (dr::IORegistryEntrySetCFProperty(options, variable, Value(value)) != dr::kIOReturnSuccess)
        consoleOnly("writeMessageToNVRAM: Could not set obliterate setting");
    dr::IOObjectRelease(options);
}

std::string oblit_read_nvram(const char *variable) {
    dr::io_registry_entry_t options = optionsNode();
    if (!options) return {};
    Value v = dr::IORegistryEntryCreateCFProperty(options, variable);
    dr::IOObjectRelease(options);
    if (const std::string *s = v.asString()) return *s;
    if (const platform::Bytes *d = v.asData()) return std::string(d->begin(), d->end());
    return {};
}

int check_oblit_in_progress(int mode, int *value) {
    dr::io_registry_entry_t options = optionsNode();
    if (!options) {
        std::fprintf(stderr, "IORegistryEntryFromPath failed\n");
        return 0;
    }
    char buffer[256] = {};
    uint32_t size = 255;
    const dr::IOReturn r = dr::IORegistryEntryGetProperty(options, kOblitInProgressVariable, buffer, &size);
    dr::IOObjectRelease(options);
    if (r != dr::kIOReturnSuccess) {
        std::fprintf(stderr, "IORegistryEntryGetProperty failed, may be does not exist\n");
        return 0;
    }
    if (mode == 1 && value) *value = std::atoi(buffer);
    return 1;
}

void setOblitNVRAMkey() {
    const char *fn = "setOblitNVRAMkey";
    oblit_log(fn, "Marking NVRAM Obliteration in Progress");
    if (check_oblit_in_progress(0, nullptr)) {
        oblit_log(fn, "Already marked the start of progress, returning");
        return;
    }
    const std::string mask = std::to_string(FSScraperCheckRestoreMarkers());
    dr::mach_port_t master = 0;
    if (dr::IOMasterPort(dr::MACH_PORT_NULL, &master) != dr::kIOReturnSuccess) {
        oblit_log(fn, "Could not get master port\n");
        return;
    }
    dr::io_registry_entry_t options = optionsNode();
    if (!options) {
        oblit_log(fn, "Could not get options entry from the device tree\n");
        return;
    }
    if (dr::IOReturn r = dr::IORegistryEntrySetCFProperty(options, kOblitInProgressVariable, Value(mask));
        r != dr::kIOReturnSuccess)
        oblit_log(fn, "Could not save value:%08x\n", static_cast<uint32_t>(r));
    // Forced sync: a value of the kind the node holds already, else "YES" as
    // data, as a string, then as the number it parses to.
    const char *key = "IONVRAM-FORCESYNCNOW-PROPERTY";
    Value existing = dr::IORegistryEntryCreateCFProperty(options, key);
    std::vector<Value> tries;
    if (!existing.isNull()) {
        if (existing.isData()) tries.push_back(Value(platform::Bytes{'Y', 'E', 'S'}));
        else if (existing.asInt()) tries.push_back(Value(int64_t{0}));
        else tries.push_back(Value("YES"));
    } else {
        tries = {Value(platform::Bytes{'Y', 'E', 'S'}), Value("YES"), Value(int64_t{0})};
    }
    for (const auto &t : tries)
        if (dr::IORegistryEntrySetCFProperty(options, key, t) == dr::kIOReturnSuccess) break;
    dr::IOObjectRelease(options);
}

void clearOblitNVRAMkey() {
    const char *fn = "clearOblitNVRAMkey";
    oblit_log(fn, "Clearing Obliteration in Progress");
    dr::io_registry_entry_t options = optionsNode();
    if (!options) {
        oblit_log(fn, "nvram is not supported on this system");
        return;
    }
    if (dr::IOReturn r = dr::IORegistryEntrySetCFProperty(options, "IONVRAM-DELETE-PROPERTY", Value(kOblitInProgressVariable));
        r != dr::kIOReturnSuccess)
        oblit_log(fn, "Error clearing nvram key: %s", std::string(dr::ioReturnName(r)));
    dr::IOObjectRelease(options);
}

bool send_reply_response_cf(OblitConnection &connection, const char *status) {
    Value reply(Value::Dictionary{{"IPCStatus", Value(status)}});
    if (!connection.send(reply)) {
        oblit_log("send_reply_response_cf", "Failed to not send response to the client");
        return false;
    }
    return true;
}

namespace {

enum class Ending { kError, kComplete, kRestart };

void endRequest(OblitConnection &connection, Ending ending) {
    if (ending == Ending::kError) send_reply_response_cf(connection, "Error");
    if (ending == Ending::kComplete) send_reply_response_cf(connection, "Complete");
    connection.barrier([ending, pause = oblit_state().pauseAfterRequest] {
        oblit_sleep(pause);
        if (ending == Ending::kRestart && dr::reboot3(kRebootFullRestart) != 0)
            oblit_log("handle_message", "reboot3 failed: %s", std::string(std::strerror(errno)));
    });
}

bool verify_obliteration_client(OblitConnection &connection) {
    const char *fn = "verify_obliteration_client";
    Value v = connection.entitlement(kObliterationEntitlement);
    bool ok = false;
    if (v.isNull()) oblit_log(fn, "Could not extract the value for the entitlement");
    else if (!v.isBool()) oblit_log(fn, "The entitlement value is not a boolean");
    else if (!v.boolValue()) oblit_log(fn, "The client does not have the obliteration entitlement");
    else ok = true;
    if (!ok) oblit_log(fn, "Could not verify the obliteration client");
    return ok;
}

// An exclusion path must lie on the data volume, after its links are followed.
bool onDataVolume(const std::string &real) {
    std::error_code ec;
    const std::string volume = std::filesystem::weakly_canonical(platform::paths::resolveUnredirected(kDataVolumeMountPoint), ec).string();
    return real == volume || real.rfind(volume + "/", 0) == 0;
}

// Whether a component of the path is "..".
bool climbs(const std::string &path) {
    for (size_t start = 0; start <= path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (path.compare(start, slash - start, "..") == 0) return true;
        start = slash + 1;
    }
    return false;
}

}  // namespace

void handle_message(OblitConnection &connection, const Value &message) {
    const char *fn = "handle_message";
    OblitState &st = oblit_state();
    if (!verify_obliteration_client(connection)) return;
    if (!message.isDictionary()) return endRequest(connection, Ending::kRestart);

    const Value *progress = message.get("DisplayProgressBar");
    if (!progress) {
        oblit_log(fn, "Caller did not specify preference for progress bar. Defaulting to %d.", 1);
        st.showProgress = true;
    } else {
        st.showProgress = progress->isBool() && progress->boolValue();
        oblit_log(fn, st.showProgress ? "Option: set gShowProgress = TRUE" : "Option: set gShowProgress = FALSE");
    }
    const Value *miss = message.get("IgnoreMissingPath");
    if (!miss) {
        oblit_log(fn, "Caller did not specify preference for missing Exclusion path. Defaulting to %d",
                  st.pathMissOkay ? 1 : 0);
    } else {
        st.pathMissOkay = miss->isBool() && miss->boolValue();
        oblit_log(fn, st.pathMissOkay ? "Option: set gPathMissOkay = true" : "Option: set gPathMissOkay = false");
    }
    std::string reason;
    if (const Value *m = message.get("ObliterationMessage"); m && m->isString() && m->asString()->size() < 512) {
        reason = *m->asString();
        oblit_log(fn, "Option: reason is '%s'", reason);
    }
    if (const Value *paths = message.get("ExclusionPaths")) {
        if (!paths->isArray()) {
            oblit_log(fn, "Exclusions paths isn't an array");
            return endRequest(connection, Ending::kRestart);
        }
        std::vector<std::string> kept;
        for (const auto &p : *paths->asArray()) {
            if (!p.isString()) {
                oblit_log(fn, "Exclusions path isn't a string");
                return endRequest(connection, Ending::kRestart);
            }
            if (p.asString()->size() >= 1025) {
                oblit_log(fn, "Could not get string");
                return endRequest(connection, Ending::kRestart);
            }
            const std::string &path = *p.asString();
            // A kept path is put back under the name it was given, which the
            // restore refuses when it climbs: refused here, before anything is erased.
            if (climbs(path)) {
                oblit_log(fn, "Exclusion path %s has a '..' component", path);
                return endRequest(connection, Ending::kRestart);
            }
            std::error_code ec;
            const std::string host = path.empty() || path.front() != '/' ? std::string() : platform::paths::resolve(path);
            const std::string real = host.empty() ? std::string() : std::filesystem::canonical(host, ec).string();
            if (host.empty() || ec) {
                const int e = host.empty() ? ENOENT : ec.value();
                if (st.pathMissOkay) {
                    oblit_log(fn, "realpath(%s) returned %d, path doesn't appear to exist, skipping as path miss is okay.",
                              path, e);
                    continue;
                }
                oblit_log(fn, "realpath(%s) returned %d, path doesn't appear to exist.", path, e);
                return endRequest(connection, Ending::kRestart);
            }
            // Only what is on the data volume is kept; anything else is refused.
            if (!onDataVolume(real) || platform::paths::withoutPrivatePrefix(path).rfind("/var/", 0) != 0) {
                oblit_log(fn, "Exclusion path %s is not on the Data partition", path);
                return endRequest(connection, Ending::kRestart);
            }
            kept.push_back(path);
        }
        if (!paths->asArray()->empty()) st.exclusionPaths = kept;
    }
    const Value *typeValue = message.get("ObliterationType");
    if (!typeValue) {
        oblit_log(fn, "No obliteration type specified in the options");
        return endRequest(connection, Ending::kRestart);
    }
    if (!typeValue->isString()) {
        oblit_log(fn, "Obliteration type is not CFString");
        return endRequest(connection, Ending::kRestart);
    }
    const std::string type = *typeValue->asString();
    if (st.eraseInProgress) {
        oblit_log(fn, "Obliteration is already in progress, cannot handle another one, returning");
        return endRequest(connection, Ending::kError);
    }
    oblit_log(fn, "Obliteration started, sending ack to the caller...");
    oblit_log(fn, "Examining the Data partition");
    auto volume = platform::volume::statfsMount(kDataVolumeMountPoint);
    if (!volume) {
        oblit_log(fn, "Could not statfs %s: %s", std::string(kDataVolumeMountPoint), std::string(std::strerror(ENOENT)));
        return endRequest(connection, Ending::kError);
    }
    oblit_log(fn, "Ascertaining revocability.");
    DWORevocableStorageRef storage = DWORevocableStorageCreateFromMountPoint(kDataVolumeMountPoint, &*volume);
    if (!storage) {
        oblit_log(fn, "Could not find Revocable Storage! Declining to Obliterate.");
        return endRequest(connection, Ending::kError);
    }
    oblit_log(fn, "Found Revocable Storage! Using crypto obliteration.");

    const Value *delay = message.get("ObliterationDelayAfterReply");
    if (!delay) {
        oblit_log(fn, "Continuing Obliteration Without Reply");
    } else if (!delay->asInt()) {
        oblit_log(fn, "Invalid Delay After Reply time, ignoring..");
    } else if (static_cast<int32_t>(*delay->asInt()) <= 0) {
        oblit_log(fn, "Incorrect Delay After Reply time of %d, ignoring", static_cast<int32_t>(*delay->asInt()));
    } else {
        int n = static_cast<int32_t>(*delay->asInt());
        if (n > kMaxDelayAfterReply) n = kMaxDelayAfterReply;
        oblit_log(fn, "SENDING REPLY BACK TO CALLER and waiting for %d secs", n);
        send_reply_response_cf(connection, "Complete");
        oblit_sleep(n);
    }

    std::string caller;
    if (st.internalBuild)
        if (const Value *p = message.get("ProcName"); p && p->isString()) caller = *p->asString();
    std::string line;
    if (!caller.empty() && !reason.empty()) line = platform::format("OblitCaller: %@. OblitType: %@. Reason: %@", caller, type, reason);
    else if (!reason.empty()) line = platform::format("OblitType: %@. Reason: %@", type, reason);
    else if (!caller.empty()) line = platform::format("OblitCaller: %@. OblitType: %@. No reason given.", caller, type);
    else line = platform::format("OblitType: %@. No reason given.", type);
    oblit_log(fn, "%s", "Logging obliteration reason: \"" + line + "\"");
    writeMessageToNVRAM(line, kOblitBeginsVariable);

    Ending ending = Ending::kRestart;
    if (type == "ObliterateDataPartition") {
        st.eraseInProgress = true;
        oblit_log(fn, "Data Obliteration is  in progress...");
        obliterate(*volume, st.showProgress, true, false, true);
        oblit_log(fn, "Obliteration Complete");
    } else if (type == "ObliterationTypeWipeAndBrick") {
        st.eraseInProgress = true;
        oblit_log(fn, "Brick Type Obliteration is in progress...");
        obliterate(*volume, false, false, true, false);
    } else if (type == "ObliterationTypeMarkStart") {
        oblit_log(fn, "Marking Obliteration Begin in NVRAM...");
        setOblitNVRAMkey();
        oblit_log(fn, "Marked in NVRAM, returning ...");
        ending = Ending::kComplete;
    } else if (type == "ObliterationTypeSafeWipe") {
        st.eraseInProgress = true;
        oblit_log(fn, "SAFE WIPE Type Obliteration is in progress...");
        oblit_log(fn, "Terminating Daemons for safe wipe ...");
        terminate_daemons();
        oblit_log(fn, "Terminating Daemons Complete, safe wipe started ...");
        safeObliterate();
    } else if (type == "ObliterationTypeMarkerCreate") {
        oblit_log(fn, "Creating Marker files ...");
        oblit_log(fn, "Checking for FactoryMarkers");
        int mask = 0;
        if (check_oblit_in_progress(1, &mask) == 1) FSScraperCreateRestoreMarkers(mask);
        oblit_log(fn, "Creating Marker files done returning ...");
        ending = Ending::kComplete;
    } else {
        oblit_log(fn, "Unknown obliteration type '%@' specified!", type);
    }
    DWORevocableStorageRelease(storage);
    endRequest(connection, ending);
}

}  // namespace sys
