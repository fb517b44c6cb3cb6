/*
 * Runs a TLS session with OpenSSL over the caller's read and write callbacks instead of a socket.
 * The session holds one half of a BIO pair; flush() carries its output from the other half to the
 * write callback, and fill() brings input the opposite way. handshake() builds the session from
 * the settings on its first call, and read() and write() refuse to work until handshakeComplete().
 * All three loop alike: try the OpenSSL call, flush, fill if input is wanted, and return the
 * callback's status when the transport cannot go on. verifyHook() puts the platform's trust check
 * in place of OpenSSL's.
 */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include "platform/base/format.h"
#include "platform/tls/peer_trust.h"
#include "platform/tls/tls.h"

namespace platform::tls {
namespace {

// Room for the largest TLS record with its overhead, so one record always
// fits either way.
constexpr size_t kPairBufferSize = 32 * 1024;

// Empties the calling thread's error queue, oldest entry first, into one text. SSL_get_error()
// looks at that queue, so an entry left behind could make a later call look failed.
std::string opensslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// Adds the queued OpenSSL errors in brackets, so it must run before anything clears the queue;
// with an empty queue the text is `what` alone.
Error makeError(Status status, const std::string &what) {
    std::string detail = opensslErrors();
    return Error::make(kErrorDomain, status, detail.empty() ? what : what + " (" + detail + ")");
}

// The enum's values serve directly as OpenSSL's version numbers; negotiatedProtocolVersion()
// relies on the same match in the other direction.
int versionConstant(ProtocolVersion v) { return static_cast<int>(v); }

}  // namespace

const char *statusName(Status status) {
    switch (status) {
    case kStatusSuccess: return "success";
    case kStatusWouldBlock: return "would block";
    case kStatusClosedGraceful: return "closed";
    case kStatusClosedAbort: return "aborted";
    case kStatusIOError: return "I/O error";
    case kStatusPeerAuthCompleted: return "peer authenticated";
    case kStatusHandshakeFailed: return "handshake failed";
    case kStatusPeerRejected: return "peer rejected";
    case kStatusBadState: return "bad state";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new status has no name.
    return "?";
}

const char *protocolVersionName(ProtocolVersion version) {
    switch (version) {
    case ProtocolVersion::TLS1_0: return "TLS 1.0";
    case ProtocolVersion::TLS1_1: return "TLS 1.1";
    case ProtocolVersion::TLS1_2: return "TLS 1.2";
    case ProtocolVersion::TLS1_3: return "TLS 1.3";
    }
    return "?";
}

// OpenSSL keeps data for each thread, the error queue among it; this frees the calling thread's
// share only.
void releaseThreadState() { OPENSSL_thread_stop(); }

// ---- Identity ----

std::shared_ptr<Identity> Identity::create(std::vector<trust::CertificateRef> chain,
                                           std::shared_ptr<const crypto::Key> privateKey, Error *error) {
    // Null entries go first, so that chain[0] is a real certificate below: {null, leaf, CA}
    // becomes {leaf, CA}.
    std::erase(chain, nullptr);
    if (chain.empty() || !privateKey || !privateKey->isPrivate()) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, chain.empty() ? "no certificate" : "no private key"));
        return nullptr;
    }
    // The leaf must come first: its public key is compared with the private key here, and
    // handshake() presents chain[0] as the certificate and the rest as its chain.
    if (X509_check_private_key(chain[0]->native(), privateKey->native()) != 1) {
        // The mismatch leaves entries in OpenSSL's queue that the error made here does not use.
        ERR_clear_error();
        setError(error, Error::make(kErrorDomain, kStatusBadState, "the private key does not belong to the certificate"));
        return nullptr;
    }
    std::shared_ptr<Identity> id(new Identity());
    id->chain_ = std::move(chain);
    id->key_ = std::move(privateKey);
    return id;
}

std::shared_ptr<Identity> Identity::createWithPEM(std::string_view certificatesPEM, std::string_view privateKeyPEM,
                                                  Error *error) {
    auto chain = trust::Certificate::allFromPEM(certificatesPEM);
    if (chain.empty()) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, "no certificate in the PEM text"));
        return nullptr;
    }
    auto key = crypto::Key::fromPEM(privateKeyPEM, error);
    if (!key) return nullptr;
    return create(std::move(chain), std::move(key), error);
}

// ---- Context ----

