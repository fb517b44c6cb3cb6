#include "telephony/calllog/sync_server.h"

#include <algorithm>
#include <cctype>

#include "platform/analytics/analytics.h"
#include "platform/analytics/queryable_metrics.h"
#include "platform/callhistory/call_history.h"
#include "platform/callhistory/interactions.h"
#include "platform/callhistory/transaction.h"
#include "platform/notify/named.h"
#include "platform/proxy/interface.h"

namespace telephony {

namespace ch = platform::callhistory;
namespace rt = platform::runtime;
using platform::Value;

PLATFORM_RUNTIME_PROTOCOL(kSyncProtocolName) {
    p.instanceMethod("resetCallTimers:");
    p.instanceMethod("bootUp:");
    p.instanceMethod("moveCallsFromTempDatabase");
    p.instanceMethod("appendTransactions:");
    p.instanceMethod("sync:");
    p.instanceMethod("clearSyncToken:");
    p.instanceMethod("migrateCallDB:withReply:");
}

PLATFORM_RUNTIME_REGISTER(SyncNBXServer) {
    c.method<&SyncNBXServer::resetCallTimers>("resetCallTimers:");
    c.method<&SyncNBXServer::bootUp>("bootUp:");
    c.method<&SyncNBXServer::moveCallsFromTempDatabase>("moveCallsFromTempDatabase");
    c.method<&SyncNBXServer::appendTransactions>("appendTransactions:");
    c.method<&SyncNBXServer::sync>("sync:");
    c.method<&SyncNBXServer::clearSyncToken>("clearSyncToken:");
    c.method<&SyncNBXServer::migrateCallDBWithReply>("migrateCallDB:withReply:");
}

std::shared_ptr<platform::proxy::Interface> SyncProtocolInterface() {
    auto interface = platform::proxy::Interface::createWithProtocolName(kSyncProtocolName);
    interface->setClassesForSelectorArgumentIndexOfReply({rt::QFArray::runtimeClass(), ch::Transaction::runtimeClass()},
                                                         rt::selector("appendTransactions:"), 0, false);
    interface->setClassesForSelectorArgumentIndexOfReply({rt::QFArray::runtimeClass(), rt::QFData::runtimeClass()},
                                                         rt::selector("migrateCallDB:withReply:"), 0, false);
    return interface;
}

const char *CHCallerIdAvailabilityName(int availability) {
    switch (availability) {
        case 0: return "kCHCallerIdAvailable";
        case 1: return "kCHCallerIdBlocked";
        case 2: return "kCHCallerIdUnavailable";
        default: return "Unknown";
    }
}

std::optional<std::string> CHSyncEntitlementRefusal(const Value &entitlement) {
    if (entitlement.isNull()) return std::string("Missing entitlement for new connection");
    std::optional<bool> value;
    if (entitlement.isBool()) {
        value = entitlement.asBool();
    } else if (entitlement.isNumber()) {
        value = entitlement.realValue() != 0;
    } else if (const std::string *text = entitlement.asString()) {
        // As a string reads as a boolean: a leading Y, T or non-zero digit is YES.
        size_t i = 0;
        while (i < text->size() && std::isspace(static_cast<unsigned char>((*text)[i]))) ++i;
        if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
        while (i < text->size() && (*text)[i] == '0') ++i;
        const char c = i < text->size() ? (*text)[i] : '\0';
        value = c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    if (!value) return std::string("Entitlement is not a boolean");
    if (!*value) return std::string("Entitlement found but expected value YES");
    return std::nullopt;
}

void CHPushConnectionDelegate::didReceiveToken(const platform::Bytes &, const std::string &, const std::string &) {
    // Tokens, topics and identifiers are private.
    logHandle().notice("received push token %s for %s:%s", "<private>", "<private>", "<private>");
}

void CHPushConnectionDelegate::didReceivePublicToken(const platform::Bytes &) {
    logHandle().notice("received public push token %s", "<private>");
}

void CHPushConnectionDelegate::didReceiveIncomingMessage(const std::string &) {
    logHandle().notice("Received push message for topic %s", "<private>");
}

std::shared_ptr<SyncNBXServer> SyncNBXServer::init(Options options) {
    auto server = std::make_shared<SyncNBXServer>();
    server->txLog_ = TransactionLog::initWithDescription("TransactionLog-NBX");
    platform::Error error;
    server->database_ = ch::CallHistoryDBClientHandle::createForClient(&error);
    if (!server->database_) server->log().error("Could not open the call-history store: %s", error.description());
    if (server->database_) server->dbPrivacyPruner_ = CallHistoryDBPrivacyPruner::initWithDBHandle(server->database_);
    server->skykit_ = options.skykit ? options.skykit : Skykit::create();
    server->autoSync_ = AutoSync::init();
    server->syncEngine_ = SyncEngine::initWithSkykit(server->skykit_, server->txLog_, server->autoSync_);
    server->interactionManager_ = std::make_shared<CHInteraction>();
    if (server->database_)
        server->merger_ = MergeTransactions::initWithDatabaseAndInteractionManager(server->database_,
                                                                                   server->interactionManager_);
    server->pushDelegate_ = std::make_shared<CHPushConnectionDelegate>();
    if (server->database_)
        server->idsService_ = CHRLYServiceDelegate::initWithDatabase(server->database_, options.relay);
    server->setupQueryableMetrics();
    return server;
}

SyncNBXServer::~SyncNBXServer() { invalidate(); }

void SyncNBXServer::invalidate() {
    if (invalidated_.exchange(true)) return;
    if (listener_) listener_->invalidate();
    for (uint64_t token : metricTokens_) platform::analytics::unregisterQueryableMetricCallback(token);
    // The engine merges on its own queue and the relay on its own: both are
    // drained before the merge stops listening and the pruner stops.
    syncEngine_->invalidate();
    autoSync_->invalidate();
    if (idsService_) idsService_->invalidate();
    if (merger_) merger_->invalidate();
    if (dbPrivacyPruner_) dbPrivacyPruner_->invalidate();
}

void SyncNBXServer::listenOn(std::shared_ptr<platform::proxy::Listener> listener) {
    listener_ = std::move(listener);
    listener_->setDelegate(std::static_pointer_cast<SyncNBXServer>(shared_from_this()));
    listener_->resume();
}

void SyncNBXServer::announceReady() {
    platform::notify::post(kCallLedgerMirrorReadyNotification);
    log().debug("Call History sync helper is ready");
}

bool SyncNBXServer::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                      const std::shared_ptr<platform::proxy::Connection> &connection) {
    const pid_t pid = connection->peer().pid();
    log().notice("Accepting new connection from pid %d", static_cast<int>(pid));
    if (auto refusal = CHSyncEntitlementRefusal(connection->entitlement(ch::kCallHistorySyncEntitlement))) {
        log().error("%s", *refusal);
        platform::analytics::sendEvent(kCHEntitlementRejectionEvent,
                                       Value(Value::Dictionary{{"pid", int64_t{pid}},
                                                               {"entitlement", ch::kCallHistorySyncEntitlement}}));
        return false;
    }
    connection->setExportedInterface(SyncProtocolInterface());
    connection->setExportedObject(shared_from_this());
    std::weak_ptr<SyncNBXServer> weak = std::static_pointer_cast<SyncNBXServer>(shared_from_this());
    connection->setInvalidationHandler([weak, pid] {
        if (auto self = weak.lock()) self->handleClientDisconnect(pid);
    });
    return true;
}

void SyncNBXServer::handleClientDisconnect(pid_t pid) {
    log().notice("Goodbye from client pid=%d", static_cast<int>(pid));
}

void SyncNBXServer::appendTransactions(std::shared_ptr<rt::QFArray> transactions) {
    TransactionList list;
    if (transactions) {
        for (const rt::Id &object : transactions->objects())
            if (auto t = rt::cast<ch::Transaction>(object)) list.push_back(std::move(t));
    }
    appendTransactionList(list);
}

void SyncNBXServer::appendTransactionList(const TransactionList &transactions) {
    if (invalidated_) return;
    log().notice("Appending %lu transactions", static_cast<unsigned long>(transactions.size()));
    if (transactions.empty()) {
        log().debug("No transactions!");
        return;
    }
    ch::HandleInteractionsForDeserializedTransactions(ch::DeserializeTransactions(transactions),
                                                      interactionManager_.get());
    if (idsService_) idsService_->update(transactions);
    if (skykit_->isActive())
        txLog_->append(transactions);
    else
        log().debug("Dropping %lu transactions because no Nimbra account is active",
                    static_cast<unsigned long>(transactions.size()));
}

void SyncNBXServer::sync(std::function<void(rt::Id)> reply) {
    std::weak_ptr<SyncNBXServer> weak = std::static_pointer_cast<SyncNBXServer>(shared_from_this());
    syncEngine_->begin([weak, reply = std::move(reply)](uint8_t result, const std::string &message) {
        if (auto self = weak.lock())
            self->log().notice("Got sync result (%s) message (%s)", CHSyncResultName(result), message);
        if (reply) reply(std::make_shared<rt::QFString>(message));
    });
}

void SyncNBXServer::clearSyncToken(std::function<void(rt::Id)> reply) {
    if (reply) reply(std::make_shared<rt::QFString>(std::string("clearSyncToken not implemented")));
}

void SyncNBXServer::migrateCallDBWithReply(std::shared_ptr<rt::QFArray> records, std::function<void(rt::Id)> reply) {
    const int64_t result = migrateCallRecords(records.get());
    if (reply) reply(std::make_shared<rt::QFNumber>(result));
}

int64_t SyncNBXServer::migrateCallRecords(const rt::QFArray *records) {
    const size_t count = records ? records->objects().size() : 0;
    log().notice("Migrating %lu call records", static_cast<unsigned long>(count));
    int64_t result = 0;
    if (database_) {
        // Client data: decoded securely as call records only, within bounds.
        std::vector<ch::CHRecentCall> calls;
        size_t bytes = 0;
        for (const rt::Id &object : records ? records->objects() : std::vector<rt::Id>{}) {
            auto archive = rt::cast<rt::QFData>(object);
            if (calls.size() >= kCHMigrateMaxRecords) {
                log().error("Migration stops at %lu records: too many", static_cast<unsigned long>(calls.size()));
                break;
            }
            // A record above its own bound is skipped before it counts towards the total.
            if (!archive || archive->length() > kCHMigrateMaxRecordBytes) {
                log().error("Skipping a migrated record that is no call record archive");
                continue;
            }
            if (bytes + archive->length() > kCHMigrateMaxTotalBytes) {
                log().error("Migration stops at %lu records: too large in all", static_cast<unsigned long>(calls.size()));
                break;
            }
            bytes += archive->length();
            platform::Error decodeError;
            auto call = ch::unarchiveCall(archive->bytes(), &decodeError);
            if (!call) {
                log().error("Skipping a migrated record that does not decode: %s", decodeError.description());
                continue;
            }
            calls.push_back(std::move(*call));
        }
        platform::Error error;
        const bool ok = database_->createCallRecords(calls, &error);
        if (!ok) log().error("Could not create the migrated call records: %s", error.description());
        result = ok ? 1 : 0;
    }
    log().notice("Migrating call records result: %lld", static_cast<long long>(result));
    return result;
}

void SyncNBXServer::resetCallTimers(std::function<void(rt::Id)> reply) {
    platform::Error error;
    bool ok = database_ && database_->resetAllTimers(&error);
    if (database_ && !ok) log().error("Could not reset the call timers: %s", error.description());
    if (reply) reply(std::make_shared<rt::QFNumber>(ok));
}

int64_t SyncNBXServer::bootUpResult() {
    platform::Error error;
    const int64_t type = ch::CallHistoryDBManager::bootUp(&error);
    if (type == ch::kCHDataStoreTypeNone) log().error("Could not boot up the call-history store: %s", error.description());
    log().notice("BootUp result: %s", ch::CHDataStoreTypeName(type));
    return std::clamp<int64_t>(type, 0, ch::kCHDataStoreTypeTemporary);
}

void SyncNBXServer::bootUp(std::function<void(rt::Id)> reply) {
    const int64_t result = bootUpResult();
    if (reply) reply(std::make_shared<rt::QFNumber>(result));
}

void SyncNBXServer::moveCallsFromTempDatabase() {
    platform::Error error;
    if (!ch::CallHistoryDBManager::moveCallsFromTempDatabase(&error))
        log().error("Could not move the calls of the temporary database: %s", error.description());
}

void SyncNBXServer::setupQueryableMetrics() {
    std::weak_ptr<SyncNBXServer> weak = std::static_pointer_cast<SyncNBXServer>(shared_from_this());
    for (uint32_t id : {kCHMetricTransactionLogSize, kCHMetricDatabaseInformation}) {
        uint64_t token = platform::analytics::registerQueryableMetricCallback(id, [weak](uint32_t metric) {
            if (auto self = weak.lock()) self->submitQueryableMetric(metric);
        });
        if (token) metricTokens_.push_back(token);
    }
}

bool SyncNBXServer::submitQueryableMetric(uint32_t metric) {
    if (invalidated_) return false;
    auto container = platform::analytics::metricContainerForIdentifier(metric);
    if (!container) {
        log().debug("Metric %d not ready for submission", static_cast<int>(metric));
        return false;
    }
    if (metric == kCHMetricTransactionLogSize) {
        container->setField("records", Value(int64_t{txLog_->getTransactionCount()}));
    } else if (database_) {
        const uint64_t size = database_->callCount();
        container->setField("size", Value(static_cast<int64_t>(size)));
        const uint64_t fetched = database_->fetchCallsWithLimit(kCHMetricFetchLimit).size();
        if (fetched < size) container->setField("fetchLimit", Value(static_cast<int64_t>(fetched)));
    }
    container->submit();
    log().notice("Submitted queryiable metric for %08x", metric);
    return true;
}

}  // namespace telephony
