#include "diagnostics/reporting/reportingd_session.h"

#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/crypto/base64.h"
#include "platform/locale/locale.h"
#include "platform/prefs/prefs.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/runtime/boxes.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;
using platform::runtime::Id;

PLATFORM_RUNTIME_REGISTER(ReportingdSession) {
    c.method<&ReportingdSession::setSessionInfoUserInfoFrameworksToCheckHasAggregationBlock>(
        "setSessionInfo:userInfo:frameworksToCheck:hasAggregationBlock:");
    c.method<&ReportingdSession::startConfigWithCompletionHandler>("startConfigWithCompletionHandler:");
    c.method<&ReportingdSession::fetchStatesWithUserInfoCompletionHandler>("fetchStatesWithUserInfo:completionHandler:");
    c.method<&ReportingdSession::fetchDisplayURL>("fetchDisplayURL:");
    c.method<&ReportingdSession::sendMessageWithDictionaryReply>("sendMessageWithDictionary:reply:");
    c.method<&ReportingdSession::flushMessagesWithCompletion>("flushMessagesWithCompletion:");
    c.method<&ReportingdSession::finishSessionGracefully>("finishSessionGracefully");
    c.method<&ReportingdSession::uploadFileAtPathExtensionTokenCompletionHandler>(
        "uploadFileAtPath:extensionToken:completionHandler:");
    c.method<&ReportingdSession::uploadLogDataCompletionHandler>("uploadLogData:completionHandler:");
    c.method<&ReportingdSession::sendMessageWithSessionInfoUserInfoCategoryTypePayloadReply>(
        "sendMessageWithSessionInfo:userInfo:category:type:payload:reply:");
    c.method<&ReportingdSession::updateSharedDataWithDictionary>("updateSharedDataWithDictionary:");
    c.method<&ReportingdSession::updateSharedDataForKeyValue>("updateSharedDataForKey:value:");
    c.method<&ReportingdSession::setDigestKeyAlgorithm>("setDigestKey:algorithm:");
}

