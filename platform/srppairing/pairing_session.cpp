// OpenSSL 3 keeps its SRP arithmetic among the deprecated calls; it is the
// one this library runs on.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "platform/srppairing/pairing_session.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/srp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "platform/alert/alert.h"
#include "platform/crypto/cipher.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/kdf.h"
#include "platform/crypto/secret_file.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/srppairing/pairing_peers.h"
#include "platform/value/plist.h"

namespace platform::srppairing {

namespace {

const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.srppairing", "session");
    return *h;
}

// The SRP user name. It is hashed into the verifier, the client's x and the M1 proof, so both ends
// need the same text.
constexpr const char *kUser = "Pair-Setup";
// OpenSSL's name for its built-in 3072-bit group, whose public values take up to 384 bytes.
constexpr const char *kGroup = "3072";
// Keys and nonces of the two sealed steps of the exchange itself.
constexpr std::string_view kDeviceInfoSalt = "Pair-Setup-Device-Info-Salt";
constexpr std::string_view kDeviceInfoInfo = "Pair-Setup-Device-Info-Key";
constexpr std::string_view kDeviceInfoNonce = "PS-Msg04-Nnc";
constexpr std::string_view kHostInfoSalt = "Pair-Setup-Host-Info-Salt";
constexpr std::string_view kHostInfoInfo = "Pair-Setup-Host-Info-Key";
constexpr std::string_view kHostInfoNonce = "PS-Msg05-Nnc";
constexpr int kMaxThrottleSeconds = 4096;
// The verify exchange: its key, and the keys and nonces of its two sealed
// steps. Each side signs both fresh keys, its role first, so a signature
// cannot be played back in the other direction.
constexpr std::string_view kVerifySalt = "Pair-Verify-Session-Salt";
constexpr std::string_view kVerifyInfo = "Pair-Verify-Session-Key";
constexpr std::string_view kVerifyDeviceSalt = "Pair-Verify-Device-Salt";
constexpr std::string_view kVerifyDeviceInfo = "Pair-Verify-Device-Key";
constexpr std::string_view kVerifyDeviceNonce = "PV-Msg02-Nnc";
constexpr std::string_view kVerifyHostSalt = "Pair-Verify-Host-Salt";
constexpr std::string_view kVerifyHostInfo = "Pair-Verify-Host-Key";
constexpr std::string_view kVerifyHostNonce = "PV-Msg03-Nnc";
constexpr size_t kCurveKeyLength = 32;
constexpr size_t kSignatureLength = 64;

crypto::ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t *>(s.data()), s.size()}; }

// Clears the number's memory before freeing it, since these hold private exponents, the verifier
// and the shared secret.
struct BNFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