struct Context::State {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *network = nullptr;  // our half of the pair; SSL owns the other
    IOCallbacks io;
    std::shared_ptr<Identity> identity;
    std::string peerName;
    bool clientCertRequired = false;
    bool allowObsolete = false;
    // The lowest version handshake() lets OpenSSL agree on; there is no upper limit beside it.
    ProtocolVersion minimum = ProtocolVersion::TLS1_2;
    bool breakOnPeerAuth = false;
    bool started = false;
    // OpenSSL has finished its part. The caller may still have to check the peer, see paused().
    bool handshakeDone = false;

    // Peer certificates as the verify hook saw them.
    std::vector<trust::CertificateRef> peerChain;
    // Without it there is no pause: a server that asks for no client certificate has nothing for
    // the caller to check.
    bool peerChainSeen = false;
    bool pauseReported = false;  // kStatusPeerAuthCompleted returned
    bool pauseResumed = false;   // handshake() called again after it
    // Stays set: once the hook has refused the peer, each later handshake() returns the same
    // rejection.
    bool peerRejected = false;
    Error rejection;

    // Bytes read from the network half but not yet taken by the write callback.
    Bytes outPending;
    // The bytes of outPending before this offset were taken; when it equals the size, nothing is
    // held.
    size_t outOffset = 0;
    Status transportEnd = kStatusSuccess;  // a close the read callback reported with bytes

    ~State() {
        SSL_free(ssl);  // frees its half of the pair
        // All three calls accept null, which is what ssl and network still are in a context whose
        // handshake was not begun.
        BIO_free(network);
        SSL_CTX_free(ctx);
    }

    // True from the return of kStatusPeerAuthCompleted to the next handshake() call, which counts
    // as the caller's acceptance of the peer.
    bool paused() const { return pauseReported && !pauseResumed; }

    // Hands everything the session wrote to the write callback.
    Status flush() {
        // A new batch is read from the pair only when the last one was taken whole, so bytes leave
        // in order. If the callback takes 7 of 20 bytes and would block, outOffset stays at 7 and
        // the next flush() starts with the eighth byte.
        for (;;) {
            if (outOffset == outPending.size()) {
                outPending.clear();
                outOffset = 0;
                size_t pending = BIO_ctrl_pending(network);
                if (pending == 0) return kStatusSuccess;
                outPending.resize(pending);
                int n = BIO_read(network, outPending.data(), static_cast<int>(pending));
                if (n <= 0) {
                    outPending.clear();
                    return kStatusSuccess;
                }
                outPending.resize(static_cast<size_t>(n));
            }
            if (!io.write) return kStatusIOError;
            size_t taken = 0;
            Status s = io.write(outPending.data() + outOffset, outPending.size() - outOffset, &taken);
            // Counted before the status is looked at, since a callback may take some bytes and
            // still say it would block. The limit keeps outOffset from passing the end, where the
            // equality test above would no longer hold.
            outOffset += std::min(taken, outPending.size() - outOffset);
            if (s != kStatusSuccess) return s;
            if (taken == 0) return kStatusIOError;  // a write that takes nothing and says success
        }
    }

    // Reads exactly what the session asked for (or what the transport has).
    Status fill() {
        // The end came together with the last bytes, so the callback is not asked again.
        if (transportEnd != kStatusSuccess) return transportEnd;
        // What OpenSSL's last read of the pair lacked, for example 5 bytes for a record header,
        // then the length that header gave. Asking for no more leaves whatever follows the record
        // on the transport.
        size_t want = BIO_ctrl_get_read_request(network);
        size_t room = BIO_ctrl_get_write_guarantee(network);
        if (want == 0) want = 5;  // a record header
        want = std::min(want, room);
        // A full pair means the session has input it has not used yet; success sends the caller's
        // loop back to it.
        if (want == 0) return kStatusSuccess;
        if (!io.read) return kStatusIOError;
        uint8_t buf[kPairBufferSize];
        want = std::min(want, sizeof buf);
        size_t got = 0;
        Status s = io.read(buf, want, &got);
        got = std::min(got, want);
        if (got > 0) BIO_write(network, buf, static_cast<int>(got));
        // Success without bytes would make the callers' loops spin, so it counts as an I/O error.
        if (s == kStatusSuccess) return got > 0 ? kStatusSuccess : kStatusIOError;
        if (got > 0 && (s == kStatusClosedGraceful || s == kStatusClosedAbort)) {
            transportEnd = s;  // deliver these bytes first
            return kStatusSuccess;
        }
        // Would block may come with bytes as well. They are in the pair already, so the session
        // finds them when the caller tries again.
        return s;
    }
};

