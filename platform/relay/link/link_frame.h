#pragma once
// The link between the wrist and a paired phone: what corvel-relayd and a
// phone (here: the phone simulator) say to each other. This header is the
// whole of that wire.
//
// Socket. The wrist's relay listens on a Unix-domain stream socket in the
// runtime folder, at the path the IPC layer gives the name kLinkSocketName
// (ipc::serviceSocketPath). A phone connects when it is in range and closes
// when it leaves. Only a process holding the entitlement
// kRLYPhoneLinkEntitlement may connect; any other is closed at once.
//
// Frames. Each frame is a 4-byte big-endian length L, 1 <= L <=
// kMaxFrameSize, then L bytes: one binary property list ("bplist00…") whose
// top level is a dictionary. Its string entry "k" names the frame's kind.
// A frame that breaks these rules ends the link; a kind the reader does not
// know is ignored, so either side may add kinds.
//
// Opening (phone to wrist, then wrist to phone):
//   "hello"    v (Int, kLinkVersion), device (String: the phone's device
//              identifier, a UUID string), name, model (its product type),
//              hardwareModel, systemName, productVersion, buildVersion
//              (Strings), internal (Bool), transport ("local" or "cloud"), and
//              either linkKey (Data, 32 bytes: the secret the wrist gave at
//              pairing) or pair (Dictionary: mode "oob" with key (Data, the
//              out-of-band key the wrist shows), or mode "pin")
//   "welcome"  accepted (Bool); when accepted: wrist (String: the wrist's
//              device identifier), name, pairingID (String, UUID), linkKey
//              (Data, only when the hello paired), or pinRequired (Bool) when
//              the phone must send "pin" first; when refused: error (Int, an
//              RLYErrorCode) and the link is closed
//   "pin"      pin (String, the 6 digits the wrist shows); answered by
//              another "welcome"
// Nothing else is sent before an accepting "welcome".
//
// Messages (either way, after the opening):
//   "msg"        id (String: the message identifier, 1-64 of [A-Za-z0-9-]),
//                svc (String: relay service name), kind (Int, PayloadKind),
//                type (Int 0-65535) and resp (Bool) for protobufs, body
//                (Data) for protobuf, data and resource kinds, dict
//                (Dictionary) for the message kind, meta (Dictionary) for a
//                resource; optional sub (String: sub-service), peerResponse
//                (String: the identifier of the message this one answers),
//                expectsResponse, wantsClientAck, nonWaking (Bools), expires
//                (Real: Unix time after which the receiver drops it)
//   "msgs"       m (Array of Dictionaries, each what a "msg" frame holds, its
//                "k" included): several messages in one frame, taken in
//                order as that many "msg" frames would be
//   "ack"        id, code (Int: 0 when the receiver has kept the message,
//                else the RLYErrorCode it refused it with). A message is
//                acknowledged once it is stored; the sender keeps it and sends
//                it again after every reconnection until its ack comes, and
//                the receiver acknowledges again, without delivering twice,
//                a message it already holds.
//   "acks"       ids (Array of Strings), codes (Array of Ints, one for each
//                id): the acknowledgements of several messages in one frame,
//                each as an "ack" of that id and code would be
//   "delivered"  id: the receiving client has acknowledged a message that
//                asked for it (wantsClientAck)
//
// Control:
//   "state"      asleep (Bool): the phone sleeps; messages marked nonWaking
//                wait until it wakes, any other one wakes it
//   "activate"   (phone to wrist) make this phone the active paired device
//   "unpair"     (either way) the pairing is over; the link closes
//   "stream"     (wrist to phone) open a device stream: name (String, an
//                identifier), token (String), transport and priority
//                (Ints). The phone makes a socket pair, keeps one end as
//                the stream of that name and gives the other to the relay
//                on its client service ({op: "streamJoin", token, fd},
//                relay_protocol.h), which hands it to the opener.
//
// A message may go over a "cloud" link only when it allows cloud delivery
// and does not require Bluetooth.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::relay::link {

inline constexpr const char *kLinkSocketName = "com.ovrin.corvel-relayd.link";
inline constexpr int64_t kLinkVersion = 1;
inline constexpr size_t kFrameHeaderSize = 4;
inline constexpr size_t kMaxFrameSize = 16u * 1024 * 1024;
inline constexpr size_t kLinkKeySize = 32;

