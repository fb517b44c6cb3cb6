/*
 * Turns a backend name into a backend object and supplies the behaviour that the backends share. A
 * send enters through the overload without an event ID, which numbers the event and passes it to
 * the virtual overload for the subclass to deliver; the base versions of send, flush and upload
 * deliver nothing. The reporting state is written asynchronously and read synchronously on one
 * serial queue, while the copied properties sit behind a mutex. The category lists are only
 * answered for here, not applied in the numbering step, so a caller has to ask before it sends.
 */
#include "diagnostics/reporting/rtc_reporting_backend.h"

#include <random>

#include "diagnostics/reporting/dashboard_backend.h"
#include "diagnostics/reporting/https_post_backend.h"
#include "diagnostics/reporting/reporting_backends.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/crypto/digest.h"
#include "platform/rtcreporting/rtcreporting.h"

namespace diagnostics {

namespace rtc = platform::rtcreporting;

namespace {

// The position is the client type, so 5 gives "CALL-A" and 22 gives "CAR"; reordering changes what
// is reported. The size here and the bound in clientTypeLabel must change together, since a
// missing label would leave a null pointer in the array.
constexpr const char *kClientTypeLabels[24] = {
    "GENERIC", "TEST", "SYS", "NET", "MEDIA", "CALL-A", "AUDIO", "CONF", "MSG", "VIDEO", "CAMERA", "CONF-B",
    "RELAY", "CONF-C", "AUDIO-B", "AUDIO-C", "SHARE", "SCREEN", "NEARBY", "STREAM", "CONF-D", "SIRI", "CAR", "WRIST"};

// Reads blanks, an optional sign and digits up to the first other character, then keeps the low 8
// bits: "15b2" gives 15, an empty text 0, "300" gives 44 and "-1" gives 255.
uint8_t versionPart(const std::string &text) {
    long value = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative || (i < text.size() && text[i] == '+')) ++i;
    // The cap keeps the value from growing with the number of digits. A capped part ends as 0,
    // because the low 8 bits of 2^30 are zero.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = std::min(value * 10 + (text[i] - '0'), 1L << 30);
    return static_cast<uint8_t>(negative ? -value : value);
}

bool listHolds(const Value::Array &list, uint16_t category) {
    for (const auto &element : list) {
        // Elements that are not numbers are skipped, so one bad entry does not spoil the rest of
        // the list.
        if (!element.isNumber()) continue;
        if (integerOf(element) == category) return true;
    }
    return false;
}

}  // namespace

const char *clientTypeLabel(int32_t clientType) {
    if (clientType < 0 || clientType >= 24) return "UNKNOWN";
    return kClientTypeLabels[clientType];
}

// Callers must expect null, both for a name not listed here and when the chosen initialiser yields
// none. The client type matters only to the OWD backend.
std::shared_ptr<RTCReportingBackend> RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(
    const std::string &name, const Value &profile, const std::string &productFamily, int32_t clientType) {
    if (name == rtc::kRTCReportingBackendDashboard)
        return DashboardBackend::initWithNameProfileProductFamily(name, profile, productFamily);
    if (name == rtc::kRTCReportingBackendUploadServer) return UploadBackend::initWithNameProfileProductFamily(name, profile, productFamily);
    if (name == rtc::kRTCReportingBackendHTTPPost || name == rtc::kRTCReportingBackendHTTPPost2)
        return HTTPSPostBackend::initWithNameProfileProductFamily(name, profile, productFamily);
    if (name == rtc::kRTCReportingBackendPowerlog) return std::make_shared<PowerLogBackend>(name, profile, productFamily);
    // QRS shares the HTTP post class; the name passed along is what tells the instances apart.
    if (name == rtc::kRTCReportingBackendQRS)
        return HTTPSPostBackend::initWithNameProfileProductFamily(name, profile, productFamily);
    // On the excluded product type the test fails and the name ends in the error log and null
    // below, like an unknown one. A device whose type cannot be read compares as empty text and
    // does get the backend.
    if (name == rtc::kRTCReportingBackendOWD && copyDeviceFact("ProductType").value_or("") != "Deskora")
        return OWDBackend::initWithNameProfileProductFamilyClientType(name, profile, productFamily, clientType);
    reportingLog().error("RTCReportingBackend(newBackendWithName): %s", name);
    return nullptr;
}

