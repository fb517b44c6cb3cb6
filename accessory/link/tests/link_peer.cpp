/*
 * Plays the accessory's end of the link for tests: a byte pipe that can lose or reorder packets,
 * and a peer that does the handshake, sends under a window with retransmission, and puts the
 * device's data in order. Bytes enter through receive(), which hands each parsed packet to
 * handle(); there phase_ decides whether it advances the handshake or reaches the ACK and data
 * paths, and answers leave through transmit_. The peer starts no thread and does not wait: its
 * owner asks deadline() for the next timer and calls fire(). Sequence numbers are bytes that wrap,
 * so they are compared by distance and not by size.
 */
#include "accessory/link/tests/link_peer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "accessory/link/timer.h"

namespace accessory::test {

namespace {

const Bytes kDetectFrame = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};

// Steps forward from one sequence number to another, modulo 256: dist(0xFE, 0x01) is 3. A number
// one step behind gives 255, which callers rely on to treat old numbers as outside the window.
uint8_t dist(uint8_t from, uint8_t to) { return static_cast<uint8_t>(to - from); }

// An unset time loses to a set one, so folding over several timers with an empty start value
// yields the earliest that is set.
bool earlier(std::optional<uint32_t> a, std::optional<uint32_t> b) {
    return a && (!b || Acp2TimeDiff(*a, *b) < 0);
}

// A time exactly equal to now counts as due; an unset timer does not.
bool due(std::optional<uint32_t> at, uint32_t now) { return at && Acp2TimeDiff(*at, now) <= 0; }

}  // namespace

Acp2PacketSYNData_st PortInitParams() {
    // Value-initialised, so any field not assigned below is zero.
    Acp2PacketSYNData_st p{};
    p.version = 3;
    p.maxOutstandingPackets = 127;
    p.maxRetransmissions = 30;
    p.maxCumAck = 127;
    p.maxPacketSize = 0xFFFF;
    p.retransmitTimeout = 0xFFFF;
    p.cumAckTimeout = 0x7FFF;
    p.numSessionInfo = 0;
    p.peerMaxOutstandingPackets = 0;
    p.peerMaxPacketSize = 0xFFFF;
    const uint8_t maxVer[] = {2, 2, 1, 1};
    std::memcpy(p.maxSessVer, maxVer, sizeof maxVer);
    p.linkCmdCnt = 3;
    p.linkCmdInfo[0] = 'T';
    p.linkCmdInfo[1] = 'U';
    return p;
}

// --- BytePipe ---