namespace {

const platform::log::Handle &log() { return reportingLog(); }

Value valueOf(const Id &object) {
    if (!object) return Value();
    return platform::archive::valueFromObject(object).value_or(Value());
}

Id objectOf(const Value &value) { return value.isNull() ? Id() : platform::archive::objectFromValue(value); }

Id stringObject(const std::optional<std::string> &text) {
    return text ? Id(std::make_shared<platform::runtime::QFString>(*text)) : Id();
}

std::string factOrUnknown(const char *key) { return copyDeviceFact(key).value_or("Unknown"); }

std::string libraryVersion() { return rtc::bundleVersion().value_or("8.0"); }

bool boolEntry(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    return v && v->boolValue();
}

std::optional<std::string> stringEntry(const Value &dictionary, const char *key) {
    const Value *v = dictionary.get(key);
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

// Asked at every request: a peer that lost the entitlement (or exec'd into
// a program without it) since its connection was accepted is served no more.
bool callerEntitled() {
    auto connection = platform::proxy::Connection::current();
    if (!connection || connection->entitlement(rtc::kRTCReportingEntitlement).boolValue(false)) return true;
    log().debug("listener: NBX connection %s no longer has the rtcreporting entitlement", connection->description());
    return false;
}

// The one-shot sends share one helper for the life of the process.
std::mutex gSessionClassLock;

}  // namespace

std::optional<Backends> createBackends(const Value *storebag, const Value *sessionInfo, const Value &userInfo,
                                       const char *deviceID) {
    if (!storebag || !storebag->isDictionary()) {
        log().error("createBackends: Attempted to create backends with nil storebag");
        return std::nullopt;
    }
    if (!sessionInfo || !sessionInfo->isDictionary()) {
        log().error("createBackends: Attempted to create backends with nil session info");
        return std::nullopt;
    }
    const timeval start = timeOfDay();
    const std::string productVersion = copyDeviceFact("ProductVersion").value_or("");
    const std::string buildVersion = copyDeviceFact("BuildVersion").value_or("");
    const std::string productType = copyDeviceFact("ProductType").value_or("");
    const std::string deviceName = copyDeviceFact("DeviceName").value_or("");
    const bool internal = isInternalBuild();
    const std::string version = libraryVersion();
    auto number = [&](const char *key) {
        const Value *v = sessionInfo->get(key);
        return v ? integerOf(*v) : int64_t{0};
    };
    const uint32_t sessionID = static_cast<uint32_t>(number(rtc::kRTCReportingSessionInfoSessionID));
    const int32_t clientType = static_cast<int32_t>(number(rtc::kRTCReportingSessionInfoClientType));
    const uint16_t clientVersion = static_cast<uint16_t>(number(rtc::kRTCReportingSessionInfoClientVersion));
    const bool requireUserInfo = boolEntry(*sessionInfo, rtc::kRTCReportingSessionInfoRequireUserInfo);
    const bool batch = boolEntry(*sessionInfo, rtc::kRTCReportingSessionInfoBatchEvent);

    Backends backends;
    for (const auto &[name, profile] : *storebag->asDictionary()) {
        auto backend = RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(name, profile, deviceName,
                                                                                            clientType);
        if (!backend) continue;
        backend->setSessionID(sessionID);
        backend->setCompType(clientType);
        backend->setClientVersion(clientVersion);
        backend->setUdid(deviceID);
        backend->setProductVersion(productVersion);
        backend->setBuildVersion(buildVersion);
        backend->setHardwareType(productType);
        backend->setIsInternal(internal);
        backend->setRequireUserInfo(requireUserInfo);
        backend->setBatchEvents(batch);
        backend->setUserInfoDict(userInfo);
        backend->setSelfVersion(version);
        backend->setStartTimestamp(start);
        backends.emplace(name, std::move(backend));
    }
    return backends;
}

std::shared_ptr<ReportingdSession> ReportingdSession::initWithSessionDelegateConnection(
    std::shared_ptr<ReportingdSessionDelegate> delegate, std::shared_ptr<platform::proxy::Connection> connection) {
    log().debug("initWithSessionDelegate: ReportingdSession initWithSessionDelegate:%s",
                delegate ? delegate->description() : std::string("(null)"));
    auto session = std::make_shared<ReportingdSession>();
    session->_sessionDelegate = std::move(delegate);
    session->_connection = std::move(connection);
    if (session->_connection) {
        const auto peer = session->_connection->peer();
        session->_clientUID = peer.uid();
        session->_clientGID = peer.gid();
    }
    copyUniqueDeviceID(session->_deviceid, sizeof session->_deviceid);
    const auto uuid = Value::Uuid::random();
    session->_sessionIDString = platform::crypto::base64Encode(uuid.bytes);
    session->_connectivityHelper = ReportingSessionConnectivityHelper::create();
    log().debug("initWithSessionDelegate: Initialized session with UUID %s", session->_sessionIDString);
    return session;
}

ReportingdSession::~ReportingdSession() {
    if (!_sessionDelegate) return;  // made by the runtime, never used
    log().debug("dealloc: ReportingdSession dealloc: %u", sessionID());
    Value payload = Value::dictionary();
    if (auto version = storebagVersion()) {
        payload.set("StorebagVersion", Value(*version));
        payload.set("GracefulTermination", Value(bool(_hasFinishedGracefully)));
    }
    {
        std::lock_guard lock(_sessionDelegate->agentLock());
        _sessionDelegate->addAgentHealthInfoForSessionPayload(*this, payload);
    }
    Backends backends = this->backends();
    if (!backends.empty()) {
        internalSendMessageTimestampMethodRespCode(payload, 0, 1);
        for (auto &[name, backend] : backends) backend->flushMessagesWithCompletion(nullptr);
    }
    shutdownSessionAggregation();
    for (auto &[name, backend] : backends) backend->cleanup();
    {
        std::lock_guard lock(_mutex);
        _backends.clear();
        _storebagVersion.reset();
    }
    if (_connectivityHelper) _connectivityHelper->invalidate();
}

std::string ReportingdSession::description() const {
    return platform::format("<ReportingdSession %u %s>", sessionID(), _sessionIDString);
}

// MARK: the interface as it crosses

void ReportingdSession::setSessionInfoUserInfoFrameworksToCheckHasAggregationBlock(Id sessionInfo, Id userInfo,
                                                                                   Id frameworks, bool aggregation) {
    if (!callerEntitled()) return;
    setSessionInfo(valueOf(sessionInfo), valueOf(userInfo), valueOf(frameworks), aggregation);
}

void ReportingdSession::startConfigWithCompletionHandler(std::function<void(Id)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(Id());
        return;
    }
    log().debug("startConfigWithCompletionHandler: Starting configuration for session %u", sessionID());
    auto states = startConfig();
    if (completion) completion(states ? objectOf(*states) : Id());
}

