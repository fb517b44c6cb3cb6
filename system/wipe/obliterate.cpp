#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/power.h"
#include "platform/devreg/usb_device_controller.h"
#include "platform/keystore/client.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/volume/storage.h"
#include "system/keybag/keystore/data_protection.h"
#include "system/wipe/oblit.h"
#include "system/wipe/primitives.h"
#include "system/wipe/restoreenv/stavel_display.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "system/wipe/scraper.h"

namespace sys {

namespace dr = platform::devreg;
namespace vol = platform::volume;
using platform::Value;

namespace {

struct Fakery {
    std::thread thread;
    // The stop wakes the drawing thread's pause between frames, so the end
    // of the erase does not wait out the rest of it.
    std::mutex mutex;
    std::condition_variable stopped;
    bool stop = false;
};
Fakery &fakery() {
    static auto *f = new Fakery;
    return *f;
}

std::string ctimeNow() {
    const std::time_t t = std::time(nullptr);
    char buffer[32] = {};
    ::ctime_r(&t, buffer);
    return buffer;
}

double nowSeconds() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

void drawing_routine(float start, float end, int expected) {
    const char *fn = "drawing_routine";
    (void)expected;
    oblit_log(fn, "\tspawned drawing thread.");
    const double began = nowSeconds();
    Fakery &f = fakery();
    for (;;) {
        const double t = nowSeconds() - began;
        bool stop;
        {
            std::lock_guard lock(f.mutex);
            stop = f.stop;
        }
        if (stop) {
            oblit_log(fn, "time to die. setting to %f. %f total seconds elapsed", static_cast<double>(end), t);
            set_progress_fraction(end);
            return;
        }
        const float factor = 1.2f / 15.0f;
        set_progress_fraction(start + (end - start) * std::tanh(factor * static_cast<float>(t)));
        std::unique_lock lock(f.mutex);
        f.stopped.wait_for(lock, std::chrono::milliseconds(250), [&f] { return f.stop; });
    }
}

bool multiUserDevice() {
    uint32_t word = 0;
    size_t size = sizeof word;
    return platform::clock::sysctlbyname(platform::clock::kMultiUserConfigName, &word, &size, nullptr, 0) == 0 &&
           (word & 0x80000000u);
}

bool getoff_bus() {
    const char *fn = "getoff_bus";
    dr::IOReturn result = dr::kIOReturnSuccess;
    auto controller = dr::USBDeviceController::create(&result);
    if (!controller) {
        if (result == static_cast<dr::IOReturn>(0xE00002F0)) {
            oblit_log(fn, "The USB device controller could not be found. It's cool.");
            return true;
        }
        oblit_log(fn, "Could not create controller %08x", static_cast<uint32_t>(result));
        return false;
    }
    if (dr::IOReturn r = controller->forceOffBus(1); r != dr::kIOReturnSuccess) {
        oblit_log(fn, "Could not force controller off USB %08x", static_cast<uint32_t>(r));
        return false;
    }
    return true;
}

bool disable_watchdog() {
    if (spawn_it({"/bin/jobwardenctl", "unload", "/System/Library/JobwardenDaemons/com.ovrin.ZuzuDudovIzeru-System.plist"}) != 0)
        oblit_log("disable_watchdog", "Could not unload ZuzuDudovIzeru.");
    if (disable_watchdog_only() != 0) {
        oblit_log("disable_watchdog", "Could not disable the watchdog timer");
        return false;
    }
    return true;
}

bool grab_framebuffer() {
    const char *fn = "grab_framebuffer";
    auto deviceClass = platform::devicefacts::stringAnswer("DeviceClass");
    if (!deviceClass) {
        oblit_log(fn, "Could not get device class.");
        return false;
    }
    if (spawn_it({"/bin/jobwardenctl", "unload", "/System/Library/JobwardenDaemons/com.ovrin.basedeckd.plist"}) == 0)
        oblit_log(fn, "Unloaded basedeck.");
    else
        oblit_log(fn, "Could not unload basedeck.");
    if (set_progress_fraction(0) != 0) {
        oblit_log(fn, "Could not initialize progress bar to zero.");
        return false;
    }
    if (*deviceClass != "Lumbox") {
        Value matching(Value::Dictionary{
            {dr::kIOPropertyMatchKey, Value(Value::Dictionary{{"backlight-control", Value(true)}})}});
        dr::io_service_t backlight = dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
        bool ok = backlight && dr::IORegistryEntrySetCFProperties(
                                   backlight, Value(Value::Dictionary{{"brightness", Value(int64_t{32768})}})) ==
                                   dr::kIOReturnSuccess;
        if (backlight) dr::IOObjectRelease(backlight);
        if (!ok) {
            oblit_log(fn, "Could not turn on backlight.");
            return false;
        }
    }
    return true;
}

FSScraperRef capture_data_partition() {
    const char *fn = "capture_data_partition";
    FSScraperRef scraper = FSScraperCreate();
    if (!scraper) return nullptr;
    FSScraperAddDefaultPaths(scraper);
    for (const auto &e : vol::copyFSTab()) {
        if (e.mountPoint.size() <= 13 || e.mountPoint.rfind("/private/var/", 0) != 0) continue;
        oblit_log(fn, "Adding FSENT path %s\n", e.mountPoint);
        FSScraperAddPath(scraper, e.mountPoint.c_str(), nullptr);
    }
    for (const auto &path : oblit_state().exclusionPaths) {
        if (path.size() >= 1025) {
            oblit_log(fn, "Could not extract C-string for path.");
            FSScraperRelease(scraper);
            return nullptr;
        }
        if (FSScraperAddPath(scraper, path.c_str(), nullptr) != 0) {
            oblit_log(fn, "Could not add thing %s.", path);
            FSScraperRelease(scraper);
            return nullptr;
        }
    }
    FSScraperAddMarevPaths(scraper);
    if (FSScraperFinalizeCapture(scraper) != 0) {
        oblit_log(fn, "Could not finalize FS capture.");
        FSScraperRelease(scraper);
        return nullptr;
    }
    return scraper;
}

// Counts the failures that make the rebuild fail.
int rebuild_data_partition(FSScraperRef capture) {
    const char *fn = "rebuild_data_partition";
    int failures = 0;
    const mode_t old = ::umask(0);
    oblit_log(fn, "Old mask has value %o; New mask has value %o.", static_cast<unsigned>(old), 0u);
    oblit_log(fn, "EUID = %d; UID = %d; PID = %d; PPID = %d.", static_cast<int>(::geteuid()), static_cast<int>(::getuid()),
              static_cast<int>(::getpid()), static_cast<int>(::getppid()));
    oblit_log(fn, "Creating mobile path");
    FSScraperCreateMobilePath();
    oblit_log(fn, "Creating whitelist directories");
    const std::string volume = platform::paths::resolveUnredirected(kDataVolumeMountPoint);
    if (int r = oks_bootstrap_fs(volume.c_str(), kOKSForce); r != 0) oblit_log(fn, "aksutils_bootstrap_fs failed: %d", r);
    FSScraperCreateMarevDirPath();
    oblit_log(fn, "Restoring Data Partition content");
    if (capture && FSScraperRestore(capture, "/") == 0) {
        oblit_log(fn, "Restoring Data Partition content Completed");
    } else {
        oblit_log(fn, "Unable to restore filesystem stuff.");
        ++failures;
    }
    oblit_log(fn, "Creating system keybag");
    if (int r = platform::keystore::MKBKeyBagCreateSystem(nullptr, kDataVolumeMountPoint); r != 0) {
        oblit_log(fn, "Unable to create keybag: %d", r);
        ++failures;
    }
    const std::string link = platform::paths::resolve("/var/db/timezone/localtime");
    if (::symlink("/var/db/timezone/zoneinfo/US/Pacific", link.c_str()) != 0) {
        if (errno == EEXIST) oblit_log(fn, "Timezone symlink already exists.");
        else {
            oblit_log(fn, "Could not symlink the timezone file: %s", std::string(std::strerror(errno)));
            ++failures;
        }
    }
    FSScraperFixupRestoredMarevPaths();
    const std::string touch = platform::paths::resolve("/private/var/root/.obliterated");
    int fd = ::open(touch.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) oblit_log(fn, "Could not create touch file: %s", std::string(std::strerror(errno)));
    else ::close(fd);
    return failures;
}

}  // namespace

int set_progress_fraction(float fraction) {
    stavel_display_set_progress(static_cast<int>(fraction * 100));
    return 0;
}

void begin_fakery(float start) {
    oblit_log("begin_fakery", "Faking from %3f to %3f expecting %d sec", static_cast<double>(start), 1.0, 15);
    Fakery &f = fakery();
    if (f.thread.joinable()) return;
    {
        std::lock_guard lock(f.mutex);
        f.stop = false;
    }
    try {
        f.thread = std::thread(drawing_routine, start, 1.0f, 15);
    } catch (const std::system_error &e) {
        oblit_log("begin_fakery", "could not spwawn thread: %s", std::string(e.what()));
    }
}

void end_fakery() {
    Fakery &f = fakery();
    {
        std::lock_guard lock(f.mutex);
        f.stop = true;
    }
    f.stopped.notify_all();
    if (f.thread.joinable()) f.thread.join();
    oblit_sleep(oblit_state().pauseAfterProgress);
}

int terminate_daemons() {
    const char *fn = "terminate_daemons";
    std::string started = ctimeNow();
    oblit_log(fn, "\nStarting termination of Daemons:%s\n", started);
    const int r = dr::reboot3(kRebootStopUserSpace);
    const int e = errno;
    OblitState &st = oblit_state();
    if (st.consoleFd >= 0) {
        // Opened again in place: the progress thread, logging meanwhile,
        // never writes to a closed descriptor or to a file that took its number.
        const int fresh = oblit_open_console();
        if (fresh >= 0) {
            ::dup3(fresh, st.consoleFd, O_CLOEXEC);
            ::close(fresh);
        }
    }
    oblit_log(fn, "Ending termination of Daemons:%s", ctimeNow());
    if (r != 0) {
        oblit_log(fn, "Reboot3- olbiterate shutdown failed with error %s", std::string(std::strerror(e)));
        return -1;
    }
    oblit_log(fn, "Reboot3- olbiterate shutdown Completed");
    return 0;
}

void obliterate(const DataVolume &volume, bool showProgress, bool rebuild, bool deleteFirmwareToo, bool stopOnError) {
    const char *fn = "obliterate";
    OblitState &st = oblit_state();
    setOblitNVRAMkey();
    if (multiUserDevice()) {
        oblit_log(fn, "EDU Mode device, Reverting to Safeboot wipe.");
        dr::reboot(0);
        return;
    }
    oblit_log(fn, "Ascertaining revocability.");
    DWORevocableStorageRef storage = DWORevocableStorageCreateFromMountPoint(kDataVolumeMountPoint, &volume);
    if (storage) oblit_log(fn, "Found Revocable Storage! Using crypto obliteration.");
    else oblit_log(fn, "Could not find Revocable Storage! Reverting to stupid wipe.");
    dr::IOPMAssertionID assertion = 0;
    if (dr::IOPMAssertionCreateWithName(dr::kIOPMAssertionTypeNoIdleSleep, dr::kIOPMAssertionLevelOn, "mobile_obliterate",
                                        &assertion) != dr::kIOReturnSuccess) {
        oblit_log(fn, "Cannot prevent idle sleep");
        if (stopOnError) return DWORevocableStorageRelease(storage);
    }
    if (st.consoleFd >= 0) stavel_add_log_fd(::dup(st.consoleFd));
    stavel_log_set_buffermsgs(false);
    stavel_display_set_showprogress(showProgress);
    oblit_log(fn, "Posting the data eschaton notification");
    platform::notify::post("com.ovrin.mobile.data_eschaton");
    oblit_log(fn, "Taking the device off the USB bus");
    if (!getoff_bus()) {
        oblit_log(fn, "Could not get off the USB bus");
        if (stopOnError) return DWORevocableStorageRelease(storage);
    }
    oblit_log(fn, "Disabling the watchdog timer");
    if (!disable_watchdog() && stopOnError) return DWORevocableStorageRelease(storage);
    oblit_log(fn, "Grabbing framebuffer");
    if (!grab_framebuffer()) {
        oblit_log(fn, "Could not open framebuffer");
        if (stopOnError) return DWORevocableStorageRelease(storage);
    }
    oblit_log(fn, "Begin background drawing thread for postobliteration phase");
    begin_fakery(storage ? 0.0f : 0.9f);
    FSScraperRef capture = nullptr;
    auto stop = [&] {
        if (capture) FSScraperRelease(capture);
        end_fakery();
        DWORevocableStorageRelease(storage);
    };
    oblit_log(fn, "Killing some daemons");
    if (terminate_daemons() != 0) {
        oblit_log(fn, "Could not kill daemons");
        if (stopOnError) return stop();
    }
    if (rebuild) {
        oblit_log(fn, "Capturing the Data partition state");
        capture = capture_data_partition();
        if (!capture) {
            oblit_log(fn, "Could not capture the Data partition state");
            if (stopOnError) return stop();
        }
    }
    oblit_log(fn, "Warming Jobwarden pages");
    if (platform::clock::sysctlbyname(platform::clock::kFastWakeWarmUpName, nullptr, nullptr, nullptr, 0) == 0)
        oblit_log(fn, "memorystatus_do_fastwake_warmup_all success");
    else
        oblit_log(fn, "memorystatus_do_fastwake_warmup_all failed with error: %d", errno);
    oblit_log(fn, "Unmounting the Data partition");
    const int unmounted = vol::unmountDataVolume();
    if (unmounted != 0)
        oblit_log("unmount_data_partition", "Could not unmount %s: %s", std::string(kDataVolumeMountPoint),
                  std::string(std::strerror(unmounted)));
    st.dataVolumeUnmounted = true;
    if (unmounted != 0) {
        oblit_log(fn, "Could not unmount the Data partition");
        if (stopOnError) return stop();
    }
    oblit_log(fn, "Obliterating the Data partition");
    if (obliterate_data_partition(storage) != 0) {
        oblit_log(fn, "Could not obliterate the Data partition");
        if (stopOnError) return stop();
    }
    if (deleteFirmwareToo) {
        oblit_log(fn, "Deleting firmware");
        deleteFirmware();
    }
    if (!rebuild) {
        clearOblitNVRAMkey();
    } else {
        oblit_log(fn, "Reformatting the Data partition");
        if (reformat_data_partition(volume, 1) != 0) {
            oblit_log(fn, "Could not reformat the Data partition");
            if (stopOnError) return stop();
        }
        oblit_log(fn, "Remounting the Data partition");
        if (remount_data_partition(volume) != 0) {
            oblit_log(fn, "Could not remount the Data partition");
            if (stopOnError) return stop();
        }
        if (volume.typeName == "cvfs") {
            oblit_log(fn, "Re-creating overprovisioning file");
            if (create_overprovisioning_file() != 0) oblit_log(fn, "Could not re-create overprovisioning file");
        }
        oblit_log(fn, "Rebuilding the Data partition");
        if (rebuild_data_partition(capture) > 0) {
            oblit_log(fn, "Could not rebuild the Data partition");
            if (!stopOnError) clearOblitNVRAMkey();
        } else {
            clearOblitNVRAMkey();
        }
    }
    stop();
}

}  // namespace sys