namespace {

// OpenSSL calls this in place of its own chain check. Returning 1 lets the handshake go on; 0
// stops it, with an alert that follows from the error set in the store. The chain is gathered
// before any decision, so the caller can look at a refused one too.
int verifyHook(X509_STORE_CTX *store, void *arg) {
    auto *s = static_cast<Context::State *>(arg);
    s->peerChain.clear();
    X509 *leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) s->peerChain.push_back(trust::Certificate::fromNative(leaf));
    // The certificates as the peer sent them, not yet proven. A leaf with one intermediate gives a
    // peerChain of two entries.
    if (STACK_OF(X509) *rest = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(rest); ++i) {
            X509 *x = sk_X509_value(rest, i);
            if (leaf && X509_cmp(x, leaf) == 0) continue;  // the leaf again
            s->peerChain.push_back(trust::Certificate::fromNative(x));
        }
    }
    s->peerChainSeen = true;
    // The chain is accepted here so that the handshake can go on; handshake() then reports
    // kStatusPeerAuthCompleted once for the caller's own check.
    if (s->breakOnPeerAuth) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;  // the caller checks at the pause
    }
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // A client checks a server certificate against peerName; a server checks a client certificate,
    // which has no host to match.
    bool weAreClient = ssl && !SSL_is_server(ssl);
    Error why;
    int64_t code = evaluatePeerTrust(
        s->peerChain, weAreClient ? TrustPurpose::ServerAuthentication : TrustPurpose::ClientAuthentication,
        weAreClient ? s->peerName : std::string(), &why);
    if (code == 0) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // OpenSSL carries only its own error code back, so the reason is kept here for handshake() to
    // hand out, with the trust code under kTrustErrorKey.
    s->peerRejected = true;
    s->rejection = Error::make(kErrorDomain, kStatusPeerRejected, "peer certificate refused: " + why.localizedDescription());
    s->rejection.userInfo()[kTrustErrorKey] = code;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}  // namespace

Context::Context(Side side) : side_(side), s_(std::make_unique<State>()) {}
Context::~Context() = default;

// Makes only the SSL_CTX. The session itself waits for the first handshake() call, when the
// settings are known.
std::shared_ptr<Context> Context::create(Side side, Error *error) {
    std::shared_ptr<Context> c(new Context(side));
    c->s_->ctx = SSL_CTX_new(side == Side::Client ? TLS_client_method() : TLS_server_method());
    if (!c->s_->ctx) {
        setError(error, makeError(kStatusBadState, "cannot create a TLS context"));
        return nullptr;
    }
    return c;
}

bool Context::setIdentity(std::shared_ptr<Identity> identity, Error *error) {
    // Refused once the handshake has started, because the identity is loaded into the SSL_CTX only
    // in the first handshake() call.
    if (s_->started || !identity) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, s_->started ? "handshake already started" : "no identity"));
        return false;
    }
    s_->identity = std::move(identity);
    return true;
}

void Context::setPeerDomainName(std::string name) { s_->peerName = std::move(name); }
// Read once, in the first handshake() call; a later change does not reach the session.
void Context::setClientCertificateRequired(bool required) { s_->clientCertRequired = required; }
// To go below TLS 1.2 this has to be called before setMinimumProtocolVersion(), which looks at the
// flag at once.
void Context::setAllowObsoleteProtocolVersions(bool allow) { s_->allowObsolete = allow; }
void Context::setBreakOnPeerAuthentication(bool enabled) { s_->breakOnPeerAuth = enabled; }
void Context::setIOCallbacks(IOCallbacks callbacks) { s_->io = std::move(callbacks); }

bool Context::setMinimumProtocolVersion(ProtocolVersion version, Error *error) {
    if (version < ProtocolVersion::TLS1_2 && !s_->allowObsolete) {
        setError(error, Error::make(kErrorDomain, kStatusBadState,
                                    platform::format("%s is obsolete and not allowed", protocolVersionName(version))));
        return false;
    }
    s_->minimum = version;
    return true;
}

bool Context::handshakeComplete() const { return s_->handshakeDone && !s_->paused(); }

std::vector<trust::CertificateRef> Context::peerCertificateChain() const { return s_->peerChain; }

