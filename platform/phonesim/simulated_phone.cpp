/*
 * Plays a whole phone towards the wrist: it connects to the wrist's link socket, pairs, exchanges
 * messages through a link peer backed by a store, and lets a caller wait for what happens. The
 * connection, the peer, the pairing attempt, the observers and the automatic replies are worked on
 * from one serial queue, which public calls enter with sync or async. What waiting threads look at
 * (pairing result, connected state, highest sequence numbers, streams) is guarded by a mutex, with
 * one condition variable to announce changes. A link goes from connectNow, which sends the hello,
 * to handleFrame, which takes the welcome and attaches the peer, to handleClosed, which plans the
 * next attempt.
 */
#include "platform/phonesim/simulated_phone.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/base/format.h"
#include "platform/crypto/digest.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/relay/link/link_connection.h"
#include "platform/relay/link/link_frame.h"
#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"

namespace platform::phonesim {

namespace link = relay::link;
using link::LinkMessage;
using link::PayloadKind;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-phone-sim", "phone");
    return h;
}

Error simError(int64_t code, std::string description) {
    return Error::make(relay::RLYErrorDomain, code, std::move(description));
}

// Gives nothing when the file cannot be opened, but empty bytes for an empty file, so the caller
// can tell the two apart. A read interrupted by a signal is tried again.
std::optional<Bytes> readFileBytes(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}


// The identifier of the automatic reply to a request: the same for every
// copy of the request.
std::string replyIdentifier(const std::string &request) {
    // Hashing the request's identifier, with a prefix that keeps the result apart from a plain
    // hash of it, needs no memory of past replies: a request that comes twice gets a reply with
    // the same identifier both times.
    const std::string name = "reply to " + request;
    const Bytes digest = crypto::sha256(crypto::ByteView(reinterpret_cast<const uint8_t *>(name.data()), name.size()));
    Value::Uuid uuid;
    // The digest has 32 bytes and a UUID 16, so the first half is taken and the rest dropped.
    std::copy(digest.begin(), digest.begin() + 16, uuid.bytes.begin());
    // The high four bits become the UUID version, 8, and the low four stay from the digest: 0x5a
    // becomes 0x0a, then 0x8a.
    uuid.bytes[6] = static_cast<uint8_t>((uuid.bytes[6] & 0x0f) | 0x80);  // name-based, from a digest of our own
    // The top two bits become binary 10, the standard UUID variant: 0xff becomes 0x3f, then 0xbf.
    uuid.bytes[8] = static_cast<uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid.string();
}

}  // namespace

// One pairing attempt under way. While it exists, connectNow puts a pair request in the hello
// instead of the stored link key; the key here is filled for "oob" and left empty for "pin".
struct SimulatedPhone::Pairing {
    std::string mode;  // "oob" or "pin"
    Bytes key;
};

Value PhoneMessage::toValue() const {
    // Starts from the message's link frame and drops the frame kind, since this is a record and
    // not something to send; the store's sequence number and the time of receipt take its place.
    Value v = message.toFrame();
    v.remove("k");
    v.set("seq", seq);
    v.set("received", received);
    return v;
}

Value PhoneOutcome::toValue() const {
    Value v = Value::dictionary();
    v.set("seq", seq);
    v.set("id", id);
    v.set("code", code);
    v.set("delivered", delivered);
    return v;
}

SimulatedPhone::SimulatedPhone(Private, Options options) : options_(std::move(options)) {}

std::shared_ptr<SimulatedPhone> SimulatedPhone::create(Options options, Error *error) {
    auto phone = std::make_shared<SimulatedPhone>(Private{}, std::move(options));
    // Opening is a step of its own because it uses weak_from_this, which has nothing to refer to
    // until make_shared has finished constructing the phone.
    if (!phone->open(error)) return nullptr;
    return phone;
}

SimulatedPhone::~SimulatedPhone() {
    auto stop = [this] {
        inRange_ = false;
        if (relayClient_) relayClient_->cancel();
        if (connection_) connection_->close();
        peer_.reset();
    };
    // The last reference can be the one a block on the phone's queue took from its weak pointer.
    // The destructor then runs on that queue, where a sync would wait for itself, so the work is
    // done directly.
    if (queue_->isCurrent())
        stop();
    else
        queue_->sync(stop);
}

