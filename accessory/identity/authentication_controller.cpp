#include "accessory/identity/authentication_controller.h"

#include <chrono>

#include "accessory/identity/authorization.h"
#include "accessory/identity/cert_cache.h"
#include "accessory/identity/device_identity.h"
#include "accessory/identity/identification.h"
#include "accessory/identity/identification_info.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_power.h"
#include "accessory/session/result_codes.h"
#include "platform/notify/center.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::dispatch::Queue;
using namespace std::chrono_literals;
namespace accauth = platform::accauth;

std::atomic<int64_t> gFailureTimeoutMs{15000};

// The accessory hears of its failure, and is locked out this much later.
constexpr auto kLockoutDelay = 100ms;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryAccAuthentication, "#green", fmt, args...); }
void fault(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryAccAuthentication, "#red", fmt, args...); }

bool versionValid(uint32_t version) { return version == 2 || version == 3; }
bool classAllowed(std::optional<uint32_t> c) { return c && *c <= 12 && *c != 11; }

}  // namespace

std::chrono::milliseconds Acp2AuthenticationController::failureTimeout() {
    return std::chrono::milliseconds(gFailureTimeoutMs.load());
}

void Acp2AuthenticationController::setFailureTimeout(std::chrono::milliseconds timeout) {
    gFailureTimeoutMs = timeout.count();
}

Acp2AuthenticationController::Acp2AuthenticationController(std::weak_ptr<Acp2Connection> connection)
    : connection_(std::move(connection)) {}

Acp2AuthenticationController::~Acp2AuthenticationController() {
    if (AuthTimer_) AuthTimer_->cancel();
}

std::shared_ptr<Acp2Connection> Acp2AuthenticationController::liveConnection() const {
    auto c = connection();
    if (!c || c->ShuttingDown() || c->Failed()) return nullptr;
    return c;
}

std::string Acp2AuthenticationController::description() const {
    std::lock_guard lock(mutex_);
    return platform::format("<Acp2AuthenticationController authState:%d version:%u certSerial:%s skippedForCTA:%d>",
                            authState_.load(), authVersion_, certificateSerialString_.value_or("(null)"),
                            skippedForCTA_ ? 1 : 0);
}

// --- Accessors ---

std::optional<Bytes> Acp2AuthenticationController::pkAuthCaps() const {
    std::lock_guard lock(mutex_);
    return pkAuthCaps_;
}
bool Acp2AuthenticationController::skippedForCTA() const {
    std::lock_guard lock(mutex_);
    return skippedForCTA_;
}
uint8_t Acp2AuthenticationController::keyLength() const {
    std::lock_guard lock(mutex_);
    return keyLength_;
}
bool Acp2AuthenticationController::bCertMatchInCache() const {
    std::lock_guard lock(mutex_);
    return bCertMatchInCache_;
}
std::optional<Bytes> Acp2AuthenticationController::certificateSerial() const {
    std::lock_guard lock(mutex_);
    return certificateSerial_;
}
std::optional<std::string> Acp2AuthenticationController::certificateSerialString() const {
    std::lock_guard lock(mutex_);
    return certificateSerialString_;
}
void Acp2AuthenticationController::setCertificateSerial(Bytes serial) {
    std::lock_guard lock(mutex_);
    certificateSerialString_ = accauth::serialNumberString(serial);
    certificateSerial_ = std::move(serial);
}
void Acp2AuthenticationController::setCertificateSerialString(std::string serial) {
    std::lock_guard lock(mutex_);
    // Two hex digits per byte; a digit that is not one reads as 0.
    Bytes bytes;
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    for (size_t i = 0; i + 1 < serial.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digit(serial[i]) << 4 | digit(serial[i + 1])));
    certificateSerial_ = std::move(bytes);
    certificateSerialString_ = std::move(serial);
}
std::shared_ptr<Acp2Session> Acp2AuthenticationController::controlSession() const {
    std::lock_guard lock(mutex_);
    return controlSession_.lock();
}
void Acp2AuthenticationController::setControlSession(std::shared_ptr<Acp2Session> session) {
    std::lock_guard lock(mutex_);
    controlSession_ = session;
}

std::optional<Bytes> Acp2AuthenticationController::getCertificateAndLength() const {
    std::lock_guard lock(mutex_);
    return certificateBytes_;
}

// --- Sending, state, timer ---

