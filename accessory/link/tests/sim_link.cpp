#include "accessory/link/tests/sim_link.h"

#include <algorithm>
#include <cstdlib>

#include "accessory/link/link_platform.h"
#include "accessory/link/timer.h"

namespace accessory::test {

namespace {

SimLink *simOf(Acp2LinkRunLoop_st *runLoop) { return runLoop ? static_cast<SimLink *>(runLoop->context) : nullptr; }
SimLink *simOf(Acp2Link_st *link) {
    return link ? simOf(static_cast<Acp2LinkRunLoop_st *>(link->context)) : nullptr;
}
SimLink *simOf(Acp2Timer_st *timer) {
    return timer ? simOf(static_cast<Acp2Link_st *>(timer->context)) : nullptr;
}

int sendCB(Acp2Link_st *link, Acp2Packet_st *packet) {
    if (auto *s = simOf(link)) s->onSend(packet, false);
    return 0;
}
int sendWaitCB(Acp2Link_st *link, Acp2Packet_st *packet) {
    if (auto *s = simOf(link)) s->onSend(packet, true);
    return 0;
}
int dataReadyCB(Acp2Link_st *link, const uint8_t *payload, uint32_t len, Acp2Packet_st *, uint8_t sessionID) {
    if (auto *s = simOf(link)) s->onDataReady(payload, len, sessionID);
    return 0;
}
void connectedCB(Acp2Link_st *link, bool up) {
    if (auto *s = simOf(link)) s->onConnected(up);
}
void detectCB(Acp2Link_st *link, bool bad) {
    if (auto *s = simOf(link)) s->onDetect(bad);
}
void signalCB(Acp2LinkRunLoop_st *runLoop, Acp2Packet_st *packet, Acp2PacketSYNData_st *params) {
    if (auto *s = simOf(runLoop)) s->onSignal(packet, params);
}
bool timerRequest(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t)) {
    auto *s = simOf(timer);
    return s && s->onTimerRequest(timer, delayMs, fired);
}
void timerCancel(Acp2Timer_st *timer) {
    if (auto *s = simOf(timer)) s->onTimerCancel();
}
void timerCleanup(Acp2Timer_st *timer) {
    if (auto *s = simOf(timer)) s->onTimerCancel();
}

const Acp2LinkPlatform_st kSimHooks = {
    sendCB, sendWaitCB, dataReadyCB, connectedCB, detectCB, signalCB, nullptr, nullptr, nullptr,
    timerRequest, timerCancel, timerCleanup,
};

}  // namespace

void InstallSimLinkHooks() { Acp2LinkSetPlatform(&kSimHooks); }

SimLink::SimLink(Options options)
    : options_(std::move(options)), toPeer_(options_.seed * 2 + 1), toDevice_(options_.seed * 2 + 2) {
    InstallSimLinkHooks();
    block_.resize(Acp2LinkRunLoopGetBuffSize(options_.maxPacketSentRcvdAtOnce, options_.maxSendPacketSize));
    runLoop_ = Acp2LinkRunLoopCreateDevice(&options_.init, this, 1, false, options_.maxPacketSentRcvdAtOnce,
                                           options_.maxSendPacketSize, block_.data());
    if (options_.ignoreSynRetryLimit) Acp2LinkSetIgnoreSynRetryLimit(link(), true);
    for (uint8_t e = 0; e < kAcp2LinkEventCount; ++e) Acp2LinkSetEventCB(link(), e, onLinkEvent);
    peer_ = std::make_unique<LinkPeer>(options_.peer, [this](const Bytes &b) { toDevice_.push(b); });
}

SimLink::~SimLink() {
    if (curRecvPacket_) Acp2PacketRelease(curRecvPacket_);
    Acp2LinkRunLoopDelete(runLoop_);
    peer_.reset();
}

int SimLink::onLinkEvent(Acp2Link_st *link, uint8_t event, void *param) {
    auto *s = simOf(link);
    if (!s) return 0;
    LinkEventSeen seen{event, {}};
    bool carriesParams = event == kAcp2LinkEventNegotiationSucceeded || event == kAcp2LinkEventNegotiationFailed ||
                         event == kAcp2LinkEventSuspend || event == kAcp2LinkEventResume;
    if (carriesParams && param) seen.params = *static_cast<Acp2PacketSYNData_st *>(param);
    s->events.push_back(seen);
    return 0;
}

