#include "diagnostics/reporting/reportingd_agent.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/storebag.h"
#include "platform/ipc/lifecycle.h"
#include "platform/rtcreporting/rtcreporting.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;
using SessionList = std::vector<std::shared_ptr<ReportingdSession>>;

namespace {

const platform::log::Handle &log() { return reportingLog(); }

constexpr const char *kClientTypeCodes[] = {"Calling", "Audio",     "Conference", "Messaging", "Video",
                                            "Camera",  "ConfShare", "Relay",      "ConfMedia", "AudioRoute",
                                            "AudioMix", "Sharing",  "Screen",     "Nearby",    "Streaming",
                                            "ConfLink", "Assistant", "Car",       "Wrist"};

bool contains(const SessionList &list, const ReportingdSession *session) {
    return std::any_of(list.begin(), list.end(), [&](const auto &s) { return s.get() == session; });
}

}  // namespace

std::string clientTypeCode(int64_t clientType) {
    if (clientType < 5 || clientType > 23) return "Unknown";
    return kClientTypeCodes[clientType - 5];
}

std::string ReportingdAgent::description() const { return "<ReportingdAgent>"; }

double ReportingdAgent::now() const {
    if (_clock) return _clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void ReportingdAgent::setClockForTesting(std::function<double()> clock) {
    std::lock_guard lock(_lock);
    _clock = std::move(clock);
}

// MARK: connections and the registry

bool ReportingdAgent::listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &,
                                                        const std::shared_ptr<platform::proxy::Connection> &connection) {
    const Value entitled = connection->entitlement(rtc::kRTCReportingEntitlement);
    if (!entitled.boolValue(false)) {
        log().debug("listener: new NBX connection %s does not have required rtcreporting entitlement. Closing connection...",
                    connection->description());
        return false;
    }
    log().debug("listener: Accepting new NBX connection %s as it has proper entitlement, %d(%d) connections.",
                connection->description(), static_cast<int>(sessionCount()), static_cast<int>(hierarchyTokenCount()));
    connection->setExportedInterface(rtc::clientSessionInterface());
    connection->setRemoteObjectInterface(rtc::clientSessionReplyInterface());
    auto session = createReportingSessionWithDelegateConnection(shared_from_this(), connection);
    connection->setExportedObject(session);
    const std::string who = session->description();
    connection->setInterruptionHandler([who] { log().debug("listener: NBX connection to %s was interrupted", who); });
    // The handler holds the session until the connection lets go of it.
    std::weak_ptr<ReportingdAgent> weakAgent = shared_from_this();
    connection->setInvalidationHandler([weakAgent, session] {
        log().debug("listener: NBX connection to %s was invalidated", session->description());
        if (auto agent = weakAgent.lock()) agent->invalidateReportingSession(session);
    });
    return true;
}

std::shared_ptr<ReportingdSession> ReportingdAgent::createReportingSessionWithDelegateConnection(
    std::shared_ptr<ReportingdSessionDelegate> delegate, std::shared_ptr<platform::proxy::Connection> connection) {
    auto session = ReportingdSession::initWithSessionDelegateConnection(std::move(delegate), std::move(connection));
    std::lock_guard lock(_lock);
    if (_sessionList.empty()) {
        platform::ipc::beginTransaction();
        _transactionOpen = true;
    }
    _sessionList.push_back(session);
    return session;
}

void ReportingdAgent::invalidateReportingSession(const std::shared_ptr<ReportingdSession> &session) {
    std::lock_guard lock(_lock);
    // Every list the session is in, not only its token's now: information set
    // again without a token leaves the session filed under the old one.
    const auto token = session->hierarchyToken();
    for (auto it = _correlatedSessions.begin(); it != _correlatedSessions.end();) {
        const bool held = std::erase(it->second, session) != 0;
        if ((held || (token && it->first == *token)) && it->second.empty()) {
            _sharedData.remove(it->first);
            it = _correlatedSessions.erase(it);
        } else {
            ++it;
        }
    }
    const size_t before = _sessionList.size();
    std::erase(_sessionList, session);
    if (before && _sessionList.empty() && _transactionOpen) {
        _transactionOpen = false;
        platform::ipc::endTransaction();
    }
}

