#include "accessory/identity/authorization.h"

#include <mutex>

#include "accessory/identity/post_alert.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"

namespace accessory {
namespace {

using platform::Value;
using platform::dispatch::Queue;

// One queue for the alerts shown and the known-accessories table.
const std::shared_ptr<Queue> &authorizationQueue() {
    static auto *queue = new std::shared_ptr<Queue>(Queue::createSerial("com.ovrin.accylinkd.authorization"));
    return *queue;
}

void onQueue(const std::function<void()> &work) {
    if (authorizationQueue()->isCurrent())
        work();
    else
        authorizationQueue()->sync(work);
}

std::string deviceClass() { return platform::devicefacts::stringAnswer("DeviceClass").value_or(""); }

}  // namespace

std::string ACCAccessoryAuthorizationEntry::description() const {
    return platform::format("<%s: %p, displayName: %s, certSerialString: %s>", "ACCAccessoryAuthorizationEntry",
                            static_cast<const void *>(this), _displayName.value_or("(null)"),
                            _certSerialString.value_or("(null)"));
}

// --- The store ---

ACCAccessoryAuthorizationStore &ACCAccessoryAuthorizationStore::sharedStore() {
    static ACCAccessoryAuthorizationStore *store = new ACCAccessoryAuthorizationStore;  // lives as long as the process
    return *store;
}

Value::Dictionary ACCAccessoryAuthorizationStore::knownAccessories() const {
    Value known = platform::prefs::copyValue(_userDefaults, kACCKnownAccessoriesKey);
    return known.isDictionary() ? *known.asDictionary() : Value::Dictionary{};
}

bool ACCAccessoryAuthorizationStore::writeKnownAccessories(Value::Dictionary known) {
    platform::Error error;
    bool ok = platform::prefs::setValue(_userDefaults, kACCKnownAccessoriesKey, Value(std::move(known)), &error);
    Value info = Value::dictionary();
    info.set("object", _userDefaults);
    platform::notify::DistributedCenter::defaultCenter().post(kACCKnownAccessoriesDidChangeNotification, info);
    ok = platform::prefs::synchronize(_userDefaults, &error) && ok;
    if (!ok) Acp2LogError(kAcp2LogCategoryAccAuthentication, "#red", "storing known accessories failed: %@", error);
    return ok;
}

std::shared_ptr<ACCAccessoryAuthorizationEntry> ACCAccessoryAuthorizationStore::authorizationEntryForCertSerialWithAccessoryDict(
    const std::string &serial, const Value &stored) {
    auto entry = std::make_shared<ACCAccessoryAuthorizationEntry>();
    entry->setCertSerialString(serial);
    if (const Value *name = stored.get("displayName"); name && name->asString()) entry->setDisplayName(*name->asString());
    // A number counts as its truth value; anything else keeps the default.
    if (const Value *authorized = stored.get("authorized")) {
        if (auto b = authorized->asBool())
            entry->setAuthorized(*b);
        else if (auto i = authorized->asInt())
            entry->setAuthorized(*i != 0);
        else if (auto u = authorized->asUInt())
            entry->setAuthorized(*u != 0);
    }
    return entry;
}

std::shared_ptr<ACCAccessoryAuthorizationEntry> ACCAccessoryAuthorizationStore::authorizationEntryForCertSerial(
    const std::string &serial) const {
    const Value::Dictionary known = knownAccessories();
    auto it = known.find(serial);
    if (it == known.end() || !it->second.isDictionary()) return nullptr;
    return authorizationEntryForCertSerialWithAccessoryDict(serial, it->second);
}

bool ACCAccessoryAuthorizationStore::storeAccessory(const ACCAccessoryAuthorizationEntry *entry) {
    if (!entry || !entry->certSerialString() || entry->certSerialString()->empty()) return false;
    bool ok = false;
    onQueue([&] {
        Value record = Value::dictionary();
        record.set("displayName", entry->displayName().value_or(""));
        record.set("authorized", entry->authorized());
        Value::Dictionary known = knownAccessories();
        known[*entry->certSerialString()] = std::move(record);
        ok = writeKnownAccessories(std::move(known));
    });
    return ok;
}

bool ACCAccessoryAuthorizationStore::removeAccessory(const ACCAccessoryAuthorizationEntry *entry) {
    if (!entry || !entry->certSerialString()) return false;
    bool ok = false;
    onQueue([&] {
        Value::Dictionary known = knownAccessories();
        known.erase(*entry->certSerialString());
        ok = writeKnownAccessories(std::move(known));
    });
    return ok;
}

std::optional<std::vector<std::shared_ptr<ACCAccessoryAuthorizationEntry>>>
ACCAccessoryAuthorizationStore::storedAccessories() const {
    std::vector<std::shared_ptr<ACCAccessoryAuthorizationEntry>> out;
    for (const auto &[serial, value] : knownAccessories())
        if (value.isDictionary()) out.push_back(authorizationEntryForCertSerialWithAccessoryDict(serial, value));
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::set<std::string>> ACCAccessoryAuthorizationStore::storedCertSerialStrings() const {
    std::set<std::string> out;
    for (const auto &[serial, value] : knownAccessories()) out.insert(serial);
    if (out.empty()) return std::nullopt;
    return out;
}

// --- The manager ---

std::shared_ptr<ACCAuthorizationManager> ACCAuthorizationManager::sharedManager() {
    static std::mutex *mutex = new std::mutex;
    static std::string *root = new std::string;
    static auto *manager = new std::shared_ptr<ACCAuthorizationManager>;
    std::lock_guard lock(*mutex);
    const std::string now = platform::paths::root();
    if (!*manager || *root != now) {
        *manager = std::make_shared<ACCAuthorizationManager>(Private{});
        *root = now;
    }
    return *manager;
}

ACCAuthorizationManager::ACCAuthorizationManager(Private) : queue_(authorizationQueue()) {
    // Letting every accessory through is for internal builds only.
    const bool internal = platform::devicefacts::boolAnswer("InternalBuild").value_or(false) &&
                          !platform::devicefacts::boolAnswer("SigningFuse").value_or(true);
    const bool asked = Acp2GetPreferenceBool(kACCAuthorizationDomain, "bypassAuthorization");
    _bypassAuthorization = asked && internal;
    if (asked && !internal)
        Acp2LogWarning(kAcp2LogCategoryAccAuthentication, "#yellow",
                       "bypassAuthorization ignored: not an internal build without the signing fuse");
}

ACCAuthorizationStatus ACCAuthorizationManager::authorizationStatusForCertSerial(const std::string &serial) const {
    if (_bypassAuthorization) return kACCAuthorizationStatusAuthorized;
    auto entry = ACCAccessoryAuthorizationStore::sharedStore().authorizationEntryForCertSerial(serial);
    if (!entry) return kACCAuthorizationStatusUnknown;
    return entry->authorized() ? kACCAuthorizationStatusAuthorized : kACCAuthorizationStatusRefused;
}

void ACCAuthorizationManager::requestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
    const std::string &serial, const std::optional<std::string> &name, bool providesPower, Completion completion) {
    const ACCAuthorizationStatus status = authorizationStatusForCertSerial(serial);
    if (status == kACCAuthorizationStatusUnknown) {
        auto self = sharedManager();
        Queue::global()->async([self, serial, name, providesPower, completion] {
            self->forceRequestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(serial, name,
                                                                                               providesPower, completion);
        });
        return;
    }
    if (completion) completion(status == kACCAuthorizationStatusAuthorized);
}

void ACCAuthorizationManager::forceRequestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
    const std::string &serial, const std::optional<std::string> &name, bool providesPower, Completion completion) {
    const uint32_t response = promptUserForAuthorizationOfAccessoryWithNameProvidesPowerCertSerial(name, providesPower, serial);
    if (response == 0) {
        ACCAccessoryAuthorizationEntry entry;
        entry.setCertSerialString(serial);
        entry.setAuthorized(true);
        entry.setDisplayName(name.value_or(""));
        ACCAccessoryAuthorizationStore::sharedStore().storeAccessory(&entry);
    }
    if (completion) completion(response == 0);
}

