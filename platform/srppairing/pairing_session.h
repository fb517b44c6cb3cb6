#pragma once
// The pairing library: a PIN exchange (SRP-6a over OpenSSL's arithmetic,
// 3072-bit group, SHA-512 proofs) between a host and the device, driven by
// the data each side hands the other, and the key of a finished exchange
// for sealed messages (HKDF-SHA-512).
//
// The device is the setup server: at the host's first message it draws a
// PIN and shows it to the user, the host proves it knows the PIN, both
// prove the shared key, and the host's peer record (identifier, info,
// access list) is saved (pairing_peers.h). Wrong PINs are throttled across
// the process: after the second wrong PIN each one doubles the wait before
// the next try (reported as throttle seconds), and a shown PIN takes at most
// kMaxPINAttempts wrong tries before its exchange fails. Each side also
// hands the other its long-term Ed25519 public key, sealed under the
// exchange's key.
//
// A verify exchange (types 3 and 4) lets a peer paired before come back
// without a PIN: both sides make fresh X25519 keys, each signs both of
// them with its long-term key, and the other checks the signature against
// the key saved at pairing. The device admits only a saved peer whose
// access list grants every entry of the session's access list. Its key is
// derived from the X25519 secret, so deriveKey works as after a PIN
// exchange.
//
// Callbacks run on the session's queue. A server session calls exactly one
// of them for each receivedData(), and an activated session that is
// invalidated calls the completion once more with kErrorCancelled; nothing
// is called after that.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto/random.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::srppairing {

enum SessionType : int {
    kSessionTypeSetupClient = 1,  // the host's side of the PIN exchange
    kSessionTypeSetupServer = 2,  // the device's side: shows the PIN
    kSessionTypeVerifyClient = 3,
    kSessionTypeVerifyServer = 4,
};

// Session flags.
inline constexpr uint32_t kSessionFlagKeepSessionKey = 0x8;  // the key stays for deriveKey
inline constexpr uint32_t kSessionFlagShowPIN = 0x80;        // the server draws and shows a PIN

// Prompt flags: the PIN just tried was wrong.
inline constexpr uint32_t kPromptFlagBadPIN = 0x10000;

inline constexpr int kMaxPINAttempts = 5;

// Completion codes.
inline constexpr int64_t kErrorNone = 0;
inline constexpr int64_t kErrorBadMessage = -6705;     // malformed data from the peer
inline constexpr int64_t kErrorUnsupported = -6735;    // a session type this library does not run
inline constexpr int64_t kErrorState = -6709;          // data after the exchange finished
inline constexpr int64_t kErrorCancelled = -6723;      // invalidated by its owner
inline constexpr int64_t kErrorReset = -6727;          // out of step: start again
inline constexpr int64_t kErrorAuthentication = -6754; // proofs did not match, or too many wrong PINs

class PairingSession : public std::enable_shared_from_this<PairingSession> {
  public:
    using CompletionHandler = std::function<void(int64_t error)>;
    using PromptForPINHandler = std::function<void(uint32_t flags, int throttleSeconds)>;
    using SendDataHandler = std::function<void(const Bytes &data)>;

    // Null when the session cannot be made.
    static std::shared_ptr<PairingSession> create();
    ~PairingSession();
    PairingSession(const PairingSession &) = delete;
    PairingSession &operator=(const PairingSession &) = delete;

    // Set before activate().
    void setCompletionHandler(CompletionHandler handler);
    void setPromptForPINHandler(PromptForPINHandler handler);
    void setSendDataHandler(SendDataHandler handler);
    void setSessionType(int type);
    void setFlags(uint32_t flags);
    // Entries the saved peer's access list gets (server).
    void setAccessList(Value::Dictionary accessList);
    void setDispatchQueue(std::shared_ptr<dispatch::Queue> queue);
    // This side's info, sealed to the other side during the exchange.
    void setSelfInfo(Value::Dictionary info);
    // The peer identifier this side gives (client; the server saves it).
    void setIdentifier(std::string identifier);
    // A server without kSessionFlagShowPIN uses this PIN.
    void setFixedPIN(std::string pin);
    // This side's long-term Ed25519 key (a 32-byte seed). Without one the
    // device's own (kIdentityPath, made on first use) signs.
    void setSigningKey(crypto::SecretBytes seed);
    // Verify client: the device's long-term public key saved at pairing.
    void setPeerPublicKey(Bytes publicKey);

    void activate();
    void receivedData(Bytes data);
    // Client: the PIN the user typed, after a prompt.
    void tryPIN(std::string pin);
    void invalidate();

    // After success (with kSessionFlagKeepSessionKey): a key derived from
    // the exchange's shared key; empty before then or for a bad length.
    std::optional<crypto::SecretBytes> deriveKey(crypto::ByteView salt, crypto::ByteView info, size_t length) const;
    // After success: the other side's identifier and info.
    std::optional<std::string> peerIdentifier() const;
    std::optional<Value::Dictionary> peerInfo() const;
    // After success: the other side's long-term public key.
    std::optional<Bytes> peerPublicKey() const;

    struct Private {};
    explicit PairingSession(Private);

  private:
    struct State;
    void handle(Bytes data);
    void handleVerify(const Value &message, int64_t state);
    void finish(int64_t error);
    // The PIN this side showed goes, from the alert and from the display.
    void takePINDown();
    void send(const Value &message);
    void prompt(uint32_t flags, int seconds);

    std::unique_ptr<State> s_;
};

// The process's PIN display: shows the PIN (shown true) and takes it away
// again (shown false). Without one the PIN goes to the user as an alert
// (platform/alert) for as long as its exchange runs. An empty one restores
// that.
using PINPresenter = std::function<void(const std::string &pin, bool shown)>;
void setPINPresenter(PINPresenter presenter);

// The long-term public key of a 32-byte signing seed; none for a bad seed.
std::optional<Bytes> signingPublicKey(crypto::ByteView seed);

// Forgets the wrong PINs counted so far (a new device state, and tests).
void resetPINThrottle();

}  // namespace platform::srppairing