void ReportingdSession::fetchStatesWithUserInfoCompletionHandler(Id userInfo, std::function<void(Id)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(Id());
        return;
    }
    log().debug("fetchStatesWithUserInfo: Fetching states for session %u", sessionID());
    receivedUserInfo(valueOf(userInfo));
    auto states = fetchReportingStates();
    if (completion) completion(states ? objectOf(*states) : Id());
}

void ReportingdSession::fetchDisplayURL(std::function<void(Id)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(Id());
        return;
    }
    log().debug("fetchDisplayURL: Fetching display URL for session %u", sessionID());
    if (completion) completion(stringObject(displayURL()));
}

void ReportingdSession::sendMessageWithDictionaryReply(Id message, std::function<void(Id)> reply) {
    if (!callerEntitled()) {
        if (reply) reply(Id());
        return;
    }
    log().debug("sendMessageWithDictionary: Sending message for session %u", sessionID());
    auto result = sendMessageWithDictionaryError(valueOf(message));
    if (reply) reply(stringObject(result));
}

void ReportingdSession::flushMessagesWithCompletion(std::function<void(Id, Id)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(Id(), Id());
        return;
    }
    log().debug("flushMessagesWithCompletion: Flushing messages for session %u", sessionID());
    internalFlushMessagesWithCompletion([completion](std::optional<std::string> text, std::optional<Error> error) {
        if (!completion) return;
        completion(stringObject(text), error ? Id(std::make_shared<platform::archive::QFError>(*error)) : Id());
    });
}

void ReportingdSession::finishSessionGracefully() {
    if (!callerEntitled()) return;
    _hasFinishedGracefully = true;
    log().debug("finishSessionGracefully: Session %u has been finished gracefully", sessionID());
}

void ReportingdSession::uploadFileAtPathExtensionTokenCompletionHandler(Id path, Id token,
                                                                        std::function<void(bool)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(false);
        return;
    }
    log().debug("uploadFileAtPath: Uploading file for session %u", sessionID());
    const Value p = valueOf(path), t = valueOf(token);
    const bool ok = p.isString() && t.isString() && uploadFileWithURLExtensionToken(*p.asString(), *t.asString());
    if (!p.isString() || !t.isString()) log().error("uploadFileWithURL: File upload failed for %s", p.stringValue());
    if (completion) completion(ok);
}

void ReportingdSession::uploadLogDataCompletionHandler(Id logData, std::function<void(bool, Id)> completion) {
    if (!callerEntitled()) {
        if (completion) completion(false, Id());
        return;
    }
    const bool ok = uploadLogData(valueOf(logData));
    if (completion) completion(ok, Id());
}

void ReportingdSession::sendMessageWithSessionInfoUserInfoCategoryTypePayloadReply(Id sessionInfo, Id userInfo,
                                                                                   uint16_t category, uint16_t type,
                                                                                   Id payload,
                                                                                   std::function<void(Id)> reply) {
    if (!callerEntitled()) {
        if (reply) reply(Id());
        return;
    }
    const std::string answer =
        sendMessageWithSessionInfo(valueOf(sessionInfo), valueOf(userInfo), category, type, valueOf(payload));
    if (reply) reply(stringObject(answer));
}

void ReportingdSession::updateSharedDataWithDictionary(Id dictionary) {
    if (!callerEntitled()) return;
    updateSharedData(valueOf(dictionary));
}