int Acp2AuthenticationController::transmit(uint16_t msgID, const std::optional<Bytes> &param0, bool emptyParam0) {
    auto message = Acp2Message::createMsgWithID(msgID);
    if (!message) return kAcp2ENOMEM;
    if (param0)
        message->createParamWithIDAndQFData(0, *param0);
    else if (emptyParam0)
        message->createParamWithID(0);
    auto session = controlSession();
    if (!session) {
        auto c = connection();
        session = c ? c->ControlSession() : nullptr;
    }
    return session ? session->transmitAcp2Msg(message.get()) : -1;
}

void Acp2AuthenticationController::_changeAuthStateAndNotify(int32_t state) {
    if (authState_.exchange(state) == state) return;
    // The kernel trace points of the states have no counterpart here.
    platform::notify::Center::defaultCenter().post(kAcp2AuthenticationStateChangeNotification, shared_from_this());
}

void Acp2AuthenticationController::startFailureTimer() {
    auto c = connection();
    auto queue = c ? c->MainQueue() : nullptr;
    if (!queue) return;
    std::weak_ptr<Acp2AuthenticationController> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    if (shutDown_) return;
    if (AuthTimer_) AuthTimer_->cancel();
    const uint64_t generation = ++timerGeneration_;
    AuthTimer_ = platform::dispatch::TimerSource::create(queue, [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard inner(self->mutex_);
            if (self->timerGeneration_ != generation || self->shutDown_) return;
            self->AuthTimer_.reset();
        }
        fault("authentication timed out: the accessory did not answer");
        self->_sendAuthFailureMessageAndLockoutPort();
    });
    AuthTimer_->schedule(failureTimeout());
    AuthTimer_->resume();
}

void Acp2AuthenticationController::stopFailureTimer() {
    std::lock_guard lock(mutex_);
    ++timerGeneration_;
    if (AuthTimer_) AuthTimer_->cancel();
    AuthTimer_.reset();
}

void Acp2AuthenticationController::shutdownAuthController() {
    stopFailureTimer();
    std::lock_guard lock(mutex_);
    shutDown_ = true;
}

// --- Starting ---

void Acp2AuthenticationController::startAuthentication(bool supportsCertCache) {
    authState_ = kAcp2AuthStateStarted;
    auto cache = Acp2AuthCertCache::shared();
    const bool serialFirst = cache->enabled() && (cache->cacheForAll() || supportsCertCache);
    _changeAuthStateAndNotify(kAcp2AuthStateCertRequested);
    transmit(kAcp2MsgRequestAccAuthenticationCertificate, std::nullopt, serialFirst);
    // Whatever the version: an accessory that never answers must not keep
    // its connection.
    startFailureTimer();
}

void Acp2AuthenticationController::skipAuthenticationAsCTAPassForCertCapsCertSerial(std::optional<Bytes> caps,
                                                                                    std::string serial) {
    transmit(kAcp2MsgAccAuthenticationSucceeded, std::nullopt);
    {
        std::lock_guard lock(mutex_);
        pkAuthCaps_ = std::move(caps);
        skippedForCTA_ = true;
    }
    setCertificateSerialString(std::move(serial));
    _changeAuthStateAndNotify(kAcp2AuthStatePassed);
}

// --- The serial number sent first ---

void Acp2AuthenticationController::handleAccessorySerialNumber(const Bytes *serial) {
    if (hasFailed()) return;
    auto cache = Acp2AuthCertCache::shared();
    std::optional<Bytes> cached;
    if (serial && (serial->size() == 15 || serial->size() == 16)) {
        const std::string text = accauth::serialNumberString(*serial);
        if (cache->enabled()) cached = cache->lookup(text);
        std::lock_guard lock(mutex_);
        pNSDataAuthSerNum_ = *serial;
        pNSStrAuthSerNum_ = text;
        bCertMatchInCache_ = cached.has_value();
    } else if (serial) {
        note("Unsupported serNumLenBinary:%02X", static_cast<unsigned>(serial->size()));
    }
    if (cached && cached->size() <= 0xFFFF) {
        // As if the accessory had sent the certificate it sent before.
        handleAccessoryCertificateWithLength(cached->data(), static_cast<uint16_t>(cached->size()));
        return;
    }
    transmit(kAcp2MsgRequestAccAuthenticationCertificate, std::nullopt);
}

// --- The certificate ---

bool Acp2AuthenticationController::_verifyCertificateValidity(const accauth::AccessoryCertificate &cert) const {
    if (!cert.chainsToAccessoryAuthority() || !cert.hasValidSerialNumber()) return false;
    if (cert.authVersionMajor() == 2 && !cert.capabilityBlock()) return classAllowed(cert.certificateClass());
    return true;
}

