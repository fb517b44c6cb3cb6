#pragma once
// The common base of the reporting backends: the identity of the session and
// of the device, the reporting state (on the backend's serial state queue),
// the allow and deny lists of message categories, the sampling draw and the
// digest key; and the factory that turns a store-bag backend name into the
// backend of that name.

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/urlload/request.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace diagnostics {

using platform::Bytes;
using platform::Error;
using platform::Value;

enum RTCReportingBackendState : int32_t {
    RTCReportingBackendStatePending = 0,
    RTCReportingBackendStateDisabled = 1,
    RTCReportingBackendStateEnabled = 2,
    RTCReportingBackendStateSampledOut = 3,
};

// The flag of a message.
inline constexpr int32_t kRTCReportingMessageFlagRealtime = 1;
inline constexpr int32_t kRTCReportingMessageFlagSamplingOverride = 2;

// Carries the backends' HTTP requests (ReportingSessionConnectivityHelper).
class ReportingSessionConnectivityInterface {
  public:
    using PostCompletion = std::function<void(std::optional<Bytes> data,
                                              std::optional<platform::urlload::URLResponse> response,
                                              std::optional<Error> error)>;
    virtual ~ReportingSessionConnectivityInterface() = default;
    virtual void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                               PostCompletion completion) = 0;
};

// The label of a client type (the sender of posted events); "UNKNOWN" out
// of range.
const char *clientTypeLabel(int32_t clientType);

class RTCReportingBackend : public std::enable_shared_from_this<RTCReportingBackend> {
  public:
    using FlushCompletion = std::function<void(std::optional<std::string>, std::optional<Error>)>;

    // The backend of that name, or null (unknown name, an adaptor backend on
    // a device without it, or its initialiser refused the profile).
    static std::shared_ptr<RTCReportingBackend> newBackendWithNameProfileProductFamilyClientType(
        const std::string &name, const Value &profile, const std::string &productFamily, int32_t clientType);
    static std::string convertIntoSHA256(const std::string &text);

    RTCReportingBackend(std::string name, Value profile, std::string productFamily);
    virtual ~RTCReportingBackend();
    RTCReportingBackend(const RTCReportingBackend &) = delete;
    RTCReportingBackend &operator=(const RTCReportingBackend &) = delete;

    virtual void cleanup() {}
    void setReportingSessionConnectivityDelegate(std::weak_ptr<ReportingSessionConnectivityInterface> delegate);
    std::shared_ptr<ReportingSessionConnectivityInterface> reportingSessionConnectivityDelegate() const;
    void setSelfVersion(const std::string &version);

    int32_t state() const;
    void setState(int32_t state);
    virtual void updateState() { setState(RTCReportingBackendStateEnabled); }

