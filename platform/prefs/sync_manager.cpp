#include "platform/prefs/sync_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"

namespace platform::prefs {

using runtime::Id;
using runtime::QFArray;
using runtime::QFString;

namespace {

const log::Handle &slog() {
    static const auto *h = new log::Handle("com.ovrin.platform.prefs", "sync");
    return *h;
}

using BoolReply = std::function<void(bool)>;

}  // namespace

PLATFORM_RUNTIME_PROTOCOL(kTPSServerProtocolName) {
    using runtime::Requirement;
    p.instanceMethod(kTPSSynchronizeSelector, Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFString>, std::shared_ptr<QFArray>, std::shared_ptr<QFString>,
                                         std::shared_ptr<QFString>, bool)>());
}

PLATFORM_RUNTIME_PROTOCOL(kTPSQuibServerProtocolName) {
    using runtime::Requirement;
    p.inherits(kTPSServerProtocolName);
    p.instanceMethod(kTPSBackupUserDefaultsSelector, Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFString>, std::shared_ptr<QFArray>,
                                         std::shared_ptr<QFString>)>());
    p.instanceMethod(kTPSBackupFileSelector, Requirement::Required,
                     proxy::typesOf<void(std::shared_ptr<QFString>, BoolReply)>());
}

std::shared_ptr<proxy::Interface> TPSQuibServerInterface() {
    static const auto interface = proxy::Interface::createWithProtocolName(kTPSQuibServerProtocolName);
    return interface;
}

namespace {

// The process's one connection to the daemon, and how many calls went out
// on it and how many the daemon has taken (or can no longer take). The
// daemon checks a call's sender as it takes it, and a sender that has ended
// by then is nobody it can check, so the process's exit waits for the calls
// still on their way (a daemon started for them may take a while to read).
struct Shared {
    std::mutex mutex;
    std::shared_ptr<proxy::Connection> connection;
    std::string root;  // the data root the connection's service lives under
    uint64_t made = 0;
    uint64_t settled = 0;
    bool exitHookInstalled = false;
};

Shared &shared() {
    static auto *s = new Shared();
    return *s;
}

// The process that made the connection: a child forked from it must not
// write on its parent's socket (the daemon would end the connection).
std::atomic<pid_t> gConnectionOwner{0};

// On a thread of its own: exit handlers run after the exiting thread's
// thread-local objects are gone, and sending uses some of them.
void awaitCallsAtExit() {
    if (::getpid() != gConnectionOwner) return;
    std::thread([] { TPSWaitForCallsTaken(kTPSExitWait); }).join();
}

// Made again after it ended for good (the service refused it, or was not
// there), or when the data root moved (tests): one made under another root
// would reach that root's service.
std::shared_ptr<proxy::Connection> sharedConnection() {
    Shared &s = shared();
    std::shared_ptr<proxy::Connection> stale;
    std::shared_ptr<proxy::Connection> connection;
    {
        std::lock_guard lock(s.mutex);
        if (s.connection && paths::rootIs(s.root)) return s.connection;
        stale = std::move(s.connection);
        connection = proxy::Connection::createWithServiceName(kTPSServiceName);
        if (connection) {
            connection->setRemoteObjectInterface(TPSQuibServerInterface());
            std::weak_ptr<proxy::Connection> weak = connection;
            connection->setInvalidationHandler([weak] {
                Shared &s = shared();
                std::lock_guard relock(s.mutex);
                if (s.connection.get() == weak.lock().get()) s.connection.reset();
            });
            connection->resume();
            s.connection = connection;
            s.root = paths::root();
            gConnectionOwner = ::getpid();
            if (!s.exitHookInstalled) {
                s.exitHookInstalled = true;
                std::atexit(awaitCallsAtExit);
            }
        }
    }
    // Its handler takes the lock.
    if (stale) stale->invalidate();
    return connection;
}

// After each call: a barrier behind it tells when the daemon has taken it.
void noteCallMade(const std::shared_ptr<proxy::Connection> &connection) {
    Shared &s = shared();
    uint64_t mark;
    {
        std::lock_guard lock(s.mutex);
        mark = ++s.made;
    }
    connection->addPeerBarrier([mark](bool) {
        Shared &s = shared();
        std::lock_guard lock(s.mutex);
        s.settled = std::max(s.settled, mark);
    });
}

std::shared_ptr<QFString> stringObject(const std::optional<std::string> &text) {
    return text ? std::make_shared<QFString>(*text) : nullptr;
}

std::shared_ptr<QFArray> keysObject(const std::set<std::string> &keys) {
    std::vector<Id> objects;
    objects.reserve(keys.size());
    for (const auto &key : keys) objects.push_back(std::make_shared<QFString>(key));
    return std::make_shared<QFArray>(std::move(objects));
}

// Makes one call on the shared connection; false when there is none.
bool callDaemon(const std::function<void(const proxy::RemoteProxy &)> &call) {
    auto connection = sharedConnection();
    if (!connection) return false;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([](const Error &error) {
        slog().error("The preference sync service failed a call: %s", error.localizedDescription());
    });
    call(*proxy);
    noteCallMade(connection);
    return true;
}

}  // namespace

