#include "platform/idservices/accounts.h"

#include <mutex>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::idservices {

namespace {

// One writer at a time inside the process; the files are written whole.
std::mutex &storeMutex() {
    static std::mutex m;
    return m;
}

Value readStore(const char *devicePath) {
    auto value = plist::readFile(paths::resolve(devicePath));
    return value && value->isDictionary() ? *value : Value::dictionary();
}

bool writeStore(const char *devicePath, const Value &value, Error *error) {
    const std::string path = paths::resolve(devicePath);
    paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    return plist::writeFileAtomically(path, value, plist::Format::Binary, error);
}

const Value *member(const Value &v, const std::string &key) { return v.isDictionary() ? v.get(key) : nullptr; }

std::string uniqueIDOf(const Value &info) {
    const Value *id = member(info, kIDSAccountInfoUniqueIDKey);
    return id && id->isString() ? id->stringValue() : std::string();
}

}  // namespace

std::string IDSAccount::uniqueID() const { return uniqueIDOf(info_); }

IDSAccountController::IDSAccountController(std::string serviceName) : service_(std::move(serviceName)) {}

std::vector<IDSAccount> IDSAccountController::accounts() const {
    std::vector<IDSAccount> result;
    const Value store = readStore(kAccountsFile);
    const Value *list = store.get(service_);
    if (!list || !list->asArray()) return result;
    for (const auto &entry : *list->asArray()) {
        const Value *info = member(entry, "info");
        if (!info || !info->isDictionary()) continue;
        const Value *enabled = member(entry, "enabled");
        const Value *type = member(entry, "type");
        result.emplace_back(*info, enabled && enabled->boolValue(), type ? type->asInt().value_or(0) : 0);
    }
    return result;
}

std::vector<IDSAccount> IDSAccountController::enabledAccounts() const {
    std::vector<IDSAccount> result;
    for (auto &account : accounts())
        if (account.isEnabled()) result.push_back(std::move(account));
    return result;
}

bool addAccount(const std::string &service, const IDSAccount &account, Error *error) {
    std::lock_guard lock(storeMutex());
    Value info = account.accountInfo().isDictionary() ? account.accountInfo() : Value::dictionary();
    std::string id = uniqueIDOf(info);
    if (id.empty()) {
        id = Value::Uuid::random().string();
        info.set(kIDSAccountInfoUniqueIDKey, id);
    }
    Value store = readStore(kAccountsFile);
    Value::Array list;
    if (const Value *old = store.get(service); old && old->asArray())
        for (const auto &entry : *old->asArray())
            if (uniqueIDOf(member(entry, "info") ? *member(entry, "info") : Value()) != id) list.push_back(entry);
    list.push_back(Value::Dictionary{{"info", info},
                                     {"enabled", Value(account.isEnabled())},
                                     {"type", Value(account.accountType())}});
    store.set(service, Value(std::move(list)));
    return writeStore(kAccountsFile, store, error);
}

bool removeAccount(const std::string &service, const std::string &uniqueID, Error *error) {
    std::lock_guard lock(storeMutex());
    Value store = readStore(kAccountsFile);
    const Value *old = store.get(service);
    if (!old || !old->asArray()) return true;
    Value::Array list;
    for (const auto &entry : *old->asArray())
        if (uniqueIDOf(member(entry, "info") ? *member(entry, "info") : Value()) != uniqueID) list.push_back(entry);
    store.set(service, Value(std::move(list)));
    return writeStore(kAccountsFile, store, error);
}

Value allAccounts() { return readStore(kAccountsFile); }

std::shared_ptr<IDSIDQueryController> IDSIDQueryController::sharedInstance() {
    static const auto instance = std::make_shared<IDSIDQueryController>();
    return instance;
}

Value IDSIDQueryController::refreshIDStatusForDestinationsServiceListenerID(const std::vector<std::string> &destinations,
                                                                            const std::string &service,
                                                                            const std::string &) {
    const Value store = readStore(kIDStatusesFile);
    const Value *statuses = store.get(service);
    Value result = Value::dictionary();
    for (const auto &destination : destinations) {
        const Value *status = statuses ? member(*statuses, destination) : nullptr;
        result.set(destination, Value(status ? status->asInt().value_or(kIDSIDStatusUnknown) : kIDSIDStatusUnknown));
    }
    return result;
}

bool setIDStatus(const std::string &service, const std::string &destination, int64_t status, Error *error) {
    std::lock_guard lock(storeMutex());
    Value store = readStore(kIDStatusesFile);
    Value statuses = store.get(service) && store.get(service)->isDictionary() ? *store.get(service) : Value::dictionary();
    statuses.set(destination, Value(status));
    store.set(service, std::move(statuses));
    return writeStore(kIDStatusesFile, store, error);
}

std::shared_ptr<IDSAccountSyncIntake> IDSAccountSyncIntake::sharedInstance() {
    static const auto instance = std::make_shared<IDSAccountSyncIntake>();
    return instance;
}

bool IDSAccountSyncIntake::receiveSyncPayload(const Value &payload, Error *error) {
    std::lock_guard lock(storeMutex());
    Value store = readStore(kAccountSyncFile);
    Value::Array list;
    if (const Value *old = store.get("payloads"); old && old->asArray()) list = *old->asArray();
    list.push_back(payload);
    if (list.size() > kAccountSyncKept) list.erase(list.begin(), list.end() - kAccountSyncKept);
    store.set("payloads", Value(std::move(list)));
    return writeStore(kAccountSyncFile, store, error);
}

std::vector<Value> IDSAccountSyncIntake::receivedPayloads() const {
    const Value store = readStore(kAccountSyncFile);
    const Value *list = store.get("payloads");
    if (!list || !list->asArray()) return {};
    return *list->asArray();
}

}  // namespace platform::idservices