void ReportingdSession::updateSharedDataForKeyValue(Id key, Id value) {
    if (!callerEntitled()) return;
    const Value k = valueOf(key);
    if (!k.isString()) return;
    updateSharedDataForKey(*k.asString(), valueOf(value));
}

void ReportingdSession::setDigestKeyAlgorithm(Id key, int32_t algorithm) {
    if (!callerEntitled()) return;
    const Value k = valueOf(key);
    setDigestKey(k.isData() ? *k.asData() : Bytes(), algorithm);
}

// MARK: configuration and start

void ReportingdSession::setSessionInfo(const Value &sessionInfo, const Value &userInfo, const Value &frameworks,
                                       bool hasAggregationBlock) {
    const Value info = sessionInfo.isDictionary() ? sessionInfo : Value::dictionary();
    const Value *id = info.get(rtc::kRTCReportingSessionInfoSessionID);
    setSessionID(id ? static_cast<uint32_t>(integerOf(*id)) : 0);
    log().debug("setSessionInfo: Configuring session %u", sessionID());
    if (userInfo.isDictionary() && !boolEntry(info, rtc::kRTCReportingSessionInfoRequireUserInfo))
        log().error("setSessionInfo: Configure session: user info provided without requiring it");
    {
        std::lock_guard lock(_mutex);
        _sessionInfo = info;
        const Value *hierarchy = info.get(rtc::kRTCReportingSessionInfoHierarchyToken);
        _hierarchyDictionary = hierarchy && hierarchy->isDictionary() ? std::optional<Value>(*hierarchy) : std::nullopt;
    }
    _sessionDelegate->updateCorrelatedSessions(*this);
    std::lock_guard lock(_mutex);
    _frameworks = frameworks;
    _userInfo = userInfo.isDictionary() ? userInfo : Value();
    _hasAggregator = hasAggregationBlock;
}

std::optional<Value> ReportingdSession::startConfig() {
    auto storebag = _sessionDelegate->storebagForSession(*this);
    if (!storebag) return std::nullopt;
    setStorebagVersion(_sessionDelegate->storebagVersionForSession(*this));
    createBackendsWithStorebag(*storebag);
    updateSessionWithDefaultSessionInfo();
    sendStartMessage();
    return fetchReportingStates();
}

void ReportingdSession::createBackendsWithStorebag(const Value &storebag) {
    log().debug("createBackendsWithStorebag: Creating backends for session %u", sessionID());
    const Value info = sessionInfo(), user = userInfo();
    auto made = createBackends(&storebag, &info, user, _deviceid);
    Backends backends = made.value_or(Backends());
    for (auto &[name, backend] : backends) {
        backend->setReportingSessionConnectivityDelegate(_connectivityHelper);
        backend->setCombinedSessionIDString(_sessionIDString);
        if (_clientUID) backend->setClientCredentials(*_clientUID, _clientGID);
    }
    std::lock_guard lock(_mutex);
    _backends = std::move(backends);
    _hasBackends = made.has_value();
}

void ReportingdSession::updateSessionWithDefaultSessionInfo() {
    updateReportingStates();
    _sessionDelegate->updateDownstreamSessions(*this);
}

void ReportingdSession::updateReportingStates() {
    for (auto &[name, backend] : backends()) backend->updateState();
}

void ReportingdSession::sendStartMessage() {
    const std::string serial = factOrUnknown("SerialNumber");
    std::string country = "Unknown";
    const auto components = platform::locale::componentsFromLocaleIdentifier(platform::locale::currentLocaleIdentifier());
    if (auto it = components.find(platform::locale::kLocaleCountryCode);
        it != components.end() && it->second.isString() && !it->second.asString()->empty())
        country = *it->second.asString();
    const Value automatic = platform::prefs::copyValue("com.ovrin.clocksyncd", "TMAutomaticTimeZoneEnabled");
    Value payload = Value::dictionary();
    if (isInternalBuild()) {
        payload.set("SerialNum", Value(serial));
        payload.set("Version", Value(factOrUnknown("ProductVersion")));
        payload.set("Build", Value(factOrUnknown("BuildVersion")));
        payload.set("Hardware", Value(factOrUnknown("HWModelStr")));
        payload.set("Product", Value(factOrUnknown("DeviceName")));
        payload.set("ReportVers", Value(libraryVersion()));
    }
    payload.set("Locale", Value(country));
    payload.set("AutomaticTimeSet", Value(automatic.isNull() ? true : automatic.boolValue(true)));
    internalSendMessageTimestampMethodRespCode(payload, 0, 0);
}

