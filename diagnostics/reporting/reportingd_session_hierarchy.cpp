// The session's side of the hierarchy: its token and level, the combined
// session ID, following the parent's states, and aggregation.

#include "diagnostics/reporting/reporting_utilities.h"
#include "diagnostics/reporting/reportingd_session.h"
#include "platform/archive/value_objects.h"
#include "platform/rtcreporting/rtcreporting.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;
using platform::runtime::Id;

// Absent dictionary, missing level and non-numeric level all read as 0, the same answer a root
// session gives. syncReportingStates calls this with the agent lock held, so _mutex comes after
// the agent lock; code holding _mutex must not go on to take the agent lock.
uint32_t ReportingdSession::hierarchyLevel() const {
    std::lock_guard lock(_mutex);
    if (!_hierarchyDictionary) return 0;
    const Value *level = _hierarchyDictionary->get(rtc::kRTCReportingHierarchyTokenLevel);
    if (!level || !level->isNumber()) return 0;
    return static_cast<uint32_t>(integerOf(*level));
}

std::optional<std::string> ReportingdSession::hierarchyToken() const {
    std::lock_guard lock(_mutex);
    if (!_hierarchyDictionary) return std::nullopt;
    const Value *token = _hierarchyDictionary->get(rtc::kRTCReportingHierarchyTokenTokenID);
    if (!token || !token->isString()) return std::nullopt;
    return *token->asString();
}

// Appends this session's ID to the chain the delegate returns: a chain of "12.34" and an own ID of
// "56" give "12.34.56". With no chain the backends keep the combined ID they had.
void ReportingdSession::updateCombinedSessionID() {
    auto chain = _sessionDelegate->parentSessionIDStringForSession(*this);
    if (!chain) return;
    const std::string combined = platform::format("%s.%s", *chain, _sessionIDString);
    reportingLog().debug("updateCombinedSessionID: Updating combined session ID '%s' for session %u backends",
                         combined, sessionID());
    for (auto &[name, backend] : backends()) backend->setCorrelatedSessionID(combined);
}

// Copies the parent's backend states onto this session's backends, paired by name. The agent lock
// is held throughout, and state() waits on a backend's state queue meanwhile, so work on a state
// queue must not wait for the agent lock.
void ReportingdSession::syncReportingStates() {
    std::lock_guard lock(_sessionDelegate->agentLock());
    auto parent = _sessionDelegate->parentSessionForChild(*this);
    const Backends mine = backends();
    if (!parent) {
        // A session at level 0 normally has no parent, so only deeper levels are logged. Either
        // way the states stay as they were.
        if (hierarchyLevel() != 0)
            for (auto &[name, backend] : mine)
                reportingLog().notice("syncReportingStates: child session %u (backend %s) with hierarchy %d is missing its parent",
                                      sessionID(), name, hierarchyLevel());
        return;
    }
    const Backends theirs = parent->backends();
    for (auto &[name, backend] : mine) {
        // A backend that is sampled out stays out, even when the parent's is enabled.
        if (backend->state() == RTCReportingBackendStateSampledOut) continue;
        auto it = theirs.find(name);
        // A backend the parent lacks has no state to follow, so it is switched off here.
        if (it == theirs.end()) {
            backend->setState(RTCReportingBackendStateDisabled);
            continue;
        }
        const int32_t state = it->second->state();
        // The parent's state is taken as it is, Pending included, so a child synced before its
        // parent has settled needs another sync. The threshold is copied too, and a parent without
        // one clears the child's.
        backend->setState(state);
        backend->setSamplingThreshold(it->second->samplingThreshold());
        reportingLog().debug("HTTPSPostBackend(syncReportingStates): %s: state and sampling rate updated to %d, %.02f%%",
                             name, state, it->second->samplingThreshold().value_or(0.0));
    }
}

void ReportingdSession::aggregateMessageTimestampCategoryTypePayload(const Value &message, double timestamp,
                                                                     uint16_t category, uint16_t type,
                                                                     const Value &payload) {
    Value aggregated;
    // User information is written last and wins on a shared key: payload {a:1, b:2} with user
    // information {b:3} goes out as {a:1, b:3}. A payload that is not a dictionary is dropped and
    // travels as null.
    if (payload.isDictionary()) {
        aggregated = payload;
        const Value user = userInfo();
        if (const auto *entries = user.asDictionary())
            for (const auto &[key, value] : *entries) aggregated.set(key, value);
    }
    std::shared_ptr<ReportingdSession> target;
    {
        // The lock covers only the lookup, so the remote call below runs outside this scope; the
        // shared pointer keeps the ancestor alive after the release.
        std::lock_guard lock(_sessionDelegate->agentLock());
        target = _sessionDelegate->getAncestorWithAggregatorForSession(*this);
    }
    // An ancestor with an aggregator takes precedence over this session's own. With neither, the
    // message is not aggregated.
    if (target) target->sendToAggregatorTimestampCategoryTypePayload(message, timestamp, category, type, aggregated);
    else if (hasAggregator()) sendToAggregatorTimestampCategoryTypePayload(message, timestamp, category, type, aggregated);
}

void ReportingdSession::sendToAggregatorTimestampCategoryTypePayload(const Value &message, double timestamp,
                                                                     uint16_t category, uint16_t type,
                                                                     const Value &payload) {
    if (!_connection) return;
    auto proxy = _connection->remoteObjectProxyWithErrorHandler([](const Error &error) {
        reportingLog().error("sendMessageWithDictionary: Failed to get remote object proxy: %s",
                             error.localizedDescription());
    });
    // Null values become empty Ids without conversion; shutdownSessionAggregation relies on this
    // for its empty message.
    Id m = message.isNull() ? Id() : platform::archive::objectFromValue(message);
    Id p = payload.isNull() ? Id() : platform::archive::objectFromValue(payload);
    // The arguments must follow the order of the selector's parts.
    proxy->send(platform::runtime::selector("sendMessageToClient:timestamp:category:type:payload:"), m, timestamp,
                category, type, p);
}

void ReportingdSession::shutdownSessionAggregation() {
    reportingLog().debug("shutdownSessionAggregation: Disable aggregation module for session %u", sessionID());
    // The client gets one call with empty objects and zeros. Clearing the flag afterwards makes a
    // later shutdown send nothing and stops aggregateMessage from falling back to this session.
    if (_hasAggregator) sendToAggregatorTimestampCategoryTypePayload(Value(), 0, 0, 0, Value());
    _hasAggregator = false;
}

}  // namespace diagnostics
