#pragma once
// The backend that posts a client's events over HTTPS as JSON documents.
//
// Configuration (https_post_backend.cpp): the store-bag profile's client
// entries, the reporting preferences and the diagnostics consent decide the
// post URLs, the filters and the reporting state (consent, country, device,
// sampling). Sending (https_post_backend_posts.cpp): a message becomes an
// event; events are posted at once (realtime) or batched per method until
// a threshold or a flush; every post is one JSON message, gzipped when that
// is smaller, with the client's headers and, when the client gave a key,
// the HMAC-SHA1 digest header.
//
// The batch and its per-method counts live on the state queue; the
// configuration under a mutex of its own, since a session updates it from
// its parent's context too. The digest key stays in memory, never logged.

#include <sys/time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/reporting/rtc_reporting_backend.h"

namespace diagnostics {

// One event filter of the matched client.
struct filterTag {
    int32_t method = -1;  // -1: any
    int32_t status = -1;  // -1: any
    int32_t action = 0;   // 0 none, 1 remove the field, 2 its SHA-256 text
    std::string key;      // compared case-insensitively
};

inline constexpr int32_t kHTTPSPostDefaultEventThreshold = 49;

class HTTPSPostBackend : public RTCReportingBackend {
  public:
    // Null without a profile or product family, or without "clients".
    static std::shared_ptr<HTTPSPostBackend> initWithNameProfileProductFamily(const std::string &name,
                                                                             const Value &profile,
                                                                             const std::string &productFamily);
    HTTPSPostBackend(std::string name, Value profile, std::string productFamily);
    ~HTTPSPostBackend() override;

    // Profile and reporting state.
    void createFiltersFromArray(const Value::Array &filters);
    // An empty or absent list gives whitelist, an absent string its
    // negation; otherwise whether an element equals (contains, for the
    // second) the string, case-insensitively.
    static bool matchExactStringWithListWholeStringWhitelist(const Value *list, const std::string *string,
                                                             bool whitelist);
    static bool matchStringWithListWholeStringWhitelist(const Value *list, const std::string *string, bool whitelist);
    bool updatePostLink(const Value &client);
    static bool matchClientNameAndServiceIDClientNameServiceID(const Value &client, const std::string *clientName,
                                                               const std::string *serviceID);
    void resetBackendStateWithClient(const Value *client);
    bool isFrameworkEnabledForClient(const Value &client) const;
    int32_t updateBackendState();
    void updateState() override;
    std::optional<std::string> postURL() const;
    void setPostURL(std::optional<std::string> url);

    // Events, batches and posts.
    Value newEventDictfromPayloadTimestampMethodRespCodeEventID(const Value &clientData, const timeval &timestamp,
                                                               uint16_t method, uint16_t respCode, uint16_t eventID);
    std::optional<std::string> batchEvent(Value event);
    void prepareEventForMessageFrameworkData(Value &event, const Value *frameworkData) const;
    // The compact JSON message of the events, or none; the pretty text
    // into *pretty when message logging applies.
    std::optional<Bytes> createMessageForPostAndLoggingPrettyJsonString(Value::Array events,
                                                                        std::optional<std::string> *pretty) const;
    void postJSONMessageWithFlagMethodResponseCodeCompletion(const Bytes &message, int32_t flag,
                                                             std::optional<uint16_t> method,
                                                             std::optional<uint16_t> responseCode,
                                                             FlushCompletion completion);
    void filterEvent(Value &event) const;
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                               const timeval &timestamp,
                                                                               uint16_t method, uint16_t respCode,
                                                                               uint16_t eventID,
                                                                               int32_t flag) override;
    std::optional<std::string> flushMessagesWithCompletion(FlushCompletion completion) override;
    void setCorrelatedSessionID(const std::string &combined) override;
    uint32_t batchedEventsSize() const override;

    // What tests look at.
    std::optional<std::string> realtimePostURL() const;
    int32_t eventThreshold() const;
    int32_t extrasOnInternal() const;
    int32_t dnuType() const;
    bool dnuEnabled() const { return _dnuEnabled; }
    std::optional<double> overrideSampling() const;
    bool isImmutable() const;
    bool shouldUseWiFiOnly() const;
    std::vector<filterTag> filters() const;
    std::optional<std::string> customClientID() const;
    Value::Array batchedEvents() const;
    // Consent and environment as the platform gave them at init.
    void setDnuEnabledForTesting(bool enabled) { _dnuEnabled = enabled; }
    void setEnvironmentTypeForTesting(int64_t environment) { _environmentType = environment; }

  private:
    std::string clientIdentifier() const;
    bool hasBatchedEvents() const;
    bool messageLoggingApplies() const;

    mutable std::mutex _configMutex;  // the fields up to _immutable
    std::optional<std::string> _postURL;
    bool _useDefaultPostURL = false;
    std::optional<std::string> _realtimePostURL;
    bool _useDefaultRealtimePostURL = false;
    std::vector<filterTag> _filters;
    int32_t _dnuType = 0;
    int32_t _eventThreshold = kHTTPSPostDefaultEventThreshold;
    int32_t _extrasOnInternal = 0;
    std::optional<double> _overrideSampling;
    std::string _uuidRespectDnu;
    std::string _uuidOverrideDnu;
    std::optional<std::string> _uuidCustom;
    bool _immutable = false;
    bool _shouldUseWiFiOnly = false;

    std::atomic<bool> _dnuEnabled{false};
    bool _forceEventLogging = false;
    int64_t _environmentType = 0;

    // On the state queue.
    std::optional<Value::Array> _batchedEvents;
    std::map<int64_t, int32_t> _eventMethodCounts;
};

}  // namespace diagnostics