void BytePipe::push(const Bytes &packet) {
    // Counted down before this packet's own fate is drawn, so a packet held now keeps its full
    // count. Packet A held with count 1 is released by the next push, after that push's packet B
    // has been appended: the order becomes B, A. A push that is dropped counts as well.
    for (auto &h : held_) --h.first;
    bool forced = false;
    // Skipped packets are only spared the forced drop; the blackhole and the schedule still apply
    // to them.
    if (skipBeforeDrop_ > 0) --skipBeforeDrop_;
    else if (dropNext_ > 0) {
        --dropNext_;
        forced = true;
    }
    // Forced and blackhole drops come first in the test, so they draw nothing from the random
    // generator.
    if (forced || blackhole_ || chance(schedule_.drop)) {
        ++dropped_;
    } else {
        // Each copy draws its own delay and noise, so one copy may arrive now and the other after
        // later packets.
        int copies = chance(schedule_.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            if (chance(schedule_.delay)) {
                // The upper bound is raised to 1 because the distribution requires it to be no
                // less than the lower one.
                int after = std::uniform_int_distribution<int>(1, std::max(1, schedule_.maxDelay))(rng_);
                held_.emplace_back(after, packet);
                continue;
            }
            if (chance(schedule_.garbage)) {
                Bytes noise(std::uniform_int_distribution<size_t>(1, 8)(rng_));
                for (auto &b : noise) {
                    // kDetectFrame begins with these two values; leaving both out keeps noise from
                    // looking like the start of one.
                    do b = static_cast<uint8_t>(rng_()); while (b == 0xFF || b == 0x55);
                }
                append(noise);
            }
            append(packet);
        }
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->first <= 0) {
            append(it->second);
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
}

Bytes BytePipe::take() {
    if (ready_.empty()) return {};
    if (!schedule_.maxChunk) {
        // Whole packets: the rest of the front one.
        Bytes out = std::move(ready_.front());
        ready_.pop_front();
        // The offset is non-zero here only when the schedule changed from chunks to whole packets
        // in the middle of a packet.
        if (frontOffset_) out.erase(out.begin(), out.begin() + static_cast<long>(frontOffset_));
        frontOffset_ = 0;
        return out;
    }
    size_t want = std::uniform_int_distribution<uint32_t>(1, schedule_.maxChunk)(rng_);
    Bytes out;
    // A chunk may end inside one packet and begin inside another. With packets of 5 and 6 bytes
    // ready and want at 8, it takes 5, then 3, and leaves frontOffset_ at 3.
    while (out.size() < want && !ready_.empty()) {
        const Bytes &front = ready_.front();
        size_t n = std::min(want - out.size(), front.size() - frontOffset_);
        out.insert(out.end(), front.begin() + static_cast<long>(frontOffset_),
                   front.begin() + static_cast<long>(frontOffset_ + n));
        frontOffset_ += n;
        if (frontOffset_ == front.size()) {
            ready_.pop_front();
            frontOffset_ = 0;
        }
    }
    return out;
}

bool BytePipe::flush() {
    if (held_.empty()) return false;
    // Remaining counts are ignored; packets come out in the order they were held.
    for (auto &h : held_) append(h.second);
    held_.clear();
    return true;
}

// --- LinkPeer ---

LinkPeer::LinkPeer(PeerConfig config, Transmit transmit) : config_(std::move(config)), transmit_(std::move(transmit)) {
    init_ = PortInitParams();
    init_.maxPacketSize = config_.maxPacketSize;
    // The size must be computed from the same two limits that are passed to Acp2LinkCreate below,
    // as the link is built inside this block.
    block_.resize(Acp2LinkGetBuffSize(8, config_.maxPacketSize));
    link_ = Acp2LinkCreate(kAcp2LinkRoleDevice, nullptr, 1, &init_, false, 8, config_.maxPacketSize, block_.data());
}

LinkPeer::~LinkPeer() {
    // A half-received packet was created from link_, so it is released before the link is deleted.
    if (rx_) Acp2PacketRelease(rx_);
    Acp2LinkDelete(link_);
}

uint8_t LinkPeer::window() const {
    uint8_t w = synAck_.maxOutstandingPackets;
    // A window of zero would keep pump() from sending at all, so it counts as one.
    return w == 0 ? 1 : w;
}

// Also runs after an RST and when a detect frame goes unanswered. Queued and unacknowledged data
// is discarded, while received keeps what earlier connections delivered. Sequence numbers are left
// alone, because the next SYN-ACK sets them.
void LinkPeer::start() {
    phase_ = Phase::WaitDetect;
    sendQueue_.clear();
    sendOffset_ = 0;
    unacked_.clear();
    held_.clear();
    retransmitAt_.reset();
    cumAckAt_.reset();
    link_->packetFormat = 1;
    if (!config_.sendDetect) {
        sendSyn();
        return;
    }
    transmit_(kDetectFrame);
    handshakeAt_ = Acp2TimeGetCurrentTimeMs() + config_.retransmitTimeout;
}

// With initialSeq 0x30 the SYNs carry 0x30, 0x40, 0x50 and so on; the 17th is back at 0x30.
void LinkPeer::sendSyn() {
    // A fresh sequence number for every SYN, as an accessory that starts over picks.
    synSeq_ = static_cast<uint8_t>(config_.initialSeq + 16 * synsSent_++);
    transmitSyn();
}

// The SYN under the handshake's sequence number: an unanswered one is
// repeated as it was, so a late answer to it still completes the handshake.
void LinkPeer::transmitSyn() {
    Acp2PacketSYNData_st p{};
    p.version = config_.version;
    p.maxOutstandingPackets = config_.maxOutstanding;
    p.maxPacketSize = config_.maxPacketSize;
    p.retransmitTimeout = config_.retransmitTimeout;
    p.cumAckTimeout = config_.cumAckTimeout;
    p.maxRetransmissions = config_.maxRetransmissions;
    p.maxCumAck = config_.maxCumAck;
    // The count is cut to the size of the fixed array, so the copy below cannot run past it;
    // sessions are treated the same way.
    p.linkCmdCnt = static_cast<uint8_t>(std::min<size_t>(config_.commands.size(), kAcp2SYNMaxLinkCommands));
    std::copy_n(config_.commands.begin(), p.linkCmdCnt, p.linkCmdInfo);
    p.numSessionInfo = static_cast<uint8_t>(std::min<size_t>(config_.sessions.size(), kAcp2SYNMaxSessions));
    std::copy_n(config_.sessions.begin(), p.numSessionInfo, p.sessionInfo);
    phase_ = Phase::WaitSynAck;
    // An earlier connection may have left the negotiated format in place, but a SYN goes out in
    // format 1.
    link_->packetFormat = 1;
    transmitPacket(Acp2PacketCreateSYNPacket(link_, synSeq_, false, 0, &p));
    handshakeAt_ = Acp2TimeGetCurrentTimeMs() + config_.retransmitTimeout;
}

// Takes ownership of the packet: the bytes are copied out for transmit_ and the packet is
// released, so callers must not touch it afterwards. A null packet is ignored.
void LinkPeer::transmitPacket(Acp2Packet_st *packet) {
    if (!packet) return;
    const uint8_t *bytes = Acp2PacketGenerateBuffer(packet);
    transmit_(Bytes(bytes, bytes + packet->bufferLen));
    Acp2PacketRelease(packet);
}

// Accepts chunks cut anywhere: rx_ keeps a partly parsed packet between calls, and one chunk may
// complete several packets.
void LinkPeer::receive(const Bytes &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (!rx_) rx_ = Acp2PacketCreateRecvPacket(link_);
        uint32_t maxLen = std::max<uint32_t>(128, config_.maxPacketSize);
        at += Acp2PacketParseBuffer(bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), rx_, maxLen, nullptr,
                                    nullptr, nullptr, kAcp2PacketParseModeBoth);
        if (rx_->parseState >= kAcp2PacketParseStateComplete) {
            Acp2Packet_st *p = rx_;
            // Cleared before handle(), which can transmit; if that led back into receive(), a new
            // packet would be started instead of reusing this one.
            rx_ = nullptr;
            handle(p);
            Acp2PacketRelease(p);
        }
    }
    // Payloads are handed on once the packets are handled, so a hook may send.
    while (!delivered_.empty()) {
        // Taken off the queue before the hook runs, so a hook that leads back into receive()
        // cannot have the same payload delivered twice.
        auto [session, payload] = std::move(delivered_.front());
        delivered_.pop_front();
        if (onPayload) onPayload(session, payload);
    }
}