void ReportingdSession::internalSendMessageTimestampMethodRespCode(const Value &payload, uint16_t method,
                                                                   uint16_t respCode) {
    Value message = Value::dictionary();
    message.set(rtc::kRTCReportingMessageParametersCategory, Value(uint64_t{method}));
    message.set(rtc::kRTCReportingMessageParametersType, Value(uint64_t{respCode}));
    if (!payload.isNull()) message.set(rtc::kRTCReportingMessageParametersPayload, payload);
    message.set(rtc::kRTCReportingMessageParametersFlag, Value(uint64_t{0}));
    sendMessageWithDictionaryError(message);
    log().debug("internalSendMessage: Sent internal message (method:%d respCode:%d)", method, respCode);
}

// MARK: sending

std::optional<std::string> ReportingdSession::sendMessageWithDictionaryError(const Value &message, Error *) {
    Backends backends = this->backends();
    if (backends.empty()) {
        log().debug("sendMessageWithDictionary: No backends available to send message");
        return std::nullopt;
    }
    const Value *category = message.get(rtc::kRTCReportingMessageParametersCategory);
    const Value *type = message.get(rtc::kRTCReportingMessageParametersType);
    if (!category || !category->isNumber()) {
        log().debug("sendMessageWithDictionary: Missing mandatory parameter 'category'");
        return std::nullopt;
    }
    if (!type || !type->isNumber()) {
        log().debug("sendMessageWithDictionary: Missing mandatory parameter 'type'");
        return std::nullopt;
    }
    auto u16 = [](const Value &v) { return static_cast<uint16_t>(integerOf(v)); };
    const uint16_t cat = u16(*category), typ = u16(*type);
    const Value *payload = message.get(rtc::kRTCReportingMessageParametersPayload);
    const Value *flagValue = message.get(rtc::kRTCReportingMessageParametersFlag);
    const int32_t flag = flagValue && flagValue->isNumber()
                             ? static_cast<int32_t>(static_cast<uint32_t>(integerOf(*flagValue)))
                             : 0;
    const timeval now = timeOfDay();
    // Only a session with somewhere to aggregate pays for the copy.
    bool aggregates = hasAggregator();
    if (!aggregates && hasHierarchyToken()) {
        std::lock_guard lock(_sessionDelegate->agentLock());
        aggregates = _sessionDelegate->getAncestorWithAggregatorForSession(*this) != nullptr;
    }
    if (aggregates)
        aggregateMessageTimestampCategoryTypePayload(sessionInfo(), secondsFromTimeval(now), cat, typ,
                                                     payload ? *payload : Value());

    Value blob = Value::dictionary();
    {
        std::lock_guard lock(_sessionDelegate->agentLock());
        if (auto shared = _sessionDelegate->sharedDataForSession(*this))
            blob.set(rtc::kRTCReportingMessageBlobSharedData, *shared);
    }
    if (payload && !payload->isNull()) blob.set(rtc::kRTCReportingMessageBlobClientData, *payload);

    std::optional<std::string> result;
    for (auto &[name, backend] : backends) {
        if (!backend->isWhitelistedEvent(cat)) {
            log().debug("sendMessageWithDictionary: Dropping event with category %d as it is not whitelisted for backend %s",
                        cat, name);
            continue;
        }
        if (backend->isBlacklistedEvent(cat)) {
            log().debug("sendMessageWithDictionary: Dropping event with category %d as it is blacklisted for backend %s",
                        cat, name);
            continue;
        }
        auto text = backend->sendMessageTimestampMethodRespCodeFlag(blob, now, cat, typ, flag);
        if (!text) continue;
        writeToLogFile("[%s -> sendMessageWithDictionary] %s", name, *text);
        if (name == rtc::kRTCReportingBackendHTTPPost2 || name == rtc::kRTCReportingBackendHTTPPost) result = text;
        else if (name == rtc::kRTCReportingBackendDashboard && !result) result = text;
    }
    return result;
}