ProtocolVersion Context::negotiatedProtocolVersion() const {
    // Without a session there is no version to ask for, and TLS 1.2 is the answer.
    return s_->ssl ? static_cast<ProtocolVersion>(SSL_version(s_->ssl)) : ProtocolVersion::TLS1_2;
}

// Made to be called repeatedly: after kStatusWouldBlock once the transport can move, and after
// kStatusPeerAuthCompleted to accept the peer. The setup runs once, and OpenSSL goes on where it
// stopped.
Status Context::handshake(Error *error) {
    State &s = *s_;
    ERR_clear_error();
    if (!s.started) {
        SSL_CTX *ctx = s.ctx;
        SSL_CTX_set_min_proto_version(ctx, versionConstant(s.minimum));
        if (s.minimum < ProtocolVersion::TLS1_2) {
            // Old versions sign with digests the default security level forbids.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
        }
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
        // In TLS 1.3 the option above only changes the kind of ticket, so the count of 0 is needed
        // to send none.
        SSL_CTX_set_num_tickets(ctx, 0);
        // Partial writes let SSL_write_ex() report record by record, which write() adds up. The
        // second mode lets a caller repeat a blocked write from a buffer at another address.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (s.identity) {
            const auto &chain = s.identity->certificateChain();
            bool ok = SSL_CTX_use_certificate(ctx, chain[0]->native()) == 1;
            // add1 takes a reference of its own, so the Identity keeps its certificates. The key
            // follows the leaf, because OpenSSL compares it with the certificate already loaded.
            for (size_t i = 1; i < chain.size() && ok; ++i) ok = SSL_CTX_add1_chain_cert(ctx, chain[i]->native()) == 1;
            ok = ok && SSL_CTX_use_PrivateKey(ctx, s.identity->privateKey()->native()) == 1;
            if (!ok) {
                setError(error, makeError(kStatusBadState, "cannot use the identity"));
                return kStatusBadState;
            }
        }
        // A server that requires no client certificate does not ask for one. Where it does,
        // SSL_VERIFY_PEER alone would still let a client without a certificate through, hence the
        // second flag.
        int mode = SSL_VERIFY_NONE;
        if (side_ == Side::Client) mode = SSL_VERIFY_PEER;
        else if (s.clientCertRequired) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
        // The hook gets a bare pointer to the State, which owns ctx and frees it in its
        // destructor.
        SSL_CTX_set_cert_verify_callback(ctx, verifyHook, &s);

        s.ssl = SSL_new(ctx);
        BIO *internal = nullptr;
        if (!s.ssl || BIO_new_bio_pair(&internal, kPairBufferSize, &s.network, kPairBufferSize) != 1) {
            setError(error, makeError(kStatusBadState, "cannot create the TLS session"));
            return kStatusBadState;
        }
        // The session owns `internal` from here on, as both its read and its write end; `network`
        // stays ours to free.
        SSL_set_bio(s.ssl, internal, internal);
        if (side_ == Side::Client) {
            SSL_set_connect_state(s.ssl);
            if (!s.peerName.empty()) SSL_set_tlsext_host_name(s.ssl, s.peerName.c_str());
        } else {
            SSL_set_accept_state(s.ssl);
        }
        s.started = true;
    }
    if (s.peerRejected) {
        setError(error, s.rejection);
        return kStatusPeerRejected;
    }
    if (s.pauseReported) s.pauseResumed = true;

    for (;;) {
        // A finished handshake is not run again: this call may only have to flush the last bytes
        // or end the pause.
        int r = s.handshakeDone ? 1 : SSL_do_handshake(s.ssl);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
        // SSL_get_error() needs the queue as the call left it, so the queue is drained after it,
        // and before flush() runs a callback that may use OpenSSL too.
        std::string failure = err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL ? opensslErrors() : std::string();
        // Whatever the session wrote (including an alert) goes out first.
        Status f = s.flush();
        // Comes before the flush status, so a refused peer is reported as refused even when the
        // alert could not leave.
        if (s.peerRejected) {
            setError(error, s.rejection);
            return kStatusPeerRejected;
        }
        if (r == 1) {
            s.handshakeDone = true;
            if (f != kStatusSuccess) return f;
            // The pause for a handshake that ended in the same step that brought the peer's
            // certificate; the one below is for a handshake still waiting for bytes.
            if (s.breakOnPeerAuth && s.peerChainSeen && !s.pauseReported) {
                s.pauseReported = true;
                return kStatusPeerAuthCompleted;
            }
            return kStatusSuccess;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (f != kStatusSuccess) return f;
            if (s.breakOnPeerAuth && s.peerChainSeen && !s.pauseReported) {
                s.pauseReported = true;
                return kStatusPeerAuthCompleted;
            }
            // Want-write needs no input: the pair was full, and flush() has just made room.
            if (err == SSL_ERROR_WANT_READ) {
                Status g = s.fill();
                if (g != kStatusSuccess) {
                    if (g != kStatusWouldBlock)
                        setError(error, Error::make(kErrorDomain, g, std::string("transport ended during the handshake: ") + statusName(g)));
                    return g;
                }
            }
            continue;
        }
        setError(error, Error::make(kErrorDomain, kStatusHandshakeFailed,
                                    failure.empty() ? std::string("handshake failed") : "handshake failed: " + failure));
        return kStatusHandshakeFailed;
    }
}