void LinkPeer::handle(Acp2Packet_st *p) {
    if (p->isAcp1Frame) {
        if (p->parseState == kAcp2PacketParseStateAcp1Detect) {
            ++detects;
            // A detect frame in any other phase is counted but does not disturb the handshake.
            if (phase_ == Phase::WaitDetect) sendSyn();
        } else if (p->parseState == kAcp2PacketParseStateAcp1BadDetect) {
            ++badDetects;
        }
        return;
    }
    PeerSeen s{Acp2PacketGetControl(p), Acp2PacketGetSeq(p), Acp2PacketGetAck(p), Acp2PacketGetSessionID(p),
               p->packetLen, Acp2PacketGetHeaderLen(p), p->dataLen, p->parseState, {}};
    if (recordSeen) {
        s.payload.assign(p->pckData.data, p->pckData.data + p->dataLen);
        seen.push_back(s);
    }

    uint8_t c = s.control;
    if (c & kAcp2PacketControlRST) {
        ++resets;
        // Without the restart the phase stays as it was, so connected() can still be true after an
        // RST.
        if (restartOnReset) start();
        return;
    }
    if (c & kAcp2PacketControlSUS) {
        ++suspends;
        return;
    }
    if (c & kAcp2PacketControlSYN) {
        if (!(c & kAcp2PacketControlACK)) return;
        ++synAcks;
        // Only an answer to the latest SYN counts. One that acknowledges an earlier sequence
        // number still raises synAcks but changes nothing else.
        if (phase_ == Phase::WaitSynAck && s.ack == synSeq_) {
            Acp2PacketSYNData_st params{};
            Acp2PacketParseSYNData(p->pckData.data, p->dataLen, &params);
            synAck_ = params;
            synAckSeq_ = s.seq;
            // Both directions count on from the handshake: the device's first data is expected at
            // s.seq + 1, and the peer's own first data after SYN 0x30 goes out as 0x31.
            recvSeq_ = s.seq;
            sentSeq_ = synSeq_;
            lastAcked_ = synSeq_;
            handshakeAt_.reset();
            // The phase stays WaitSynAck with its timer off, so the peer falls silent and each
            // repeated SYN-ACK is counted here.
            if (!ackSynAck) return;
            phase_ = Phase::Connected;
            sendAck();  // still in the old packet format, as the device expects it
            link_->packetFormat = params.version;
            // link_ took no part in the handshake itself, so the agreed limits are copied in by
            // hand for the packet functions that use it.
            link_->negotiatedParams.peerMaxPacketSize = params.maxPacketSize;
            link_->negotiatedParams.peerMaxOutstandingPackets = params.maxOutstandingPackets;
            link_->negotiatedParams.maxOutstandingPackets = config_.maxOutstanding;
            link_->maxSendPacketSize = config_.maxPacketSize;
            pump();
        } else if (phase_ == Phase::Connected && s.seq == synAckSeq_ && ackSynAck) {
            // Our ACK was lost and the device repeats its SYN-ACK.
            sendAck();
        }
        return;
    }
    if (phase_ != Phase::Connected) return;
    // Handled before the ACK field is read, so a time-sync request changes neither unacked_ nor
    // recvSeq_. The length is checked first because the answer copies from the request.
    if ((c & kAcp2PacketControlCMD) && p->dataLen >= 25 && p->pckData.data[0] == kAcp2LinkCommandTimeSyncRequest) {
        answerTimeSync(p->pckData.data);
        return;
    }
    // Confirmed packets must leave unacked_ before the missing list is looked up, and a shorter
    // unacked_ is also what lets pump() send more below.
    if (c & kAcp2PacketControlACK) handleAckField(s.ack);
    if ((c & kAcp2PacketControlEAK) && p->dataLen > 0) {
        uint8_t *missing = nullptr;
        // The list comes from the link's general pool and has to be returned there after the loop.
        uint16_t n = Acp2PacketGetMissingSeqList(p, window(), &missing);
        for (uint16_t i = 0; i < n; ++i) {
            for (const Sent &u : unacked_) {
                if (u.seq == missing[i]) sendData(u);
            }
        }
        if (missing) Acp2BuffPoolReturn(link_->generalPool, missing);
    } else if ((c & kAcp2PacketControlACK) && p->dataLen > 0 && !(c & kAcp2PacketControlCMD)) {
        handleData(p);
    }
    pump();
}