std::string RTCReportingBackend::convertIntoSHA256(const std::string &text) {
    return platform::crypto::hexDigest(platform::crypto::DigestAlgorithm::kSHA256,
                                       platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

RTCReportingBackend::RTCReportingBackend(std::string name, Value profile, std::string productFamily)
    : _profile(std::move(profile)),
      _name(std::move(name)),
      _productFamily(std::move(productFamily)),
      _stateQueue(platform::dispatch::Queue::createSerial("com.ovrin.RTCReportingBackendStateQueue")) {
    // One generator per thread, so backends built at the same time on different threads share no
    // random state.
    static thread_local std::mt19937 random{std::random_device{}()};
    // Drawn once per backend from 101 whole numbers, both ends included: 37 becomes 0.37, and 0.0
    // and 1.0 can both occur.
    _samplingFactor = std::uniform_int_distribution<int>(0, 100)(random) / 100.0;
}

RTCReportingBackend::~RTCReportingBackend() = default;

void RTCReportingBackend::setReportingSessionConnectivityDelegate(
    std::weak_ptr<ReportingSessionConnectivityInterface> delegate) {
    std::lock_guard lock(_mutex);
    _reportingSessionConnectivityDelegate = std::move(delegate);
}

std::shared_ptr<ReportingSessionConnectivityInterface> RTCReportingBackend::reportingSessionConnectivityDelegate() const {
    std::lock_guard lock(_mutex);
    // The backend holds the delegate weakly and does not keep it alive, so the result is null once
    // the delegate is gone or if none was set.
    return _reportingSessionConnectivityDelegate.lock();
}

void RTCReportingBackend::setSelfVersion(const std::string &version) {
    uint8_t parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3 && start <= version.size(); ++i) {
        const size_t dot = version.find('.', start);
        parts[i] = versionPart(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    _selfVersionMajor = parts[0], _selfVersionMiddle = parts[1], _selfVersionMinor = parts[2];
}

// Waits its turn on the serial queue, so it sees each setState queued before it. Calling it from
// work already on that queue would deadlock; such work uses stateOnStateQueue.
int32_t RTCReportingBackend::state() const {
    int32_t state = 0;
    _stateQueue->sync([&] { state = _state; });
    return state;
}

// Returns before the state has changed. The backend must already be owned by a shared_ptr, so a
// constructor cannot call this: shared_from_this would throw.
void RTCReportingBackend::setState(int32_t state) {
    // The queue lives as long as the backend; the block holds the backend.
    auto self = shared_from_this();
    _stateQueue->async([self, state] { self->_state = state; });
}

std::optional<std::string> RTCReportingBackend::sendMessageTimestampMethodRespCodeEventIDFlag(
    const Value &, const timeval &, uint16_t, uint16_t, uint16_t, int32_t) {
    return std::nullopt;
}

void RTCReportingBackend::setStartTimestamp(const timeval &timestamp) { _startTimeStamp = secondsFromTimeval(timestamp); }

std::optional<std::string> RTCReportingBackend::sendMessageTimestampMethodRespCodeFlag(const Value &payload,
                                                                                      const timeval &timestamp,
                                                                                      uint16_t method,
                                                                                      uint16_t respCode, int32_t flag) {
    // The first event is number 1, and after 65535 the count wraps to 0. The atomic step gives
    // concurrent sends different numbers, and a number is used up even when the send returns no
    // text.
    const uint16_t event = static_cast<uint16_t>(_eventID.fetch_add(1) + 1);
    return sendMessageTimestampMethodRespCodeEventIDFlag(payload, timestamp, method, respCode, event, flag);
}

std::optional<std::string> RTCReportingBackend::flushMessagesWithCompletion(FlushCompletion completion) {
    // Completes at once on the caller's thread with neither text nor error, so a caller waiting
    // for the completion is not left hanging.
    if (completion) completion(std::nullopt, std::nullopt);
    return std::nullopt;
}

bool RTCReportingBackend::uploadFileAtPathExtensionToken(const std::string &, const std::string &) { return false; }

bool RTCReportingBackend::uploadLogData(const Value &) { return false; }

// An absent list admits every category, but a list that is present and empty admits none.
bool RTCReportingBackend::isWhitelistedEvent(uint16_t category) const {
    std::lock_guard lock(_mutex);
    if (!_eventWhitelist) return true;
    return listHolds(*_eventWhitelist, category);
}

// Unlike the allow list, an empty deny list acts as an absent one and blocks nothing. The two
// answers are independent: a category on both lists gets true from both methods.
bool RTCReportingBackend::isBlacklistedEvent(uint16_t category) const {
    std::lock_guard lock(_mutex);
    if (!_eventBlacklist || _eventBlacklist->empty()) return false;
    return listHolds(*_eventBlacklist, category);
}

void RTCReportingBackend::setEventWhitelist(std::optional<Value::Array> list) {
    std::lock_guard lock(_mutex);
    _eventWhitelist = std::move(list);
}

void RTCReportingBackend::setEventBlacklist(std::optional<Value::Array> list) {
    std::lock_guard lock(_mutex);
    _eventBlacklist = std::move(list);
}

// Returns a copy made under the lock, so the caller can keep using it while another thread sets a
// new ID.
std::optional<std::string> RTCReportingBackend::combinedSessionIDString() const {
    std::lock_guard lock(_mutex);
    return _combinedSessionIDString;
}

void RTCReportingBackend::setCombinedSessionIDString(std::optional<std::string> v) {
    std::lock_guard lock(_mutex);
    _combinedSessionIDString = std::move(v);
}

std::optional<std::string> RTCReportingBackend::displayURL() const {
    std::lock_guard lock(_mutex);
    return _displayURL;
}

void RTCReportingBackend::setDisplayURL(std::optional<std::string> v) {
    std::lock_guard lock(_mutex);
    _displayURL = std::move(v);
}

Value RTCReportingBackend::userInfoDict() const {
    std::lock_guard lock(_mutex);
    return _userInfoDict;
}

void RTCReportingBackend::setUserInfoDict(const Value &v) {
    std::lock_guard lock(_mutex);
    _userInfoDict = v;
}

// No value is distinct from a threshold of 0, and syncReportingStates passes that absence on from
// parent to child.
std::optional<double> RTCReportingBackend::samplingThreshold() const {
    std::lock_guard lock(_mutex);
    return _samplingThreshold;
}

void RTCReportingBackend::setSamplingThreshold(std::optional<double> v) {
    std::lock_guard lock(_mutex);
    _samplingThreshold = v;
}

platform::crypto::SecretBytes RTCReportingBackend::digestKey() const {
    std::lock_guard lock(_mutex);
    return _digestKey;
}

// The digest algorithm lives in an atomic of its own, so changing key and algorithm takes two
// separate calls.
void RTCReportingBackend::setDigestKey(platform::crypto::ByteView v) {
    std::lock_guard lock(_mutex);
    _digestKey = platform::crypto::SecretBytes(v);
}

}  // namespace diagnostics
