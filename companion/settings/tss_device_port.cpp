/*
 * Builds the device port whose functions reach the real services of this device: the app registry,
 * media and photo libraries, shell, hostgate, pairing registry, preferences and locale libraries.
 * TSSDevicePort::system() fills the function fields one after another, and none of the functions
 * captures anything, so copies of the port behave alike. Most of them pass straight through, while
 * the others turn platform records and status codes into the port's own plain structs. The
 * hostgate functions belong together: a handle comes from hostgateConnect, goes through
 * hostgateSetValue and ends in hostgateDisconnect.
 */
#include "companion/settings/tss_device_port.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/archive/value_objects.h"
#include "platform/devservices/devservices.h"
#include "platform/ipc/peer_set.h"
#include "platform/launch/job_control.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/photo_library.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/paths/paths.h"
#include "platform/prefs/sync_manager.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"

namespace companion {

using platform::Error;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// hostgate's value store for local clients: its local socket, framed
// property lists {"Label", "Request": "SetValue", "Domain"?, "Key", "Value"}
// answered {"Request"} or {"Error": name}.
constexpr const char *kHostgateSocketPath = "/var/run/hostgated.socket";
constexpr auto kHostgateTimeout = 10s;
constexpr const char *kNetworkServiceName = "com.ovrin.corvel-networkd";

// Shows a plain alert; it is kept until the user answers it.
void showAlert(const std::string &header, const std::string &message) {
    static std::mutex mutex;
    // The list is allocated once and never freed, so an answer that arrives late on another thread
    // still finds it. The mutex guards it, because answers come in on a global queue while other
    // callers may be posting.
    static auto *shown = new std::vector<std::shared_ptr<platform::alert::UserAlert>>();
    platform::alert::AlertContent content;
    content.header = header;
    content.message = message;
    content.defaultButton = "OK";
    Error error;
    auto alert = platform::alert::UserAlert::post(content, &error);
    // An alert that cannot be posted is dropped without a word to the caller; the error is neither
    // returned nor logged.
    if (!alert) return;
    {
        std::lock_guard lock(mutex);
        shown->push_back(alert);
    }
    // The handler is installed only after the alert is in the list. The other way round, a quick
    // answer could erase nothing and the alert would then stay in the list for good. The handler
    // captures a bare pointer, used only for comparison, so the alert does not keep itself alive
    // through its own handler.
    const platform::alert::UserAlert *key = alert.get();
    alert->setResponseHandler(platform::dispatch::Queue::global(), [key](platform::alert::Response) {
        std::lock_guard lock(mutex);
        std::erase_if(*shown, [key](const auto &a) { return a.get() == key; });
    });
}

// Fields without a source stay at their defaults: shortVersionString is never filled here, and an
// empty display name leaves localizedName unset instead of holding an empty string.
TSSAppRecord recordFrom(const platform::appregistry::ApplicationRecord &r) {
    TSSAppRecord record;
    record.isApplicationRecord = r.isApplication();
    // The registry holds the apps the user installed.
    record.applicationType = kTSSUserApplicationType;
    record.bundleIdentifier = r.bundleID;
    if (!r.displayName.empty()) record.localizedName = r.displayName;
    // An app's bundle is the ".app" folder its program lies in.
    const std::filesystem::path folder = std::filesystem::path(r.executable).parent_path();
    // For an executable "/apps/Foo.app/Foo" the parent is "/apps/Foo.app", whose extension is
    // ".app", so that folder becomes bundleURL. Any other layout, or an empty executable, leaves
    // bundleURL and bundleVersion empty. The version also stays empty when Info.plist cannot be
    // read or lacks the key.
    if (folder.extension() == ".app") {
        record.bundleURL = folder.string();
        if (auto info = platform::plist::readFile(record.bundleURL + "/Info.plist"))
            if (const Value *version = info->get("CFBundleVersion"))
                record.bundleVersion = platform::archive::objectFromValue(*version);
    }
    // Clamping comes before the cast to unsigned: a size of -1 becomes 0, where a bare cast would
    // give 18446744073709551615. The registry's single figure goes in as static usage; the dynamic
    // and shared parts stay unknown rather than zero.
    record.diskUsage = TSSAppDiskUsage{static_cast<uint64_t>(std::max<int64_t>(r.diskUsage, 0)), std::nullopt,
                                       std::nullopt};
    return record;
}

// Returns the first registered device with this identifier, or null for an empty or unmatched one.
// The empty check comes first so that a device reporting an empty identifier is never picked by
// accident.
std::shared_ptr<platform::pairing::TRDevice> pairedDevice(const std::string &identifier) {
    if (identifier.empty()) return nullptr;
    for (const auto &device : platform::pairing::TRPairedDeviceRegistry::sharedInstance()->getDevices())
        if (device && device->identifier() == identifier) return device;
    return nullptr;
}

}  // namespace