void SimLink::onSend(Acp2Packet_st *packet, bool wait) {
    const uint8_t *bytes = Acp2PacketGenerateBuffer(packet);
    Bytes b(bytes, bytes + packet->bufferLen);
    if (options_.recordSent) sent.push_back(b);
    if (wait) ++waitSends;
    toPeer_.push(b);
}

void SimLink::onDataReady(const uint8_t *payload, uint32_t len, uint8_t sessionID) {
    Bytes &b = received[sessionID];
    b.insert(b.end(), payload, payload + len);
    if (onPayload) onPayload(sessionID, payload, len);
}

void SimLink::onDetect(bool bad) {
    detectsSent.push_back(bad);
    toPeer_.push(bad ? Bytes{0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08} : Bytes{0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10});
}

void SimLink::onSignal(Acp2Packet_st *packet, Acp2PacketSYNData_st *params) {
    if (runLoop_ && runLoop_->deleting) return;
    if (packet) Acp2LinkRunLoopRunOnce(runLoop_, packet, params);
    else runPending_ = true;
}

bool SimLink::onTimerRequest(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t)) {
    timer_ = timer;
    fired_ = fired;
    armed_ = true;
    armedAt_ = Acp2TimeGetCurrentTimeMs() + delayMs;
    return true;
}

void SimLink::feedDevice(const Bytes &bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        if (!curRecvPacket_) curRecvPacket_ = Acp2PacketCreateRecvPacket(link());
        uint32_t maxLen = std::max<uint32_t>(128, options_.init.maxPacketSize);
        at += Acp2PacketParseBuffer(bytes.data() + at, static_cast<uint32_t>(bytes.size() - at), curRecvPacket_,
                                    maxLen, nullptr, nullptr, nullptr, kAcp2PacketParseModeDevice);
        if (curRecvPacket_->parseState >= kAcp2PacketParseStateComplete) {
            Acp2Packet_st *p = curRecvPacket_;
            curRecvPacket_ = nullptr;
            Acp2LinkRunLoopProcessPacket(runLoop_, p);
            Acp2PacketRelease(p);
        }
    }
}

void SimLink::send(uint8_t sessionID, const Bytes &data) {
    outbox_.emplace_back(sessionID, data);
    fillOutbox();
}

void SimLink::fillOutbox() {
    while (!outbox_.empty()) {
        auto &[sid, data] = outbox_.front();
        const Acp2PacketSessionInfo_st *session = Acp2LinkGetSessionInfo(link(), sid);
        uint32_t chunk = Acp2LinkGetMaxSendPayloadSize(link(), nullptr);
        if (!session || chunk == 0) return;
        uint32_t need = static_cast<uint32_t>((data.size() + chunk - 1) / chunk);
        if (Acp2ListArrayGetFreeCount(link()->sessionSendLists[session->serviceType]) < need) return;
        if (!Acp2LinkRunLoopQueueSendData(runLoop_, data.data(), static_cast<uint32_t>(data.size()), sid, nullptr,
                                          nullptr, nullptr, false)) {
            return;
        }
        outbox_.erase(outbox_.begin());
    }
}

void SimLink::settle() {
    // Traffic that never dies down is a fault of the link under test.
    for (long steps = 0;; ++steps) {
        if (steps > 50'000'000) std::abort();
        fillOutbox();
        if (runPending_) {
            runPending_ = false;
            Acp2LinkRunLoopRunOnce(runLoop_, nullptr, nullptr);
        } else if (toDevice_.hasBytes()) {
            feedDevice(toDevice_.take());
        } else if (toPeer_.hasBytes()) {
            peer_->receive(toPeer_.take());
        } else if (!toDevice_.flush() && !toPeer_.flush()) {
            return;
        }
    }
}

bool SimLink::advance() {
    std::optional<uint32_t> peerAt = peer_->deadline();
    bool deviceFirst = armed_ && (!peerAt || Acp2TimeDiff(armedAt_, *peerAt) <= 0);
    if (deviceFirst) {
        armed_ = false;
        ++timersFired;
        fired_(timer_, armedAt_);
        return true;
    }
    if (peerAt) {
        ++timersFired;
        peer_->fire(*peerAt);
        return true;
    }
    return false;
}

bool SimLink::runUntil(const std::function<bool()> &pred, int maxTimers) {
    for (int i = 0;; ++i) {
        settle();
        if (pred()) return true;
        if (i >= maxTimers || !advance()) return pred();
    }
}

bool SimLink::connect() {
    Acp2LinkRunLoopAttach(runLoop_);
    settle();
    peer_->start();
    return runUntil([this] { return state() == 5 && peer_->connected(); }, 50);
}

}  // namespace accessory::test