void Acp2AuthenticationController::handleAccessoryCertificateWithLength(const uint8_t *bytes, uint16_t length) {
    if (authState_ == kAcp2AuthStateNotStarted || hasFailed()) return;
    if (!bytes || length == 0) {
        note("Received cert invalid due to: %s", "no certificate data");
        return;
    }
    const Bytes der(bytes, bytes + length);
    auto cert = accauth::AccessoryCertificate::parse(der);
    const uint32_t version = cert ? cert->authVersionMajor() : 0;
    {
        std::lock_guard lock(mutex_);
        certificateBytes_ = der;
        certificate_ = cert;
        authVersion_ = versionValid(version) ? version : 0;
        keyLength_ = version == 3 ? 32 : version == 2 ? 20 : 0;
    }
    if (!versionValid(version)) note("authentication version %u is not one of 2 and 3", version);
    if (cert) setCertificateSerial(cert->serialNumber());

    const bool valid = cert && _verifyCertificateValidity(*cert);
    bool serialMatch = true;
    {
        std::lock_guard lock(mutex_);
        if (pNSDataAuthSerNum_) serialMatch = cert && cert->serialNumber() == *pNSDataAuthSerNum_;
    }
    bool permissions = false;
    if (cert && version == 3) {
        permissions = cert->capabilityBlock().has_value();
    } else if (cert && version == 2) {
        permissions = classAllowed(cert->certificateClass());
        if (!permissions) note("cert failed, certClass:%02X", cert->certificateClass().value_or(0xFF));
    } else {
        note("Unsupported authVersionMajor:%02X", version);
    }
    if (!valid || !serialMatch || !permissions) {
        note("%s Certificate failure: authVersionMajor:%02X, bCertValid:%d, bCertSerNumMatch:%d, bCertPermissions:%d\n",
             "Acp2AuthenticationController", version, valid ? 1 : 0, serialMatch ? 1 : 0, permissions ? 1 : 0);
        _handleAuthInfoFailure();
        std::lock_guard lock(mutex_);
        certificateBytes_.reset();
        certificate_.reset();
        return;
    }
    askAuthorizationThenChallenge();
}

void Acp2AuthenticationController::askAuthorizationThenChallenge() {
    auto c = liveConnection();
    if (!c) return;
    auto info = c->IdentificationInfo();
    const bool ask = c->shouldRequestUserAuthorization() && c->ControlSessionVersion() == 2 &&
                     c->identificationState() == kAcp2IdentStateIdentified;
    auto serial = certificateSerialString();
    if (!ask || !serial) {
        sendChallenge();
        return;
    }
    stopFailureTimer();
    note("Checking accessory authorization during authentication...");
    const auto asked = std::chrono::steady_clock::now();
    std::weak_ptr<Acp2AuthenticationController> weak = weak_from_this();
    auto port = c->port();
    const bool power = port && !port->IsWireless() && PowerIsExternalChargerConnected();
    const std::optional<std::string> name = info ? std::optional<std::string>(info->accName()) : std::nullopt;
    ACCAuthorizationManager::sharedManager()->requestAuthorizationForCertSerialWithNameProvidesPowerCompletionHandler(
        *serial, name, power, [weak, asked](bool authorized) {
            auto self = weak.lock();
            auto conn = self ? self->connection() : nullptr;
            auto queue = conn ? conn->MainQueue() : nullptr;
            if (!queue) return;
            auto step = [weak, asked, authorized] {
                auto me = weak.lock();
                if (!me || !me->liveConnection()) return;
                // Refused, the accessory gets no challenge and fails when the timer runs out.
                me->startFailureTimer();
                if (!authorized) return;
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked)
                                    .count();
                note("Authorization response time: %dms", static_cast<int>(ms));
                if (ms >= kAcp2AuthorizationResetThresholdMs) resetACPConnection();
                me->sendChallenge();
            };
            if (queue->isCurrent())
                step();
            else
                queue->async(step);
        });
}

void Acp2AuthenticationController::sendChallenge() {
    if (!liveConnection()) return;
    // The port hears of the pass only once the response is verified.
    Bytes nonce = accauth::makeNonce(keyLength() ? keyLength() : 20);
    {
        std::lock_guard lock(mutex_);
        nonce_ = nonce;
    }
    transmit(kAcp2MsgRequestAccChallengeResponse, nonce);
}

// --- The response ---