void ReportingdSession::internalFlushMessagesWithCompletion(RTCReportingBackend::FlushCompletion completion) {
    Backends backends = this->backends();
    if (backends.empty()) {
        const std::string text = "No backends available to send message";
        log().debug("internalFlushMessagesWithCompletion: %s", text);
        if (completion) completion(std::nullopt, reportingError(text, -1));
        return;
    }
    struct Pending {
        int64_t counter;
        RTCReportingBackend::FlushCompletion completion;
    };
    auto pending = std::make_shared<Pending>(Pending{static_cast<int64_t>(backends.size()), std::move(completion)});
    for (auto &[name, backend] : backends) {
        const std::string key = name;
        backend->flushMessagesWithCompletion([pending, key](std::optional<std::string> text, std::optional<Error> error) {
            log().debug("internalFlushMessagesWithCompletion: %s", key);
            if (text) writeToLogFile("[%s -> flushMessages] %s", key, *text);
            RTCReportingBackend::FlushCompletion call;
            {
                std::lock_guard lock(gSessionClassLock);
                --pending->counter;
                if (pending->completion && (error || pending->counter <= 0)) call = std::move(pending->completion);
                if (call) pending->completion = nullptr;
            }
            if (call) call(text, error);
        });
    }
}

bool ReportingdSession::uploadFileWithURLExtensionToken(const std::string &path, const std::string &token) {
    bool ok = false;
    for (auto &[name, backend] : backends())
        if (backend->uploadFileAtPathExtensionToken(path, token)) ok = true;
    const std::string url = platform::urlload::URL::fileURLWithPath(path).absoluteString();
    if (ok) {
        log().debug("uploadFileWithURL: File upload successful for %s", path);
        writeToLogFile("[uploadFileWithURL] Upload %s for file %s", std::string("succeeded"), url);
    } else {
        log().error("uploadFileWithURL: File upload failed for %s", path);
        writeToLogFile("[uploadFileWithURL] Upload %s for file %s", std::string("failed"), url);
    }
    return ok;
}

bool ReportingdSession::uploadLogData(const Value &logData) {
    bool ok = false;
    for (auto &[name, backend] : backends())
        if (backend->uploadLogData(logData)) ok = true;
    if (ok) log().debug("uploadLogData: Log data array upload successful");
    else log().error("uploadLogData: Log data array upload failed");
    return ok;
}

std::string ReportingdSession::displayURL() const {
    std::shared_ptr<RTCReportingBackend> chosen;
    auto post = backendNamed(rtc::kRTCReportingBackendHTTPPost);
    auto post2 = backendNamed(rtc::kRTCReportingBackendHTTPPost2);
    if (post && post->displayURL()) chosen = post;
    else if (post2 && post2->displayURL()) chosen = post2;
    else chosen = backendNamed(rtc::kRTCReportingBackendDashboard);
    if (!chosen || !chosen->displayURL()) return "URL not available";
    return *chosen->displayURL();
}

void ReportingdSession::receivedUserInfo(const Value &newInfo) {
    const Value old = userInfo();
    const bool given = newInfo.isDictionary();
    bool changed = false;
    if (old.isDictionary()) {
        if (!given && boolEntry(sessionInfo(), rtc::kRTCReportingSessionInfoRequireUserInfo)) return;
        for (const char *key : {rtc::kRTCReportingUserInfoClientName, rtc::kRTCReportingUserInfoServiceName}) {
            auto a = given ? stringEntry(newInfo, key) : std::nullopt;
            auto b = stringEntry(old, key);
            if (!a || a != b) changed = true;
        }
    } else {
        if (!given) return;
        changed = true;
    }
    {
        std::lock_guard lock(_mutex);
        _userInfo = given ? newInfo : Value();
    }
    updateUserInfoForBackends();
    if (changed) {
        log().debug("receivedUserInfo: Received new user info for session %u", sessionID());
        updateSessionWithDefaultSessionInfo();
    }
}