// Frame kinds.
inline constexpr const char *kFrameHello = "hello";
inline constexpr const char *kFrameWelcome = "welcome";
inline constexpr const char *kFramePin = "pin";
inline constexpr const char *kFrameMessage = "msg";
inline constexpr const char *kFrameMessages = "msgs";
inline constexpr const char *kFrameAck = "ack";
inline constexpr const char *kFrameAcks = "acks";
inline constexpr const char *kFrameDelivered = "delivered";
inline constexpr const char *kFrameState = "state";
inline constexpr const char *kFrameActivate = "activate";
inline constexpr const char *kFrameUnpair = "unpair";
inline constexpr const char *kFrameStream = "stream";

enum class PayloadKind : int64_t { Protobuf = 0, Message = 1, Data = 2, Resource = 3 };

// Identifiers of messages and devices: 1 to 64 of [A-Za-z0-9-].
bool isValidIdentifier(std::string_view id);

// One "msg" frame.
struct LinkMessage {
    std::string id;
    std::string service;
    PayloadKind kind = PayloadKind::Protobuf;
    uint16_t type = 0;
    bool isResponse = false;
    Bytes body;
    Value dictionary;  // message kind
    Value metadata;    // resource kind (a dictionary, or null)
    std::string subService;
    std::string peerResponseIdentifier;
    bool expectsPeerResponse = false;
    bool wantsClientAck = false;
    bool nonWaking = false;
    std::optional<double> expires;
    // How the sender asked for it to be sent (priority, time-out in
    // seconds): carried for the peer to see, never acted on there.
    std::optional<int64_t> priority;
    std::optional<double> timeout;

    Value toFrame() const;
    // Checks every entry: types, identifier and service syntax, sizes.
    static std::optional<LinkMessage> fromFrame(const Value &frame, Error *error = nullptr);
};

// Messages one "msgs" frame carries at most, and the payload bytes past
// which a message leaves in a frame of its own: a frame's property list
// costs about as much to make as a few messages in it, while reading one
// costs a little more for each message it holds.
inline constexpr size_t kMessagesPerFrame = 32;
inline constexpr size_t kMessagesFrameBytes = 64u * 1024;

// The frames of the messages, in order: "msgs" frames of as many protobuf
// and data messages as may go together, a "msg" frame for one alone (and
// for the other kinds). Empty (with error) when one of them cannot be made.
std::optional<Bytes> encodeMessages(std::span<const LinkMessage> messages, Error *error = nullptr);
// The "msg" frames a frame holds: itself for a "msg" frame, each dictionary
// of a "msgs" frame's list, none for any other. They point into frame.
std::vector<const Value *> messageFrames(const Value &frame);

// The frame's bytes, header included; empty (with error) when the value is
// no dictionary with a kind, cannot be written as a property list, or is
// too large.
std::optional<Bytes> encodeFrame(const Value &frame, Error *error = nullptr);
// The same for a frame whose property list is encoded already.
Bytes frameWithBody(const Bytes &body);
// Appends that frame to out (frames sent together leave in one write).
void appendFrame(Bytes &out, const Bytes &body);

// Cuts a byte stream into frames. Bytes are appended as they arrive; each
// complete frame is decoded and checked on the way out. Nothing is
// allocated for a frame beyond the bytes that actually came.
class FrameReader {
  public:
    explicit FrameReader(size_t maxFrameSize = kMaxFrameSize) : max_(maxFrameSize) {}

    void append(std::span<const uint8_t> bytes);
    // The next frame, or nothing when more bytes are needed or the stream
    // is broken (failed(); it stays broken). body, when given, receives the
    // frame's property-list bytes.
    std::optional<Value> next(Error *error = nullptr, Bytes *body = nullptr);
    bool failed() const { return failed_; }
    size_t buffered() const { return buffer_.size() - start_; }

  private:
    size_t max_;
    Bytes buffer_;
    size_t start_ = 0;
    bool failed_ = false;
};

// The kind of a decoded frame (empty for a value that is not one).
std::string frameKind(const Value &frame);

}  // namespace platform::relay::link