size_t ReportingdAgent::sessionCount() {
    std::lock_guard lock(_lock);
    return _sessionList.size();
}

size_t ReportingdAgent::hierarchyTokenCount() {
    std::lock_guard lock(_lock);
    return _correlatedSessions.size();
}

bool ReportingdAgent::transactionOpen() {
    std::lock_guard lock(_lock);
    return _transactionOpen;
}

Value ReportingdAgent::cachedStorebags() {
    std::lock_guard lock(_lock);
    return _cachedStorebags;
}

// MARK: the health report

void ReportingdAgent::addAgentHealthInfoForSessionPayload(ReportingdSession &session, Value &payload) {
    uint64_t total = 0;
    for (const auto &live : _sessionList) total += addSessionHealthInfoHealthReport(*live, payload);
    const uint64_t own = addSessionHealthInfoHealthReport(session, payload);
    const uint32_t bags = estimatedObjectSize(_cachedStorebags);
    payload.set("StorebagsCount", Value(uint64_t{_cachedStorebags.size()}));
    payload.set("StorebagsSize", Value(uint64_t{bags}));
    payload.set("CalculatedMemoryUsage", Value(total + own + bags));
    payload.set("ProcessMemoryUsage", Value(uint64_t{processMemoryUsage()}));
}

uint32_t ReportingdAgent::addSessionHealthInfoHealthReport(ReportingdSession &session, Value &report) {
    const std::string code = clientTypeCode(session.clientType());
    const std::string countKey = platform::format("%s_%s", std::string("SessionsCount"), code);
    const std::string sizeKey = platform::format("%s_%s", std::string("BatchSize"), code);
    const uint32_t size = session.batchedEventsSize();
    const Value *count = report.get(countKey);
    report.set(countKey, Value(uint64_t{(count ? count->uintValue() : 0) + 1}));
    const Value *batch = report.get(sizeKey);
    report.set(sizeKey, Value(uint64_t{(batch ? batch->uintValue() : 0) + size}));
    return size;
}

// MARK: the store-bag cache

std::optional<Value> ReportingdAgent::storebagForSession(ReportingdSession &session) {
    const int64_t clientType = session.clientType();
    log().debug("storebagForSession: Retrieving storebag for session %u with client type %d", session.sessionID(),
                static_cast<int>(clientType));
    std::lock_guard lock(_lock);
    const auto name = storebagNameForClientType(clientType);
    const Value *entry = name ? _cachedStorebags.get(*name) : nullptr;
    auto data = [&]() -> std::optional<Value> {
        const Value *e = name ? _cachedStorebags.get(*name) : nullptr;
        const Value *d = e ? e->get(kStorebagData) : nullptr;
        if (!d || !d->isDictionary()) return std::nullopt;
        return *d;
    };
    if (entry) {
        const Value *fetched = entry->get(kStorebagFetchTime);
        const double age = std::fabs(now() - (fetched && fetched->isDate() ? fetched->asDate()->unixTime() : 0));
        const bool successful = entry->get(kStorebagFetchState) && entry->get(kStorebagFetchState)->stringValue() == kFetchSuccessful;
        const Value *maxAge = entry->get(kStorebagMaxAge);
        if (successful && age < static_cast<double>(maxAge ? maxAge->intValue() : 0)) {
            log().debug("storebagForSession: Cached storebag found for client type %d", static_cast<int>(clientType));
            return data();
        }
        if (!successful && age < kStorebagFailureRetryInterval) {
            log().notice("storebagForSession: Not fetching storebag for client type %d - must wait %d seconds between attempts",
                         static_cast<int>(clientType), kStorebagFailureRetryInterval);
            return data();
        }
    }
    fetchAndCacheStorebag(clientType);
    return data();
}

std::optional<std::string> ReportingdAgent::storebagVersionForSession(ReportingdSession &session) {
    std::lock_guard lock(_lock);
    const auto name = storebagNameForClientType(session.clientType());
    const Value *entry = name ? _cachedStorebags.get(*name) : nullptr;
    const Value *version = entry ? entry->get(kStorebagVersion) : nullptr;
    if (!version || !version->isString()) return std::nullopt;
    return *version->asString();
}

