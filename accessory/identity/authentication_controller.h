#pragma once
// The authentication of one connection's accessory: its certificate is
// asked for and checked against the accessory authority, a random challenge
// is sent, and the signed response decides. The result reaches the
// connection as "Acp2AuthenticationStateChange" (object: the controller),
// posted in the process's notification centre; the connection locks the
// port out on a failure. Certificates of accessories that passed are kept
// in the process's certificate cache (cert_cache.h), so an accessory that
// sends its serial number first need not send its certificate again.
//
// The other way round, an accessory may ask for the device's certificate
// and signature (device_identity.h).
//
// A failure timer runs from the certificate request until success or
// failure (stopped while the user is asked), whatever the control-session
// version: an accessory that stops answering is failed, not kept forever.
//
// Steps run on the connection's main queue (the handlers, the timer, the
// delayed failure, the completion of AccAuthenticationSucceeded); the
// fields IPC requests and the port read are guarded by a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/session.h"
#include "platform/accauth/accauth.h"
#include "platform/dispatch/timer.h"
#include "platform/value/value.h"

namespace accessory {

enum : int32_t {
    kAcp2AuthStateNotStarted = 0,
    kAcp2AuthStateStarted = 1,
    kAcp2AuthStateCertRequested = 2,
    kAcp2AuthStatePassed = 4,
    kAcp2AuthStateFailed = -2,
};

enum : uint16_t {
    kAcp2MsgRequestAccAuthenticationCertificate = 0xAA00,
    kAcp2MsgAccAuthenticationCertificate = 0xAA01,
    kAcp2MsgRequestAccChallengeResponse = 0xAA02,
    kAcp2MsgAccChallengeResponse = 0xAA03,
    kAcp2MsgAccAuthenticationFailed = 0xAA04,
    kAcp2MsgAccAuthenticationSucceeded = 0xAA05,
    kAcp2MsgAccAuthenticationSerialNumber = 0xAA06,
    kAcp2MsgRequestVemmoAuthenticationCertificate = 0xAA10,
    kAcp2MsgVemmoAuthenticationCertificate = 0xAA11,
    kAcp2MsgRequestVemmoChallengeResponse = 0xAA12,
    kAcp2MsgVemmoChallengeResponse = 0xAA13,
    kAcp2MsgVemmoAuthenticationFailedResult = 0xAA14,
    kAcp2MsgVemmoAuthenticationPassedResult = 0xAA15,
};

inline constexpr const char *kAcp2AuthenticationStateChangeNotification = "Acp2AuthenticationStateChange";

// The device certificate's kind that accessories are given.
constexpr uint32_t kAcp2DeviceCertificateKind = 2;

class Acp2AuthenticationController : public std::enable_shared_from_this<Acp2AuthenticationController> {
  public:
    explicit Acp2AuthenticationController(std::weak_ptr<Acp2Connection> connection);
    ~Acp2AuthenticationController();

    // The failure timer's length (15 s); tests shorten it.
    static std::chrono::milliseconds failureTimeout();
    static void setFailureTimeout(std::chrono::milliseconds timeout);

    // Asks for the certificate (its serial number first when the cache may
    // answer and the accessory can send one).
    void startAuthentication(bool supportsCertCache);
    // The wired accessory bus authenticated the accessory already.
    void skipAuthenticationAsCTAPassForCertCapsCertSerial(std::optional<platform::Bytes> certCaps,
                                                          std::string certSerial);

    // --- Called by the handlers ---
    void handleAccessoryCertificateWithLength(const uint8_t *bytes, uint16_t length);
    void verifyAccessoryChallengeResponseWithLength(const uint8_t *bytes, uint32_t length);
    // AccAuthenticationSerialNumber: the cached certificate, else a request for it.
    void handleAccessorySerialNumber(const platform::Bytes *serial);
    void sendVemmoCertificate();
    void sendVemmoSignatureWithLength(const uint8_t *bytes, uint32_t length);

    // The accepted certificate's bytes, for clients that ask for it.
    std::optional<platform::Bytes> getCertificateAndLength() const;
    // Stops the failure timer for good (the connection's shutdown).
    void shutdownAuthController();

    int32_t authState() const { return authState_.load(); }
    std::optional<platform::Bytes> pkAuthCaps() const;
    bool skippedForCTA() const;
    uint8_t keyLength() const;
    bool bCertMatchInCache() const;
    std::optional<platform::Bytes> certificateSerial() const;
    std::optional<std::string> certificateSerialString() const;
    void setCertificateSerial(platform::Bytes serial);
    void setCertificateSerialString(std::string serial);
    std::shared_ptr<Acp2Session> controlSession() const;
    void setControlSession(std::shared_ptr<Acp2Session> session);

    std::string description() const;

  private:
    std::shared_ptr<Acp2Connection> connection() const { return connection_.lock(); }
    // A connection still worth working for: there, not shutting down, not failed.
    std::shared_ptr<Acp2Connection> liveConnection() const;
    int transmit(uint16_t msgID, const std::optional<platform::Bytes> &param0, bool emptyParam0 = false);
    void _changeAuthStateAndNotify(int32_t state);
    void startFailureTimer();
    void stopFailureTimer();
    bool _verifyCertificateValidity(const platform::accauth::AccessoryCertificate &cert) const;
    void askAuthorizationThenChallenge();
    void sendChallenge();
    void _handleAuthInfoFailure();
    void _handleAuthChallengeResponseFailure();
    void _sendAuthFailureMessageAndLockoutPort();
    void succeeded();
    bool hasFailed() const;

    std::weak_ptr<Acp2Connection> connection_;
    std::atomic<int32_t> authState_{kAcp2AuthStateNotStarted};
    mutable std::mutex mutex_;
    // --- Under mutex_ ---
    std::optional<platform::Bytes> certificateBytes_;  // authInfoDict: certificate
    std::shared_ptr<const platform::accauth::AccessoryCertificate> certificate_;
    platform::Bytes nonce_;     // authInfoDict: nonce
    platform::Bytes response_;  // authInfoDict: response
    uint32_t authVersion_ = 0;  // authInfoDict: version
    std::optional<platform::Bytes> pkAuthCaps_;
    uint8_t keyLength_ = 20;
    std::weak_ptr<Acp2Session> controlSession_;
    std::shared_ptr<platform::dispatch::TimerSource> AuthTimer_;
    uint64_t timerGeneration_ = 0;
    std::optional<platform::Bytes> pNSDataAuthSerNum_;
    std::optional<std::string> pNSStrAuthSerNum_;
    bool bCertMatchInCache_ = false;
    bool skippedForCTA_ = false;
    std::optional<platform::Bytes> certificateSerial_;
    std::optional<std::string> certificateSerialString_;
    bool shutDown_ = false;
    // Failed once, the accessory is not heard again: nothing is retried.
    bool failed_ = false;
};

}  // namespace accessory
