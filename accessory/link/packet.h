#pragma once
// One link packet on the wire and in memory, its two checksums, the writers
// that build outgoing packets, the byte-stream parser that cuts packets (and
// frames of the older accessory protocol) out of a transport's bytes, and
// the SYN payload that carries the link parameters.
//
// Wire layout (big-endian): FF 5A, length (whole packet), control, seq, ack,
// session ID, header checksum (1 byte, or 2 with two-byte checksums), then
// the payload and its checksum when there is a payload.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace accessory {

struct Acp2Link_st;

constexpr uint8_t kAcp2PacketSOP1 = 0xFF;
constexpr uint8_t kAcp2PacketSOP2 = 0x5A;
constexpr uint8_t kAcp2PacketAcp1SOP = 0x55;

constexpr uint8_t kAcp2PacketControlSYN = 0x80;
constexpr uint8_t kAcp2PacketControlACK = 0x40;
constexpr uint8_t kAcp2PacketControlEAK = 0x20;
constexpr uint8_t kAcp2PacketControlRST = 0x10;
constexpr uint8_t kAcp2PacketControlSUS = 0x08;
constexpr uint8_t kAcp2PacketControlCMD = 0x04;

constexpr uint8_t kAcp2PacketChecksumTypeOneByte = 0;
constexpr uint8_t kAcp2PacketChecksumTypeTwoByte = 1;

// Parse states that end the parser loop.
constexpr uint8_t kAcp2PacketParseStateComplete = 18;
constexpr uint8_t kAcp2PacketParseStateAcp1Detect = 19;
constexpr uint8_t kAcp2PacketParseStateAcp1BadDetect = 20;
constexpr uint8_t kAcp2PacketParseStateAcp1Frame = 21;
constexpr uint8_t kAcp2PacketParseStateAcp1Other = 22;

// Parser modes.
constexpr uint8_t kAcp2PacketParseModeBoth = 0;
constexpr uint8_t kAcp2PacketParseModeAcp1Only = 1;
constexpr uint8_t kAcp2PacketParseModeDevice = 2;

constexpr uint8_t kAcp2PacketHeaderLenOneByte = 9;
constexpr uint8_t kAcp2PacketHeaderLenTwoByte = 10;
constexpr uint8_t kAcp2PacketSYNFixedLen = 10;

constexpr uint8_t kAcp2SYNMaxSessions = 4;
constexpr uint8_t kAcp2SYNMaxLinkCommands = 5;
constexpr uint8_t kAcp2ServiceTypeCount = 4;

constexpr uint8_t kAcp2ServiceTypeControl = 0;
constexpr uint8_t kAcp2ServiceTypeBuffer = 1;
constexpr uint8_t kAcp2ServiceTypeEA = 2;
constexpr uint8_t kAcp2ServiceTypeTest = 3;

constexpr uint8_t kAcp2LinkCommandTimeSyncRequest = 'T';
constexpr uint8_t kAcp2LinkCommandTimeSyncResponse = 'U';

constexpr uint8_t INVALID_TIMEOUT_ID = 0xFF;

struct Acp2PacketSessionInfo_st {
    uint8_t sessionID;
    uint8_t serviceType;
    uint8_t version;
    bool unreliable;
};

// Link parameters. The peer fields and the two version tables are local
// bookkeeping and never go on the wire.
struct Acp2PacketSYNData_st {
    uint8_t version;
    uint8_t maxOutstandingPackets;
    uint8_t maxRetransmissions;
    uint8_t maxCumAck;
    uint16_t maxPacketSize;
    uint16_t retransmitTimeout;
    uint16_t cumAckTimeout;
    uint8_t numSessionInfo;
    uint8_t peerMaxOutstandingPackets;
    uint16_t peerMaxPacketSize;
    uint8_t maxSessVer[kAcp2ServiceTypeCount];
    uint8_t minSessVer[kAcp2ServiceTypeCount];
    uint8_t linkCmdCnt;
    uint8_t linkCmdInfo[kAcp2SYNMaxLinkCommands];
    Acp2PacketSessionInfo_st sessionInfo[kAcp2SYNMaxSessions];
};

typedef void (*Acp2PacketCallback)(Acp2Link_st *link, void *context);

struct Acp2PacketData_st {
    uint8_t *hdr;   // start of the byte buffer
    uint8_t *data;  // hdr + header length
};

struct Acp2Packet_st {
    Acp2Link_st *link;
    void *cbContext;
    Acp2PacketCallback sentCB;
    Acp2PacketCallback releasedCB;
    uint32_t bufferSize;
    uint32_t bufferLen;
    uint32_t sendTime;
    uint16_t dataLen;
    uint16_t packetLen;
    uint16_t payloadChecksum;
    uint8_t retransmitCount;
    uint8_t timerID;
    uint8_t retainCount;
    uint8_t parseState;
    uint8_t fromSendPool : 1;
    uint8_t isAcp1Frame : 1;
    uint8_t notifyOnRelease : 1;
    uint8_t checksumType : 2;
    Acp2PacketData_st pckData;
};

