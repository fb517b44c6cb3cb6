/*
 * Plays the accessory's end of the buffer session for tests, driven by the datagrams the LinkPeer
 * delivers. The buffer ID picks the direction: an ID with an entry in outgoing is the peer's own
 * transfer, and any other is one coming from the device. An outgoing transfer sends its Setup at
 * once, keeps the data, and sends all of it when the device's Start arrives.
 */
#include "accessory/link/tests/file_transfer_peer.h"

#include <algorithm>

#include "accessory/link/file_transfer.h"

namespace accessory::test {

FileTransferPeer::FileTransferPeer(LinkPeer &peer, uint8_t session) : peer_(peer), session_(session) {
    // Takes over the LinkPeer's payload callback and captures this object, so the object must
    // outlive any further delivery.
    peer_.onPayload = [this](uint8_t s, const Bytes &payload) {
        if (s == session_) onDatagram(payload);
    };
}

void FileTransferPeer::sendControl(uint8_t bufferID, uint8_t type) { peer_.send(session_, Bytes{bufferID, type}); }

void FileTransferPeer::sendTransfer(uint8_t bufferID, Bytes data, uint16_t type, Bytes typeData, size_t chunk,
                                    std::optional<uint64_t> announcedSize) {
    // Announcing a size other than the real one lets a test claim an unknown or an oversized
    // transfer.
    uint64_t size = announcedSize.value_or(data.size());
    Bytes setup{bufferID, kAcp2FileTransferDatagramSetup};
    for (int i = 0; i < 8; ++i) setup.push_back(static_cast<uint8_t>(size >> (56 - 8 * i)));
    if (version >= 2) {
        setup.push_back(static_cast<uint8_t>(type >> 8));
        setup.push_back(static_cast<uint8_t>(type));
        setup.insert(setup.end(), typeData.begin(), typeData.end());
    }
    PeerOutgoing &out = outgoing[bufferID];
    // Replaces an earlier transfer with the same ID, including its started flag, which would
    // otherwise block sending.
    out = PeerOutgoing{};
    out.data = std::move(data);
    out.chunk = chunk;
    peer_.send(session_, setup);
}

void FileTransferPeer::sendData(uint8_t bufferID) {
    PeerOutgoing &out = outgoing[bufferID];
    // Two bytes of each payload go to the buffer ID and the flags.
    uint32_t room = Acp2LinkGetMaxSendPayloadSize(peer_.packetLink(), nullptr) - 2;
    size_t chunk = out.chunk ? std::min<size_t>(out.chunk, room) : room;
    size_t at = 0;
    // Runs at least once, so empty data still sends one datagram, marked both first and last.
    do {
        size_t n = std::min(chunk, out.data.size() - at);
        uint8_t flags = static_cast<uint8_t>((at == 0 ? kAcp2FileTransferFlagFirst : 0) |
                                             (at + n == out.data.size() ? kAcp2FileTransferFlagLast : 0));
        Bytes d{bufferID, flags};
        d.insert(d.end(), out.data.begin() + static_cast<long>(at), out.data.begin() + static_cast<long>(at + n));
        peer_.send(session_, d);
        at += n;
    } while (at < out.data.size());
    out.sent = true;
}

void FileTransferPeer::onDatagram(const Bytes &d) {
    if (d.size() < 2) return;
    // The low four bits hold the type and the high bits the data flags, so 0xC0 is a data datagram
    // that is first and last.
    uint8_t id = d[0], type = d[1] & 0x0F;
    auto out = outgoing.find(id);
    if (out != outgoing.end()) {
        out->second.controls.push_back(type);
        // A second Start, such as one resuming a pause, is recorded but does not send the data
        // again.
        if (type == kAcp2FileTransferDatagramStart && !out->second.started) {
            out->second.started = true;
            sendData(id);
        }
        return;
    }
    PeerIncoming &in = incoming[id];
    switch (type) {
        case kAcp2FileTransferDatagramSetup: {
            in = PeerIncoming{};
            in.setup = d;
            if (d.size() >= 10)
                for (int i = 2; i < 10; ++i) in.totalSize = in.totalSize << 8 | d[i];
            if (answerSetup) sendControl(id, kAcp2FileTransferDatagramStart);
            return;
        }
        case kAcp2FileTransferDatagramData: {
            in.flags.push_back(d[1]);
            in.data.insert(in.data.end(), d.begin() + 2, d.end());
            // Compared for equality, so a transfer is paused once and not again after it resumes.
            if (pauseAfter && static_cast<int>(in.flags.size()) == pauseAfter)
                sendControl(id, kAcp2FileTransferDatagramPause);
            if (d[1] & kAcp2FileTransferFlagLast) {
                in.finished = true;
                if (lastReply == LastReply::Success) sendControl(id, kAcp2FileTransferDatagramSuccess);
                else if (lastReply == LastReply::Failure) sendControl(id, kAcp2FileTransferDatagramFailure);
            }
            return;
        }
        default: in.controls.push_back(type); return;
    }
}

}  // namespace accessory::test
