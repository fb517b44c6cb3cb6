// The sending side of HTTPSPostBackend: events, the batch, the JSON message
// and the request.

#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <rapidjson/encodings.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "diagnostics/reporting/https_post_backend.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/base/utf8.h"
#include "platform/crypto/digest.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/timezone/timezone.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;

namespace {

const platform::log::Handle &log() { return reportingLog(); }

bool equalsIgnoringCase(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

const std::string *stringEntry(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    return v ? v->asString() : nullptr;
}

int32_t timezoneOffset() {
    const auto name = platform::timezone::systemTimeZoneName();
    if (!name) return 0;
    const auto offset = platform::timezone::offsetAt(
        *name, platform::Value::Date::fromUnixTime(static_cast<double>(::time(nullptr))).secondsSinceReference);
    return offset ? offset->secondsFromGMT : 0;
}

// Bytes in memory as the encodings' input stream.
struct ByteStream {
    using Ch = char;
    const char *at;
    const char *end;
    Ch Peek() const { return at < end ? *at : '\0'; }
    Ch Take() { return at < end ? *at++ : '\0'; }
    size_t Tell() const { return 0; }
};
struct NoOutput {
    using Ch = char;
    void Put(Ch) {}
};

bool isValidUTF8(const std::string &text) {
    bool ascii = true;
    for (unsigned char c : text) ascii &= c < 0x80;
    if (ascii) return true;
    ByteStream in{text.data(), text.data() + text.size()};
    NoOutput out;
    while (in.at < in.end)
        if (!rapidjson::UTF8<>::Validate(in, out)) return false;
    return true;
}

// Writes what JSON can hold of an event field; false for the rest (arrays,
// dictionaries, data, non-finite numbers), which the event loses.
template <class Writer>
bool writeField(Writer &writer, const std::string &key, const Value &value) {
    auto writeKey = [&] {
        if (isValidUTF8(key)) writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
        else {
            const std::string fixed = platform::withBadUTF8Replaced(key);
            writer.Key(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
        }
    };
    switch (value.type()) {
    case Value::Type::String: {
        const std::string &text = *value.asString();
        writeKey();
        if (isValidUTF8(text)) {
            writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        } else {
            const std::string fixed = platform::withBadUTF8Replaced(text);
            writer.String(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
        }
        return true;
    }
    case Value::Type::Int: writeKey(); writer.Int64(*value.asInt()); return true;
    case Value::Type::UInt: writeKey(); writer.Uint64(*value.asUInt()); return true;
    case Value::Type::Bool: writeKey(); writer.Bool(*value.asBool()); return true;
    case Value::Type::Real: {
        const double d = *value.asReal();
        if (!std::isfinite(d)) return false;
        writeKey();
        writer.Double(d);
        return true;
    }
    case Value::Type::Date:
        writeKey();
        writer.Double(finiteOrMinusOne(value.asDate()->unixTime()));
        return true;
    default: return false;
    }
}

// The message {"postTime", "clientId", "events"}; the fields JSON cannot
// hold are logged when `logDropped`.
template <class Writer>
void writeMessage(Writer &writer, const Value::Array &events, double postTime, const std::string &clientId,
                  bool logDropped) {
    writer.StartObject();
    writer.Key("postTime");
    writer.Double(postTime);
    writer.Key("clientId");
    writer.String(clientId.data(), static_cast<rapidjson::SizeType>(clientId.size()));
    writer.Key("events");
    writer.StartArray();
    for (const auto &event : events) {
        writer.StartObject();
        if (const auto *pairs = event.asDictionary()) {
            for (const auto &[key, value] : *pairs) {
                if (writeField(writer, key, value) || !logDropped) continue;
                log().error("HTTPSPostBackend(createMessageForPostAndLogging): QFJSONSerialization unable to handle "
                            "key: %s, value: %s",
                            key, value.description());
            }
        }
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

std::string digestText(const Bytes &digest) {
    static const char *hex = "0123456789abcdef";
    std::string text = "<";
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i && i % 4 == 0) text.push_back(' ');
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    text.push_back('>');
    return text;
}

std::string versionText(uint8_t major, uint8_t middle, uint8_t minor) {
    return platform::format("%u.%u%s", major, middle, minor ? platform::format(".%u", minor) : std::string());
}

}  // namespace

Value HTTPSPostBackend::newEventDictfromPayloadTimestampMethodRespCodeEventID(const Value &clientData,
                                                                             const timeval &timestamp,
                                                                             uint16_t method, uint16_t respCode,
                                                                             uint16_t eventID) {
    Value event = clientData.isDictionary() ? clientData : Value::dictionary();
    const double start = _startTimeStamp;
    const double whole = std::isfinite(start) ? std::trunc(start) : 0;
    const int64_t seconds = whole >= 9.2e18 || whole <= -9.2e18 ? 0 : static_cast<int64_t>(whole);
    const int64_t startTS = seconds - seconds % 60;
    event.set("_startTS", Value(startTS));
    event.set("_sender", Value(clientTypeLabel(compType())));
    event.set("_clientVersion", Value(int64_t{clientVersion()}));
    if (auto combined = combinedSessionIDString()) event.set("_sessionID", Value(*combined));
    const int32_t type = compType();
    if (type == 7 || (isInternal() && (type == 11 || type == 13))) event.set("_sessionID", Value(int64_t{sessionID()}));
    event.set("_eventNumber", Value(int64_t{eventID}));
    event.set("_method", Value(int64_t{method}));
    event.set("_status", Value(int64_t{respCode}));
    const double clientTS = finiteOrMinusOne(static_cast<double>(startTS) + (secondsFromTimeval(timestamp) - start));
    event.set("_clientTS", Value(clientTS));
    event.set("eventTime", Value(clientTS));
    event.set("_productFamily", Value(_productFamily));
    event.set("_productModel", Value(hardwareType()));
    if (!productVersion().empty()) event.set("_osVersion", Value(productVersion()));
    if (!buildVersion().empty()) event.set("_build", Value(buildVersion()));
    event.set("_internal", Value(int64_t{isInternal() ? 1 : 0}));
    event.set("_reportVers", Value(versionText(_selfVersionMajor, _selfVersionMiddle, _selfVersionMinor)));
    event.set("_timezoneOffset", Value(int64_t{timezoneOffset()}));
    return event;
}

void HTTPSPostBackend::prepareEventForMessageFrameworkData(Value &event, const Value *frameworkData) const {
    const Value user = userInfoDict();
    if (const auto *pairs = user.asDictionary())
        for (const auto &[key, value] : *pairs) event.set(key, value);
    if (const auto *pairs = frameworkData ? frameworkData->asDictionary() : nullptr)
        for (const auto &[key, value] : *pairs) event.set(key, value);
    filterEvent(event);
}

void HTTPSPostBackend::filterEvent(Value &event) const {
    std::vector<filterTag> filters;
    {
        std::lock_guard lock(_configMutex);
        if (_filters.empty()) return;
        filters = _filters;
    }
    auto *fields = event.asDictionary();
    if (!fields) return;
    const Value *methodValue = event.get("_method");
    const Value *statusValue = event.get("_status");
    const int64_t method = methodValue ? integerOf(*methodValue) : 0;
    const int64_t status = statusValue ? integerOf(*statusValue) : 0;
    for (auto it = fields->begin(); it != fields->end();) {
        const filterTag *applies = nullptr;
        for (const auto &filter : filters) {
            if (filter.key.size() != it->first.size() ||
                !equalsIgnoringCase(it->first, filter.key.c_str()))
                continue;
            if ((filter.method == -1 || filter.method == method) && (filter.status == -1 || filter.status == status)) {
                applies = &filter;
                break;
            }
        }
        if (applies && applies->action == 1) {
            it = fields->erase(it);
            continue;
        }
        // Anything but text is digested by its description.
        if (applies && applies->action == 2)
            it->second = Value(convertIntoSHA256(it->second.isString() ? *it->second.asString()
                                                                       : it->second.description()));
        ++it;
    }
}

std::string HTTPSPostBackend::clientIdentifier() const {
    std::string id;
    {
        std::lock_guard lock(_configMutex);
        if (_uuidCustom) id = *_uuidCustom;
        else id = _dnuType != 0 ? _uuidOverrideDnu : _uuidRespectDnu;
        if (!(_extrasOnInternal != 0 && isInternal())) return id;
    }
    return udid() ? std::string(udid()) : id;
}

bool HTTPSPostBackend::messageLoggingApplies() const {
    int32_t dnuType;
    {
        std::lock_guard lock(_configMutex);
        dnuType = _dnuType;
    }
    if (dnuType == 0 && _dnuEnabled) return true;
    return (_environmentType == 1 || _environmentType == 2) && _forceEventLogging;
}

std::optional<Bytes> HTTPSPostBackend::createMessageForPostAndLoggingPrettyJsonString(
    Value::Array events, std::optional<std::string> *pretty) const {
    const double postTime = finiteOrMinusOne(secondsFromTimeval(timeOfDay()));
    const std::string clientId = clientIdentifier();
    rapidjson::StringBuffer compact;
    rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
    writeMessage(writer, events, postTime, clientId, true);
    if (pretty && messageLoggingApplies()) {
        rapidjson::StringBuffer text;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> prettyWriter(text);
        prettyWriter.SetIndent(' ', 2);
        writeMessage(prettyWriter, events, postTime, clientId, false);
        *pretty = std::string(text.GetString(), text.GetSize());
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(compact.GetString());
    return Bytes(bytes, bytes + compact.GetSize());
}

void HTTPSPostBackend::postJSONMessageWithFlagMethodResponseCodeCompletion(const Bytes &message, int32_t flag,
                                                                          std::optional<uint16_t> method,
                                                                          std::optional<uint16_t> responseCode,
                                                                          FlushCompletion completion) {
    std::optional<std::string> urlText;
    bool wifiOnly;
    {
        std::lock_guard lock(_configMutex);
        urlText = (flag & kRTCReportingMessageFlagRealtime) ? _realtimePostURL : _postURL;
        wifiOnly = _shouldUseWiFiOnly;
    }
    if (!urlText) {
        if (completion) completion(std::nullopt, reportingError("postURL is nil", -1));
        return;
    }
    Bytes body = message;
    bool compressed = false;
    if (auto gzipped = gzipDeflate(message); gzipped && !gzipped->empty() && gzipped->size() < message.size()) {
        body = std::move(*gzipped);
        compressed = true;
    }
    if (!isInternal()) {
        const size_t separator = urlText->find("://");
        if (separator != std::string::npos && !equalsIgnoringCase(urlText->substr(0, separator), "https"))
            urlText = "https" + urlText->substr(separator);
    }
    auto url = platform::urlload::URL::fromString(*urlText);
    if (!url) {
        log().error("HTTPSPostBackend(postJsonMessage): post error: %s", std::string("postURL is not a URL"));
        if (completion) completion(std::nullopt, reportingError("postURL is not a URL", -1));
        return;
    }
    const Value user = userInfoDict();
    const std::string *clientName = user.isDictionary() ? stringEntry(user, rtc::kRTCReportingUserInfoClientName) : nullptr;
    const std::string *serviceName =
        user.isDictionary() ? stringEntry(user, rtc::kRTCReportingUserInfoServiceName) : nullptr;
    const bool haptics = clientName && serviceName && equalsIgnoringCase(*clientName, "com.ovrin.tremolux") &&
                         equalsIgnoringCase(*serviceName, "haptics");

    platform::urlload::URLRequest request(*url);
    request.setHTTPMethod("POST");
    request.setAllowsCellularAccess(!wifiOnly && !haptics);
    if (clientName) request.setValueForHTTPHeaderField(*clientName, "X-RTC-Client-Name");
    if (serviceName) request.setValueForHTTPHeaderField(*serviceName, "X-RTC-Service-Name");
    if (isInternal()) request.setValueForHTTPHeaderField("1", "X-RTC-Internal-Build");
    request.setValueForHTTPHeaderField(
        platform::format("RTCReporting/%s (%s; %s)", versionText(_selfVersionMajor, _selfVersionMiddle, _selfVersionMinor),
                         hardwareType(), productVersion()),
        "User-Agent");
    request.setValueForHTTPHeaderField(std::to_string(clientVersion()), "X-RTC-Client-Version");
    request.setValueForHTTPHeaderField(clientTypeLabel(compType()), "X-RTC-Sender");
    if (method && responseCode)
        request.setValueForHTTPHeaderField(platform::format("%u %u", *method, *responseCode), "X-RTC-Event-Map");
    request.setValueForHTTPHeaderField("application/json", "Accept");
    request.setValueForHTTPHeaderField("application/json", "Content-Type");
    request.setValueForHTTPHeaderField(std::to_string(body.size()), "Content-Length");
    if (compressed) request.setValueForHTTPHeaderField("gzip", "Content-Encoding");
    if (digestAlgorithm() == 0) {
        const platform::crypto::SecretBytes key = digestKey();
        if (!key.empty())
            request.setValueForHTTPHeaderField(
                digestText(platform::crypto::hmac(platform::crypto::DigestAlgorithm::kSHA1, key, body)), "X-RTC-DIGEST");
    }
    request.setHTTPBody(std::move(body));

    auto delegate = reportingSessionConnectivityDelegate();
    if (!delegate) {
        // Nothing carries it: said so rather than lost silently.
        if (completion) completion(std::nullopt, reportingError("no connectivity delegate", -1));
        return;
    }
    std::weak_ptr<RTCReportingBackend> weak = weak_from_this();
    const std::string name = _name;
    delegate->postURLRequestWithCompletionHandlerCompletion(
        request, [weak, name, completion](std::optional<Bytes>, std::optional<platform::urlload::URLResponse> response,
                                          std::optional<Error> error) {
            if (error) log().error("HTTPSPostBackend(postJsonMessage): post error: %s", error->localizedDescription());
            const int status = response ? response->statusCode() : 0;
            if (status >= 500 && status <= 599) {
                const std::string text = platform::format("backend %s disabled by server %d return code", name, status);
                log().error("postJSONMessage: %s", text);
                if (auto self = weak.lock()) self->setState(RTCReportingBackendStateDisabled);
                if (completion) completion(std::nullopt, reportingError(text, status));
                return;
            }
            if (completion) completion(std::nullopt, error);
        });
}

std::optional<std::string> HTTPSPostBackend::sendMessageTimestampMethodRespCodeEventIDFlag(const Value &payload,
                                                                                         const timeval &timestamp,
                                                                                         uint16_t method,
                                                                                         uint16_t respCode,
                                                                                         uint16_t eventID,
                                                                                         int32_t flag) {
    const int32_t state = this->state();
    if (state == RTCReportingBackendStateDisabled) return std::nullopt;
    const Value *clientData = payload.get(rtc::kRTCReportingMessageBlobClientData);
    Value data = clientData ? *clientData : payload;
    if (!data.isDictionary()) {
        log().error("HTTPSPostBackend(sendMessage): SESSION_TYPE_STOP message dictionary is nil");
        data = Value::dictionary();
    }
    if (method == 0 && respCode == 1) {
        log().debug("HTTPSPostBackend(sendMessage): Adding dnu type and sampling threshold to SESSION_TYPE_STOP message "
                    "dictionary");
        data.set("Opt", Value(int64_t{dnuType()}));
        data.set("SamplingThreshold", Value(samplingThreshold().value_or(-1)));
        data.set("OverrideSampling", Value(overrideSampling().value_or(-1)));
        data.set("Batch", Value(int64_t{batchEvents() ? 1 : 0}));
    }
    Value event = newEventDictfromPayloadTimestampMethodRespCodeEventID(data, timestamp, method, respCode, eventID);
    prepareEventForMessageFrameworkData(event, payload.get(rtc::kRTCReportingMessageBlobSharedData));
    if ((flag & kRTCReportingMessageFlagSamplingOverride) && state == RTCReportingBackendStateSampledOut)
        setState(RTCReportingBackendStateEnabled);
    const bool realtime = flag & kRTCReportingMessageFlagRealtime;
    log().debug("HTTPSPostBackend(sendMessage): realtime is %d", realtime ? 1 : 0);
    const Value user = userInfoDict();
    const bool hasUserInfo = user.isDictionary() && !user.empty();
    if (state == RTCReportingBackendStatePending || state == RTCReportingBackendStateSampledOut ||
        (!realtime && batchEvents()) || (requireUserInfo() && !hasUserInfo)) {
        log().debug("HTTPSPostBackend(sendMessage): Batching %d, %d, %d", state, batchEvents() ? 1 : 0,
                    hasUserInfo ? 1 : 0);
        return batchEvent(std::move(event));
    }
    std::optional<std::string> flushed;
    if (state == RTCReportingBackendStateEnabled && realtime && hasBatchedEvents()) {
        log().debug("HTTPSPostBackend(sendMessage): Got a realtime event and some events have already been batched. "
                    "Forcing Flush here to keep events in order.");
        flushed = flushMessagesWithCompletion(nullptr);
    }
    log().debug("HTTPSPostBackend(sendMessage): Sending %d, %d, %d", state, batchEvents() ? 1 : 0, hasUserInfo ? 1 : 0);
    std::optional<std::string> pretty;
    auto message = createMessageForPostAndLoggingPrettyJsonString(Value::Array{std::move(event)}, &pretty);
    if (!message) return std::nullopt;
    postJSONMessageWithFlagMethodResponseCodeCompletion(*message, flag, method, respCode, nullptr);
    if (flushed) {
        std::lock_guard lock(_configMutex);
        _immutable = true;
        return platform::format("Flushed events:\n%s\nStandalone event:\n%s", *flushed, pretty.value_or("(null)"));
    }
    return pretty;
}

std::optional<std::string> HTTPSPostBackend::batchEvent(Value event) {
    const Value *methodValue = event.get("_method");
    const int64_t method = methodValue ? integerOf(*methodValue) : 0;
    int32_t count = 0;
    _stateQueue->sync([&] {
        if (!_batchedEvents) _batchedEvents.emplace();
        auto it = _eventMethodCounts.find(method);
        count = it == _eventMethodCounts.end() ? 0 : it->second;
    });
    std::optional<std::string> flushed;
    if (count > eventThreshold()) {
        log().debug("HTTPSPostBackend(batchEvent): Flushing all batched events as we reached event threshold for method "
                    "%d",
                    static_cast<int>(method));
        flushed = flushMessagesWithCompletion(nullptr);
        count = 0;
    }
    auto self = std::static_pointer_cast<HTTPSPostBackend>(shared_from_this());
    _stateQueue->async([self, event = std::move(event), method, count]() mutable {
        if (!self->_batchedEvents) self->_batchedEvents.emplace();
        self->_batchedEvents->push_back(std::move(event));
        self->_eventMethodCounts[method] = count + 1;
    });
    return flushed;
}

std::optional<std::string> HTTPSPostBackend::flushMessagesWithCompletion(FlushCompletion completion) {
    // What the batch gives is taken on the state queue; the post goes out
    // after, so a completion that asks the backend anything cannot wait on
    // the queue it runs on.
    std::optional<std::string> refusal;
    Value::Array batch;
    _stateQueue->sync([&] {
        if (!_batchedEvents) {
            refusal = "Nothing to flush";
            return;
        }
        if (stateOnStateQueue() != RTCReportingBackendStateEnabled) {
            _batchedEvents.reset();
            _eventMethodCounts.clear();
            refusal = "Nothing to flush";
            return;
        }
        const Value user = userInfoDict();
        if (requireUserInfo() && !(user.isDictionary() && !user.empty())) {
            refusal = "Can not flush: userInfo is required";
            return;
        }
        batch = std::move(*_batchedEvents);
        _batchedEvents.reset();
        _eventMethodCounts.clear();
    });
    if (refusal) {
        if (completion) completion(std::nullopt, reportingError(*refusal, -1));
        return std::nullopt;
    }
    log().debug("HTTPSPostBackend(flushMessagesWithCompletion): called");
    Value user = userInfoDict();
    if (!user.isDictionary()) user = Value::dictionary();
    filterEvent(user);
    Value::Array kept;
    kept.reserve(batch.size());
    for (auto &event : batch) {
        const Value *methodValue = event.get("_method");
        const auto category = static_cast<uint16_t>(methodValue ? integerOf(*methodValue) : 0);
        if (!isWhitelistedEvent(category)) {
            log().debug("flushMessagesWithCompletion: Dropping event with category %d as it is not whitelisted for "
                        "backend %s",
                        category, _name);
            continue;
        }
        if (isBlacklistedEvent(category)) {
            log().debug("flushMessagesWithCompletion: Dropping event with category %d as it is blacklisted for backend %s",
                        category, _name);
            continue;
        }
        for (const auto &[key, value] : *user.asDictionary()) event.set(key, value);
        kept.push_back(std::move(event));
    }
    std::optional<std::string> pretty;
    std::optional<Bytes> message;
    if (!kept.empty()) message = createMessageForPostAndLoggingPrettyJsonString(std::move(kept), &pretty);
    if (!message) {
        if (completion)
            completion(std::nullopt, reportingError("Nothing to flush: batched events were completely filtered out", -1));
        return std::nullopt;
    }
    postJSONMessageWithFlagMethodResponseCodeCompletion(
        *message, 0, std::nullopt, std::nullopt, [completion, pretty](std::optional<std::string>, std::optional<Error> error) {
            if (completion) completion(pretty, std::move(error));
        });
    if (pretty) {
        std::lock_guard lock(_configMutex);
        _immutable = true;
    }
    return pretty;
}

void HTTPSPostBackend::setCorrelatedSessionID(const std::string &combined) {
    setCombinedSessionIDString(combined);
    // The batch is the state queue's: written there, never from here.
    auto self = std::static_pointer_cast<HTTPSPostBackend>(shared_from_this());
    _stateQueue->async([self, combined] {
        if (!self->_batchedEvents) return;
        for (auto &event : *self->_batchedEvents) event.set("_sessionID", Value(combined));
    });
}

uint32_t HTTPSPostBackend::batchedEventsSize() const {
    uint64_t total = 0;
    _stateQueue->sync([&] {
        if (!_batchedEvents) return;
        for (const auto &event : *_batchedEvents) total += estimatedObjectSize(event);
    });
    return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

bool HTTPSPostBackend::hasBatchedEvents() const {
    bool any = false;
    _stateQueue->sync([&] { any = _batchedEvents && !_batchedEvents->empty(); });
    return any;
}

Value::Array HTTPSPostBackend::batchedEvents() const {
    Value::Array copy;
    _stateQueue->sync([&] {
        if (_batchedEvents) copy = *_batchedEvents;
    });
    return copy;
}

}  // namespace diagnostics