void LinkPeer::answerTimeSync(const uint8_t *request) {
    if (!timeSyncSkewMs) return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Cycles through -1, 0 and 1 ms, so the jitter is repeatable.
    const int64_t jitter = timeSyncAnswers % 3 - 1;
    const uint64_t accessoryTime = static_cast<uint64_t>(now + *timeSyncSkewMs + jitter);
    uint8_t payload[25] = {kAcp2LinkCommandTimeSyncResponse};
    std::memcpy(payload + 1, request + 1, 8);  // the request's timestamp, echoed
    // Most significant byte first: b = 0 shifts by 56. The last 8 of the 25 bytes stay zero.
    for (int b = 0; b < 8; ++b) payload[9 + b] = static_cast<uint8_t>(accessoryTime >> (56 - 8 * b));
    ++timeSyncAnswers;
    // Sent under the current sentSeq_ without advancing it and not kept in unacked_, so a lost
    // answer is not repeated.
    transmitPacket(Acp2PacketCreatePacket(link_, kAcp2PacketControlCMD, sentSeq_, 0, payload, sizeof payload, 0, true));
}

// unacked_ holds consecutive numbers starting right after lastAcked_, so the distance is the count
// to remove. With lastAcked_ 0xFE, ACK 0x01 removes three packets; a stale ACK 0xFD gives 255 and
// is ignored.
void LinkPeer::handleAckField(uint8_t ack) {
    uint8_t k = dist(lastAcked_, ack);
    if (k == 0 || k > unacked_.size()) return;  // nothing new, or not ours to believe
    for (uint8_t i = 0; i < k; ++i) unacked_.pop_front();
    lastAcked_ = ack;
    // Progress restarts the timer, giving the packets still outstanding a full timeout from now.
    retransmitAt_.reset();
    armRetransmit();
}