uint32_t ACCAuthorizationManager::promptUserForAuthorizationOfAccessoryWithNameProvidesPowerCertSerial(
    const std::optional<std::string> &name, bool providesPower, const std::string &serial) {
    const std::string device = deviceClass();
    std::string header, message;
    if (name && !name->empty()) {
        header = Acp2FormatLocalized(localizedFrameworkString("ACC_AUTHORIZATION_NOTIFICATION_HEADER"), {*name, device});
        message = Acp2FormatLocalized(localizedFrameworkString("ACC_AUTHORIZATION_NOTIFICATION_MESSAGE"), {device});
    } else {
        header = Acp2FormatLocalized(localizedFrameworkString("ACC_AUTHORIZATION_NOTIFICATION_HEADER_NO_NAME"), {device});
        message = Acp2FormatLocalized(localizedFrameworkString("ACC_AUTHORIZATION_NOTIFICATION_MESSAGE_NO_NAME"), {device});
    }
    platform::alert::AlertContent content;
    content.header = "[Internal Only]\n" + header;
    content.message = message;
    content.defaultButton = localizedFrameworkString("ACC_AUTHORIZATION_NOTIFICATION_ALLOW");
    content.alternateButton = localizedFrameworkString(providesPower ? "ACC_AUTHORIZATION_NOTIFICATION_CHARGE_ONLY"
                                                                     : "ACC_AUTHORIZATION_NOTIFICATION_DONT_ALLOW");
    content.topMost = true;
    content.dismissOnLock = false;
    content.dismissOnUnlock = false;
    content.icon = "SecuritySettings";

    // A newer request for the serial takes the place of the alert shown.
    std::shared_ptr<platform::alert::UserAlert> alert;
    onQueue([&] {
        auto it = _notificationDictMutable.find(serial);
        if (it != _notificationDictMutable.end()) {
            it->second->cancel();
            _notificationDictMutable.erase(it);
        }
        platform::Error error;
        alert = platform::alert::UserAlert::post(content, &error);
        if (alert)
            _notificationDictMutable[serial] = alert;
        else
            Acp2LogError(kAcp2LogCategoryAccAuthentication, "#red", "cannot ask the user about accessory %s: %@",
                         serial, error);
    });
    if (!alert) return 2;
    const platform::alert::Response response = alert->waitForResponse();
    onQueue([&] {
        auto it = _notificationDictMutable.find(serial);
        if (it != _notificationDictMutable.end() && it->second == alert) _notificationDictMutable.erase(it);
    });
    if (response == platform::alert::kResponseDefault) return 0;
    if (response == platform::alert::kResponseAlternate) return 1;
    return 2;
}

size_t ACCAuthorizationManager::pendingAlertCount() {
    size_t n = 0;
    onQueue([&] { n = _notificationDictMutable.size(); });
    return n;
}

}  // namespace accessory