bool SimulatedPhone::open(Error *error) {
    identity_ = options_.identity;
    folder_ = options_.storeFolder.empty() ? paths::resolve(kPhoneStoreFolder) : options_.storeFolder;
    inRange_ = options_.inRange;
    backoff_ = options_.reconnectDelay;
    if (!paths::makeDirectories(folder_, 0700)) {
        setError(error, simError(relay::kRLYErrorStoreFailed, "cannot make " + folder_));
        return false;
    }
    queue_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.phone");
    inbound_ = dispatch::Queue::createSerial("com.ovrin.corvel-phone-sim.inbound");
    // A phone that only stands in for one keeps its messages across its own
    // restarts; a power cut of this machine is not one it plays.
    store_ = link::RelayStore::open(folder_ + "/relay.db", error, link::RelayStore::Durability::kProcessEnd);
    if (!store_) return false;
    // Commits may lag behind by the configured delay. A send that must be kept before its caller
    // hears of it therefore commits by itself, see send.
    store_->setCommitQueue(queue_, options_.commitDelay);
    // The highest sequence numbers come back from the store, so waits go on counting where the
    // last run ended: with records up to 12, a wait for messages after 12 sleeps until 13 arrives.
    for (const auto &o : store_->outcomes()) lastOutcome_ = std::max(lastOutcome_, o.seq);
    for (const auto &m : store_->keptIncoming()) lastReceived_ = std::max(lastReceived_, m.seq);
    loadState();
    // The peer and the connection belong to the queue, so even their first setup runs there. The
    // connect is only scheduled: open can return true long before the wrist answers, or with no
    // wrist there at all.
    queue_->sync([this] {
        if (!wrist_.empty()) startPeer();
        connectSoon(std::chrono::milliseconds(0));
    });
    return true;
}

void SimulatedPhone::loadState() {
    auto state = plist::readFile(folder_ + "/phone.plist");
    if (state && state->isDictionary()) {
        // An identifier given in the options wins over the stored one; the stored one fills in
        // when the options leave it empty.
        if (identity_.device.empty()) identity_.device = state->get("device") ? state->get("device")->stringValue() : "";
        std::lock_guard lock(mutex_);
        wrist_ = state->get("wrist") ? state->get("wrist")->stringValue() : "";
        pairingID_ = state->get("pairingID") ? state->get("pairingID")->stringValue() : "";
        if (const Value *k = state->get("linkKey"); k && k->isData()) linkKey_ = *k->asData();
    }
    // Neither source gave a usable identifier, as on a first start without one: a random one is
    // made, and the save that follows lets the next start find the same.
    if (!link::isValidIdentifier(identity_.device)) identity_.device = Value::Uuid::random().string();
    saveState();
}

void SimulatedPhone::saveState() {
    Value state = Value::dictionary();
    state.set("device", identity_.device);
    {
        std::lock_guard lock(mutex_);
        state.set("wrist", wrist_);
        state.set("pairingID", pairingID_);
        state.set("linkKey", linkKey_);
    }
    // The file holds the link key, so it is readable by its owner alone.
    plist::writeFileAtomically(folder_ + "/phone.plist", state, plist::Format::Binary, nullptr, 0600);
}

void SimulatedPhone::startPeer() {
    std::string wrist;
    {
        // The name is copied out so that the peer is built and loaded without the mutex. The
        // caller has to be on the queue, with the wrist's name already set.
        std::lock_guard lock(mutex_);
        wrist = wrist_;
    }
    peer_ = std::make_unique<link::LinkPeer>(wrist, *store_, queue_, static_cast<link::LinkPeerDelegate &>(*this),
                                             folder_ + "/Incoming");
    // What comes is the phone's at once, and stays in its store as its record.
    peer_->setTakesIncomingAtOnce(true);
    peer_->load();
}

bool SimulatedPhone::isPaired() const {
    std::lock_guard lock(mutex_);
    return !wrist_.empty();
}

std::string SimulatedPhone::pairingID() const {
    std::lock_guard lock(mutex_);
    return pairingID_;
}

std::string SimulatedPhone::wristID() const {
    std::lock_guard lock(mutex_);
    return wrist_;
}

bool SimulatedPhone::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

bool SimulatedPhone::waitUntilConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The flag is raised at the end of the welcome, not when the socket opens, so true means the
    // peer is attached and messages can flow. A flag already up returns at once, and a timeout
    // returns false.
    return changed_.wait_for(lock, timeout, [&] { return connected_; });
}

bool SimulatedPhone::isAsleep() const {
    std::lock_guard lock(mutex_);
    return asleep_;
}

std::string SimulatedPhone::description() const {
    return platform::format("<SimulatedPhone %s \"%s\">", identity_.device, identity_.name);
}

// ---- the link ----------------------------------------------------------------

void SimulatedPhone::connectSoon(std::chrono::milliseconds delay) {
    // At most one attempt is pending. A request that comes meanwhile is dropped, even one with a
    // shorter delay, and the time set first stands.
    if (connectScheduled_) return;
    connectScheduled_ = true;
    std::weak_ptr<SimulatedPhone> weak = weak_from_this();
    auto run = [weak] {
        if (auto s = weak.lock()) {
            // Cleared before the attempt, because connectNow schedules the next one itself when
            // the socket fails; with the flag still up that retry would be dropped and the phone
            // would stop trying.
            s->connectScheduled_ = false;
            s->connectNow();
        }
    };
    if (delay.count() == 0) {
        queue_->async(run);
    } else {
        queue_->after(delay, run);
    }
}

