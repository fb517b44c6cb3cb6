#include "software/migration/dm_migrator_proxy.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "software/migration/dm_log.h"

namespace software {

using platform::Value;
namespace dispatch = platform::dispatch;
namespace ipc = platform::ipc;

namespace {

std::mutex gHandlerMutex;
std::function<void()> &exitHandler() {
    static auto *h = new std::function<void()>;
    return *h;
}
std::atomic<double> gEndDelay{10.5};

std::mutex gRegistryMutex;
std::vector<std::shared_ptr<DMMigratorProxy>> *gRegistry = nullptr;

std::string eventName(const Value &message) { return platform::format("%p", static_cast<const void *>(&message)); }

}  // namespace

void DMMigratorProxy::setExitWhenCleanHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(gHandlerMutex);
    exitHandler() = std::move(handler);
}

void DMMigratorProxy::setEndDelay(double seconds) { gEndDelay = seconds; }

DMMigratorProxy::DMMigratorProxy(std::shared_ptr<ipc::Connection> connection)
    : connection_(connection), migrator_(DMMigrator::create()) {}

std::shared_ptr<DMMigratorProxy> DMMigratorProxy::initWithConnection(std::shared_ptr<ipc::Connection> connection) {
    return std::make_shared<DMMigratorProxy>(std::move(connection));
}

void DMMigratorProxy::handleMessage(const Value &message) {
    auto connection = connection_.lock();
    if (!connection) return;
    const Value *idValue = message.get("msgID");
    const int64_t msgID = idValue && idValue->asInt() ? *idValue->asInt() : -1;
    const int64_t pid = connection->peer().pid();
    const std::string event = eventName(message);
    DMLog(kDMLogInfo, "DMMigratorProxy handling event %p msgID %@ from client pid %@", &message, msgID, pid);
    const auto deadline = dispatch::monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                         std::chrono::duration<double>(gEndDelay.load()));
    auto endOfRequest = [event, msgID, pid, deadline] {
        DMLog(kDMLogInfo, "DMMigratorProxy did complete for event %@ msgID %@ from client pid %@.", event, msgID, pid);
        auto left = deadline - dispatch::monotonicNow();
        if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
        dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(left), [event, msgID, pid] {
            ipc::endTransaction();
            DMLog(kDMLogInfo,
                  "DMMigratorProxy did end transaction for event %@ msgID %@ from client pid %@. will attempt to exit "
                  "clean.",
                  event, msgID, pid);
            std::function<void()> h;
            {
                std::lock_guard<std::mutex> lock(gHandlerMutex);
                h = exitHandler();
            }
            if (h) h();
        });
    };
    Value reply = ipc::createReply(message);
    auto send = [connection](Value r) {
        if (!r.isNull()) connection->send(r);
    };

    if (static_cast<uint64_t>(msgID) > 9) {
        DMLog(kDMLogError, "DMMigratorProxy received invalid message ID (%lld)", msgID);
        // A peer waiting for an answer hears why it gets none.
        if (!reply.isNull()) {
            reply.set("error", Value("invalid message ID"));
            send(reply);
        }
        return;
    }
    const bool manager = msgID == 2 || msgID == 3 || msgID == 4 || msgID == 8;
    const char *entitlement = manager ? kDMManagerEntitlement : kDMClientEntitlement;
    if (!connection->hasEntitlement(entitlement)) {
        if (connection->mayLogRefusal())
            DMLog(kDMLogError, "DMMigratorProxy refused msgID %@ from client pid %@: no %@", msgID, pid, entitlement);
        if (!reply.isNull()) {
            reply.set("error", Value(std::string("missing entitlement ") + entitlement));
            send(reply);
        }
        return;
    }

    ipc::beginTransaction();
    auto flag = [&](const char *key) {
        const Value *v = message.get(key);
        return v && v->boolValue();
    };
    switch (msgID) {
        case 0: {
            const Value *last = message.get("lastRelevantPlugin");
            const std::string name = last && last->asString() ? *last->asString() : std::string();
            DMLog(kDMLogInfo, "lastRelevantPlugin %@ %s", last && last->asString() ? name : std::string("(null)"),
                  name);
            // Each migrate request gathers with a migrator of its own.
            auto migrator = DMMigrator::create();
            migrator->migrateCheckingNecessityLastRelevantPluginConnectionMigrationResultHandlerCompletion(
                flag("checkNecessity"), name, pid,
                [reply, send, event, pid](int64_t result) {
                    DMLog(kDMLogNotice, "DMMigratorProxy event %@ will send migration result %@ to client pid %@",
                          event, result, pid);
                    Value r = reply;
                    if (!r.isNull()) {
                        r.set("migrationResult", Value(result));
                        send(r);
                    }
                },
                endOfRequest);
            break;
        }
        case 1: {
            auto migrator = DMMigrator::create();
            migrator->orderedPluginIdentifiersWithCompletion([&](std::vector<std::string> results) {
                Value::Array list;
                for (auto &s : results) list.emplace_back(s);
                if (!reply.isNull()) {
                    reply.set("results", Value(std::move(list)));
                    send(reply);
                }
                endOfRequest();
            });
            break;
        }
        case 2:
            migrator_->testMigrationUIWithProgressForceInvertCompletion(flag("progress"), flag("invert"), endOfRequest);
            break;
        case 3: {
            if (const Value *v = message.get("visible"); v && v->asBool()) DMMigrator::postProgressWindowVisibility(*v->asBool());
            if (!reply.isNull()) {
                reply.set("success", Value(true));
                send(reply);
            }
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@. will attempt to exit clean.",
                  event, msgID, pid);
            endOfRequest();
            break;
        }
        case 4:
            migrator_->forceMigrationOnNextRebootWithCompletion([&] {
                send(reply);
                endOfRequest();
            });
            break;
        case 5: {
            const bool needed = migrator_->isMigrationNeeded(pid);
            if (!reply.isNull()) {
                reply.set("isMigrationNeeded", Value(needed));
                send(reply);
            }
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@. Migration Needed? %@",
                  event, msgID, pid, needed ? "YES" : "NO");
            endOfRequest();
            break;
        }
        case 6: {
            const uint64_t mask = migrator_->userDataDisposition();
            if (!reply.isNull()) {
                reply.set("disposition", Value(mask));
                send(reply);
            }
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@. User data disposition %x",
                  event, msgID, pid, mask);
            endOfRequest();
            break;
        }
        case 7: {
            auto previous = migrator_->previousBuildVersion();
            if (!reply.isNull()) {
                if (previous) reply.set("previousBuildVersion", Value(*previous));
                send(reply);
            }
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@. Previous build version %@",
                  event, msgID, pid, previous ? *previous : std::string("(null)"));
            endOfRequest();
            break;
        }
        case 8:
            migrator_->reportMigrationFailure();
            send(reply);
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@.", event, msgID, pid);
            endOfRequest();
            break;
        case 9: {
            auto phase = migrator_->migrationPhaseDescription();
            if (!reply.isNull()) {
                if (phase) reply.set("description", Value(*phase));
                send(reply);
            }
            DMLog(kDMLogInfo, "DMMigratorProxy did send response for event %@ msgID %@ to client pid %@.", event, msgID, pid);
            endOfRequest();
            break;
        }
    }
}