void Acp2AuthenticationController::verifyAccessoryChallengeResponseWithLength(const uint8_t *bytes, uint32_t length) {
    if (authState_ == kAcp2AuthStateNotStarted || hasFailed()) return;
    std::shared_ptr<const accauth::AccessoryCertificate> cert;
    Bytes nonce;
    const Bytes response = bytes ? Bytes(bytes, bytes + length) : Bytes{};
    {
        std::lock_guard lock(mutex_);
        response_ = response;
        cert = certificate_;
        nonce = nonce_;
    }
    if (!cert || nonce.empty() || !cert->verifyChallengeResponse(nonce, response)) {
        note("nonce failed");
        _handleAuthChallengeResponseFailure();
        std::lock_guard lock(mutex_);
        response_.clear();
        return;
    }
    stopFailureTimer();
    {
        std::lock_guard lock(mutex_);
        skippedForCTA_ = false;
        // Derived anew; a version 2 certificate granted by its class has none.
        pkAuthCaps_ = cert->capabilityBlock();
    }
    succeeded();
}

void Acp2AuthenticationController::succeeded() {
    auto c = liveConnection();
    if (!c) return;
    if (c->ControlSessionVersion() == 2)
        if (auto info = c->IdentificationInfo()) info->processAuthAndIdentificationPassedForTransport(c);

    // The accessory may send the moment it hears it passed: the state that
    // admits its messages changes before that message can go out from this
    // main queue, and after it is queued, so what the pass sets off follows it.
    if (transmit(kAcp2MsgAccAuthenticationSucceeded, std::nullopt) == 0)
        _changeAuthStateAndNotify(kAcp2AuthStatePassed);

    auto cache = Acp2AuthCertCache::shared();
    std::optional<std::string> serialFirst;
    bool fromCache = false;
    Bytes certificate;
    {
        std::lock_guard lock(mutex_);
        serialFirst = pNSStrAuthSerNum_;
        fromCache = bCertMatchInCache_;
        certificate = certificateBytes_.value_or(Bytes{});
    }
    if (!cache->enabled() || !serialFirst) return;
    if (fromCache)
        cache->increment(*serialFirst);
    else
        cache->add(*serialFirst, certificate);
}

// --- Failure ---

void Acp2AuthenticationController::_handleAuthInfoFailure() {
    stopFailureTimer();
    _sendAuthFailureMessageAndLockoutPort();
}

void Acp2AuthenticationController::_handleAuthChallengeResponseFailure() {
    stopFailureTimer();
    _sendAuthFailureMessageAndLockoutPort();
}

bool Acp2AuthenticationController::hasFailed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void Acp2AuthenticationController::_sendAuthFailureMessageAndLockoutPort() {
    std::optional<std::string> serial;
    {
        std::lock_guard lock(mutex_);
        if (failed_) return;
        failed_ = true;
        serial = pNSStrAuthSerNum_;
    }
    transmit(kAcp2MsgAccAuthenticationFailed, std::nullopt);
    if (serial) Acp2AuthCertCache::shared()->remove(*serial);
    auto c = connection();
    auto queue = c ? c->MainQueue() : nullptr;
    if (!queue) return;
    std::weak_ptr<Acp2AuthenticationController> weak = weak_from_this();
    queue->after(kLockoutDelay, [weak] {
        if (auto self = weak.lock()) self->_changeAuthStateAndNotify(kAcp2AuthStateFailed);
    });
}

// --- The device's side ---

void Acp2AuthenticationController::sendVemmoCertificate() {
    auto c = connection();
    auto queue = c ? c->MainQueue() : nullptr;
    if (!queue) return;
    std::weak_ptr<Acp2AuthenticationController> weak = weak_from_this();
    Acp2DeviceIdentity::shared()->copyCertificate(kAcp2DeviceCertificateKind, [weak, queue](std::optional<Bytes> cert) {
        if (!cert) return;
        queue->async([weak, cert] {
            if (auto self = weak.lock()) self->transmit(kAcp2MsgVemmoAuthenticationCertificate, *cert);
        });
    });
}

void Acp2AuthenticationController::sendVemmoSignatureWithLength(const uint8_t *bytes, uint32_t length) {
    auto c = connection();
    auto queue = c ? c->MainQueue() : nullptr;
    if (!queue || !bytes || length == 0) return;
    std::weak_ptr<Acp2AuthenticationController> weak = weak_from_this();
    Acp2DeviceIdentity::shared()->signChallenge(Bytes(bytes, bytes + length), [weak, queue](std::optional<Bytes> sig) {
        if (!sig) return;
        queue->async([weak, sig] {
            if (auto self = weak.lock()) self->transmit(kAcp2MsgVemmoChallengeResponse, *sig);
        });
    });
}

}  // namespace accessory