void SimulatedPhone::connectNow() {
    bool inRange, cloud;
    Bytes key;
    {
        std::lock_guard lock(mutex_);
        inRange = inRange_;
        cloud = cloud_;
        key = linkKey_;
    }
    // Nothing to do with a link already there, out of range, or with neither a link key nor a
    // pairing to offer. This check also makes a leftover scheduled attempt harmless after a
    // pairing has connected directly.
    if (connection_ || !inRange || (key.empty() && !pairing_)) return;
    ipc::detail::ServiceAddress address;
    int fd = -1;
    if (address.prepare(link::kLinkSocketName, false, nullptr)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, address.address(), address.length()) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // The wait doubles with each failure up to one second: from a reconnect delay of 100 ms
        // the waits are 100, 200, 400, 800 and then 1000 ms. A socket that connects sets it back
        // to the start.
        connectSoon(backoff_);
        backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
        return;
    }
    backoff_ = options_.reconnectDelay;
    auto connection = link::LinkConnection::create(fd, queue_, "link to the wrist");
    std::weak_ptr<SimulatedPhone> weak = weak_from_this();
    std::weak_ptr<link::LinkConnection> weakConnection = connection;
    // The connection owns this handler, so a strong pointer to the connection inside it would be a
    // cycle that keeps both alive.
    connection->setFrameHandler([weak, weakConnection](const Value &frame, const Bytes &body) {
        auto s = weak.lock();
        auto c = weakConnection.lock();
        if (!s || !c) return;
        std::chrono::milliseconds latency;
        {
            std::lock_guard lock(s->mutex_);
            latency = s->latency_;
        }
        if (latency.count() == 0) return s->handleFrame(c, frame, body);
        // Every frame waits its latency, in order.
        const auto due = std::chrono::steady_clock::now() + latency;
        // The waiting is done on a queue of its own, as a sleep on the phone's queue would hold up
        // its sends too. The due time was taken on arrival, so delays do not add up: three frames
        // that arrive together with 50 ms of latency are all due after 50 ms, not after 50, 100
        // and 150.
        s->inbound_->async([weak, weakConnection, frame, body, due] {
            std::this_thread::sleep_until(due);
            auto s2 = weak.lock();
            auto c2 = weakConnection.lock();
            // A sync rather than an async: the next frame is not looked at until this one has been
            // handled.
            if (s2 && c2) s2->queue_->sync([&] { s2->handleFrame(c2, frame, body); });
        });
    });
    connection->setCloseHandler([weak, weakConnection] {
        auto s = weak.lock();
        auto c = weakConnection.lock();
        if (s && c) s->handleClosed(c);
    });
    // Set before the start, since handleFrame and handleClosed ignore a connection that is not the
    // current one.
    connection_ = connection;
    welcomed_ = false;
    connection->start();

    Value hello = Value::dictionary();
    hello.set("k", link::kFrameHello);
    hello.set("v", link::kLinkVersion);
    hello.set("device", identity_.device);
    hello.set("name", identity_.name);
    hello.set("model", identity_.model);
    hello.set("hardwareModel", identity_.hardwareModel);
    hello.set("systemName", identity_.systemName);
    hello.set("internal", identity_.internalInstall);
    hello.set("productVersion", identity_.productVersion);
    hello.set("buildVersion", identity_.buildVersion);
    // The transport is told in the hello alone, which is why setInRange closes a link whose
    // transport changes.
    hello.set("transport", cloud ? "cloud" : "local");
    if (pairing_) {
        Value pair = Value::dictionary();
        pair.set("mode", pairing_->mode);
        if (pairing_->mode == "oob") pair.set("key", pairing_->key);
        hello.set("pair", std::move(pair));
    } else {
        hello.set("linkKey", key);
    }
    connection->send(hello);
}