void ReportingdAgent::fetchAndCacheStorebag(int64_t clientType) {
    log().debug("fetchAndCacheStorebag: Fetching storebag for client type %d", static_cast<int>(clientType));
    const auto name = storebagNameForClientType(clientType);
    if (!name) {
        log().error("fetchAndCacheStorebag: clientType %d is invalid", static_cast<int>(clientType));
        return;
    }
    if (!_cachedStorebags.get(*name)) _cachedStorebags.set(*name, Value::dictionary());
    int32_t maxAge = 0;
    std::optional<std::string> version;
    bool notModified = false;
    std::optional<std::string> lastModified;
    if (const Value *known = _cachedStorebags.get(*name)->get(kStorebagLastModified); known && known->isString())
        lastModified = *known->asString();
    auto section = fetchStorebagForEnvironmentAndClientType(clientType, &maxAge, &version, &notModified, &lastModified);
    log().debug("fetchAndCacheStorebag: Storebag max age: %d seconds", maxAge);
    Value &entry = *_cachedStorebags.get(*name);
    if (section) {
        entry.set(kStorebagData, *section);
        if (version) entry.set(kStorebagVersion, Value(*version));
        else entry.remove(kStorebagVersion);
    } else if (!notModified) {
        log().error("fetchAndCacheStorebag: Unable to fetch storebag for client type %d", static_cast<int>(clientType));
    }
    entry.set(kStorebagFetchTime, Value(Value::Date::fromUnixTime(now())));
    entry.set(kStorebagFetchState, Value(section || notModified ? kFetchSuccessful : kFetchFailure));
    entry.set(kStorebagMaxAge, Value(int64_t{maxAge}));
    if (lastModified) entry.set(kStorebagLastModified, Value(*lastModified));
}

// MARK: the hierarchy

std::shared_ptr<ReportingdSession> ReportingdAgent::getFirstSessionWithHierarchyInSessionList(uint32_t level,
                                                                                            const SessionList &list) {
    for (const auto &s : list)
        if (s->hierarchyLevel() == level) return s;
    return nullptr;
}

namespace {

SessionList *listFor(std::vector<std::pair<std::string, SessionList>> &lists, const std::string &token) {
    for (auto &entry : lists)
        if (entry.first == token) return &entry.second;
    return nullptr;
}

}  // namespace

void ReportingdAgent::updateCorrelatedSessions(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    if (!token) {
        log().notice("updateCorrelatedSessions: Session %u has no correlated sessions as it is a standalone session",
                     session.sessionID());
        return;
    }
    std::lock_guard lock(_lock);
    auto self = std::static_pointer_cast<ReportingdSession>(session.shared_from_this());
    for (auto &entry : _correlatedSessions) std::erase(entry.second, self);
    SessionList *list = listFor(_correlatedSessions, *token);
    if (!list) {
        _correlatedSessions.emplace_back(*token, SessionList());
        list = &_correlatedSessions.back().second;
    }
    log().debug("updateCorrelatedSessions: Adding session %u to list for hierarchyToken %s with hierarchyLevel %d",
                session.sessionID(), *token, session.hierarchyLevel());
    list->push_back(self);
}

std::optional<std::string> ReportingdAgent::parentSessionIDStringForSession(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    const uint32_t level = session.hierarchyLevel();
    if (!token || level == 0) return std::nullopt;
    log().debug("parentSessionIDStringForSession: Checking hierarchyToken '%s' for session %u", *token, session.sessionID());
    std::lock_guard lock(_lock);
    SessionList *list = listFor(_correlatedSessions, *token);
    if (!list || list->empty()) {
        log().error("parentSessionIDStringForSession: ERROR: No sessions found for hierarchyToken %s", *token);
        return std::nullopt;
    }
    if (!contains(*list, &session)) {
        log().notice("parentSessionIDStringForSession: Session %u not found for hierarchyToken %s", session.sessionID(), *token);
        return std::nullopt;
    }
    std::optional<std::string> chain;
    for (int64_t l = static_cast<int64_t>(level) - 1; l >= 0; --l) {
        auto ancestor = getFirstSessionWithHierarchyInSessionList(static_cast<uint32_t>(l), *list);
        if (!ancestor) {
            log().notice("parentSessionIDStringForSession: Found a gap in hierarchy (one of parents missing): incomplete parentSessionID is '%s'",
                         chain.value_or(""));
            break;
        }
        chain = chain ? platform::format("%s.%s", ancestor->sessionIDString(), *chain) : ancestor->sessionIDString();
    }
    return chain;
}