bool TPSWaitForCallsTaken(std::chrono::nanoseconds timeout) {
    Shared &s = shared();
    std::shared_ptr<proxy::Connection> connection;
    {
        std::lock_guard lock(s.mutex);
        if (s.settled >= s.made) return true;
        connection = s.connection;
    }
    // Gone for good: what it carried was taken or is lost, either way not
    // worth the wait.
    if (!connection) return true;
    if (connection->waitForPeerBarrier(timeout)) return true;
    slog().error("The preference sync service did not take this process's last calls within %lld ms",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    return false;
}

void TPSManager::synchronizeUserDefaultsDomainKeys(const std::string &domain, const std::set<std::string> &keys) {
    synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(domain, keys, std::nullopt, std::nullopt,
                                                                             false);
}

void TPSManager::synchronizeUserDefaultsDomainKeysContainerAppGroupContainerCloudEnabled(
    const std::string &domain, const std::set<std::string> &keys, const std::optional<std::string> &container,
    const std::optional<std::string> &appGroupContainer, bool cloudEnabled) {
    callDaemon([&](const proxy::RemoteProxy &proxy) {
        proxy.send(runtime::selector(kTPSSynchronizeSelector), std::make_shared<QFString>(domain), keysObject(keys),
                   stringObject(container), stringObject(appGroupContainer), cloudEnabled);
    });
}

void TPSManager::backupUserDefaultsDomainKeys(const std::string &domain, const std::set<std::string> &keys) {
    backupUserDefaultsDomainKeysContainer(domain, keys, std::nullopt);
}

void TPSManager::backupUserDefaultsDomainKeysContainer(const std::string &domain, const std::set<std::string> &keys,
                                                       const std::optional<std::string> &container) {
    callDaemon([&](const proxy::RemoteProxy &proxy) {
        proxy.send(runtime::selector(kTPSBackupUserDefaultsSelector), std::make_shared<QFString>(domain),
                   keysObject(keys), stringObject(container));
    });
}

void TPSManager::backupFileAtPathWithCompletionHandler(const std::string &path, std::function<void(bool)> completion) {
    auto path_ = std::make_shared<QFString>(path);
    const bool made = callDaemon([&](const proxy::RemoteProxy &proxy) {
        if (!completion) {
            proxy.send(runtime::selector(kTPSBackupFileSelector), path_);
            return;
        }
        proxy.sendWithReply(
            runtime::selector(kTPSBackupFileSelector),
            [completion](const std::vector<Id> &results, const std::optional<Error> &error) {
                bool sent = false;
                if (!error && !results.empty())
                    if (auto number = std::dynamic_pointer_cast<runtime::QFNumber>(results[0]))
                        sent = number->boolValue();
                completion(sent);
            },
            path_);
    });
    if (!made && completion) completion(false);
}

// TPSDomainAccessor

TPSDomainAccessor::TPSDomainAccessor(std::string domain, DataStoreSource dataStore)
    : domain_(std::move(domain)), source_(std::move(dataStore)) {}

std::optional<std::string> TPSDomainAccessor::dataStore() const {
    if (source_) {
        auto store = source_();
        if (store && store->empty()) return std::nullopt;
        return store;
    }
    auto device = pairing::TRPairedDeviceRegistry::sharedInstance()->getActivePairedDevice();
    if (!device || device->pairingDataStore().empty()) return std::nullopt;
    return device->pairingDataStore();
}

std::optional<std::string> TPSDomainAccessor::path() const {
    auto store = dataStore();
    if (!store) return std::nullopt;
    const std::string path = pathForDomainInContainer(domain_, *store);
    if (path.empty()) return std::nullopt;
    return path;
}

bool TPSDomainAccessor::synchronize() {
    auto store = dataStore();
    return store && synchronizeInContainer(domain_, *store);
}

Value TPSDomainAccessor::objectForKey(const std::string &key) const {
    auto store = dataStore();
    if (!store) return Value();
    return copyValueInContainer(domain_, *store, key);
}

std::optional<std::string> TPSDomainAccessor::stringForKey(const std::string &key) const {
    const Value value = objectForKey(key);
    if (const auto *s = value.asString()) return *s;
    return std::nullopt;
}

bool TPSDomainAccessor::boolForKey(const std::string &key) const {
    const Value value = objectForKey(key);
    if (value.isBool()) return value.boolValue();
    if (value.isNumber()) return value.realValue(0) != 0;
    return false;
}

bool TPSDomainAccessor::setObjectForKey(Value value, const std::string &key, Error *error) {
    auto store = dataStore();
    if (!store) {
        if (error) *error = Error::make(kErrorDomain, kErrorIO, "no paired device");
        return false;
    }
    return setValueInContainer(domain_, *store, key, std::move(value), error);
}

}  // namespace platform::prefs
