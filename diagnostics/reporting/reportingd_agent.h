#pragma once
// callmetricsd's one agent: the listener's delegate (entitled clients get a
// session per connection), the registry of live sessions with its keep-alive
// transaction, the store-bag cache, the hierarchy of correlated sessions and
// their shared data, all under one recursive lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/reporting/reportingd_session.h"
#include "platform/proxy/listener.h"

namespace diagnostics {

inline constexpr const char *kStorebagData = "StorebagData";
inline constexpr const char *kStorebagVersion = "StorebagVersion";
inline constexpr const char *kStorebagFetchTime = "StorebagFetchTime";
inline constexpr const char *kStorebagFetchState = "StorebagFetchState";
inline constexpr const char *kStorebagMaxAge = "StorebagMaxAge";
inline constexpr const char *kStorebagLastModified = "StorebagLastModified";
inline constexpr const char *kFetchSuccessful = "Fetch Successful";
inline constexpr const char *kFetchFailure = "Fetch Failure";

// The health report's code of a client type ("Unknown" outside 5 to 23).
std::string clientTypeCode(int64_t clientType);

class ReportingdAgent : public ReportingdSessionDelegate,
                        public platform::proxy::ListenerDelegate,
                        public std::enable_shared_from_this<ReportingdAgent> {
  public:
    ReportingdAgent() = default;
    ~ReportingdAgent() override = default;

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
    std::shared_ptr<ReportingdSession> createReportingSessionWithDelegateConnection(
        std::shared_ptr<ReportingdSessionDelegate> delegate, std::shared_ptr<platform::proxy::Connection> connection);
    void invalidateReportingSession(const std::shared_ptr<ReportingdSession> &session);

    // ReportingdSessionDelegate.
    std::recursive_mutex &agentLock() override { return _lock; }
    std::optional<Value> storebagForSession(ReportingdSession &session) override;
    std::optional<std::string> storebagVersionForSession(ReportingdSession &session) override;
    std::optional<std::string> parentSessionIDStringForSession(ReportingdSession &session) override;
    void updateCorrelatedSessions(ReportingdSession &session) override;
    std::shared_ptr<ReportingdSession> getAncestorWithAggregatorForSession(ReportingdSession &session) override;
    void updateDownstreamSessions(ReportingdSession &session) override;
    std::shared_ptr<ReportingdSession> parentSessionForChild(ReportingdSession &session) override;
    void updateSharedDataForSessionSharedData(ReportingdSession &session, const Value &sharedData) override;
    void removeObjectFromSharedDataForSessionKey(ReportingdSession &session, const std::string &key) override;
    std::optional<Value> sharedDataForSession(ReportingdSession &session) override;
    void addAgentHealthInfoForSessionPayload(ReportingdSession &session, Value &payload) override;
    std::string description() const override;

    static std::shared_ptr<ReportingdSession> getFirstSessionWithHierarchyInSessionList(
        uint32_t level, const std::vector<std::shared_ptr<ReportingdSession>> &list);
    uint32_t addSessionHealthInfoHealthReport(ReportingdSession &session, Value &report);
    // The caller holds the agent lock.
    void fetchAndCacheStorebag(int64_t clientType);

    // What tests look at and set.
    size_t sessionCount();
    size_t hierarchyTokenCount();
    bool transactionOpen();
    Value cachedStorebags();
    // Seconds since 1970 as the cache sees them.
    void setClockForTesting(std::function<double()> clock);

  private:
    double now() const;

    std::recursive_mutex _lock;
    std::vector<std::shared_ptr<ReportingdSession>> _sessionList;
    Value _cachedStorebags = Value::dictionary();
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<ReportingdSession>>>> _correlatedSessions;
    Value _sharedData = Value::dictionary();
    bool _transactionOpen = false;
    std::function<double()> _clock;
};

}  // namespace diagnostics