void DMServeConnection(std::shared_ptr<ipc::Connection> connection) {
    auto proxy = DMMigratorProxy::initWithConnection(connection);
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        if (!gRegistry) gRegistry = new std::vector<std::shared_ptr<DMMigratorProxy>>;
        gRegistry->reserve(1);
        gRegistry->push_back(proxy);
    }
    // Each connection delivers in order on a queue of its own, so a run one
    // request starts holds up only its own connection.
    connection->setTargetQueue(dispatch::Queue::createSerial("com.ovrin.upgradeshiftd.connection"));
    std::weak_ptr<DMMigratorProxy> weak = proxy;
    connection->setEventHandler([weak](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        if (ipc::isErrorEvent(event)) {
            if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted) {
                std::lock_guard<std::mutex> lock(gRegistryMutex);
                auto &v = *gRegistry;
                for (auto it = v.begin(); it != v.end(); ++it)
                    if (it->get() == self.get()) {
                        v.erase(it);
                        break;
                    }
                if (v.empty()) DMLog(kDMLogNotice, "Upgradeshiftd connections count went to zero.");
            }
            return;
        }
        self->handleMessage(event);
    });
    connection->activate();
}

size_t DMLiveProxyCount() {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    return gRegistry ? gRegistry->size() : 0;
}

}  // namespace software
