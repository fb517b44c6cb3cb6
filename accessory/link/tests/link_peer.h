#pragma once
// Test fixtures for the device link: an accessory-side peer built from the
// link library's own packet writers and parser, and a byte pipe that drops,
// duplicates, delays and reorders packets by a seeded schedule.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "accessory/link/link.h"

namespace accessory::test {

using Bytes = std::vector<uint8_t>;

// The parameters the port proposes for its device link.
Acp2PacketSYNData_st PortInitParams();

// What happens to packets in one direction of the pipe (probabilities in
// percent). Delayed packets come out after 1..maxDelay later packets, or
// when the pipe has nothing else to deliver. Bytes are handed over in
// chunks of 1..maxChunk bytes, across packet boundaries.
struct Schedule {
    int drop = 0;
    int duplicate = 0;
    int delay = 0;
    int maxDelay = 3;
    int garbage = 0;  // bytes that start nothing, between packets
    uint32_t maxChunk = 0;  // 0: whole packets
};

class BytePipe {
  public:
    explicit BytePipe(uint64_t seed) : rng_(seed) {}
    void setSchedule(const Schedule &s) { schedule_ = s; }
    const Schedule &schedule() const { return schedule_; }
    // Every packet's bytes go through this (its fate is decided here).
    void push(const Bytes &packet);
    // Next chunk of bytes, empty when nothing is ready.
    Bytes take();
    bool hasBytes() const { return !ready_.empty(); }
    // Releases delayed packets; true when there were any.
    bool flush();
    size_t dropped() const { return dropped_; }
    void setBlackhole(bool on) { blackhole_ = on; }
    // Lets `skip` packets pass, then drops the next n, whatever the schedule says.
    void dropAfter(int skip, int n) {
        skipBeforeDrop_ = skip;
        dropNext_ = n;
    }

  private:
    bool chance(int percent) { return percent > 0 && std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
    void append(const Bytes &b) { ready_.push_back(b); }

    std::mt19937_64 rng_;
    Schedule schedule_;
    std::deque<Bytes> ready_;  // whole packets (and noise), in delivery order
    size_t frontOffset_ = 0;   // bytes of ready_.front() already taken
    std::vector<std::pair<int, Bytes>> held_;
    size_t dropped_ = 0;
    bool blackhole_ = false;
    int skipBeforeDrop_ = 0;
    int dropNext_ = 0;
};

struct PeerConfig {
    uint8_t version = 1;
    uint8_t maxOutstanding = 8;
    uint16_t maxPacketSize = 512;
    uint16_t retransmitTimeout = 100;
    uint16_t cumAckTimeout = 10;
    uint8_t maxRetransmissions = 30;
    uint8_t maxCumAck = 3;
    std::vector<Acp2PacketSessionInfo_st> sessions = {{1, kAcp2ServiceTypeControl, 1, false},
                                                      {2, kAcp2ServiceTypeEA, 1, false}};
    std::vector<uint8_t> commands;
    bool sendDetect = true;
    uint8_t initialSeq = 0x30;
};

// One packet as the peer received it from the device.
struct PeerSeen {
    uint8_t control, seq, ack, session;
    uint16_t packetLen, headerLen, dataLen;
    uint8_t parseState;
    Bytes payload;
};

class LinkPeer {
  public:
    using Transmit = std::function<void(const Bytes &)>;
    LinkPeer(PeerConfig config, Transmit transmit);
    ~LinkPeer();
    LinkPeer(const LinkPeer &) = delete;
    LinkPeer &operator=(const LinkPeer &) = delete;

    const PeerConfig &config() const { return config_; }
    // Starts the handshake: the detect frame (or the SYN at once).
    void start();
    void sendSyn();
    void receive(const Bytes &bytes);
    // Queues session data; it goes out as the device's window allows.
    void send(uint8_t sessionID, const Bytes &data);

    // The earliest peer timer (ms of the link clock), if any, and running it.
    std::optional<uint32_t> deadline() const;
    void fire(uint32_t now);

    bool connected() const { return phase_ == Phase::Connected; }
    bool idle() const { return sendQueue_.empty() && unacked_.empty(); }
    const Acp2PacketSYNData_st &synAck() const { return synAck_; }
    uint8_t synAckSeq() const { return synAckSeq_; }
    uint8_t sentSeq() const { return sentSeq_; }
    uint8_t recvSeq() const { return recvSeq_; }
    Acp2Link_st *packetLink() { return link_; }

    // Builds, generates and transmits a packet of the peer's own making.
    void transmitPacket(Acp2Packet_st *packet);
    void transmitRaw(const Bytes &bytes) { transmit_(bytes); }
    void sendAck();

    std::map<uint8_t, Bytes> received;  // in-order session data from the device
    // Each in-order payload (one packet's), after the bytes it came in were handled.
    std::function<void(uint8_t session, const Bytes &payload)> onPayload;
    std::vector<PeerSeen> seen;
    int detects = 0, badDetects = 0, resets = 0, suspends = 0, synAcks = 0, dataDuplicates = 0, dataAhead = 0;
    // Knobs for tests that need a misbehaving accessory.
    bool answerData = true;       // acknowledge the device's data
    bool restartOnReset = true;   // renegotiate after an RST
    bool ackSynAck = true;        // answer a SYN-ACK with an ACK
    bool recordSeen = true;       // keep every packet in `seen`
    // Set: time-sync requests ('T') are answered ('U') with the wall clock
    // plus this skew, and a millisecond of jitter a real clock has.
    std::optional<int64_t> timeSyncSkewMs;
    int timeSyncAnswers = 0;

  private:
    void answerTimeSync(const uint8_t *request);
    enum class Phase { Idle, WaitDetect, WaitSynAck, Connected };
    struct Sent {
        uint8_t seq;
        uint8_t session;
        Bytes data;
    };

    void handle(Acp2Packet_st *p);
    void transmitSyn();
    void handleAckField(uint8_t ack);
    void handleData(Acp2Packet_st *p);
    void deliver(uint8_t session, const uint8_t *data, size_t len);
    void pump();
    void sendData(const Sent &s);
    void sendEak();
    void armRetransmit();
    uint8_t window() const;

    PeerConfig config_;
    Transmit transmit_;
    std::vector<uint8_t> block_;
    Acp2PacketSYNData_st init_{};
    Acp2Link_st *link_ = nullptr;
    Acp2Packet_st *rx_ = nullptr;

    Phase phase_ = Phase::Idle;
    Acp2PacketSYNData_st synAck_{};
    uint8_t synSeq_ = 0, synAckSeq_ = 0;
    int synsSent_ = 0;
    uint8_t sentSeq_ = 0, recvSeq_ = 0, lastAcked_ = 0;
    int pendingAcks_ = 0;
    std::deque<std::pair<uint8_t, Bytes>> sendQueue_;
    size_t sendOffset_ = 0;  // bytes of sendQueue_.front() already packetised
    std::deque<Sent> unacked_;
    std::map<uint8_t, std::pair<uint8_t, Bytes>> held_;
    std::optional<uint32_t> retransmitAt_, cumAckAt_, handshakeAt_;
    std::deque<std::pair<uint8_t, Bytes>> delivered_;
};

}  // namespace accessory::test