    // The backend's own send; the text for the message log, or none.
    virtual std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                                       const timeval &timestamp,
                                                                                       uint16_t method,
                                                                                       uint16_t respCode,
                                                                                       uint16_t eventID, int32_t flag);
    void setStartTimestamp(const timeval &timestamp);
    // What the session calls: numbers the event, then sends it.
    std::optional<std::string> sendMessageTimestampMethodRespCodeFlag(const Value &payload, const timeval &timestamp,
                                                                       uint16_t method, uint16_t respCode,
                                                                       int32_t flag);
    virtual std::optional<std::string> flushMessagesWithCompletion(FlushCompletion completion);
    virtual bool uploadFileAtPathExtensionToken(const std::string &path, const std::string &token);
    virtual bool uploadLogData(const Value &logData);
    virtual void setCorrelatedSessionID(const std::string &combined) { setCombinedSessionIDString(combined); }
    bool isWhitelistedEvent(uint16_t category) const;
    bool isBlacklistedEvent(uint16_t category) const;
    virtual uint32_t batchedEventsSize() const { return 0; }

    // Properties.
    const Value &profile() const { return _profile; }
    const std::string &name() const { return _name; }
    uint32_t sessionID() const { return _sessionID; }
    void setSessionID(uint32_t v) { _sessionID = v; }
    std::optional<std::string> combinedSessionIDString() const;
    void setCombinedSessionIDString(std::optional<std::string> v);
    int32_t compType() const { return _compType; }
    void setCompType(int32_t v) { _compType = v; }
    uint16_t clientVersion() const { return _clientVersion; }
    void setClientVersion(uint16_t v) { _clientVersion = v; }
    const char *udid() const { return _udid; }
    void setUdid(const char *v) { _udid = v; }
    std::optional<std::string> displayURL() const;
    void setDisplayURL(std::optional<std::string> v);
    const std::string &productVersion() const { return _productVersion; }
    void setProductVersion(std::string v) { _productVersion = std::move(v); }
    const std::string &buildVersion() const { return _buildVersion; }
    void setBuildVersion(std::string v) { _buildVersion = std::move(v); }
    const std::string &hardwareType() const { return _hardwareType; }
    void setHardwareType(std::string v) { _hardwareType = std::move(v); }
    const std::string &productFamily() const { return _productFamily; }
    Value userInfoDict() const;
    void setUserInfoDict(const Value &v);
    bool isInternal() const { return _isInternal; }
    void setIsInternal(bool v) { _isInternal = v; }
    bool requireUserInfo() const { return _requireUserInfo; }
    void setRequireUserInfo(bool v) { _requireUserInfo = v; }
    bool batchEvents() const { return _batchEvents; }
    void setBatchEvents(bool v) { _batchEvents = v; }
    double samplingFactor() const { return _samplingFactor; }
    void setSamplingFactor(double v) { _samplingFactor = v; }
    std::optional<double> samplingThreshold() const;
    void setSamplingThreshold(std::optional<double> v);
    // The request digest's key: held wiped on release, never logged.
    platform::crypto::SecretBytes digestKey() const;
    void setDigestKey(platform::crypto::ByteView v);
    int32_t digestAlgorithm() const { return _digestAlgorithm; }
    void setDigestAlgorithm(int32_t v) { _digestAlgorithm = v; }
    uint8_t selfVersionMajor() const { return _selfVersionMajor; }
    uint8_t selfVersionMiddle() const { return _selfVersionMiddle; }
    uint8_t selfVersionMinor() const { return _selfVersionMinor; }
    double startTimeStamp() const { return _startTimeStamp; }
    uint16_t eventID() const { return _eventID; }
    // The allow and deny lists of message categories (none: absent).
    void setEventWhitelist(std::optional<Value::Array> list);
    void setEventBlacklist(std::optional<Value::Array> list);
    // Who the session's client is (its user and group), for uploads of
    // the client's files.
    void setClientCredentials(uid_t uid, gid_t gid) { _clientUID = uid, _clientGID = gid; }
    std::optional<uid_t> clientUID() const { return _clientUID; }
    gid_t clientGID() const { return _clientGID; }

  protected:
    // The state, read by work that already runs on the state queue.
    int32_t stateOnStateQueue() const { return _state; }

    const Value _profile;
    const std::string _name;
    std::string _productVersion, _buildVersion, _hardwareType;
    const std::string _productFamily;
    double _startTimeStamp = 0;
    std::atomic<uint32_t> _sessionID{0};
    std::atomic<int32_t> _compType{0};
    std::atomic<uint16_t> _clientVersion{0};
    std::atomic<uint16_t> _eventID{0};
    uint8_t _selfVersionMajor = 0, _selfVersionMiddle = 0, _selfVersionMinor = 0;
    std::atomic<bool> _isInternal{false}, _requireUserInfo{false}, _batchEvents{false};
    const char *_udid = nullptr;
    double _samplingFactor = 0;
    const std::shared_ptr<platform::dispatch::Queue> _stateQueue;
    std::atomic<int32_t> _digestAlgorithm{0};
    std::optional<uid_t> _clientUID;
    gid_t _clientGID = 0;

  private:
    int32_t _state = RTCReportingBackendStatePending;  // on _stateQueue
    mutable std::mutex _mutex;  // the copied properties below
    std::optional<std::string> _combinedSessionIDString;
    std::optional<std::string> _displayURL;
    Value _userInfoDict;
    std::optional<double> _samplingThreshold;
    platform::crypto::SecretBytes _digestKey;
    std::optional<Value::Array> _eventWhitelist;
    std::optional<Value::Array> _eventBlacklist;
    std::weak_ptr<ReportingSessionConnectivityInterface> _reportingSessionConnectivityDelegate;
};

}  // namespace diagnostics