void SimulatedPhone::handleFrame(const std::shared_ptr<link::LinkConnection> &connection, const Value &frame,
                                 const Bytes &body) {
    // Frames delayed by the latency, or still on their way when a pairing replaced the link, can
    // arrive for an old connection; they must not touch the state of the new one.
    if (connection != connection_) return;
    link::RelayStore::Batch batch(*store_);
    const std::string kind = link::frameKind(frame);
    // After the welcome the frames belong to the peer. Before it, the welcome is the one kind
    // listened to.
    if (welcomed_) {
        if (peer_) peer_->handleFrame(frame, body);
        return;
    }
    if (kind != link::kFrameWelcome) return;
    const bool accepted = frame.get("accepted") && frame.get("accepted")->boolValue();
    if (!accepted) {
        const bool pinRequired = frame.get("pinRequired") && frame.get("pinRequired")->boolValue();
        const int64_t code = frame.get("error") ? frame.get("error")->intValue() : relay::kRLYErrorRefused;
        bool forgotten = false;
        {
            std::lock_guard lock(mutex_);
            // Two cases share this flag. Without an error the wrist is asking for the PIN, which
            // ends the wait in beginPinPairing; with an error it has refused one, which also gives
            // enterPin its result. The link is left as it is, so another PIN can be sent over it.
            if (pinRequired) {
                pinRequested_ = true;
                if (frame.get("error")) pairingResult_.emplace(false, simError(code, "the wrist refused the PIN"));
            } else {
                pairingResult_.emplace(false, simError(code, "the wrist refused the phone"));
                // A refusal during a pairing attempt leaves the stored pairing alone, and so does
                // one with another code; the pairing is dropped just when the stored key itself
                // was offered and not recognised.
                if (!pairing_ && code == relay::kRLYErrorNotEntitled) {
                    // The wrist no longer knows this phone: it was unpaired meanwhile.
                    wrist_.clear();
                    pairingID_.clear();
                    linkKey_.clear();
                    forgotten = true;
                }
            }
            changed_.notify_all();
        }
        if (forgotten) {
            // As an unpairing the wrist tells: nothing more is sent to it,
            // and a restart does not bring the pairing back.
            if (peer_) {
                peer_->forget();
                peer_.reset();
            }
            saveState();
        }
        return;
    }
    const std::string wrist = frame.get("wrist") ? frame.get("wrist")->stringValue() : "";
    const Value *newKey = frame.get("linkKey");
    bool newPairing = false;
    {
        std::lock_guard lock(mutex_);
        // A link key in the welcome marks a new pairing. A welcome to a phone that offered its
        // stored key may come without one, and the stored wrist, pairing and key then stay as they
        // are.
        if (newKey && newKey->isData()) {
            newPairing = true;
            linkKey_ = *newKey->asData();
            wrist_ = wrist;
            pairingID_ = frame.get("pairingID") ? frame.get("pairingID")->stringValue() : "";
        }
    }
    // The order matters: the old peer has to let go of its messages before another one loads from
    // the same store, and startPeer reads the wrist's name set just above. Ending the attempt here
    // makes the next hello offer the new key.
    if (newPairing) {
        if (peer_) {
            peer_->forget();
            peer_.reset();
        }
        pairing_.reset();
        saveState();
        startPeer();
    }
    welcomed_ = true;
    bool asleep, cloud;
    {
        std::lock_guard lock(mutex_);
        asleep = asleep_;
        cloud = cloud_;
    }
    if (!peer_) startPeer();
    peer_->attach(connection_, cloud);
    // The wrist learns of sleep by a state frame, and setAsleep sends none before the welcome, so
    // a sleep that began without a link is told now. An awake phone sends nothing.
    if (asleep) {
        Value state = Value::dictionary();
        state.set("k", link::kFrameState);
        state.set("asleep", true);
        connection_->send(state);
    }
    // Announced last, so that a thread woken from waitUntilConnected or a pairing finds the peer
    // started, attached and the new pairing saved.
    std::lock_guard lock(mutex_);
    connected_ = true;
    if (newPairing) pairingResult_.emplace(true, Error());
    changed_.notify_all();
}

void SimulatedPhone::handleClosed(const std::shared_ptr<link::LinkConnection> &connection) {
    // Pairing clears the current connection before it opens another, so a late close of the old
    // link stops here and does not fail the new attempt.
    if (connection != connection_) return;
    connection_.reset();
    const bool wasWelcomed = welcomed_;
    welcomed_ = false;
    if (peer_ && wasWelcomed) peer_->detach();
    bool reconnect;
    {
        std::lock_guard lock(mutex_);
        connected_ = false;
        // A link that closes before the wrist has decided counts as a refusal, so the waiting
        // caller need not sit out its timeout. A result already there is kept.
        if (pairing_ && !pairingResult_) pairingResult_.emplace(false, simError(relay::kRLYErrorRefused, "the link closed"));
        // Decided by the stored key: after a failed attempt to pair anew, a phone that was paired
        // before goes back to its old wrist, while an unpaired one stays quiet.
        reconnect = inRange_ && !linkKey_.empty();
        changed_.notify_all();
    }
    if (pairing_) pairing_.reset();
    if (reconnect) connectSoon(options_.reconnectDelay);
}

void SimulatedPhone::setInRange(bool inRange, bool cloud) {
    queue_->sync([&] {
        bool changedTransport;
        {
            std::lock_guard lock(mutex_);
            changedTransport = cloud != cloud_;
            inRange_ = inRange;
            cloud_ = cloud;
        }
        // Leaving range ends the link, and so does a change between local and cloud while staying
        // in range. Calling again with the same values leaves a live link untouched.
        if (connection_ && (!inRange || changedTransport)) connection_->close();
        if (inRange) connectSoon(std::chrono::milliseconds(0));
    });
}