TSSDevicePort TSSDevicePort::system() {
    TSSDevicePort port;
    port.enumerateBundlesOfType = [](int64_t type) {
        std::vector<TSSAppRecord> records;
        for (const auto &r : platform::appregistry::enumerateBundlesOfType(type)) records.push_back(recordFrom(r));
        return records;
    };
    // An app that is not installed and one without a display name give the same empty answer.
    port.localizedNameForIdentifier = [](const std::string &identifier) -> std::optional<std::string> {
        auto record = platform::appregistry::applicationForBundleID(identifier);
        if (!record || record->displayName.empty()) return std::nullopt;
        return record->displayName;
    };
    port.photoLibrarySizes = [](const std::shared_ptr<platform::dispatch::Queue> &queue, uint64_t kinds,
                                std::function<void(uint64_t, uint64_t)> callback) {
        platform::medialib::requestLibrarySizes(queue, kinds, std::move(callback));
    };
    port.photoAndVideoCount = [](std::function<void(std::optional<uint64_t>)> callback) {
        platform::medialib::requestPhotoAndVideoCount(std::move(callback));
    };
    // Media type 8 stands for songs: the device library's music stored on it.
    port.trackCount = [](uint64_t mediaType, bool isLocal) -> uint64_t {
        // Every other media type counts as zero, as does a device whose store cannot be opened or
        // has no device library. An item that does not say whether it is stored counts as not
        // stored: with isLocal true it is left out, with false it is counted.
        if (mediaType != 8) return 0;
        auto store = platform::medialib::Store::open();
        auto library = store ? store->deviceLibrary() : std::nullopt;
        if (!library) return 0;
        uint64_t count = 0;
        for (const auto &item : store->items(library->uniqueIdentifier))
            if ((item.mediaType & platform::medialib::kMediaTypeMusic) && item.storedOnDevice.value_or(false) == isLocal)
                ++count;
        return count;
    };
    // The figures are copied only when the query returns status 0. On any other status they keep
    // their zero defaults, so a caller must look at status before reading a zero as a real figure.
    port.batteryUsage = [] {
        platform::shell::BatteryUsage usage;
        TSSBatteryUsage out;
        out.status = platform::shell::batteryUsage(&usage);
        if (out.status == 0) {
            out.usageTime = usage.usageTime;
            out.standbyTime = usage.standbyTime;
            out.trusted = usage.trusted ? 1 : 0;
            out.partiallyCharged = usage.partiallyCharged ? 1 : 0;
        }
        return out;
    };
    // Gives null on every failure. The declared return type lets nullptr and the typed pointer
    // both convert to shared_ptr<void>, which still destroys the Connection properly, since the
    // deleter was fixed when make_shared created it.
    port.hostgateConnect = []() -> TSSHostgateConnection {
        const std::string path = platform::paths::resolve(kHostgateSocketPath);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The terminating zero has to fit as well. Where sun_path holds 108 bytes, a path of 107
        // characters is accepted and one of 108 is turned away, which keeps the memcpy below
        // inside the array.
        if (path.size() >= sizeof address.sun_path) return nullptr;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        // A hostgated that takes the connection but never answers fails the
        // rename instead of holding the server.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kHostgateTimeout).count();
        timeval limit{static_cast<time_t>(seconds), 0};
        // The limits are set before connecting, so they already hold for the first exchange. They
        // bound each blocking socket call by 10 seconds, not the whole conversation. Any failure
        // in the chain closes the descriptor here, because no Connection has been given it yet.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_shared<platform::devservices::Connection>(fd);
    };
    // Returns 0 when hostgate took the value, 1 when it answered with an "Error" entry, and -1
    // when there was no usable answer: null handle, failed send or receive, or a reply that is no
    // dictionary. The cast from shared_ptr<void> is unchecked, so the handle must come from
    // hostgateConnect.
    port.hostgateSetValue = [](const TSSHostgateConnection &handle, const std::optional<std::string> &domain,
                               const std::string &key, const std::string &value) -> int {
        auto connection = std::static_pointer_cast<platform::devservices::Connection>(handle);
        if (!connection) return -1;
        Value request(Value::Dictionary{{"Label", Value("wristfactsd")},
                                        {"Request", Value("SetValue")},
                                        {"Key", Value(key)},
                                        {"Value", Value(value)}});
        // "Domain" is left out altogether when there is none, as for the device name, rather than
        // sent as an empty string.
        if (domain) request.set("Domain", *domain);
        Value reply;
        if (connection->sendMessage(request) != platform::devservices::kHostgateE_Success ||
            connection->receiveMessage(&reply) != platform::devservices::kHostgateE_Success || !reply.isDictionary())
            return -1;
        return reply.get("Error") ? 1 : 0;
    };
    port.hostgateDisconnect = [](const TSSHostgateConnection &handle) {
        if (auto connection = std::static_pointer_cast<platform::devservices::Connection>(handle))
            connection->disconnect();
    };
    port.pairedDevices = [] {
        std::vector<std::string> identifiers;
        for (const auto &device : platform::pairing::TRPairedDeviceRegistry::sharedInstance()->getDevices())
            if (device) identifiers.push_back(device->identifier());
        return identifiers;
    };
    // The identifier is looked up again at the time of the call. One that no longer matches a
    // device reaches the registry as a null device, and calling begun is left to the registry in
    // every case.
    port.unpairWithDeviceWithOptions = [](const std::string &identifier, const Value::Dictionary &options,
                                          std::function<void(const std::optional<Error> &)> begun) {
        platform::pairing::TRPairedDeviceRegistry::sharedInstance()->unpairWithDeviceWithOptionsOperationHasBegun(
            pairedDevice(identifier), options, std::move(begun));
    };
    port.shutdownWithOptions = [](const std::string &reason, int64_t rebootType) {
        platform::shell::shutdownWithOptions({reason, rebootType});
    };
    port.brightnessTransactionCreate = [] { return platform::devreg::BDSDisplayBrightnessTransactionCreate(); };
    port.brightnessCurveSet = [](const platform::devreg::BDSDisplayBrightnessTransactionRef &transaction,
                                 int64_t level) {
        const auto status = platform::devreg::BDSDisplayBrightnessCurveSet(transaction, level);
        // The status goes no further than this log entry; the port's function returns nothing, so
        // the caller cannot tell a refused level from an accepted one. The handle is created once
        // and kept for the life of the process.
        static const auto *handle = new platform::log::Handle("com.ovrin.tikosystemsettings", "device");
        if (status != 0)
            handle->error("The backlight refused curve level %lld (status %#x)", static_cast<long long>(level),
                          static_cast<unsigned>(status));
    };
    port.setBoolValueForSetting = [](const std::string &setting, bool value) {
        platform::managedconfig::setBoolValueForSetting(setting, value);
    };
    port.setValueForSetting = [](const std::string &setting, const Value &value) {
        platform::managedconfig::setValueForSetting(setting, value);
    };
    port.stopLaunchJob = [](const std::string &label, bool *wasRunning, platform::Error *error) {
        return platform::launch::stopJob(label, wasRunning, error);
    };
    port.isPaired = [] { return platform::pairing::TRPairedDeviceRegistry::sharedInstance()->isPaired(); };
    port.synchronizeUserDefaultsDomainKeys = [](const std::string &domain, const std::set<std::string> &keys) {
        platform::prefs::TPSManager().synchronizeUserDefaultsDomainKeys(domain, keys);
    };
    port.backupUserDefaultsDomainKeys = [](const std::string &domain, const std::set<std::string> &keys) {
        platform::prefs::TPSManager().backupUserDefaultsDomainKeys(domain, keys);
    };
    // Only the network service is asked to change, and the outcome of the request is not reported
    // back to the caller.
    port.setAirplaneModeWithoutMirroring = [](bool enabled) {
        // The radio preference lives with the network stand-in.
        platform::ipc::requestOnce("wristfactsd", kNetworkServiceName,
                                   Value(Value::Dictionary{{"request", Value("set")}, {"airplaneMode", Value(enabled)}}));
    };
    port.displayAirplaneModeMirroringUserEducationAlert = [] {
        showAlert("Airplane Mode", "Airplane mode on this watch now also switches it on on your phone.");
    };
    port.displayAlertFailedRemoteAirplaneMode = [] {
        showAlert("Airplane Mode", "Airplane mode could not be switched on on your phone.");
    };
    port.systemLanguages = platform::locale::systemLanguages;
    port.availableLocaleIdentifiers = platform::locale::availableLocaleIdentifiers;
    port.supportedCalendars = platform::locale::supportedCalendars;
    port.componentsFromLocaleIdentifier = platform::locale::componentsFromLocaleIdentifier;
    port.numberingSystemsForLocaleID = platform::locale::numberingSystemsForLocaleID;
    port.defaultCalendarForLocaleID = platform::locale::defaultCalendarForLocaleID;
    return port;
}

}  // namespace companion
