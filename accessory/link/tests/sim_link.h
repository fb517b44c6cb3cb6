#pragma once
// A deterministic owner for one device link, standing where the port and
// the protocol manager stand: it supplies the link platform hooks, feeds the
// device's received bytes through the parser as the port does (mode 2), and
// runs everything on the calling thread. Signalled runs and pipe deliveries
// are processed until nothing is left; only then does time move, by firing
// the earliest pending timer (the device's platform timer or the peer's),
// through the same expiry path a real timer takes.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "accessory/link/run_loop.h"
#include "accessory/link/tests/link_peer.h"

namespace accessory::test {

struct LinkEventSeen {
    uint8_t event;
    Acp2PacketSYNData_st params;
};

class SimLink {
  public:
    struct Options {
        PeerConfig peer;
        Acp2PacketSYNData_st init = PortInitParams();
        uint8_t maxPacketSentRcvdAtOnce = 127;
        uint16_t maxSendPacketSize = 0xFFFF;
        uint64_t seed = 1;
        bool ignoreSynRetryLimit = false;
        bool recordSent = true;  // keep a copy of every packet the device sends
    };

    explicit SimLink(Options options);
    ~SimLink();
    SimLink(const SimLink &) = delete;
    SimLink &operator=(const SimLink &) = delete;

    Acp2LinkRunLoop_st *runLoop() { return runLoop_; }
    Acp2Link_st *link() { return runLoop_->link; }
    uint8_t state() { return Acp2LinkGetState(link()); }
    LinkPeer &peer() { return *peer_; }
    BytePipe &toPeer() { return toPeer_; }
    BytePipe &toDevice() { return toDevice_; }

    // Attach, start the peer's handshake and run until connected.
    bool connect();
    // Processes work until nothing is pending; fires no timer.
    void settle();
    // Fires the earliest timer; false when none is pending.
    bool advance();
    // Settles and advances until pred holds (true) or maxTimers fired (false).
    bool runUntil(const std::function<bool()> &pred, int maxTimers = 1000);

    // Device-side session data: queued into the link as its send lists allow.
    void send(uint8_t sessionID, const Bytes &data);
    bool outboxEmpty() const { return outbox_.empty(); }
    // Bytes straight into the device's parser.
    void feedDevice(const Bytes &bytes);

    std::map<uint8_t, Bytes> received;  // session payloads the device delivered
    // Each payload the device delivered, as the link hands it over.
    std::function<void(uint8_t sessionID, const uint8_t *payload, uint32_t len)> onPayload;
    std::vector<int> connectedCalls;    // 1 up, 0 down, in order
    std::vector<LinkEventSeen> events;  // link events (with params where they carry them)
    std::vector<Bytes> sent;            // every packet buffer the device transmitted
    std::vector<bool> detectsSent;      // false detect, true bad detect
    int waitSends = 0;
    int timersFired = 0;

    // Hook plumbing (public for the static hook table).
    void onSend(Acp2Packet_st *packet, bool wait);
    void onDataReady(const uint8_t *payload, uint32_t len, uint8_t sessionID);
    void onConnected(bool up) { connectedCalls.push_back(up ? 1 : 0); }
    void onDetect(bool bad);
    void onSignal(Acp2Packet_st *packet, Acp2PacketSYNData_st *params);
    bool onTimerRequest(Acp2Timer_st *timer, uint32_t delayMs, void (*fired)(Acp2Timer_st *, uint32_t));
    void onTimerCancel() { armed_ = false; }
    static int onLinkEvent(Acp2Link_st *link, uint8_t event, void *param);

  private:
    void fillOutbox();

    Options options_;
    std::vector<uint8_t> block_;
    Acp2LinkRunLoop_st *runLoop_ = nullptr;
    Acp2Packet_st *curRecvPacket_ = nullptr;
    BytePipe toPeer_, toDevice_;
    std::unique_ptr<LinkPeer> peer_;
    bool runPending_ = false;
    bool armed_ = false;
    uint32_t armedAt_ = 0;
    Acp2Timer_st *timer_ = nullptr;
    void (*fired_)(Acp2Timer_st *, uint32_t) = nullptr;
    std::vector<std::pair<uint8_t, Bytes>> outbox_;
};

// Installs the SimLink hooks (done by SimLink's constructor).
void InstallSimLinkHooks();

}  // namespace accessory::test