void SimulatedPhone::setAsleep(bool asleep) {
    queue_->sync([&] {
        {
            std::lock_guard lock(mutex_);
            asleep_ = asleep;
        }
        // Without a welcomed link the flag is just remembered; handleFrame tells the wrist at the
        // next welcome.
        if (connection_ && welcomed_) {
            Value state = Value::dictionary();
            state.set("k", link::kFrameState);
            state.set("asleep", asleep);
            connection_->send(state);
        }
    });
}

void SimulatedPhone::setLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

void SimulatedPhone::setFailCode(int64_t code, const std::string &service) {
    queue_->sync([&] {
        failCode_ = code;
        failService_ = service;
    });
}

void SimulatedPhone::activate() {
    std::weak_ptr<SimulatedPhone> weak = weak_from_this();
    queue_->async([weak] {
        auto s = weak.lock();
        if (!s || !s->peer_) return;
        // Sent from the queue later, so the caller learns nothing of the result; an unpaired phone
        // has no peer and sends nothing.
        Value frame = Value::dictionary();
        frame.set("k", link::kFrameActivate);
        s->peer_->sendControl(frame);
    });
}

// ---- pairing -------------------------------------------------------------------

bool SimulatedPhone::waitForPairing(std::chrono::milliseconds timeout, Error *error) {
    std::unique_lock lock(mutex_);
    // The result is set by work on the phone's queue, so this wait must be made from another
    // thread. A wrong PIN, a refusal and a closed link end it early with their own error; silence
    // ends it with the timeout error.
    if (!changed_.wait_for(lock, timeout, [&] { return pairingResult_.has_value(); })) {
        setError(error, simError(relay::kRLYErrorTimedOut, "no answer from the wrist"));
        return false;
    }
    if (!pairingResult_->first) setError(error, pairingResult_->second);
    return pairingResult_->first;
}

bool SimulatedPhone::pairWithOutOfBandKey(const Bytes &key, std::chrono::milliseconds timeout, Error *error) {
    queue_->sync([&] {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the attempt starts, or the wait below would return the outcome of an
            // earlier one.
            pairingResult_.reset();
        }
        // Set before connectNow, which would otherwise give up for lack of a key or offer the old
        // one.
        pairing_ = std::make_unique<Pairing>(Pairing{"oob", key});
        if (connection_) connection_->close();
        // With the connection cleared, connectNow does not take the old link for a usable one.
        connection_.reset();
        welcomed_ = false;
        connectNow();
    });
    return waitForPairing(timeout, error);
}

bool SimulatedPhone::beginPinPairing(std::chrono::milliseconds timeout, Error *error) {
    queue_->sync([&] {
        {
            std::lock_guard lock(mutex_);
            pairingResult_.reset();
            pinRequested_ = false;
        }
        pairing_ = std::make_unique<Pairing>(Pairing{"pin", {}});
        if (connection_) connection_->close();
        connection_.reset();
        welcomed_ = false;
        connectNow();
    });
    std::unique_lock lock(mutex_);
    // Waits for whichever comes first, the wrist's request for a PIN or a final result. True means
    // the PIN can now be entered, not that the phone is paired.
    if (!changed_.wait_for(lock, timeout, [&] { return pinRequested_ || pairingResult_.has_value(); })) {
        setError(error, simError(relay::kRLYErrorTimedOut, "no answer from the wrist"));
        return false;
    }
    if (pairingResult_ && !pairingResult_->first) {
        setError(error, pairingResult_->second);
        return false;
    }
    return true;
}

bool SimulatedPhone::enterPin(const std::string &pin, std::chrono::milliseconds timeout, Error *error) {
    queue_->sync([&] {
        std::lock_guard lock(mutex_);
        // A refused PIN has left a result behind; kept, it would be returned at once as the answer
        // to the new one.
        pairingResult_.reset();
        if (!connection_) {
            pairingResult_.emplace(false, simError(relay::kRLYErrorRefused, "no pairing under way"));
            return;
        }
        Value frame = Value::dictionary();
        frame.set("k", link::kFramePin);
        frame.set("pin", pin);
        connection_->send(frame);
    });
    return waitForPairing(timeout, error);
}

void SimulatedPhone::unpair() {
    queue_->sync([&] {
        // The wrist is told first, through the peer, because forgetting and dropping the peer
        // takes away the way to tell it. Without a link the phone forgets on its own side only.
        if (peer_ && welcomed_) {
            Value frame = Value::dictionary();
            frame.set("k", link::kFrameUnpair);
            peer_->sendControl(frame);
        }
        if (peer_) {
            peer_->forget();
            peer_.reset();
        }
        {
            std::lock_guard lock(mutex_);
            wrist_.clear();
            pairingID_.clear();
            linkKey_.clear();
        }
        // Saved with wrist and key empty, so that a restart starts no peer and offers no key.
        saveState();
    });
}

// ---- messages --------------------------------------------------------------------

