#include "software/extensions/exd_server.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/ipc/error_event.h"
#include "platform/launch/job_control.h"
#include "platform/notify/named.h"
#include "platform/shell/app_states.h"
#include "software/extensions/exd_client.h"
#include "software/extensions/ex_log.h"

namespace software {

namespace {

std::mutex gServerMutex;
std::weak_ptr<EXDServer> gServer;

}  // namespace

EXDServer::EXDServer(const std::optional<std::string> &database, std::shared_ptr<EXDWorkspace> workspace)
    : EXDatabase(database, std::move(workspace)) {}

void EXDServer::setUp(const std::shared_ptr<EXDServer> &server) {
    server->weakSelf_ = server;
    server->mainQueue_ = platform::dispatch::Queue::createSerial("service");
    server->setCacheLimit(kEXDDefaultCacheLimit);
    server->setDelegate(server);
    server->startObserving();
}

std::shared_ptr<EXDServer> EXDServer::createForServiceDatabase(std::shared_ptr<platform::ipc::Listener> listener,
                                                               const std::optional<std::string> &database,
                                                               std::shared_ptr<EXDWorkspace> workspace) {
    if (!listener) return nullptr;
    auto server = std::make_shared<EXDServer>(database, std::move(workspace));
    setUp(server);
    server->service_ = std::move(listener);
    {
        std::lock_guard lock(gServerMutex);
        if (!gServer.lock()) gServer = server;
    }
    std::weak_ptr<EXDServer> weak = server;
    server->service_->setEventHandler([weak](const platform::ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (!self) return;
        if (event.peer) {
            EXDNbxClient::createWithConnectionServer(event.peer, self);
        } else if (event.error == platform::ipc::kErrorConnectionInvalid.value()) {
            EXLogOps().notice("potentially unexpected error from nbx: %@", event.error);
        } else {
            EXLogOps().error("unexpected error from nbx: %@", event.error);
        }
    });
    return server;
}

std::shared_ptr<EXDServer> EXDServer::server() {
    std::lock_guard lock(gServerMutex);
    return gServer.lock();
}

void EXDServer::run() { service_->activate(); }

void EXDServer::submitWork(std::function<void()> work) { mainQueue_->async(std::move(work)); }

void EXDServer::stop() {
    if (service_) service_->cancel();
    syncQueue_->sync([this] {
        for (const auto &hold : holds_)
            EXLogOps().debug("releasing plug-in hold %@ because server is stopping", hold->uuid().string());
        holds_.clear();
        postAnnotationChange();
    });
}

std::shared_ptr<EXDServer> EXDServer::createForTesting(const std::optional<std::string> &database,
                                                       std::shared_ptr<EXDWorkspace> workspace) {
    auto server = std::make_shared<EXDServer>(database, std::move(workspace));
    setUp(server);
    return server;
}

bool EXDServer::holdOnPlugIn(const EXPlugInCore &plugIn) {
    bool held = false;
    syncQueue_->sync([&] {
        for (const auto &hold : holds_)
            if (hold->blocks(plugIn)) {
                held = true;
                break;
            }
    });
    return held;
}

std::set<platform::Value::Uuid> EXDServer::heldPlugIns() {
    std::set<platform::Value::Uuid> held;
    syncQueue_->sync([&] {
        for (const auto &hold : holds_)
            for (const auto &p : hold->plugIns())
                if (p && p->uuid()) held.insert(*p->uuid());
    });
    return held;
}

void EXDServer::addHold(std::shared_ptr<EXDPlugInHold> hold) {
    syncQueue_->sync([&] { holds_.push_back(std::move(hold)); });
    postAnnotationChange();
}

void EXDServer::unholdToken(const platform::Value::Uuid &uuid) {
    syncQueue_->sync([&] {
        for (auto it = holds_.begin(); it != holds_.end(); ++it) {
            if ((*it)->uuid() != uuid) continue;
            EXLogOps().debug("releasing plug-in hold %@ at client's request", uuid.string());
            holds_.erase(it);
            postAnnotationChange();
            return;
        }
    });
}

void EXDServer::unholdClient(const EXDNbxClient *client, int pid) {
    syncQueue_->sync([&] {
        for (auto it = holds_.begin(); it != holds_.end();) {
            if ((*it)->clientAddress() != client) {
                ++it;
                continue;
            }
            EXLogOps().debug("releasing plug-in hold %@ for dead client pid %d", (*it)->uuid().string(), pid);
            it = holds_.erase(it);
            postAnnotationChange();
        }
    });
}

size_t EXDServer::holdCount() {
    size_t count = 0;
    syncQueue_->sync([&] { count = holds_.size(); });
    return count;
}

void EXDServer::postAnnotationChange() { platform::notify::post(kEXDAnnotationChangeNotification); }

void EXDServer::removedPlugIns(const std::vector<EXDRegistryRecord> &records) {
    terminatePlugInsReply(records, [records] {
        std::string list;
        for (const auto &r : records) list += (list.empty() ? "" : ", ") + r.description();
        EXLogOps().debug("removal complete for (%@)", list);
    });
}

void EXDServer::terminatePlugInsReply(const std::vector<EXDRegistryRecord> &records, std::function<void()> reply) {
    struct Answers {
        std::mutex mutex;
        std::condition_variable arrived;
        size_t count = 0;
    };
    auto answers = std::make_shared<Answers>();
    auto killer = platform::dispatch::Queue::createSerial("killer");
    auto waiter = platform::dispatch::Queue::createSerial("killer-waiter");
    Terminator terminate = terminator_;
    if (!terminate)
        terminate = [](const std::string &bundleIdentifier, const std::string &version) {
            platform::Error error;
            const int status = platform::launch::removeExternalServices(bundleIdentifier, version, &error);
            if (status < 0) EXLogOps().error("cannot ask jobwarden: %@", error.localizedDescription());
            return status;
        };
    for (const auto &record : records) {
        auto version = record.infoDictionary.find("CFBundleVersion");
        const std::string chosen =
            version != record.infoDictionary.end() && version->second.asString() ? *version->second.asString() : "1";
        const std::string uuid = record.uuid.string();
        EXLogOps().debug("requesting termination for %@(%@) jobwarden:%@ %@", record.bundleIdentifier,
                         record.bundleVersion, chosen, uuid);
        killer->async([terminate, answers, bundle = record.bundleIdentifier, chosen, uuid] {
            const int status = terminate(bundle, chosen);
            if (status == 0)
                EXLogOps().info("one or more plug-ins have been terminated for uuid=%@", uuid);
            else if (status == ESRCH)
                EXLogOps().debug("jobwarden reported no plug-ins on record for uuid=%@", uuid);
            else
                EXLogOps().error("jobwarden error attempting to terminate plug-ins: error=%d for uuid=%@", status, uuid);
            std::lock_guard lock(answers->mutex);
            ++answers->count;
            answers->arrived.notify_all();
        });
    }
    const size_t expected = records.size();
    const auto timeout = terminationTimeout_;
    waiter->async([answers, expected, timeout, reply = std::move(reply), killer] {
        EXLogOps().debug("waiting for %d termination replies", static_cast<int>(expected));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(answers->mutex);
        for (size_t i = 0; i < expected; ++i) {
            EXLogOps().debug("awaiting termination reply #%d", static_cast<int>(i));
            if (!answers->arrived.wait_until(lock, deadline, [&] { return answers->count > i; })) {
                EXLogOps().error("%d termination replies missing; giving up waiting",
                                 static_cast<int>(expected - answers->count));
                break;
            }
        }
        lock.unlock();
        EXLogOps().debug("sending termination reply");
        if (reply) reply();
    });
}

int EXDServer::enableExternalService(const platform::codesign::AuditToken &host, const std::string &executable,
                                     const platform::Value &overlay) const {
    if (enabler_) return enabler_(host, executable, overlay);
    platform::Error error;
    const int status = platform::launch::addExternalService(host, executable, overlay, &error);
    if (status < 0) EXLogOps().error("cannot ask jobwarden: %@", error.localizedDescription());
    return status;
}

std::optional<std::vector<platform::consent::ConsentRecord>> EXDServer::consentRecords(
    const std::string &bundleIdentifier) const {
    if (consentLookup_) return consentLookup_(bundleIdentifier);
    return platform::consent::accessCopyInformationForBundle(bundleIdentifier);
}

std::optional<platform::Value::Array> EXDServer::busyInstances(const std::vector<std::string> &bundleIDs) const {
    if (busyLookup_) return busyLookup_(bundleIDs);
    platform::Error error;
    auto instances = platform::shell::busyExtensionInstances(bundleIDs, &error);
    if (!instances) EXLogOps().error("cannot ask runguardd for busy plug-ins: %@", error.localizedDescription());
    return instances;
}

}  // namespace software