void LinkPeer::deliver(uint8_t session, const uint8_t *data, size_t len) {
    Bytes &b = received[session];
    b.insert(b.end(), data, data + len);
    if (onPayload) delivered_.emplace_back(session, Bytes(data, data + len));
}

// Sorts a packet by its distance from recvSeq_. With recvSeq_ 0x10 and a window of 8, 0x11 is
// delivered, 0x12 to 0x18 are held, and 0x10 or 0x0F is a duplicate, which is acknowledged at once
// because the earlier ACK may have been lost.
void LinkPeer::handleData(Acp2Packet_st *p) {
    if (!answerData) return;
    uint8_t s = Acp2PacketGetSeq(p);
    uint8_t d = dist(recvSeq_, s);
    uint8_t ownWindow = config_.maxOutstanding;
    if (d == 1) {
        deliver(Acp2PacketGetSessionID(p), p->pckData.data, p->dataLen);
        recvSeq_ = s;
        // Filling a gap releases what waited behind it: with 0x12 and 0x13 held, the arrival of
        // 0x11 delivers all three and leaves recvSeq_ at 0x13.
        for (auto it = held_.find(static_cast<uint8_t>(recvSeq_ + 1)); it != held_.end();
             it = held_.find(static_cast<uint8_t>(recvSeq_ + 1))) {
            deliver(it->second.first, it->second.second.data(), it->second.second.size());
            recvSeq_ = it->first;
            held_.erase(it);
        }
        // Held packets the window has passed can never be next.
        for (auto it = held_.begin(); it != held_.end();) {
            it = dist(recvSeq_, it->first) > ownWindow ? held_.erase(it) : std::next(it);
        }
        ++pendingAcks_;
        // With maxCumAck 3, every third packet is acknowledged at once. While packets are still
        // held the timer is left to run, and fire() then sends an EAK instead. Later packets do
        // not push a running timer back.
        if (held_.empty() && pendingAcks_ >= std::max<int>(1, synAck_.maxCumAck)) {
            sendAck();
        } else if (!cumAckAt_) {
            cumAckAt_ = Acp2TimeGetCurrentTimeMs() + synAck_.cumAckTimeout;
        }
    } else if (d == 0 || d > ownWindow) {
        ++dataDuplicates;
        sendAck();
    } else {
        ++dataAhead;
        // emplace keeps the first copy when a held packet arrives again.
        held_.emplace(s, std::make_pair(Acp2PacketGetSessionID(p), Bytes(p->pckData.data, p->pckData.data + p->dataLen)));
        if (!cumAckAt_) cumAckAt_ = Acp2TimeGetCurrentTimeMs() + synAck_.cumAckTimeout;
    }
}