bool SimulatedPhone::send(const std::string &service, PayloadKind kind, uint16_t type, bool isResponse, Bytes body,
                          Value dictionary, Value metadata, const PhoneSendOptions &options, std::string *identifier,
                          Error *error) {
    bool ok = false;
    // Waits for the phone's queue, so it must not be called from an observer, which runs there;
    // observers hand their answers to a queue of their own.
    queue_->sync([&] {
        ok = sendOnQueue(service, kind, type, isResponse, std::move(body), std::move(dictionary), std::move(metadata),
                         options, identifier, error);
        // The caller is told it is kept: kept it is, whatever the commit delay.
        if (ok && !store_->commit()) {
            setError(error, simError(relay::kRLYErrorStoreFailed, "the message could not be kept"));
            ok = false;
        }
    });
    return ok;
}

bool SimulatedPhone::sendOnQueue(const std::string &service, PayloadKind kind, uint16_t type, bool isResponse,
                                 Bytes body, Value dictionary, Value metadata, const PhoneSendOptions &options,
                                 std::string *identifier, Error *error) {
    bool ok = false;
    // A lambda called on the spot: each early return leaves ok false and falls through to the
    // single return below.
    [&] {
        // The wrist refuses such a message as malformed: never taken as sent.
        if (!relay::RLYIsValidServiceName(service)) {
            setError(error, simError(relay::kRLYErrorInvalidArguments, "bad service name"));
            return;
        }
        if (!peer_) {
            setError(error, simError(relay::kRLYErrorNoDevice, "not paired"));
            return;
        }
        link::OutgoingRequest request;
        LinkMessage &m = request.message;
        // The caller may choose the identifier, as the automatic reply does to make it repeatable;
        // otherwise it is random.
        m.id = options.id.empty() ? Value::Uuid::random().string() : options.id;
        m.service = service;
        m.kind = kind;
        m.type = type;
        m.isResponse = isResponse;
        m.subService = options.subService;
        m.peerResponseIdentifier = options.peerResponseIdentifier;
        m.expectsPeerResponse = options.expectsPeerResponse;
        m.wantsClientAck = options.wantsClientAck;
        m.nonWaking = options.nonWaking;
        if (kind == PayloadKind::Message) {
            // A value that is not a dictionary is replaced by an empty one, so a message has a
            // dictionary whatever was passed.
            m.dictionary = dictionary.isDictionary() ? std::move(dictionary) : Value::dictionary();
        } else if (kind == PayloadKind::Resource) {
            m.metadata = std::move(metadata);
            const std::string outgoing = folder_ + "/Outgoing";
            paths::makeDirectories(outgoing, 0700);
            // The random name keeps resources apart, and O_EXCL refuses to write into a file that
            // is already there.
            request.resourcePath = outgoing + "/" + Value::Uuid::random().string();
            int fd = ::open(request.resourcePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // A short write counts as a failure: with 4096 of 10000 bytes written the message is
            // refused, not sent with a cut resource.
            bool written = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
            if (fd >= 0) ::close(fd);
            if (!written) {
                setError(error, simError(relay::kRLYErrorNoSpace, "cannot keep the resource"));
                return;
            }
        } else {
            m.body = std::move(body);
        }
        request.priority = options.priority;
        request.queueOne = options.queueOne;
        // Zero or a negative number means the default of one week, 604800 seconds.
        request.timeout = options.timeout > 0 ? options.timeout : 7 * 24 * 3600.0;
        request.flags = link::kOutgoingEnforceRemoteTimeout | link::kOutgoingAllowCloud;
        if (identifier) *identifier = m.id;
        // Copied because the request is moved into enqueue, after which its path can no longer be
        // relied on.
        const std::string resource = request.resourcePath;
        ok = peer_->enqueue(std::move(request), error);
        // Not taken, not kept: nothing else would ever remove its file.
        if (!ok && !resource.empty()) ::unlink(resource.c_str());
    }();
    return ok;
}

void SimulatedPhone::setAutoReply(const std::string &service, uint16_t type, std::optional<uint16_t> replyType,
                                  std::optional<Bytes> body) {
    queue_->sync([&] {
        // A reply type sets or replaces the rule for this service and type; none removes it. A
        // rule without a body echoes the request's own body.
        if (replyType)
            autoReplies_[{service, type}] = AutoReply{*replyType, body};
        else
            autoReplies_.erase({service, type});
    });
}

PhoneMessage SimulatedPhone::phoneMessage(const link::StoredMessage &stored) const {
    LinkMessage m = stored.message;
    // A resource message carries its content in a file, so it is read into the body here; if the
    // file cannot be opened the body stays as stored.
    if (m.kind == PayloadKind::Resource && !stored.resourcePath.empty()) {
        if (auto bytes = readFileBytes(stored.resourcePath)) m.body = std::move(*bytes);
    }
    return PhoneMessage{stored.seq, std::move(m), stored.accepted};
}

void SimulatedPhone::linkPeerIncoming(link::LinkPeer &peer, const link::StoredMessage &stored) {
    const LinkMessage &m = stored.message;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A non-waking message is received but leaves the phone asleep. Others wake it, and the
        // wrist is told before the observers or the automatic reply can answer.
        if (asleep_ && !m.nonWaking) {
            asleep_ = false;
            wake = true;
        }
    }
    if (wake) {
        Value state = Value::dictionary();
        state.set("k", link::kFrameState);
        state.set("asleep", false);
        peer.sendControl(state);
    }
    {
        std::lock_guard lock(mutex_);
        // Raised under the mutex and then announced: waitForMessage compares this number with the
        // last one it has seen.
        lastReceived_ = std::max(lastReceived_, stored.seq);
        changed_.notify_all();
    }
    // Building the record can mean reading a whole resource file, so it is skipped without
    // observers. They are called without the mutex, so they can ask the phone for its state.
    if (!messageObservers_.empty()) {
        PhoneMessage pm = phoneMessage(stored);
        for (auto &o : messageObservers_) o(pm);
    }
    // Responses get no automatic reply, so two sides that answer each other cannot go round for
    // ever.
    if (m.kind == PayloadKind::Protobuf && !m.isResponse) {
        auto it = autoReplies_.find({m.service, m.type});
        if (it != autoReplies_.end()) {
            PhoneSendOptions options;
            options.peerResponseIdentifier = m.id;
            options.subService = m.subService;
            options.id = replyIdentifier(m.id);
            // Uses sendOnQueue, since this already runs on the phone's queue and send would wait
            // for it.
            sendOnQueue(m.service, PayloadKind::Protobuf, it->second.type, true, it->second.body.value_or(m.body), {}, {},
                        options, nullptr);
        }
    }
}