BN bnFrom(const Bytes &bytes) {
    return BN(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Big-endian without leading zero bytes: 5 gives one byte, 256 gives two, and zero gives none. A
// value from the 384-byte group can therefore come out shorter, and both ends must hash that short
// form to agree on the key and the proofs.
Bytes bnBytes(const BIGNUM *b) {
    Bytes out(static_cast<size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, out.data());
    return out;
}

// create() refuses to make a session when this is null, so the code behind a session uses the
// group without testing it again.
const SRP_gN *group() { return SRP_get_default_gN(kGroup); }

struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
struct MDFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct PCtxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

// Gives null for a seed of the wrong length or one OpenSSL refuses; callers test the key, not the
// length.
PKey rawPrivate(int type, crypto::ByteView seed) {
    if (seed.size() != kCurveKeyLength) return nullptr;
    return PKey(EVP_PKEY_new_raw_private_key(type, nullptr, seed.data(), seed.size()));
}

PKey rawPublic(int type, crypto::ByteView key) {
    if (key.size() != kCurveKeyLength) return nullptr;
    return PKey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

// Accepts a null key and answers with none, so the result of rawPrivate can be passed straight in.
std::optional<Bytes> publicOf(EVP_PKEY *key) {
    Bytes out(kCurveKeyLength);
    size_t length = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != kCurveKeyLength)
        return std::nullopt;
    return out;
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes through in a
// single call.
std::optional<Bytes> edSign(crypto::ByteView seed, crypto::ByteView message) {
    PKey key = rawPrivate(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MDFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
    Bytes signature(kSignatureLength);
    size_t length = signature.size();
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != kSignatureLength)
        return std::nullopt;
    return signature;
}

// A key or signature of the wrong length counts as a failed check. An empty public key therefore
// matches no signature at all.
bool edVerify(crypto::ByteView publicKey, crypto::ByteView message, crypto::ByteView signature) {
    PKey key = rawPublic(EVP_PKEY_ED25519, publicKey);
    std::unique_ptr<EVP_MD_CTX, MDFree> ctx(EVP_MD_CTX_new());
    if (!key || !ctx || signature.size() != kSignatureLength ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The X25519 secret of our key and the peer's public one; none for a key
// of small order (an all-zero secret).
std::optional<crypto::SecretBytes> sharedSecret(crypto::ByteView ours, crypto::ByteView theirs) {
    PKey mine = rawPrivate(EVP_PKEY_X25519, ours), peer = rawPublic(EVP_PKEY_X25519, theirs);
    if (!mine || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Bytes secret(kCurveKeyLength);
    size_t length = secret.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kCurveKeyLength) {
        // A derivation that failed may still have written part of the secret.
        crypto::wipe(secret);
        return std::nullopt;
    }
    crypto::SecretBytes out(std::move(secret));
    if (crypto::constantTimeEqual(out.view(), Bytes(kCurveKeyLength, 0))) return std::nullopt;
    return out;
}

// A fresh X25519 key pair: the private half, the public half.
std::optional<std::pair<crypto::SecretBytes, Bytes>> freshCurveKey() {
    crypto::SecretBytes priv(crypto::randomBytes(kCurveKeyLength));
    if (priv.size() != kCurveKeyLength) return std::nullopt;
    auto pub = publicOf(rawPrivate(EVP_PKEY_X25519, priv).get());
    if (!pub) return std::nullopt;
    return std::make_pair(std::move(priv), std::move(*pub));
}

// The parts are joined without lengths. The result stays unambiguous because the role is fixed
// text, the curve keys are 32 bytes each, and the one part of free length, the host's identifier,
// comes last. The device's message is 6 + 32 + 32 = 70 bytes.
Bytes joined(std::string_view role, std::initializer_list<crypto::ByteView> parts) {
    Bytes out(role.begin(), role.end());
    for (crypto::ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes sha512(std::initializer_list<crypto::ByteView> parts) {
    crypto::Hasher h(crypto::DigestAlgorithm::kSHA512);
    for (crypto::ByteView p : parts) h.update(p);
    return h.finish();
}

// The client's proof of the shared key.
Bytes proofM1(const Bytes &salt, const Bytes &A, const Bytes &B, const crypto::SecretBytes &K) {
    // The usual SRP form: the hash of H(N) xor H(g), H(user), salt, A, B and K. The generator is
    // hashed in its short form, one byte in this group, not padded to the length of N. A peer that
    // pads it gets another proof and fails with the right PIN.
    const SRP_gN *gN = group();
    Bytes hN = sha512({bnBytes(gN->N)});
    Bytes hg = sha512({bnBytes(gN->g)});
    for (size_t i = 0; i < hN.size(); ++i) hN[i] ^= hg[i];
    Bytes hUser = sha512({bytesOf(kUser)});
    return sha512({hN, hUser, salt, A, B, K.view()});
}

// Covers M1 as well as K, so the answer belongs to one particular try and shows that the device
// reached the same key.
Bytes proofM2(const Bytes &A, const Bytes &M1, const crypto::SecretBytes &K) { return sha512({A, M1, K.view()}); }

// Each sealed step has its own salt and info and so its own 32-byte key. That is what allows the
// nonces to be constants: K is new for each exchange, and a key and nonce pair seals one message
// in it.
std::optional<crypto::SecretBytes> stepKey(const crypto::SecretBytes &K, std::string_view salt, std::string_view info) {
    return crypto::hkdf(crypto::DigestAlgorithm::kSHA512, K.view(), bytesOf(salt), bytesOf(info), 32);
}

std::optional<Bytes> sealValue(const crypto::SecretBytes &K, std::string_view salt, std::string_view info,
                               std::string_view nonce, const Value &value) {
    auto key = stepKey(K, salt, info);
    auto plain = plist::serialize(value, plist::Format::Binary);
    if (!key || !plain) return std::nullopt;
    return crypto::aeadSeal(crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(), bytesOf(nonce), *plain);
}

// A missing field, a failed authentication and a plaintext that is not a dictionary all give none,
// so callers can pass the result of get() unchecked and test once.
std::optional<Value> openValue(const crypto::SecretBytes &K, std::string_view salt, std::string_view info,
                               std::string_view nonce, const Value *sealed) {
    if (!sealed || !sealed->isData()) return std::nullopt;
    auto key = stepKey(K, salt, info);
    if (!key) return std::nullopt;
    auto plain = crypto::aeadOpen(crypto::AEADAlgorithm::kChaCha20Poly1305, key->view(), bytesOf(nonce),
                                  *sealed->asData());
    if (!plain) return std::nullopt;
    auto v = plist::parse(plain->view());
    if (!v || !v->isDictionary()) return std::nullopt;
    return v;
}

// Null when the field is missing or of another type. Callers use the pointer while the message is
// alive and copy what they keep.
const Bytes *dataAt(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v && v->isData() ? v->asData() : nullptr;
}

// Wrong PINs across every session of the process.
struct Throttle {
    std::mutex lock;
    int failures = 0;
    // Measured on the monotonic clock, so changing the system time does not shorten the wait.
    dispatch::MonotonicTime nextTry{};
};
Throttle &throttle() {
    static Throttle *t = new Throttle;
    return *t;
}

// Seconds still to wait before a PIN may be tried, 0 when it may now.
int throttleRemaining() {
    Throttle &t = throttle();
    std::lock_guard guard(t.lock);
    auto now = dispatch::monotonicNow();
    if (now >= t.nextTry) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.nextTry - now).count();
    // Rounds up to whole seconds: 1 ms left reports 1, and 1001 ms reports 2. Rounding down would
    // report 0, which means a try is allowed, during the last second of a wait.
    return static_cast<int>((left + 999) / 1000);
}

// Counts a wrong PIN; the wait before the next try.
int throttleFailure() {
    Throttle &t = throttle();
    std::lock_guard guard(t.lock);
    ++t.failures;
    // The first wrong PIN costs nothing, then the wait doubles: 1 second after the second, 2 after
    // the third, 4 after the fourth, up to 4096 from the fourteenth on. The inner limit of 12
    // keeps the shift in range however high the count goes.
    int wait = t.failures < 2 ? 0 : std::min(kMaxThrottleSeconds, 1 << std::min(t.failures - 2, 12));
    t.nextTry = dispatch::monotonicNow() + std::chrono::seconds(wait);
    return wait;
}

// Clears both the count and any wait still running, for every session in the process.
void throttleSuccess() {
    Throttle &t = throttle();
    std::lock_guard guard(t.lock);
    t.failures = 0;
    t.nextTry = {};
}

std::mutex &presenterLock() {
    static std::mutex *m = new std::mutex;
    return *m;
}
PINPresenter &presenter() {
    static PINPresenter *p = new PINPresenter;
    return *p;
}
// A copy, so that it runs outside the lock.
PINPresenter currentPresenter() {
    std::lock_guard guard(presenterLock());
    return presenter();
}

std::string drawPIN() {
    // Rejection keeps the six digits uniform.
    uint32_t r = 0;
    do {
        // 4294000000 is the largest multiple of 1000000 that fits in 32 bits. Below it each
        // six-digit value comes up for exactly 4294 draws; the 967296 draws above it would favour
        // the low PINs.
        r = crypto::randomUInt32();
    } while (r >= 4294000000u);
    std::string pin = std::to_string(r % 1000000);
    // Pads on the left, so that 42 becomes 000042. The zeros are part of the PIN text that SRP
    // hashes.
    return std::string(6 - pin.size(), '0') + pin;
}

}  // namespace

// Holds for every session in the process, from the next time one shows or hides a PIN. The
// presenter gets the PIN with true to show it and an empty string with false to take it down. With
// an empty presenter set, sessions post an alert instead.
void setPINPresenter(PINPresenter p) {
    std::lock_guard guard(presenterLock());
    presenter() = std::move(p);
}

void resetPINThrottle() { throttleSuccess(); }

// Names what the session waits for next. A setup server goes kStart, kAwaitM3, kAwaitM5, and a
// setup client kAwaitM2, kAwaitPIN, kAwaitM4. A verify server goes kStart, kAwaitM3, and a verify
// client waits in kAwaitM2 alone. All of them end in kDone, on success and on failure.
enum class Step { kStart, kAwaitM2, kAwaitPIN, kAwaitM3, kAwaitM4, kAwaitM5, kDone };

// Two rules share the work. The exchange itself runs on the queue and needs no lock for its own
// fields. The lock guards the results near the end, which the getters and deriveKey() read from
// any thread.
struct PairingSession::State {
    mutable std::mutex lock;
    CompletionHandler completion;
    PromptForPINHandler promptHandler;
    SendDataHandler sendHandler;
    int type = 0;
    uint32_t flags = 0;
    Value::Dictionary accessList, selfInfo;
    std::string identifier, fixedPIN;
    crypto::SecretBytes signingKey;
    // Left empty, it makes the verify client refuse every device, since no signature checks
    // against an empty key.
    Bytes expectedPeerKey;  // verify client: the device's long-term key
    std::shared_ptr<dispatch::Queue> queue;

    // On the queue from activate() on.
    bool activated = false;
    bool invalidated = false;
    Step step = Step::kStart;
    int wrongTries = 0;
    crypto::SecretBytes pin;
    bool pinShown = false;
    std::shared_ptr<alert::UserAlert> pinAlert;
    // The two exchanges use A and B differently. In setup they are the SRP public values of host
    // and device; in verify a server keeps the host's fresh curve key in A and its own in B, and a
    // client keeps its own in A.
    Bytes salt, verifier, A, M1, B;
    // The setup server's SRP exponent is b, kept as bytes between messages 1 and 3; the verify
    // client's private curve key is a.
    crypto::SecretBytes b, a;
    crypto::SecretBytes key;  // the candidate key, then the session's

    // Read from other threads once the exchange succeeded.
    bool succeeded = false;
    // Filled at success and only when kSessionFlagKeepSessionKey is set. Without the flag it stays
    // empty and deriveKey() gives nothing.
    crypto::SecretBytes sessionKey;
    // Keys already derived, by length, salt and info: a session's messages
    // each derive theirs again.
    std::map<Bytes, crypto::SecretBytes> derived;
    std::optional<std::string> peerID;
    std::optional<Value::Dictionary> peerInfo;
    std::optional<Bytes> peerPublicKey;
};

PairingSession::PairingSession(Private) : s_(std::make_unique<State>()) {}

// Works on the state without going through the queue. Each queued task holds a reference to the
// session, so none can be waiting or running once the destructor is reached.
PairingSession::~PairingSession() {
    // A session let go while its PIN shows ends its exchange: the PIN goes,
    // from the display as from the alert.
    if (s_->pinAlert) s_->pinAlert->cancel();
    if (s_->pinShown) {
        if (PINPresenter p = currentPresenter()) p(std::string(), false);
    }
}

// Sessions must live in a shared_ptr, because the queued calls take one from shared_from_this().
std::shared_ptr<PairingSession> PairingSession::create() {
    if (!group()) {
        logger().error("SRP group %s is missing", kGroup);
        return nullptr;
    }
    return std::make_shared<PairingSession>(Private{});
}

// This and the other setters write without the lock or the queue, so they belong before
// activate(); after it they would race with the exchange.
void PairingSession::setCompletionHandler(CompletionHandler h) { s_->completion = std::move(h); }
void PairingSession::setPromptForPINHandler(PromptForPINHandler h) { s_->promptHandler = std::move(h); }
void PairingSession::setSendDataHandler(SendDataHandler h) { s_->sendHandler = std::move(h); }
void PairingSession::setSessionType(int type) { s_->type = type; }
void PairingSession::setFlags(uint32_t flags) { s_->flags = flags; }
void PairingSession::setAccessList(Value::Dictionary acl) { s_->accessList = std::move(acl); }
void PairingSession::setSelfInfo(Value::Dictionary info) { s_->selfInfo = std::move(info); }
void PairingSession::setIdentifier(std::string identifier) { s_->identifier = std::move(identifier); }
void PairingSession::setFixedPIN(std::string pin) { s_->fixedPIN = std::move(pin); }
namespace {

// The key this side signs with: the one set, else the device's own.
std::optional<crypto::SecretBytes> ownSigningKey(const crypto::SecretBytes &set) {
    // A key set by the caller wins. Otherwise the one in the identity file is used, and created at
    // first need, so a device keeps the same public key from one session to the next and peers
    // that saved it can still verify it.
    if (!set.empty()) return set;
    std::string path = paths::resolve(kIdentityPath);
    Error error;
    std::optional<crypto::SecretBytes> key;
    if (crypto::prepareSecretFolder(path.substr(0, path.rfind('/')), &error))
        key = crypto::loadOrCreateRandomSecret(path, kCurveKeyLength, &error);
    if (!key) logger().error("could not read the pairing identity: %s", error.description());
    return key;
}

}  // namespace

// None when the seed is not 32 bytes long.
std::optional<Bytes> signingPublicKey(crypto::ByteView seed) {
    return publicOf(rawPrivate(EVP_PKEY_ED25519, seed).get());
}

void PairingSession::setSigningKey(crypto::SecretBytes seed) { s_->signingKey = std::move(seed); }
void PairingSession::setPeerPublicKey(Bytes key) { s_->expectedPeerKey = std::move(key); }
// The queue must run its tasks one at a time, since the exchange relies on that order instead of a
// lock. Without one set, activate() makes a serial queue.
void PairingSession::setDispatchQueue(std::shared_ptr<dispatch::Queue> queue) { s_->queue = std::move(queue); }

// A client opens the exchange by sending message 1, while a server waits in kStart for it. A
// second call does nothing, and neither does one after invalidate().
void PairingSession::activate() {
    if (!s_->queue) s_->queue = dispatch::Queue::createSerial("com.ovrin.srppairing.session");
    auto self = shared_from_this();
    s_->queue->async([self] {
        State &s = *self->s_;
        if (s.activated || s.invalidated) return;
        s.activated = true;
        if (s.type == kSessionTypeSetupClient) {
            Value m1 = Value::dictionary();
            m1.set("st", Value(int64_t{1}));
            // The step is set before sending here and in the replies that follow. A message that
            // cannot be serialized makes send() finish the session, and setting the step
            // afterwards would overwrite kDone.
            s.step = Step::kAwaitM2;
            self->send(m1);
        } else if (s.type == kSessionTypeVerifyClient) {
            // A new key pair for each exchange. The private half is kept for message 2, which
            // brings the device's key.
            auto fresh = freshCurveKey();
            if (!fresh) return self->finish(kErrorBadMessage);
            s.a = std::move(fresh->first);
            s.A = std::move(fresh->second);
            Value m1 = Value::dictionary();
            m1.set("st", Value(int64_t{1}));
            m1.set("pk", Value(s.A));
            s.step = Step::kAwaitM2;
            self->send(m1);
        } else {
            s.step = Step::kStart;
        }
    });
}

// Data that comes before the session has a queue, before activation or after invalidation is
// dropped without an error. The last two are tested on the queue, so the answer follows the order
// of the calls.
void PairingSession::receivedData(Bytes data) {
    auto self = shared_from_this();
    if (!s_->queue) return;
    s_->queue->async([self, data = std::move(data)]() mutable {
        if (!self->s_->activated || self->s_->invalidated) return;
        self->handle(std::move(data));
    });
}

// Runs after the work already queued. An activated session reports kErrorCancelled once, through a
// handler moved out first so that nothing can call it later. Dropping the other handlers also
// releases whatever they hold, which could be the session itself. A session not yet activated is
// marked and stays silent.
void PairingSession::invalidate() {
    auto self = shared_from_this();
    if (!s_->queue) return;
    s_->queue->async([self] {
        State &s = *self->s_;
        if (s.invalidated) return;
        s.invalidated = true;
        self->takePINDown();
        if (!s.activated) return;
        CompletionHandler done = std::move(s.completion);
        s.promptHandler = nullptr;
        s.sendHandler = nullptr;
        if (done) done(kErrorCancelled);
    });
}

// Can be called repeatedly: the alert is dropped and the flag cleared, so a later call or the
// destructor does not hide the PIN a second time.
void PairingSession::takePINDown() {
    State &s = *s_;
    if (s.pinAlert) s.pinAlert->cancel();
    s.pinAlert.reset();
    if (s.pinShown) {
        if (PINPresenter p = currentPresenter()) p(std::string(), false);
        s.pinShown = false;
    }
}

void PairingSession::send(const Value &message) {
    auto bytes = plist::serialize(message, plist::Format::Binary);
    if (!bytes) return finish(kErrorBadMessage);
    if (s_->sendHandler) s_->sendHandler(*bytes);
}

// On the setup client this asks for the PIN. On the setup server it reports a try that was wrong
// or came too early, with the seconds to wait before the next.
void PairingSession::prompt(uint32_t flags, int seconds) {
    if (s_->promptHandler) s_->promptHandler(flags, seconds);
}

// The common end of every exchange, run on the queue. Results must be stored before it is called
// with kErrorNone, because the completion handler may read them at once. The handler stays set, so
// a message that arrives after the end calls it again with kErrorState; that leaves an earlier
// success and its session key as they were.
void PairingSession::finish(int64_t error) {
    State &s = *s_;
    s.step = Step::kDone;
    takePINDown();
    if (error == kErrorNone) {
        std::lock_guard guard(s.lock);
        s.succeeded = true;
        if (s.flags & kSessionFlagKeepSessionKey) s.sessionKey = s.key;
    } else if (error != kErrorState) {
        logger().notice("pairing exchange ended: %lld", static_cast<long long>(error));
    }
    if (s.completion) s.completion(error);
}

// Answers the prompt that follows message 2. It is also accepted while waiting for message 4,
// because the device sends nothing back for a wrong PIN and just waits for another message 3. A
// new try works from the same salt and B with a fresh exponent.
void PairingSession::tryPIN(std::string pin) {
    auto self = shared_from_this();
    if (!s_->queue) return;
    s_->queue->async([self, pin = crypto::SecretBytes(bytesOf(pin))] {
        State &s = *self->s_;
        if (!s.activated || s.invalidated || s.type != kSessionTypeSetupClient) return;
        if (s.step != Step::kAwaitPIN && s.step != Step::kAwaitM4) return;
        const SRP_gN *gN = group();
        BN a(BN_new());
        if (!a || !BN_priv_rand(a.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) return self->finish(kErrorBadMessage);
        BN A(SRP_Calc_A(a.get(), gN->N, gN->g));
        BN salt = bnFrom(s.salt), B = bnFrom(s.B);
        std::string pinText(reinterpret_cast<const char *>(pin.data()), pin.size());
        // OpenSSL's own SRP functions hash x and u with SHA-1, while the key and the proofs here
        // use SHA-512. Any other implementation of the far end has to mix them in the same way.
        BN x(SRP_Calc_x(salt.get(), kUser, pinText.c_str()));
        crypto::wipe(pinText);
        if (!A || !x || !salt || !B) return self->finish(kErrorBadMessage);
        BN u(SRP_Calc_u(A.get(), B.get(), gN->N));
        if (!u) return self->finish(kErrorBadMessage);
        BN S(SRP_Calc_client_key(gN->N, B.get(), gN->g, x.get(), a.get(), u.get()));
        if (!S) return self->finish(kErrorBadMessage);
        Bytes secret = bnBytes(S.get());
        // The session key is the SHA-512 of the shared secret, 64 bytes. It is a candidate until
        // message 4 shows that the device has the same one.
        s.key = crypto::SecretBytes(crypto::digest(crypto::DigestAlgorithm::kSHA512, secret));
        crypto::wipe(secret);
        s.A = bnBytes(A.get());
        // Kept together with A and the key, since the check of M2 needs all three. The salt and B
        // go in exactly as the device sent them.
        s.M1 = proofM1(s.salt, s.A, s.B, s.key);
        Value m3 = Value::dictionary();
        m3.set("st", Value(int64_t{3}));
        m3.set("A", Value(s.A));
        m3.set("M1", Value(s.M1));
        s.step = Step::kAwaitM4;
        self->send(m3);
    });
}

// Any failure below ends the whole exchange through finish(), including a message that does not
// parse or comes out of turn, which gives kErrorReset. The exceptions are a wrong PIN with tries
// left and a try during a wait: these prompt and leave the step as it was.
void PairingSession::handle(Bytes data) {
    State &s = *s_;
    if (s.type < kSessionTypeSetupClient || s.type > kSessionTypeVerifyServer) return finish(kErrorUnsupported);
    if (s.step == Step::kDone) return finish(kErrorState);
    auto message = plist::parse(data);
    const Value *st = message ? message->get("st") : nullptr;
    if (!message || !message->isDictionary() || !st || !st->isInt()) return finish(kErrorReset);
    const int64_t state = st->intValue(0);
    // The verify exchange uses neither the PIN nor the SRP group, so it leaves before both.
    if (s.type == kSessionTypeVerifyClient || s.type == kSessionTypeVerifyServer) return handleVerify(*message, state);
    const SRP_gN *gN = group();

    if (s.type == kSessionTypeSetupServer) {
        if (state == 1 && s.step == Step::kStart) {
            // With the flag set a new PIN is drawn and a fixed one is ignored. With neither there
            // is nothing to pair with, and the request is refused.
            std::string pin = (s.flags & kSessionFlagShowPIN) ? drawPIN() : s.fixedPIN;
            if (pin.empty()) return finish(kErrorUnsupported);
            BIGNUM *saltRaw = nullptr, *verifierRaw = nullptr;
            // The salt pointer starts out null, which makes OpenSSL draw a random salt. The
            // wrappers then own both numbers before any early return.
            int made = SRP_create_verifier_BN(kUser, pin.c_str(), &saltRaw, &verifierRaw, gN->N, gN->g);
            BN salt(saltRaw), verifier(verifierRaw);
            BN b(BN_new());
            if (!made || !salt || !verifier || !b ||
                !BN_priv_rand(b.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY)) {
                crypto::wipe(pin);
                return finish(kErrorBadMessage);
            }
            BN B(SRP_Calc_B(b.get(), gN->N, gN->g, verifier.get()));
            if (!B) {
                crypto::wipe(pin);
                return finish(kErrorBadMessage);
            }
            // Kept until the exchange ends, so that several tries can be checked against the same
            // PIN, salt and B. The PIN text itself is not needed again and is wiped below.
            s.salt = bnBytes(salt.get());
            s.verifier = bnBytes(verifier.get());
            s.b = crypto::SecretBytes(bnBytes(b.get()));
            s.B = bnBytes(B.get());
            // Only a drawn PIN is shown; a fixed one is taken as known to the user. If the alert
            // cannot be posted the exchange still goes on, and the failure is just logged.
            if (s.flags & kSessionFlagShowPIN) {
                if (PINPresenter p = currentPresenter()) {
                    p(pin, true);
                } else {
                    alert::AlertContent content;
                    content.header = "Pairing Code";
                    content.message = pin;
                    content.defaultButton = "OK";
                    Error error;
                    s.pinAlert = alert::UserAlert::post(content, &error);
                    if (!s.pinAlert) logger().error("could not show the pairing code: %s", error.description());
                }
                s.pinShown = true;
            }
            crypto::wipe(pin);
            Value m2 = Value::dictionary();
            m2.set("st", Value(int64_t{2}));
            m2.set("salt", Value(s.salt));
            m2.set("B", Value(s.B));
            s.step = Step::kAwaitM3;
            return send(m2);
        }
        if (state == 3 && s.step == Step::kAwaitM3) {
            const Bytes *A = dataAt(*message, "A");
            const Bytes *M1 = dataAt(*message, "M1");
            // A value of this group takes at most 384 bytes, so 512 leaves room and still bounds
            // the arithmetic a message can cause.
            if (!A || !M1 || A->size() > 512) return finish(kErrorBadMessage);
            // Comes before the proof is looked at, so a try during the wait reveals nothing about
            // the PIN and is not counted. The step stays kAwaitM3, and the host may send message 3
            // again.
            if (int wait = throttleRemaining(); wait > 0) return prompt(0, wait);
            BN Abn = bnFrom(*A), v = bnFrom(s.verifier), b = bnFrom(s.b.copy()), B = bnFrom(s.B);
            // Refuses an A that is a multiple of N. It would make the shared secret zero whatever
            // the PIN, and a host could then prove a key without knowing it.
            if (!Abn || !v || !b || !B || !SRP_Verify_A_mod_N(Abn.get(), gN->N)) return finish(kErrorBadMessage);
            BN u(SRP_Calc_u(Abn.get(), B.get(), gN->N));
            if (!u) return finish(kErrorBadMessage);
            BN S(SRP_Calc_server_key(Abn.get(), v.get(), u.get(), b.get(), gN->N));
            if (!S) return finish(kErrorBadMessage);
            Bytes secret = bnBytes(S.get());
            crypto::SecretBytes K(crypto::digest(crypto::DigestAlgorithm::kSHA512, secret));
            crypto::wipe(secret);
            Bytes expected = proofM1(s.salt, *A, s.B, K);
            // Compared in constant time, so that the duration does not tell how many bytes
            // matched.
            if (!crypto::constantTimeEqual(expected, *M1)) {
                ++s.wrongTries;
                int wait = throttleFailure();
                logger().notice("wrong pairing code (%d of %d)", s.wrongTries, kMaxPINAttempts);
                // The session's own limit on top of the process-wide wait. Below it the step does
                // not change and the next message 3 is a new try.
                if (s.wrongTries >= kMaxPINAttempts) return finish(kErrorAuthentication);
                return prompt(kPromptFlagBadPIN, wait);
            }
            throttleSuccess();
            // Stored only after the proof matched, so the key of a wrong try does not reach the
            // session.
            s.key = K;
            auto signing = ownSigningKey(s.signingKey);
            auto ownKey = signing ? signingPublicKey(*signing) : std::nullopt;
            if (!ownKey) return finish(kErrorBadMessage);
            // The long-term public key travels sealed under K, so the host takes it from the side
            // that took part in the PIN exchange. Verify sessions later check the device's
            // signature against it.
            Value deviceInfo = Value::dictionary();
            deviceInfo.set("info", Value(s.selfInfo));
            deviceInfo.set("pk", Value(*ownKey));
            auto sealed = sealValue(K, kDeviceInfoSalt, kDeviceInfoInfo, kDeviceInfoNonce, deviceInfo);
            if (!sealed) return finish(kErrorBadMessage);
            Value m4 = Value::dictionary();
            m4.set("st", Value(int64_t{4}));
            m4.set("M2", Value(proofM2(*A, *M1, K)));
            m4.set("sealed", Value(*sealed));
            s.step = Step::kAwaitM5;
            return send(m4);
        }
        if (state == 5 && s.step == Step::kAwaitM5) {
            // Opens only if the sender holds the same K, which ties the identifier and key inside
            // to the host that proved the PIN.
            auto inner = openValue(s.key, kHostInfoSalt, kHostInfoInfo, kHostInfoNonce, message->get("sealed"));
            const Value *id = inner ? inner->get("identifier") : nullptr;
            const Value *pk = inner ? inner->get("pk") : nullptr;
            if (!id || !id->isString() || id->asString()->empty()) return finish(kErrorBadMessage);
            if (!pk || !pk->isData() || pk->asData()->size() != kCurveKeyLength) return finish(kErrorBadMessage);
            Peer peer;
            peer.identifier = *id->asString();
            peer.publicKey = *pk->asData();
            if (const Value *info = inner->get("info"); info && info->isDictionary()) peer.info = *info->asDictionary();
            // The access list comes from this side's settings. Whatever the host puts in its
            // message, it cannot grant itself an entry.
            peer.accessList = s.accessList;
            Error error;
            // Saved before success is reported, so a completion with kErrorNone means that a
            // verify session can already find the peer.
            if (!savePeer(peer, &error)) {
                logger().error("could not save the pairing peer: %s", error.description());
                return finish(kErrorBadMessage);
            }
            {
                // The block ends before finish(), which takes the same lock; calling it with the
                // lock held would block the queue for good.
                std::lock_guard guard(s.lock);
                s.peerID = peer.identifier;
                s.peerInfo = peer.info;
                s.peerPublicKey = peer.publicKey;
            }
            return finish(kErrorNone);
        }
        return finish(kErrorReset);
    }

    // The host's side.
    if (state == 2 && s.step == Step::kAwaitM2) {
        const Bytes *salt = dataAt(*message, "salt");
        const Bytes *B = dataAt(*message, "B");
        if (!salt || !B || B->size() > 512) return finish(kErrorBadMessage);
        BN Bbn = bnFrom(*B);
        // The mirror of the server's test of A: a B that is a multiple of N is refused.
        if (!Bbn || !SRP_Verify_B_mod_N(Bbn.get(), gN->N)) return finish(kErrorBadMessage);
        s.salt = *salt;
        s.B = *B;
        s.step = Step::kAwaitPIN;
        // No reply goes out yet. The exchange rests here until the caller passes the PIN to
        // tryPIN().
        return prompt(0, 0);
    }
    if (state == 4 && s.step == Step::kAwaitM4) {
        const Bytes *M2 = dataAt(*message, "M2");
        // Proves the device to the host: without the PIN's verifier it could not have reached this
        // key. The sealed part is opened only after that.
        if (!M2 || !crypto::constantTimeEqual(proofM2(s.A, s.M1, s.key), *M2)) return finish(kErrorAuthentication);
        auto opened = openValue(s.key, kDeviceInfoSalt, kDeviceInfoInfo, kDeviceInfoNonce, message->get("sealed"));
        const Value *info = opened ? opened->get("info") : nullptr;
        const Value *devicePK = opened ? opened->get("pk") : nullptr;
        if (!info || !info->isDictionary() || !devicePK || !devicePK->isData() ||
            devicePK->asData()->size() != kCurveKeyLength)
            return finish(kErrorBadMessage);
        auto signing = ownSigningKey(s.signingKey);
        auto ownKey = signing ? signingPublicKey(*signing) : std::nullopt;
        if (!ownKey) return finish(kErrorBadMessage);
        Value inner = Value::dictionary();
        inner.set("identifier", Value(s.identifier));
        inner.set("info", Value(s.selfInfo));
        inner.set("pk", Value(*ownKey));
        auto sealed = sealValue(s.key, kHostInfoSalt, kHostInfoInfo, kHostInfoNonce, inner);
        if (!sealed) return finish(kErrorBadMessage);
        {
            // The device sends no identifier, so peerIdentifier() stays empty on this side.
            // Nothing is written to the peers file either: the caller has to keep peerPublicKey()
            // and pass it to setPeerPublicKey() for a later verify session.
            std::lock_guard guard(s.lock);
            s.peerInfo = *info->asDictionary();
            s.peerPublicKey = *devicePK->asData();
        }
        Value m5 = Value::dictionary();
        m5.set("st", Value(int64_t{5}));
        m5.set("sealed", Value(*sealed));
        // Message 5 has no answer, so success here does not say that the device has saved this
        // host.
        send(m5);
        return finish(kErrorNone);
    }
    return finish(kErrorReset);
}

// Proves two already paired sides to each other with fresh X25519 keys and their long-term Ed25519
// keys. Message 1 carries the host's fresh key, message 2 the device's with a sealed signature,
// and message 3 the host's sealed identifier and signature. Like the setup exchange it leaves a
// 64-byte key, so deriveKey() works the same after both.
void PairingSession::handleVerify(const Value &message, int64_t state) {
    State &s = *s_;
    auto sessionKey = [](const crypto::SecretBytes &shared) {
        return crypto::hkdf(crypto::DigestAlgorithm::kSHA512, shared.view(), bytesOf(kVerifySalt),
                            bytesOf(kVerifyInfo), 64);
    };

    if (s.type == kSessionTypeVerifyServer) {
        if (state == 1 && s.step == Step::kStart) {
            const Bytes *hostKey = dataAt(message, "pk");
            if (!hostKey || hostKey->size() != kCurveKeyLength) return finish(kErrorBadMessage);
            auto fresh = freshCurveKey();
            // A failure at any point passes down the chain as none, and the one test of the key
            // below catches them all.
            auto shared = fresh ? sharedSecret(fresh->first, *hostKey) : std::nullopt;
            auto key = shared ? sessionKey(*shared) : std::nullopt;
            if (!key) return finish(kErrorBadMessage);
            auto signing = ownSigningKey(s.signingKey);
            // The device's fresh key comes first, then the host's. The client builds the same
            // order in its check, and changing one side alone makes every verify fail.
            auto signature = signing ? edSign(*signing, joined("device", {fresh->second, *hostKey})) : std::nullopt;
            if (!signature) return finish(kErrorBadMessage);
            Value inner = Value::dictionary();
            inner.set("signature", Value(*signature));
            auto sealed = sealValue(*key, kVerifyDeviceSalt, kVerifyDeviceInfo, kVerifyDeviceNonce, inner);
            if (!sealed) return finish(kErrorBadMessage);
            // Both fresh keys are kept because the host's signature in message 3 covers them.
            s.A = *hostKey;
            s.B = fresh->second;
            s.key = std::move(*key);
            Value m2 = Value::dictionary();
            m2.set("st", Value(int64_t{2}));
            m2.set("pk", Value(s.B));
            m2.set("sealed", Value(*sealed));
            s.step = Step::kAwaitM3;
            return send(m2);
        }
        if (state == 3 && s.step == Step::kAwaitM3) {
            auto inner = openValue(s.key, kVerifyHostSalt, kVerifyHostInfo, kVerifyHostNonce, message.get("sealed"));
            const Value *id = inner ? inner->get("identifier") : nullptr;
            const Value *signature = inner ? inner->get("signature") : nullptr;
            if (!id || !id->isString() || !signature || !signature->isData()) return finish(kErrorBadMessage);
            Error error;
            auto peers = copyPeers(&error);
            if (!peers) {
                logger().error("could not read the pairing peers: %s", error.description());
                return finish(kErrorBadMessage);
            }
            const Peer *peer = nullptr;
            for (const Peer &p : *peers)
                if (p.identifier == *id->asString()) peer = &p;
            // A peer saved without a public key cannot prove itself and is refused like an unknown
            // one.
            bool granted = peer && !peer->publicKey.empty();
            for (const auto &[entry, wanted] : s.accessList) {
                // Each entry wanted as true must be held as true by the peer. Wanting {x: true, y:
                // false}, a peer with {x: true} passes and one without x does not; an empty list
                // lets in any peer that has a key. Skipping once access is refused also keeps a
                // null peer from being read.
                if (!granted || !wanted.boolValue(false)) continue;
                auto held = peer->accessList.find(entry);
                granted = held != peer->accessList.end() && held->second.boolValue(false);
            }
            if (!granted) {
                logger().notice("verify refused: no paired peer %s with this access", id->asString()->c_str());
                return finish(kErrorAuthentication);
            }
            // The signature covers the identifier as well as both fresh keys, so it holds for this
            // name in this exchange only. Until it checks out, the identifier is just a claim, and
            // the peer's details are not published.
            if (!edVerify(peer->publicKey, joined("host", {s.A, s.B, bytesOf(*id->asString())}),
                          *signature->asData())) {
                logger().notice("verify refused: peer %s did not prove its key", id->asString()->c_str());
                return finish(kErrorAuthentication);
            }
            {
                std::lock_guard guard(s.lock);
                s.peerID = peer->identifier;
                s.peerInfo = peer->info;
                s.peerPublicKey = peer->publicKey;
            }
            return finish(kErrorNone);
        }
        return finish(kErrorReset);
    }

    // The host's side.
    if (state == 2 && s.step == Step::kAwaitM2) {
        const Bytes *deviceKey = dataAt(message, "pk");
        if (!deviceKey || deviceKey->size() != kCurveKeyLength) return finish(kErrorBadMessage);
        auto shared = sharedSecret(s.a, *deviceKey);
        auto key = shared ? sessionKey(*shared) : std::nullopt;
        if (!key) return finish(kErrorBadMessage);
        auto inner = openValue(*key, kVerifyDeviceSalt, kVerifyDeviceInfo, kVerifyDeviceNonce, message.get("sealed"));
        const Value *signature = inner ? inner->get("signature") : nullptr;
        if (!signature || !signature->isData()) return finish(kErrorBadMessage);
        // Checked before the reply is built, so the host's identifier goes only to a device that
        // proved the expected key.
        if (!edVerify(s.expectedPeerKey, joined("device", {*deviceKey, s.A}), *signature->asData()))
            return finish(kErrorAuthentication);
        auto signing = ownSigningKey(s.signingKey);
        // Must match the order the server checks: the host's fresh key, the device's fresh key,
        // then the identifier.
        auto own = signing ? edSign(*signing, joined("host", {s.A, *deviceKey, bytesOf(s.identifier)})) : std::nullopt;
        if (!own) return finish(kErrorBadMessage);
        Value reply = Value::dictionary();
        reply.set("identifier", Value(s.identifier));
        reply.set("signature", Value(*own));
        auto sealed = sealValue(*key, kVerifyHostSalt, kVerifyHostInfo, kVerifyHostNonce, reply);
        if (!sealed) return finish(kErrorBadMessage);
        s.key = std::move(*key);
        {
            std::lock_guard guard(s.lock);
            // Only the key is known here: message 2 carries no info or identifier, so the other
            // two getters stay empty on this side.
            s.peerPublicKey = s.expectedPeerKey;
        }
        Value m3 = Value::dictionary();
        m3.set("st", Value(int64_t{3}));
        m3.set("sealed", Value(*sealed));
        send(m3);
        return finish(kErrorNone);
    }
    return finish(kErrorReset);
}

// None until the exchange has succeeded with the session key kept. Both ends get the same bytes
// for the same salt, info and length.
std::optional<crypto::SecretBytes> PairingSession::deriveKey(crypto::ByteView salt, crypto::ByteView info,
                                                             size_t length) const {
    std::lock_guard guard(s_->lock);
    if (!s_->succeeded || s_->sessionKey.empty()) return std::nullopt;
    // The cache key is the wanted length and the salt's size, 4 bytes each, then the salt and the
    // info. The size keeps salt "ab" with info "c" apart from salt "a" with info "bc". A 16-byte
    // salt and a 16-byte info make 40 bytes.
    Bytes id(8 + salt.size() + info.size());
    uint32_t lengths[2] = {static_cast<uint32_t>(length), static_cast<uint32_t>(salt.size())};
    std::memcpy(id.data(), lengths, 8);
    std::copy(salt.begin(), salt.end(), id.begin() + 8);
    std::copy(info.begin(), info.end(), id.begin() + 8 + static_cast<std::ptrdiff_t>(salt.size()));
    if (auto it = s_->derived.find(id); it != s_->derived.end()) return it->second;
    auto key = crypto::hkdf(crypto::DigestAlgorithm::kSHA512, s_->sessionKey.view(), salt, info, length);
    // At most 16 keys are kept and none is dropped to make room. Later ones are derived at each
    // call, with the same result.
    if (key && s_->derived.size() < 16) s_->derived.emplace(std::move(id), *key);
    return key;
}

// Filled on the server's side of both exchanges; a client gets none even after success.
std::optional<std::string> PairingSession::peerIdentifier() const {
    std::lock_guard guard(s_->lock);
    return s_->peerID;
}

std::optional<Value::Dictionary> PairingSession::peerInfo() const {
    std::lock_guard guard(s_->lock);
    return s_->peerInfo;
}

std::optional<Bytes> PairingSession::peerPublicKey() const {
    std::lock_guard guard(s_->lock);
    return s_->peerPublicKey;
}

}  // namespace platform::srppairing
