#include "platform/idservices/accounts.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/value/plist_read.h"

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

Error ioError(const std::string &what, const std::string &path, int code) {
    return Error::make("NSPOSIXErrorDomain", code, what + " " + path + ": " + std::strerror(code));
}

// Reads, changes and writes one of the stores. The control and the daemons
// write them from several processes: each takes its turn under an exclusive
// lock beside the file, or one's change would be written over by another's
// older copy. A store that is there but cannot be read is left as it is.
bool updateStore(const char *devicePath, const std::function<void(Value &)> &change, Error *error) {
    std::lock_guard lock(storeMutex());
    const std::string path = paths::resolve(devicePath);
    paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
    const std::string lockPath = path + ".lock";
    const int turn = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (turn < 0) {
        if (error) *error = ioError("Cannot open", lockPath, errno);
        return false;
    }
    int rc;
    do rc = ::flock(turn, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (error) *error = ioError("Cannot lock", lockPath, errno);
        ::close(turn);
        return false;
    }
    Error readError;
    auto old = plist::readFile(path, &readError);
    if (!old && plist::isUnreadableFileError(readError)) {
        if (error) *error = readError;
        ::close(turn);
        return false;
    }
    Value store = old && old->isDictionary() ? *old : Value::dictionary();
    change(store);
    const bool ok = plist::writeFileAtomically(path, store, plist::Format::Binary, error);
    ::close(turn);
    return ok;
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
    Value info = account.accountInfo().isDictionary() ? account.accountInfo() : Value::dictionary();
    std::string id = uniqueIDOf(info);
    if (id.empty()) {
        id = Value::Uuid::random().string();
        info.set(kIDSAccountInfoUniqueIDKey, id);
    }
    return updateStore(kAccountsFile, [&](Value &store) {
        Value::Array list;
        if (const Value *old = store.get(service); old && old->asArray())
            for (const auto &entry : *old->asArray())
                if (uniqueIDOf(member(entry, "info") ? *member(entry, "info") : Value()) != id) list.push_back(entry);
        list.push_back(Value::Dictionary{{"info", info},
                                         {"enabled", Value(account.isEnabled())},
                                         {"type", Value(account.accountType())}});
        store.set(service, Value(std::move(list)));
    }, error);
}

bool removeAccount(const std::string &service, const std::string &uniqueID, Error *error) {
    return updateStore(kAccountsFile, [&](Value &store) {
        const Value *old = store.get(service);
        if (!old || !old->asArray()) return;
        Value::Array list;
        for (const auto &entry : *old->asArray())
            if (uniqueIDOf(member(entry, "info") ? *member(entry, "info") : Value()) != uniqueID) list.push_back(entry);
        store.set(service, Value(std::move(list)));
    }, error);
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
    return updateStore(kIDStatusesFile, [&](Value &store) {
        Value statuses =
            store.get(service) && store.get(service)->isDictionary() ? *store.get(service) : Value::dictionary();
        statuses.set(destination, Value(status));
        store.set(service, std::move(statuses));
    }, error);
}

std::shared_ptr<IDSAccountSyncIntake> IDSAccountSyncIntake::sharedInstance() {
    static const auto instance = std::make_shared<IDSAccountSyncIntake>();
    return instance;
}

bool IDSAccountSyncIntake::receiveSyncPayload(const Value &payload, Error *error) {
    return updateStore(kAccountSyncFile, [&](Value &store) {
        Value::Array list;
        if (const Value *old = store.get("payloads"); old && old->asArray()) list = *old->asArray();
        list.push_back(payload);
        if (list.size() > kAccountSyncKept) list.erase(list.begin(), list.end() - kAccountSyncKept);
        store.set("payloads", Value(std::move(list)));
    }, error);
}

std::vector<Value> IDSAccountSyncIntake::receivedPayloads() const {
    const Value store = readStore(kAccountSyncFile);
    const Value *list = store.get("payloads");
    if (!list || !list->asArray()) return {};
    return *list->asArray();
}

}  // namespace platform::idservices