// Header fields, read from the byte buffer.
inline uint8_t Acp2PacketGetControl(const Acp2Packet_st *p) { return p->pckData.hdr[4]; }
inline uint8_t Acp2PacketGetSeq(const Acp2Packet_st *p) { return p->pckData.hdr[5]; }
inline uint8_t Acp2PacketGetAck(const Acp2Packet_st *p) { return p->pckData.hdr[6]; }
inline uint8_t Acp2PacketGetSessionID(const Acp2Packet_st *p) { return p->pckData.hdr[7]; }
inline void Acp2PacketSetSeq(Acp2Packet_st *p, uint8_t v) { p->pckData.hdr[5] = v; }
inline void Acp2PacketSetAck(Acp2Packet_st *p, uint8_t v) { p->pckData.hdr[6] = v; }
inline void Acp2PacketSetSessionID(Acp2Packet_st *p, uint8_t v) { p->pckData.hdr[7] = v; }
uint8_t Acp2PacketGetHeaderLen(const Acp2Packet_st *packet);
uint8_t Acp2PacketGetChecksumLen(const Acp2Packet_st *packet);
// The name used in logs: "SYN", "SYN-ACK", "EAK", "RST", "SUS", "DATA", "ACK", "UNKNOWN".
const char *Acp2PacketGetName(const Acp2Packet_st *packet);

// Packets from the link's pools, retain count 1; NULL when the pool has none.
Acp2Packet_st *Acp2PacketCreateSendPacket(Acp2Link_st *link, uint32_t len);
Acp2Packet_st *Acp2PacketCreateRecvPacket(Acp2Link_st *link);
Acp2Packet_st *Acp2PacketCreatePacket(Acp2Link_st *link, uint8_t control, uint8_t seq, uint8_t ack,
                                      const uint8_t *payload, uint16_t payloadLen, uint8_t sessionID,
                                      bool fromSendPool);
void Acp2PacketRetain(Acp2Packet_st *packet);
void Acp2PacketRelease(Acp2Packet_st *packet);
// Clears what the parser fills and restores the checksum type from the link.
void Acp2PacketReset(Acp2Packet_st *packet);

// Writers of the link's packets.
Acp2Packet_st *Acp2PacketCreateDataPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack, const uint8_t *payload,
                                          uint16_t payloadLen, uint8_t sessionID);
Acp2Packet_st *Acp2PacketCreateACKPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack);
// A SYN, or a SYN-ACK carrying `ack` when synAck is set.
Acp2Packet_st *Acp2PacketCreateSYNPacket(Acp2Link_st *link, uint8_t seq, bool synAck, uint8_t ack,
                                         const Acp2PacketSYNData_st *params);
Acp2Packet_st *Acp2PacketCreateEAKPacket(Acp2Link_st *link, uint8_t seq, uint8_t ack, const uint8_t *seqList,
                                         uint16_t count);
Acp2Packet_st *Acp2PacketCreateRSTPacket(Acp2Link_st *link, uint8_t seq);
Acp2Packet_st *Acp2PacketCreateSUSPacket(Acp2Link_st *link, uint8_t seq);

// Fills in start bytes, length and checksums; returns the bytes to send
// (packet->bufferLen of them), NULL for a NULL packet.
uint8_t *Acp2PacketGenerateBuffer(Acp2Packet_st *packet);

// Feeds bytes into a receive packet and returns how many were consumed. It
// stops right after a packet or an older-protocol frame completes
// (parseState >= 18); the caller feeds the rest into a fresh packet.
uint32_t Acp2PacketParseBuffer(const uint8_t *data, uint32_t len, Acp2Packet_st *packet, uint32_t maxPacketLen,
                               uint8_t *detect, uint32_t *checksumErrors, uint32_t *starts, uint8_t mode);

uint16_t Acp2PacketCalcChecksum(const uint8_t *data, uint32_t len, uint8_t type);

// SYN payload: writes into buf (at most bufLen bytes) and returns its length.
uint16_t Acp2PacketWriteSYNData(const Acp2PacketSYNData_st *params, uint8_t *buf, uint16_t bufLen);
// Fills params from a SYN payload; 9 bytes or fewer leave them untouched.
void Acp2PacketParseSYNData(const uint8_t *payload, uint32_t len, Acp2PacketSYNData_st *params);
void Acp2PacketDumpSYNData(const Acp2PacketSYNData_st *params, const char *prefix, bool dataLevel);

// Sequence numbers to resend for a received EAK, ascending, in a buffer
// from the link's general pool (returned with Acp2BuffPoolReturn); *list is
// NULL and 0 is returned when there are none.
uint16_t Acp2PacketGetMissingSeqList(const Acp2Packet_st *eakPacket, uint8_t window, uint8_t **list);

// For the packet log.
uint16_t Acp2PacketGetHeaderChecksum(const Acp2Packet_st *packet);
uint16_t Acp2PacketGetPayloadChecksum(const Acp2Packet_st *packet);
uint8_t Acp2PacketGetAcp1Lingo(const Acp2Packet_st *packet);
uint16_t Acp2PacketGetAcp1CommandID(const Acp2Packet_st *packet);
const uint8_t *Acp2PacketGetAcp1Payload(const Acp2Packet_st *packet);
uint16_t Acp2PacketGetAcp1PayloadLen(const Acp2Packet_st *packet);

}  // namespace accessory
