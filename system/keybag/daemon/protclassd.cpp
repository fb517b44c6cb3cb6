#include "system/keybag/daemon/protclassd.h"
#include "system/keybag/daemon/user_directory.h"
#include "system/keybag/daemon/next_session.h"
#include "system/keybag/daemon/user_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/base/format.h"
#include "platform/clock/clock.h"
#include "platform/devreg/power.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/lifecycle.h"
#include "platform/keystore/file_protection.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/volume/volume.h"
#include "system/keybag/daemon/backup_keys_cache.h"
#include "system/keybag/daemon/kb_log.h"
#include "system/keybag/daemon/quillan.h"
#include "system/keybag/daemon/stash_backup.h"
#include "system/keybag/daemon/kb_nbx_service.h"
#include "system/keybag/daemon/key_bag_files.h"
#include "system/keybag/daemon/nvram.h"
#include "system/keybag/keystore/data_protection.h"
#include "system/keybag/keystore/keystore_client.h"

namespace sys {

std::atomic<bool> gKBFirstUnlock{false};

namespace {

namespace ks = platform::keystore;
using platform::Value;

void print(const char *line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A data volume without a bag folder, or with the empty one an erase's
// class set-up lays out, is a fresh one: it gets a new device bag without a
// passcode, bound to the volume. A folder a boot has used (every early boot
// leaves its backup folder there) whose bag is lost or damaged is a fatal
// error instead.
// Where a fresh volume's bag folder is made before it is put in place.
constexpr const char *kFreshBagBase = "/private/var/keybags.fresh";

void provisionFreshVolume() {
    KBLog(__func__, "No key bag on the data volume yet: making the device bag of a fresh volume");
    int32_t handle = 0;
    uint32_t r = oks_bag_create(ks::kBagTypeDevice, -1, nullptr, 0, &handle);
    if (r != 0) {
        KBLog(__func__, "Can't create the device bag:0x%08x", r);
        fatality(platform::format("kb_create=%08x", r));
    }
    r = oks_bag_set_system(handle, 0, nullptr, 0);
    oks_bag_unload(handle);
    if (r != 0) {
        KBLog(__func__, "Oh no! Can't set system keybag:0x%08x. System is probably lost.", r);
        fatality(platform::format("kb_set=%08x", r));
    }
    // The new bag's cookie replaces whatever an older bag left on the volume.
    if (auto volume = platform::volume::volumeAtMountPath(kDataVolumePath)) KBSetCookie(0, volume->deviceName, nullptr);
    // The bag folder is made whole aside and put in place by one rename: a
    // first boot cut short leaves no bag folder, and the next one starts over
    // instead of taking the volume for one whose bag was lost.
    const std::string staging = platform::paths::resolve(kFreshBagBase);
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0700) != 0 || KBSaveSystemBagHandle(0, kFreshBagBase, nullptr, 0, 0) != 0) {
        KBLog(__func__, "Can't save the new device bag");
        fatality("kb_save");
    }
    const std::string folder = platform::paths::resolve(kKeyBagDirectory);
    if (::rename((staging + "/keybags").c_str(), folder.c_str()) != 0) {
        KBLog(__func__, "Can't put the new device bag in place: %s", std::strerror(errno));
        fatality("kb_save");
    }
    if (const int parent = ::open(folder.substr(0, folder.find_last_of('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        parent >= 0) {
        ::fsync(parent);
        ::close(parent);
    }
    ::rmdir(staging.c_str());
}

bool freshBagFolder(const std::string &folder) {
    std::error_code ec;
    return !exists(folder) || (std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec));
}

// The bag file's device bag handed to the key store as its device bag:
// empty, or the fatal error's reason.
std::string setDeviceBag(const char *caller, const Value::Dictionary &bag) {
    const Bytes &keys = *bag.at("KeyBagKeys").asData();
    int32_t handle = 0;
    uint32_t r = oks_bag_load(keys.data(), keys.size(), &handle);
    if (r != 0) {
        KBLog(caller, "Oh No! Kernel doesn't like this keybag:0x%08x. System is probably lost.", r);
        return platform::format("kb_deserialize=%08x", r);
    }
    r = oks_bag_set_system(handle, 0, nullptr, 0);
    oks_bag_unload(handle);
    if (r != 0) {
        KBLog(caller, "Oh no! Can't set system keybag:0x%08x. System is probably lost.", r);
        return platform::format("kb_set=%08x", r);
    }
    return {};
}

void registerBackupBagOf(const std::optional<Value::Dictionary> &bag) {
    if (!bag) return;
    auto it = bag->find("BackupKeyBagKeys");
    if (it != bag->end() && it->second.isData()) register_backup_bag(it->second.asData(), nullptr, 0, nullptr, false);
}

void load_devicebag() {
    KBLog(__func__, "Loading System KeyBag");
    std::optional<Value::Dictionary> bag;
    if (freshBagFolder(platform::paths::resolve(kKeyBagDirectory))) {
        provisionFreshVolume();
        bag = KBLoadSystemKeyBag();
    } else {
        bag = KBLoadSystemKeyBag();
        if (!bag) {
            KBLog(__func__, "Can't load the keybag. tears in rain... Time to die");
            fatality("kb_load");
        }
        if (const std::string failed = setDeviceBag(__func__, *bag); !failed.empty()) fatality(failed);
    }
    KBLog(__func__, "System Keybag loaded");
    deleteNVRam(kFatalNVRamVariable);
    if (KBMapDeviceBag(kDataVolumePath) != 0) fatality("data volume mapping");
    registerBackupBagOf(bag);
    const std::string volume = platform::paths::resolve("/private/var/");
    if (int w = oks_setupwhitelist_fs(volume.c_str(), kOKSVerbose)) KBLog(__func__, "oks_setupwhitelist_fs completed with %d", w);
}

// The key store started again and holds no bag: the bag file's device bag
// goes back to it as at boot, so it comes back locked when it has a
// passcode, and the first unlock since that "boot" is still to come. The
// files, their classes and the user sessions are as they were; a failure
// is logged, since the next start of the key store or the next boot tries
// again. Anyone may post the name: a store that holds the device bag is
// left alone.
void reload_devicebag() {
    int32_t handle = 0;
    const uint32_t r = oks_bag_session_handle(0, &handle);
    if (r != ks::kKeyStoreNotFound) {
        if (r != 0) KBLog(__func__, "Can't ask the key store for the device bag: 0x%08x", r);
        else KBLog(__func__, "The key store holds the device bag");
        return;
    }
    KBLog(__func__, "The key store started without the device bag: Loading System KeyBag");
    const std::optional<Value::Dictionary> bag = KBLoadSystemKeyBag();
    if (!bag) {
        KBLog(__func__, "Can't load the keybag");
        return;
    }
    // Before the bag is back: its first unlock may be heard at once.
    gKBFirstUnlock = false;
    if (!setDeviceBag(__func__, *bag).empty()) return;
    KBLog(__func__, "System Keybag loaded");
    if (KBMapDeviceBag(kDataVolumePath) != 0) KBLog(__func__, "Can't map the data volume to the device bag");
    registerBackupBagOf(bag);
}

void moveIntoBackupFolder(const char *name) {
    const std::string from = platform::paths::resolve(std::string("/private/var//keybags/") + name);
    const std::string to = platform::paths::resolve(std::string(kBackupFolder) + "/" + name);
    if (!exists(from)) return;
    if (::rename(from.c_str(), to.c_str()) != 0)
        KBLog(__func__, "Can't move %s to %s: %s", from, to, std::strerror(errno));
}

void prepareBackupFolder() {
    const std::string folder = platform::paths::resolve(kBackupFolder);
    if (!exists(folder) && ::mkdir(folder.c_str(), 0700) != 0)
        KBLog(__func__, "Can't create %s: %s", folder, std::strerror(errno));
    if (int e = set_path_class(folder.c_str(), -1, ks::kProtectionClassC, 0))
        KBLog(__func__, "Can't give %s class C: %s", folder, std::strerror(e));
    moveIntoBackupFolder(kBackupKeysCache);
    moveIntoBackupFolder(kBackupKeysCacheOld);
}

std::shared_ptr<platform::dispatch::Queue> globalQueue() { return platform::dispatch::Queue::global(); }

}  // namespace

KBQueues &KBQueues::shared() {
    static KBQueues *queues = [] {
        auto *q = new KBQueues;  // used until exit
        q->passcode = platform::dispatch::Queue::createSerial("com.ovrin.mobile.protclassd.passcode");
        q->db = platform::dispatch::Queue::createSerial("com.ovrin.mobile.protclassd.db");
        q->userManager = platform::dispatch::Queue::createSerial("com.ovrin.mobile.protclassd.usermanagerd");
        q->userDirectory = platform::dispatch::Queue::createSerial("com.ovrin.system.libinfo.muser");
        q->quillan = platform::dispatch::Queue::createSerial("com.ovrin.mobile.protclassd.quillan");
        return q;
    }();
    return *queues;
}

std::string KBFatalRecord(const std::string &reason, time_t when) {
    struct tm local {};
    ::localtime_r(&when, &local);
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &local);
    std::string record = reason + "-" + date;
    if (record.size() > 79) record.resize(79);
    return record;
}

void fatality(const std::string &reason) {
    KBLog(__func__, "FATAL KEYBAG ERROR: %s", reason);
    const time_t now = std::chrono::system_clock::to_time_t(platform::clock::now());
    setNVRam(kFatalNVRamVariable, KBFatalRecord(reason, now));
    setNVRam("auto-boot", "false");
    KBLog(__func__, "Rebooting...");
    const std::string console = platform::paths::resolve("/dev/console");
    platform::paths::makeDirectories(platform::paths::resolve("/dev"));
    const int fd = ::open(console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) {
        const std::string text = "FATAL KEYBAG ERROR: " + reason + "\nREBOOTING INTO RECOVERY MODE.\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    if (platform::devreg::reboot(0) != 0) KBLog(__func__, "The reboot was not taken: %s", std::strerror(errno));
    std::fflush(nullptr);
    ::_exit(kFatalExitStatus);
}

void update_system_keybag(int32_t handle, int noRoll) {
    auto transaction = std::make_shared<platform::ipc::Transaction>();
    KBQueues::shared().passcode->async([handle, noRoll, transaction] {
        KBLog("update_system_keybag", "Updating Keybag handle %ld with %s", static_cast<long>(handle),
              noRoll == 1 ? "NO EFFACEABLE ROLL" : "EFFACEABLE ROLL");
        KBUpdateKeyBag(handle, noRoll);
    });
}

void KBHandleKeystoreEvent(uint32_t event, uint32_t argument0, uint32_t argument1) {
    switch (event) {
        case ks::kEventBackupKeysWaiting: {
            auto transaction = std::make_shared<platform::ipc::Transaction>();
            KBQueues::shared().db->async([transaction] { drain_backup_keys(); });
            break;
        }
        case ks::kEventBagChanged:
            if (argument0 == 0) update_system_keybag(0, argument1 == 0 ? 1 : 0);
            break;
        case ks::kEventSERecoveryFinished:
            KBQueues::shared().quillan->async([argument1] { QuillanRecoveryCompleted(argument1); });
            break;
        default: KBLog(__func__, "mach_msg error: %x", event); break;
    }
}

void KBHandleLaunchEvent(const std::string &name) {
    if (name == ks::kStartedNotification) {
        auto transaction = std::make_shared<platform::ipc::Transaction>();
        KBQueues::shared().passcode->async([transaction] { reload_devicebag(); });
        return;
    }
    if (name != kFirstUnlockEventName) return;
    // Anyone may post the name: the key store's lock state decides.
    uint32_t state = 0;
    const uint32_t r = get_lock_state(0, &state);
    if (r != 0 || !(state & ks::kLockStateUnlockedSinceBoot)) {
        KBLog(__func__, "Ignoring a first-unlock event: the device has not been unlocked (0x%08x, 0x%x)", r, state);
        return;
    }
    gKBFirstUnlock = true;
    for (const char *name : {kBackupKeysCache, kBackupKeysCacheOld}) {
        const std::string path = platform::paths::resolve(std::string(kBackupFolder) + "/" + name);
        if (!exists(path)) continue;
        if (set_path_class(path.c_str(), -1, ks::kProtectionClassC, 0) != 0) {
            KBLog(__func__, "Can't give %s class C; removing it", path);
            ::unlink(path.c_str());
        }
    }
    KBLog(__func__, "First unlock");
}

int KBEarlyBoot() {
    // A stop (the launcher shutting down) ends the pass where it is: every
    // bag save survives being cut short, and the next boot runs it again.
    platform::dispatch::handleStopSignals([](int signal) {
        KBLog("KBEarlyBoot", "Stopped by signal %d before the early boot was done", signal);
        std::fflush(nullptr);
        ::_exit(0);
    });
    if (oks_boot_arguments_contain("keybag_initlog") && !KBOpenInitLog()) print("****** FAILED TO OPEN LOGFILE ****");
    KBQueues::shared();
    int32_t handle = 0;
    const uint32_t r = oks_bag_session_handle(0, &handle);
    if (r == ks::kKeyStoreNotFound)
        load_devicebag();
    else if (r != 0)
        KBLog(__func__, "Can't ask the key store for the device bag: 0x%08x", r);
    print("****** STARTING EARLYBOOT SETUP ****");
    setupUserSessionEarlyBoot();
    print("****** DONE EARLYBOOT SETUP ****");
    prepareBackupFolder();
    KBCloseInitLog();
    print("****** DONE MKB_INIT ****");
    return 0;
}

int KBDaemon() {
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    KBQueues &queues = KBQueues::shared();
    if (!queues.passcode || !queues.db) {
        KBLog(__func__, "Can't create dispatch resources.");
        return kFatalExitStatus;
    }
    // Before anything arrives, so every message of the daemon's life is in its file log.
    KBOpenFileLog();
    oks_notify_port port{globalQueue(), KBHandleKeystoreEvent};
    if (oks_notify_port_set(port, ks::kEventBackupKeysWaiting) != 0 || oks_notify_port_set(port, ks::kEventBagChanged) != 0)
        KBLog(__func__, "Can't register for notifications with OvrinKeyStore");
    // This key store sends only the events asked for: the element's
    // recovery finishing too.
    if (oks_notify_port_set(port, ks::kEventSERecoveryFinished) != 0)
        KBLog(__func__, "Can't register for the secure element's recovery with OvrinKeyStore");
    if (!platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream, globalQueue(),
                                                 [](const Value &event) {
                                                     if (const Value *n = event.get("Notification"))
                                                         KBHandleLaunchEvent(n->stringValue());
                                                 }))
        KBLog(__func__, "No launch events: not started by the launcher");
    KBNBXService::Options options;
    options.passcodeQueue = queues.passcode;
    platform::Error error;
    auto listener = KBNBXListener::create(KBNBXService::sharedService(options), &error);
    if (!listener) {
        KBLog(__func__, "Can't serve %s: %s", "com.ovrin.mobile.protclassd.nbx", error.localizedDescription());
        return kFatalExitStatus;
    }
    listener->activate();
    queues.userManager->sync([] { setupUserSessionStart(); });
    if (!startLibinfoUserService()) KBLog(__func__, "Can't serve %s", kLibinfoServiceName);
    if (!RDNBXListener::sharedListener()->startListening()) KBLog(__func__, "Can't serve %s", kRDServiceName);
    if (is_quillan_supported()) {
        queues.quillan->sync([] { QuillanInit(); });
        QuillanRegisterHealthActivity();
        queues.quillan->async([] { QuillanPreWarm(); });
    } else {
        KBLog(__func__, "quillan not suported");
    }
    platform::dispatch::RunLoop::main().run();
    stopLibinfoUserService();
    RDNBXListener::sharedListener()->stopListening();
    listener->cancel();
    return 0;
}

int KBMain(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--init") == 0) return KBEarlyBoot();
    if (argc > 1) {
        // The early boot's word is the only one: any other is bad use, not a start.
        const bool asked = argc == 2 && std::strcmp(argv[1], "--help") == 0;
        std::fputs("usage: protclassd [--init]\n", asked ? stdout : stderr);
        return asked ? 0 : 2;
    }
    return KBDaemon();
}

}  // namespace sys