void ReportingdSession::updateUserInfoForBackends() {
    const Value user = userInfo();
    platform::crypto::SecretBytes key;
    int32_t algorithm;
    {
        std::lock_guard lock(_mutex);
        key = _digestKey, algorithm = _digestAlgorithm;
    }
    for (auto &[name, backend] : backends()) {
        backend->setUserInfoDict(user);
        if (name == rtc::kRTCReportingBackendQRS) {
            backend->setDigestKey(key);
            backend->setDigestAlgorithm(algorithm);
        }
    }
}

void ReportingdSession::setDigestKey(const Bytes &key, int32_t algorithm) {
    {
        std::lock_guard lock(_mutex);
        _digestKey = platform::crypto::SecretBytes(platform::crypto::ByteView(key)), _digestAlgorithm = algorithm;
    }
    if (auto qrs = backendNamed(rtc::kRTCReportingBackendQRS)) {
        qrs->setDigestKey(key);
        qrs->setDigestAlgorithm(algorithm);
    }
}

std::optional<Value> ReportingdSession::fetchReportingStates() const {
    Backends backends;
    {
        std::lock_guard lock(_mutex);
        if (!_hasBackends) return std::nullopt;
        backends = _backends;
    }
    Value names = Value::array();
    for (auto &[name, backend] : backends) {
        const int32_t state = backend->state();
        if (state == RTCReportingBackendStateEnabled || state == RTCReportingBackendStateSampledOut) names.push(Value(name));
    }
    return names;
}

uint32_t ReportingdSession::batchedEventsSize() const {
    uint32_t total = 0;
    for (auto &[name, backend] : backends()) total += backend->batchedEventsSize();
    return total;
}

void ReportingdSession::updateSharedData(const Value &dictionary) {
    if (!dictionary.isDictionary()) return;
    std::lock_guard lock(_sessionDelegate->agentLock());
    _sessionDelegate->updateSharedDataForSessionSharedData(*this, dictionary);
}

void ReportingdSession::updateSharedDataForKey(const std::string &key, const Value &value) {
    std::lock_guard lock(_sessionDelegate->agentLock());
    if (value.isNull()) {
        _sessionDelegate->removeObjectFromSharedDataForSessionKey(*this, key);
    } else {
        Value one = Value::dictionary();
        one.set(key, value);
        _sessionDelegate->updateSharedDataForSessionSharedData(*this, one);
    }
}

// MARK: one-shot messages

std::string ReportingdSession::sendMessageWithSessionInfo(const Value &sessionInfo, const Value &userInfo,
                                                          uint16_t category, uint16_t type, const Value &payload) {
    if (!sessionInfo.isDictionary() || !sessionInfo.get(rtc::kRTCReportingSessionInfoClientType) ||
        !sessionInfo.get(rtc::kRTCReportingSessionInfoSessionID)) {
        log().error("sendMessageWithSessionInfo: Could not retrieve identifiers from sessionInfo");
        return "Could not retrieve identifiers from sessionInfo";
    }
    const Value *id = sessionInfo.get(rtc::kRTCReportingSessionInfoSessionID);
    setSessionID(static_cast<uint32_t>(integerOf(*id)));
    {
        std::lock_guard lock(_mutex);
        _sessionInfo = sessionInfo;
        const Value *hierarchy = sessionInfo.get(rtc::kRTCReportingSessionInfoHierarchyToken);
        _hierarchyDictionary = hierarchy && hierarchy->isDictionary() ? std::optional<Value>(*hierarchy) : std::nullopt;
    }
    _sessionDelegate->updateCorrelatedSessions(*this);
    receivedUserInfo(userInfo);
    log().debug("sendMessageWithSessionInfo: Sending message with session info for session %u", sessionID());
    auto storebag = _sessionDelegate->storebagForSession(*this);
    if (!storebag) return "storebag not available";
    sendMessageWithSessionInfoUserInfoStorebagCategoryTypePayload(sessionInfo, userInfo, *storebag, category, type,
                                                                  payload);
    return "finished";
}

