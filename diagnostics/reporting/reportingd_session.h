#pragma once
// One client's reporting session in callmetricsd: the exported object of the
// client's connection. It keeps the client's session and user information,
// builds its backends from the store bag of its client type, stamps, wraps
// and forwards every message to the backends that accept its category,
// flushes and uploads through them, and reports a start message when it
// starts and an end message with health figures when it ends (its last
// release). Sessions of one hierarchy token chain their IDs, follow their
// parent's states, aggregate in the top-most client and share data; the
// agent keeps the hierarchy.

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/reporting/connectivity_helper.h"
#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/runtime.h"

namespace diagnostics {

class ReportingdSession;

// What a session asks of the agent.
class ReportingdSessionDelegate {
  public:
    virtual ~ReportingdSessionDelegate() = default;
    // The agent lock, recursive; sessions take it around the shared data
    // and the hierarchy.
    virtual std::recursive_mutex &agentLock() = 0;
    virtual std::optional<Value> storebagForSession(ReportingdSession &session) = 0;
    virtual std::optional<std::string> storebagVersionForSession(ReportingdSession &session) = 0;
    virtual std::optional<std::string> parentSessionIDStringForSession(ReportingdSession &session) = 0;
    virtual void updateCorrelatedSessions(ReportingdSession &session) = 0;
    virtual std::shared_ptr<ReportingdSession> getAncestorWithAggregatorForSession(ReportingdSession &session) = 0;
    virtual void updateDownstreamSessions(ReportingdSession &session) = 0;
    virtual std::shared_ptr<ReportingdSession> parentSessionForChild(ReportingdSession &session) = 0;
    virtual void updateSharedDataForSessionSharedData(ReportingdSession &session, const Value &sharedData) = 0;
    virtual void removeObjectFromSharedDataForSessionKey(ReportingdSession &session, const std::string &key) = 0;
    virtual std::optional<Value> sharedDataForSession(ReportingdSession &session) = 0;
    virtual void addAgentHealthInfoForSessionPayload(ReportingdSession &session, Value &payload) = 0;
    virtual std::string description() const = 0;
};

using Backends = std::map<std::string, std::shared_ptr<RTCReportingBackend>>;

// The backends a store-bag section makes for a session (none without a
// section or session information).
std::optional<Backends> createBackends(const Value *storebag, const Value *sessionInfo, const Value &userInfo,
                                       const char *deviceID);

class ReportingdSession : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ReportingdSession, platform::runtime::QFObject)
    using Id = platform::runtime::Id;

    ReportingdSession() = default;  // for the runtime; never used
    // connection may be null (tests drive a session without one).
    static std::shared_ptr<ReportingdSession> initWithSessionDelegateConnection(
        std::shared_ptr<ReportingdSessionDelegate> delegate, std::shared_ptr<platform::proxy::Connection> connection);
    ~ReportingdSession() override;

    // ClientSessionInterface, as it crosses.
    void setSessionInfoUserInfoFrameworksToCheckHasAggregationBlock(Id sessionInfo, Id userInfo, Id frameworks,
                                                                    bool hasAggregationBlock);
    void startConfigWithCompletionHandler(std::function<void(Id)> completion);
    void fetchStatesWithUserInfoCompletionHandler(Id userInfo, std::function<void(Id)> completion);
    void fetchDisplayURL(std::function<void(Id)> completion);
    void sendMessageWithDictionaryReply(Id message, std::function<void(Id)> reply);
    void flushMessagesWithCompletion(std::function<void(Id, Id)> completion);
    void finishSessionGracefully();
    void uploadFileAtPathExtensionTokenCompletionHandler(Id path, Id token, std::function<void(bool)> completion);
    void uploadLogDataCompletionHandler(Id logData, std::function<void(bool, Id)> completion);
    void sendMessageWithSessionInfoUserInfoCategoryTypePayloadReply(Id sessionInfo, Id userInfo, uint16_t category,
                                                                    uint16_t type, Id payload,
                                                                    std::function<void(Id)> reply);
    void updateSharedDataWithDictionary(Id dictionary);
    void updateSharedDataForKeyValue(Id key, Id value);
    void setDigestKeyAlgorithm(Id key, int32_t algorithm);

    // The same in plain values.
    void setSessionInfo(const Value &sessionInfo, const Value &userInfo, const Value &frameworks,
                        bool hasAggregationBlock);
    std::optional<Value> startConfig();
    std::optional<std::string> sendMessageWithDictionaryError(const Value &message, Error *error = nullptr);
    void internalFlushMessagesWithCompletion(RTCReportingBackend::FlushCompletion completion);
    bool uploadFileWithURLExtensionToken(const std::string &path, const std::string &token);
    bool uploadLogData(const Value &logData);
    std::string sendMessageWithSessionInfo(const Value &sessionInfo, const Value &userInfo, uint16_t category,
                                           uint16_t type, const Value &payload);
    static void sendMessageWithSessionInfoUserInfoStorebagCategoryTypePayload(const Value &sessionInfo,
                                                                              const Value &userInfo,
                                                                              const Value &storebag,
                                                                              uint16_t category, uint16_t type,
                                                                              const Value &payload);
    std::string displayURL() const;
    void updateSharedData(const Value &dictionary);
    void updateSharedDataForKey(const std::string &key, const Value &value);
    void setDigestKey(const Bytes &key, int32_t algorithm);

    void createBackendsWithStorebag(const Value &storebag);
    void updateUserInfoForBackends();
    void updateReportingStates();
    void syncReportingStates();
    std::optional<Value> fetchReportingStates() const;
    void updateSessionWithDefaultSessionInfo();
    void receivedUserInfo(const Value &userInfo);
    void sendStartMessage();
    void internalSendMessageTimestampMethodRespCode(const Value &payload, uint16_t method, uint16_t respCode);
    uint32_t batchedEventsSize() const;

    // The hierarchy.
    uint32_t hierarchyLevel() const;
    std::optional<std::string> hierarchyToken() const;
    bool hasHierarchyToken() const;
    void updateCombinedSessionID();
    void aggregateMessageTimestampCategoryTypePayload(const Value &message, double timestamp, uint16_t category,
                                                      uint16_t type, const Value &payload);
    void sendToAggregatorTimestampCategoryTypePayload(const Value &message, double timestamp, uint16_t category,
                                                      uint16_t type, const Value &payload);
    void shutdownSessionAggregation();

    // Properties.
    uint32_t sessionID() const { return _sessionID; }
    void setSessionID(uint32_t v) { _sessionID = v; }
    const std::string &sessionIDString() const { return _sessionIDString; }
    std::optional<std::string> storebagVersion() const;
    void setStorebagVersion(std::optional<std::string> v);
    Value userInfo() const;
    Value sessionInfo() const;
    int64_t clientType() const;
    bool hasAggregator() const { return _hasAggregator; }
    void setHasAggregator(bool v) { _hasAggregator = v; }
    // A copy of the backends (tests and the agent look at them).
    Backends backends() const;
    // Tests give a session backends of their own making.
    void setBackendsForTesting(Backends backends);
    std::string description() const override;

  private:
    std::shared_ptr<RTCReportingBackend> backendNamed(const char *name) const;

    std::atomic<uint32_t> _sessionID{0};
    mutable std::mutex _mutex;  // the values below that other sessions' threads read
    Value _sessionInfo;
    Value _userInfo;
    Value _frameworks;
    Backends _backends;
    bool _hasBackends = false;
    std::optional<Value> _hierarchyDictionary;
    std::optional<std::string> _storebagVersion;
    platform::crypto::SecretBytes _digestKey;
    int32_t _digestAlgorithm = 0;

    std::shared_ptr<ReportingdSessionDelegate> _sessionDelegate;
    std::string _sessionIDString;
    char _deviceid[41] = {};
    std::shared_ptr<platform::proxy::Connection> _connection;
    std::atomic<bool> _hasAggregator{false};
    std::atomic<bool> _hasFinishedGracefully{false};
    std::shared_ptr<ReportingSessionConnectivityHelper> _connectivityHelper;
    std::optional<uid_t> _clientUID;
    gid_t _clientGID = 0;
};

}  // namespace diagnostics