std::shared_ptr<ReportingdSession> ReportingdAgent::parentSessionForChild(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    const uint32_t level = session.hierarchyLevel();
    if (!token || level == 0) return nullptr;
    log().debug("parentSessionForChild: Checking hierarchyToken '%s' for session %u", *token, session.sessionID());
    SessionList *list = listFor(_correlatedSessions, *token);
    if (!list || list->empty()) {
        log().error("parentSessionForChild: ERROR: No sessions found for hierarchyToken %s", *token);
        return nullptr;
    }
    if (!contains(*list, &session)) {
        log().error("parentSessionForChild: ERROR: Session %u not found for hierarchyToken %s", session.sessionID(), *token);
        return nullptr;
    }
    auto parent = getFirstSessionWithHierarchyInSessionList(level - 1, *list);
    if (!parent)
        log().notice("parentSessionForChild: Unable to find session with hierarchy of %d for hierarchyToken '%s'",
                     level - 1, *token);
    return parent;
}

std::shared_ptr<ReportingdSession> ReportingdAgent::getAncestorWithAggregatorForSession(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    const uint32_t level = session.hierarchyLevel();
    if (!token || level == 0) return nullptr;
    SessionList *list = listFor(_correlatedSessions, *token);
    if (!list) return nullptr;
    std::vector<uint32_t> levels;
    for (const auto &s : *list)
        if (s->hierarchyLevel() < level) levels.push_back(s->hierarchyLevel());
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    for (uint32_t l : levels) {
        auto first = getFirstSessionWithHierarchyInSessionList(l, *list);
        if (first && first->hasAggregator()) return first;
    }
    return nullptr;
}

void ReportingdAgent::updateDownstreamSessions(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    if (!token) return;
    std::lock_guard lock(_lock);
    session.updateCombinedSessionID();
    session.syncReportingStates();
    bool aggregates = session.hasAggregator();
    if (session.hierarchyLevel() >= 1 && getAncestorWithAggregatorForSession(session)) {
        session.shutdownSessionAggregation();
        aggregates = true;
    }
    SessionList *list = listFor(_correlatedSessions, *token);
    if (!list) return;
    const SessionList snapshot = *list;
    for (const auto &descendant : snapshot) {
        if (descendant->hierarchyLevel() <= session.hierarchyLevel()) continue;
        log().debug("updateDownstreamSessions: Updating combined session ID and syncing reporting states for session %u",
                    descendant->sessionID());
        descendant->updateCombinedSessionID();
        descendant->syncReportingStates();
        if (aggregates && descendant->hasAggregator()) descendant->shutdownSessionAggregation();
    }
}

void ReportingdAgent::updateSharedDataForSessionSharedData(ReportingdSession &session, const Value &sharedData) {
    const auto token = session.hierarchyToken();
    if (!token || !sharedData.isDictionary()) return;
    Value *data = _sharedData.get(*token);
    if (!data) {
        _sharedData.set(*token, Value::dictionary());
        data = _sharedData.get(*token);
    }
    for (const auto &[key, value] : *sharedData.asDictionary()) data->set(key, value);
}

void ReportingdAgent::removeObjectFromSharedDataForSessionKey(ReportingdSession &session, const std::string &key) {
    const auto token = session.hierarchyToken();
    if (!token) return;
    if (Value *data = _sharedData.get(*token)) data->remove(key);
}

std::optional<Value> ReportingdAgent::sharedDataForSession(ReportingdSession &session) {
    const auto token = session.hierarchyToken();
    if (!token) return std::nullopt;
    const Value *data = _sharedData.get(*token);
    if (!data) return std::nullopt;
    return *data;
}

}  // namespace diagnostics