void SimulatedPhone::noteOutcome(const link::StoredOutcome &o) {
    {
        // Same pattern as for messages: the number goes up under the mutex for waitForOutcome, and
        // the observers are called after it is released.
        std::lock_guard lock(mutex_);
        lastOutcome_ = std::max(lastOutcome_, o.seq);
        changed_.notify_all();
    }
    PhoneOutcome outcome{o.seq, o.identifier, o.code, o.delivered};
    for (auto &obs : outcomeObservers_) obs(outcome);
}

// Outcomes stay in the store: they are the phone's record of its sends.
void SimulatedPhone::linkPeerOutcome(link::LinkPeer &, const link::StoredMessage &, link::StoredOutcome o) {
    noteOutcome(o);
}

void SimulatedPhone::linkPeerDelivered(link::LinkPeer &, const link::StoredOutcome &o) { noteOutcome(o); }

void SimulatedPhone::linkPeerStateChanged(link::LinkPeer &) {}

void SimulatedPhone::linkPeerControl(link::LinkPeer &, const Value &frame) {
    if (link::frameKind(frame) == link::kFrameStream) return joinStream(frame);
    if (link::frameKind(frame) != link::kFrameUnpair) return;
    logger().notice("The wrist unpaired this phone");
    std::weak_ptr<SimulatedPhone> weak = weak_from_this();
    queue_->async([weak] {  // not inside the peer's own call
        auto s = weak.lock();
        if (!s || !s->peer_) return;
        // The peer is gone before the key and the name are cleared. With no key left, a close of
        // the link plans no reconnect.
        s->peer_->forget();
        s->peer_.reset();
        {
            std::lock_guard lock(s->mutex_);
            s->wrist_.clear();
            s->pairingID_.clear();
            s->linkKey_.clear();
            s->connected_ = false;
            s->changed_.notify_all();
        }
        s->saveState();
    });
}

void SimulatedPhone::joinStream(const Value &frame) {
    const Value *nameValue = frame.get("name");
    const Value *tokenValue = frame.get("token");
    const std::string name = nameValue && nameValue->isString() ? *nameValue->asString() : std::string();
    const std::string token = tokenValue && tokenValue->isString() ? *tokenValue->asString() : std::string();
    if (!link::isValidIdentifier(name) || token.empty()) {
        logger().error("A stream frame without name or token: %@", frame);
        return;
    }
    // One end stays with the phone as its side of the stream; the other goes to the relay, which
    // joins it to the stream named by the token.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        logger().error("No socket pair for the stream %s: %s", name, strerror(errno));
        return;
    }
    auto stream = std::make_shared<PhoneStream>();
    stream->socket.reset(pair[0]);
    const Value *transport = frame.get("transport");
    const Value *priority = frame.get("priority");
    stream->transport = transport ? transport->intValue() : 0;
    stream->priority = priority ? priority->intValue() : 0;
    // The relay connection is made for the first stream and kept for those that follow.
    if (!relayClient_) {
        relayClient_ = ipc::Connection::createForService(relay::kRelayServiceName, queue_);
        if (!relayClient_) {
            ::close(pair[1]);
            return;
        }
        relayClient_->setEventHandler([](const Value &) {});
        relayClient_->activate();
    }
    Value join = Value::dictionary();
    join.set("op", "streamJoin");
    join.set("token", token);
    join.set("fd", Value(std::make_shared<FileDescriptor>(pair[1])));
    std::weak_ptr<SimulatedPhone> weak = weak_from_this();
    // The callback holds the stream while the relay decides. It reaches takeStream only after an
    // ok; after a refusal it goes away with the callback.
    relayClient_->sendWithReply(join, queue_, [weak, stream, name](const Value &reply) {
        auto s = weak.lock();
        if (!s) return;
        const Value *ok = reply.get("ok");
        if (!ok || !ok->boolValue()) {
            logger().error("The relay did not take the stream %s: %@", name, reply);
            return;
        }
        logger().info("Holding the stream %s", name);
        std::lock_guard lock(s->mutex_);
        s->streams_.emplace(name, std::move(*stream));
        s->changed_.notify_all();
    });
}