void ReportingdSession::sendMessageWithSessionInfoUserInfoStorebagCategoryTypePayload(
    const Value &sessionInfo, const Value &userInfo, const Value &storebag, uint16_t category, uint16_t type,
    const Value &payload) {
    const Value *id = sessionInfo.get(rtc::kRTCReportingSessionInfoSessionID);
    log().debug("sendMessageWithSessionInfo: Sending single message with sessionID %ld", id ? id->intValue() : 0);
    if (!sessionInfo.isDictionary() || !storebag.isDictionary()) {
        log().error("RsendMessageWithSessionInfo: Attempted to send message with one or more nil parameters");
        return;
    }
    char deviceID[41] = {};
    copyUniqueDeviceID(deviceID, sizeof deviceID);
    auto made = createBackends(&storebag, &sessionInfo, userInfo, deviceID);
    if (!made || made->empty()) {
        log().error("sendMessageWithSessionInfo: No backends available to send single message");
        return;
    }
    if (userInfo.isDictionary() && !boolEntry(sessionInfo, rtc::kRTCReportingSessionInfoRequireUserInfo))
        log().error("sendMessageWithSessionInfo: user info provided without requiring it.");
    static std::shared_ptr<ReportingSessionConnectivityHelper> *oneShotHelper = nullptr;
    {
        std::lock_guard lock(gSessionClassLock);
        if (!oneShotHelper)
            oneShotHelper = new std::shared_ptr<ReportingSessionConnectivityHelper>(ReportingSessionConnectivityHelper::create());
    }
    const timeval now = timeOfDay();
    for (auto &[name, backend] : *made) {
        backend->updateState();
        backend->setReportingSessionConnectivityDelegate(*oneShotHelper);
        if (!backend->isWhitelistedEvent(category)) {
            log().debug("sendMessageWithSessionInfo: Dropping event with category %d as it is not whitelisted for backend %s",
                        category, name);
            continue;
        }
        if (backend->isBlacklistedEvent(category)) {
            log().debug("sendMessageWithSessionInfo: Dropping event with category %d as it is blacklisted for backend %s",
                        category, name);
            continue;
        }
        Value message = payload.isDictionary() ? payload : Value::dictionary();
        if (isInternalBuild()) message.set("SerialNum", Value(factOrUnknown("SerialNumber")));
        if (auto text = backend->sendMessageTimestampMethodRespCodeFlag(message, now, category, type, 0))
            writeToLogFile("[%s -> sendMessageWithSessionInfo] %s", name, *text);
    }
    for (auto &[name, backend] : *made) backend->cleanup();
}

// MARK: accessors

std::shared_ptr<RTCReportingBackend> ReportingdSession::backendNamed(const char *name) const {
    std::lock_guard lock(_mutex);
    auto it = _backends.find(name);
    return it == _backends.end() ? nullptr : it->second;
}

std::optional<std::string> ReportingdSession::storebagVersion() const {
    std::lock_guard lock(_mutex);
    return _storebagVersion;
}

void ReportingdSession::setStorebagVersion(std::optional<std::string> v) {
    std::lock_guard lock(_mutex);
    _storebagVersion = std::move(v);
}

Value ReportingdSession::userInfo() const {
    std::lock_guard lock(_mutex);
    return _userInfo;
}

Value ReportingdSession::sessionInfo() const {
    std::lock_guard lock(_mutex);
    return _sessionInfo;
}

int64_t ReportingdSession::clientType() const {
    std::lock_guard lock(_mutex);
    const Value *type = _sessionInfo.get(rtc::kRTCReportingSessionInfoClientType);
    return type ? integerOf(*type) : 0;
}

void ReportingdSession::setBackendsForTesting(Backends backends) {
    std::lock_guard lock(_mutex);
    _backends = std::move(backends);
    _hasBackends = true;
}

bool ReportingdSession::hasHierarchyToken() const {
    std::lock_guard lock(_mutex);
    return _hierarchyDictionary.has_value();
}

Backends ReportingdSession::backends() const {
    std::lock_guard lock(_mutex);
    return _backends;
}

}  // namespace diagnostics