// Success may bring fewer bytes than `size`, since one call gives data of at most one record.
Status Context::read(uint8_t *buffer, size_t size, size_t *processed, Error *error) {
    State &s = *s_;
    *processed = 0;
    if (!handshakeComplete()) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, "the handshake is not complete"));
        return kStatusBadState;
    }
    if (size == 0) return kStatusSuccess;
    ERR_clear_error();
    for (;;) {
        size_t n = 0;
        int r = SSL_read_ex(s.ssl, buffer, size, &n);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
        // Reading can produce output as well, such as an alert. Its status counts only when there
        // is no data to return; what the callback did not take waits for the next flush().
        Status f = s.flush();
        if (r == 1) {
            *processed = n;
            return kStatusSuccess;
        }
        // The peer's closing alert. A transport that just ends shows up as the status of fill()
        // instead.
        if (err == SSL_ERROR_ZERO_RETURN) return kStatusClosedGraceful;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (f != kStatusSuccess) return f;
            if (err == SSL_ERROR_WANT_READ) {
                Status g = s.fill();
                if (g != kStatusSuccess) return g;
            }
            continue;
        }
        setError(error, makeError(kStatusIOError, "TLS read failed"));
        return kStatusIOError;
    }
}

// Counts received bytes that are not processed yet, so true does not promise data from the next
// read().
bool Context::hasPendingData() const { return s_->ssl && SSL_has_pending(s_->ssl) == 1; }

// Any status can come with bytes counted, and those must not be passed again. If the transport
// blocks on the first record of 40000 bytes, *processed is 16384 and the caller goes on from
// there.
Status Context::write(const uint8_t *buffer, size_t size, size_t *processed, Error *error) {
    State &s = *s_;
    *processed = 0;
    if (!handshakeComplete()) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, "the handshake is not complete"));
        return kStatusBadState;
    }
    ERR_clear_error();
    // Records written earlier and still held go out first.
    Status f0 = s.flush();
    if (f0 != kStatusSuccess) return f0;
    // A size of 0 skips the loop, which makes such a call a plain flush.
    while (*processed < size) {
        size_t n = 0;
        int r = SSL_write_ex(s.ssl, buffer + *processed, size - *processed, &n);
        int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
        if (r == 1) *processed += n;
        Status f = s.flush();
        if (f != kStatusSuccess) return f;  // the bytes counted are inside the session already
        if (r == 1 || err == SSL_ERROR_WANT_WRITE) continue;
        if (err == SSL_ERROR_WANT_READ) {
            Status g = s.fill();
            if (g != kStatusSuccess) return g;
            continue;
        }
        setError(error, makeError(kStatusIOError, "TLS write failed"));
        return kStatusIOError;
    }
    return kStatusSuccess;
}

Status Context::close(Error *error) {
    State &s = *s_;
    if (!s.ssl || !s.handshakeDone) {
        setError(error, Error::make(kErrorDomain, kStatusBadState, "no session to close"));
        return kStatusBadState;
    }
    ERR_clear_error();
    // Sends our closing alert and does not wait for the peer's, so the result is not needed. If
    // the transport blocks, the alert is held in outPending.
    SSL_shutdown(s.ssl);
    ERR_clear_error();
    return s.flush();
}

std::string Context::description() const {
    return platform::format("<tls::Context %s %s%s>", side_ == Side::Client ? "client" : "server",
                            s_->handshakeDone ? protocolVersionName(negotiatedProtocolVersion()) : "handshaking",
                            s_->paused() ? " paused" : "");
}

}  // namespace platform::tls