std::optional<PhoneStream> SimulatedPhone::takeStream(const std::string &name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A stream is handed out once: it is moved to the caller and erased, so a second call with the
    // same name waits for a new one.
    if (!changed_.wait_for(lock, timeout, [&] { return streams_.count(name) != 0; })) return std::nullopt;
    auto it = streams_.find(name);
    PhoneStream stream = std::move(it->second);
    streams_.erase(it);
    return stream;
}

int64_t SimulatedPhone::linkPeerShouldAccept(link::LinkPeer &, const LinkMessage &message) {
    // A code of 0 means accept. With a code set, an empty service name refuses messages of every
    // service, and a name refuses those of that service alone.
    if (failCode_ && (failService_.empty() || failService_ == message.service)) return failCode_;
    return 0;
}

void SimulatedPhone::addMessageObserver(MessageObserver observer) {
    queue_->sync([&] { messageObservers_.push_back(std::move(observer)); });
}

void SimulatedPhone::addOutcomeObserver(OutcomeObserver observer) {
    queue_->sync([&] { outcomeObservers_.push_back(std::move(observer)); });
}

// ---- reading the store -------------------------------------------------------------

void SimulatedPhone::onQueue(const std::function<void()> &work) const {
    // Lets the reading methods be used from an observer as well as from other threads, as a sync
    // from the queue itself would not return.
    if (queue_->isCurrent())
        work();
    else
        queue_->sync(work);
}

std::vector<PhoneMessage> SimulatedPhone::received(int64_t after, size_t limit) const {
    std::vector<PhoneMessage> out;
    onQueue([&] {
        for (const auto &m : store_->keptIncoming(after, limit)) out.push_back(phoneMessage(m));
    });
    return out;
}

std::optional<PhoneMessage> SimulatedPhone::waitForMessage(const std::function<bool(const PhoneMessage &)> &predicate,
                                                           std::chrono::milliseconds timeout, int64_t after) const {
    // One deadline for all rounds, so messages that do not match cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int64_t seen = after;
    for (;;) {
        for (auto &m : received(seen)) {
            // Moves past messages that do not match, so none is tried twice: starting after 4,
            // with 5 and 6 refused, the wait below is for a number above 6.
            seen = m.seq;
            if (!predicate || predicate(m)) return m;
        }
        std::unique_lock lock(mutex_);
        // A message that came between the read and this lock has already raised the number, so the
        // wait ends at once and nothing is missed. Even with a timeout of zero, what is stored
        // gets looked at first.
        if (!changed_.wait_until(lock, deadline, [&] { return lastReceived_ > seen; })) return std::nullopt;
    }
}

std::vector<PhoneOutcome> SimulatedPhone::outcomes(int64_t after) const {
    std::vector<PhoneOutcome> out;
    onQueue([&] {
        for (const auto &o : store_->outcomes())
            if (o.seq > after) out.push_back(PhoneOutcome{o.seq, o.identifier, o.code, o.delivered});
    });
    return out;
}

std::optional<PhoneOutcome> SimulatedPhone::waitForOutcome(const std::string &id,
                                                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int64_t seen = 0;
    for (;;) {
        for (auto &o : outcomes(seen)) {
            seen = o.seq;
            // An outcome marked delivered does not end the wait, though it has the right
            // identifier; the search goes on for one without that mark.
            if (o.id == id && !o.delivered) return o;
        }
        std::unique_lock lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return lastOutcome_ > seen; })) return std::nullopt;
    }
}

size_t SimulatedPhone::pendingCount() const {
    size_t n = 0;
    // An unpaired phone has no peer and so nothing pending.
    onQueue([&] { n = peer_ ? peer_->pendingOutgoing().size() : 0; });
    return n;
}

}  // namespace platform::phonesim