void LinkPeer::sendAck() {
    pendingAcks_ = 0;
    cumAckAt_.reset();
    // An ACK reuses sentSeq_; it takes no sequence number of its own.
    transmitPacket(Acp2PacketCreateACKPacket(link_, sentSeq_, recvSeq_));
}

void LinkPeer::sendEak() {
    pendingAcks_ = 0;
    cumAckAt_.reset();
    Bytes seqs;
    // Lists the packets that did arrive beyond the gap. Offset 1 is left out because that packet
    // is the missing one, and the test for 0 ends the loop if off wraps with a window of 255.
    for (uint8_t off = 2; off != 0 && off <= config_.maxOutstanding; ++off) {
        uint8_t s = static_cast<uint8_t>(recvSeq_ + off);
        if (held_.count(s)) seqs.push_back(s);
    }
    transmitPacket(Acp2PacketCreateEAKPacket(link_, sentSeq_, recvSeq_, seqs.data(), static_cast<uint16_t>(seqs.size())));
}

void LinkPeer::send(uint8_t sessionID, const Bytes &data) {
    sendQueue_.emplace_back(sessionID, data);
    pump();
}

void LinkPeer::pump() {
    if (phase_ != Phase::Connected) return;
    uint32_t room = Acp2LinkGetMaxSendPayloadSize(link_, nullptr);
    while (!sendQueue_.empty() && unacked_.size() < window()) {
        auto &front = sendQueue_.front();
        // Entries larger than one packet are split: 1200 bytes with room for 500 go out as 500,
        // 500 and 200, with sendOffset_ marking the progress.
        size_t n = std::min<size_t>(room, front.second.size() - sendOffset_);
        auto from = front.second.begin() + static_cast<long>(sendOffset_);
        // The bytes are copied here because popping the queue below invalidates front and from.
        Sent s{static_cast<uint8_t>(sentSeq_ + 1), front.first, Bytes(from, from + static_cast<long>(n))};
        sendOffset_ += n;
        if (sendOffset_ == front.second.size()) {
            sendQueue_.pop_front();
            sendOffset_ = 0;
        }
        sentSeq_ = s.seq;
        unacked_.push_back(s);
        sendData(unacked_.back());
    }
    armRetransmit();
}

void LinkPeer::sendData(const Sent &s) {
    // Every data packet carries recvSeq_ as its ACK, so a pending separate one is no longer
    // needed. A resend keeps its old number but acknowledges the current recvSeq_.
    pendingAcks_ = 0;
    cumAckAt_.reset();
    Acp2Packet_st *p = Acp2PacketCreateDataPacket(link_, s.seq, recvSeq_, s.data.data(),
                                                  static_cast<uint16_t>(s.data.size()), s.session);
    transmitPacket(p);
}

void LinkPeer::armRetransmit() {
    // One timer covers all unacknowledged packets. If it is already running it is left alone, so
    // steady sending cannot postpone a retransmission.
    if (unacked_.empty()) retransmitAt_.reset();
    else if (!retransmitAt_) retransmitAt_ = Acp2TimeGetCurrentTimeMs() + synAck_.retransmitTimeout;
}

std::optional<uint32_t> LinkPeer::deadline() const {
    std::optional<uint32_t> at;
    for (auto t : {retransmitAt_, cumAckAt_, handshakeAt_}) {
        if (earlier(t, at)) at = t;
    }
    return at;
}

void LinkPeer::fire(uint32_t now) {
    if (due(handshakeAt_, now)) {
        // Each timer is cleared before its action, as the action may arm it again.
        handshakeAt_.reset();
        if (phase_ == Phase::WaitDetect) start();
        else if (phase_ == Phase::WaitSynAck) transmitSyn();
    }
    if (due(cumAckAt_, now)) {
        cumAckAt_.reset();
        if (!held_.empty()) sendEak();
        else sendAck();
    }
    if (due(retransmitAt_, now)) {
        retransmitAt_.reset();
        // Resends everything outstanding. The peer keeps no retry count, so it goes on until an
        // ACK or a restart.
        for (const Sent &u : unacked_) sendData(u);
        armRetransmit();
    }
}

}  // namespace accessory::test
