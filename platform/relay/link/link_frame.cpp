/*
 * Turns link messages into length-prefixed binary property lists and back, checking what comes in
 * before it is used. On the way out, LinkMessage::toFrame builds a dictionary, encodeFrame
 * serializes it and frameWithBody puts the length in front; encodeMessages does this for a run of
 * messages and packs small ones together. On the way in, FrameReader collects bytes and cuts out
 * decoded dictionaries, messageFrames lists the messages in one, and LinkMessage::fromFrame checks
 * each entry. The functions keep no state between calls; only FrameReader does, so each byte
 * stream needs a reader of its own, fed in order.
 */
#include "platform/relay/link/link_frame.h"

#include <cmath>
#include <cstring>

#include "platform/relay/relay_constants.h"
#include "platform/relay/relay_errors.h"
#include "platform/value/plist.h"

namespace platform::relay::link {

namespace {

constexpr size_t kMaxKindLength = 32;
constexpr size_t kMaxNameLength = 1024;

// Returns nullopt so that any function here with an optional result can set the error and leave in
// one statement.
std::nullopt_t fail(Error *error, std::string description, int64_t code = kRLYErrorInvalidArguments) {
    setError(error, Error::make(RLYErrorDomain, code, std::move(description)));
    return std::nullopt;
}

// Null both for a missing entry and for one that is not a string. The pointer belongs to frame and
// lives no longer than it.
const std::string *stringEntry(const Value &frame, std::string_view key) {
    const Value *v = frame.get(key);
    return v ? v->asString() : nullptr;
}

// False means present but of the wrong type. A missing entry is fine and leaves *out as it was, so
// the caller's default stands.
bool optionalBool(const Value &frame, std::string_view key, bool *out) {
    const Value *v = frame.get(key);
    if (!v) return true;
    auto b = v->asBool();
    if (!b) return false;
    *out = *b;
    return true;
}

// As optionalBool, with a length cap: a string of 1025 bytes fails just as a non-string does.
bool optionalString(const Value &frame, std::string_view key, std::string *out) {
    const Value *v = frame.get(key);
    if (!v) return true;
    const std::string *s = v->asString();
    if (!s || s->size() > kMaxNameLength) return false;
    *out = *s;
    return true;
}

}  // namespace

// The ranges are spelled out, so the answer does not hang on the locale as isalnum's would. Being
// ASCII only, the 64 counts bytes and characters alike.
bool isValidIdentifier(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string frameKind(const Value &frame) {
    const std::string *k = stringEntry(frame, "k");
    return k ? *k : std::string();
}

// Entries at their default are left out, and fromFrame fills the same defaults back in, so the two
// must change together. Nothing is checked here: a bad identifier or service name is found by the
// fromFrame that reads it.
Value LinkMessage::toFrame() const {
    Value f = Value::dictionary();
    f.set("k", kFrameMessage);
    f.set("id", id);
    f.set("svc", service);
    f.set("kind", static_cast<int64_t>(kind));
    switch (kind) {
        case PayloadKind::Protobuf:
            f.set("type", static_cast<int64_t>(type));
            f.set("resp", isResponse);
            f.set("body", body);
            break;
        case PayloadKind::Message:
            f.set("dict", dictionary);
            break;
        case PayloadKind::Data:
            f.set("body", body);
            break;
        case PayloadKind::Resource:
            f.set("body", body);
            // Null metadata is left out, because fromFrame refuses a "meta" that is not a
            // dictionary.
            if (metadata.isDictionary()) f.set("meta", metadata);
            break;
    }
    if (!subService.empty()) f.set("sub", subService);
    if (!peerResponseIdentifier.empty()) f.set("peerResponse", peerResponseIdentifier);
    if (expectsPeerResponse) f.set("expectsResponse", true);
    if (wantsClientAck) f.set("wantsClientAck", true);
    if (nonWaking) f.set("nonWaking", true);
    if (expires) f.set("expires", *expires);
    if (priority) f.set("pri", *priority);
    if (timeout) f.set("ttl", *timeout);
    return f;
}

// Stops at the first bad entry and returns no half-filled message. The error code matters beyond
// the log: LinkPeer::handleMessage sends it back as the acknowledgement's code when the identifier
// itself is readable.
std::optional<LinkMessage> LinkMessage::fromFrame(const Value &frame, Error *error) {
    if (frameKind(frame) != kFrameMessage) return fail(error, "not a message frame");
    LinkMessage m;
    const std::string *id = stringEntry(frame, "id");
    if (!id || !isValidIdentifier(*id)) return fail(error, "bad message identifier");
    m.id = *id;
    const std::string *svc = stringEntry(frame, "svc");
    if (!svc || !RLYIsValidServiceName(*svc)) return fail(error, "bad service name");
    m.service = *svc;
    const Value *kind = frame.get("kind");
    auto k = kind ? kind->asInt() : std::nullopt;
    // The range is checked before the cast, so the switches on kind meet only named values.
    // Resource must stay the highest enumerator for this bound to hold.
    if (!k || *k < 0 || *k > static_cast<int64_t>(PayloadKind::Resource)) return fail(error, "bad payload kind");
    m.kind = static_cast<PayloadKind>(*k);

    const Value *body = frame.get("body");
    // The limit depends on the kind, so the kind has to be read before the body.
    const size_t limit = m.kind == PayloadKind::Resource ? kRLYMaxResourceSize : kRLYMaxPayloadSize;
    if (m.kind == PayloadKind::Message) {
        const Value *dict = frame.get("dict");
        if (!dict || !dict->isDictionary()) return fail(error, "message without its dictionary");
        m.dictionary = *dict;
    } else {
        if (!body || !body->isData()) return fail(error, "message without its body");
        if (body->size() > limit) return fail(error, "message body too large", kRLYErrorPayloadTooLarge);
        m.body = *body->asData();
    }
    if (m.kind == PayloadKind::Protobuf) {
        const Value *type = frame.get("type");
        auto t = type ? type->asInt() : std::nullopt;
        // Checked before narrowing to 16 bits: 65536 would otherwise turn into type 0.
        if (!t || *t < 0 || *t > 0xffff) return fail(error, "bad protobuf type");
        m.type = static_cast<uint16_t>(*t);
        if (!optionalBool(frame, "resp", &m.isResponse)) return fail(error, "bad response flag");
    }
    if (m.kind == PayloadKind::Resource) {
        if (const Value *meta = frame.get("meta")) {
            if (!meta->isDictionary()) return fail(error, "bad resource metadata");
            m.metadata = *meta;
        }
    }
    // An empty string passes and means the same as no entry; only a non-empty one must have valid
    // syntax.
    if (!optionalString(frame, "sub", &m.subService) ||
        (!m.subService.empty() && !RLYIsValidServiceName(m.subService)))
        return fail(error, "bad sub-service");
    if (!optionalString(frame, "peerResponse", &m.peerResponseIdentifier) ||
        (!m.peerResponseIdentifier.empty() && !isValidIdentifier(m.peerResponseIdentifier)))
        return fail(error, "bad response identifier");
    if (!optionalBool(frame, "expectsResponse", &m.expectsPeerResponse) ||
        !optionalBool(frame, "wantsClientAck", &m.wantsClientAck) || !optionalBool(frame, "nonWaking", &m.nonWaking))
        return fail(error, "bad message flag");
    if (const Value *e = frame.get("expires")) {
        auto seconds = e->isNumber() ? e->asReal() : std::nullopt;
        // A NaN would compare false with every time, so a message carrying one would never count
        // as expired.
        if (!seconds || !std::isfinite(*seconds)) return fail(error, "bad expiry");
        m.expires = *seconds;
    }
    if (const Value *p = frame.get("pri")) {
        auto priority = p->asInt();
        if (!priority) return fail(error, "bad priority");
        m.priority = *priority;
    }
    if (const Value *t = frame.get("ttl")) {
        auto seconds = t->isNumber() ? t->asReal() : std::nullopt;
        if (!seconds || !std::isfinite(*seconds)) return fail(error, "bad time-out");
        m.timeout = *seconds;
    }
    return m;
}

// The length goes out high byte first whatever the machine's own order: a body of 300 bytes
// (0x012C) gets the header 00 00 01 2C. It is not checked here, and FrameReader breaks the stream
// on a length of 0 or one above its maximum.
Bytes frameWithBody(const Bytes &body) {
    Bytes out(kFrameHeaderSize + body.size());
    const auto n = static_cast<uint32_t>(body.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
    return out;
}

// Writes the same header as frameWithBody, without a buffer in between. body must not be out
// itself, since growing out moves its contents.
void appendFrame(Bytes &out, const Bytes &body) {
    const auto n = static_cast<uint32_t>(body.size());
    const uint8_t header[kFrameHeaderSize] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                              static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), header, header + kFrameHeaderSize);
    out.insert(out.end(), body.begin(), body.end());
}

std::optional<Bytes> encodeFrame(const Value &frame, Error *error) {
    const std::string kind = frameKind(frame);
    if (kind.empty() || kind.size() > kMaxKindLength) return fail(error, "a frame needs a kind");
    auto body = plist::serialize(frame, plist::Format::Binary, error);
    if (!body) return std::nullopt;
    // Measured on the serialized bytes, header excluded, which is the same length FrameReader
    // compares with its maximum.
    if (body->size() > kMaxFrameSize) return fail(error, "frame too large", kRLYErrorPayloadTooLarge);
    return frameWithBody(*body);
}

// All or nothing: if one message fails, the frames already made before it are dropped too.
std::optional<Bytes> encodeMessages(std::span<const LinkMessage> messages, Error *error) {
    // Only payloads whose size is known go together: a dictionary's is not
    // until it is written.
    auto mayGoTogether = [](const LinkMessage &m) {
        return m.kind == PayloadKind::Protobuf || m.kind == PayloadKind::Data;
    };
    Bytes out;
    for (size_t at = 0; at < messages.size();) {
        // The first message is taken whatever its size, so each round moves on. Bodies of 40000,
        // 20000 and 10000 bytes give two frames: the first two add up to 60000, within 65536, and
        // the third would make 70000, so it starts the next.
        size_t end = at + 1, bytes = messages[at].body.size();
        while (end < messages.size() && end - at < kMessagesPerFrame && mayGoTogether(messages[at]) &&
               mayGoTogether(messages[end]) && bytes + messages[end].body.size() <= kMessagesFrameBytes) {
            bytes += messages[end].body.size();
            ++end;
        }
        std::optional<Bytes> frame;
        if (end - at == 1) {
            frame = encodeFrame(messages[at].toFrame(), error);
        } else {
            Value list = Value::array();
            // Each entry keeps its own "k", so the receiver can pass it to fromFrame unchanged.
            for (size_t i = at; i < end; ++i) list.push(messages[i].toFrame());
            frame = encodeFrame(Value(Value::Dictionary{{"k", Value(kFrameMessages)}, {"m", std::move(list)}}), error);
        }
        if (!frame) return std::nullopt;
        out.insert(out.end(), frame->begin(), frame->end());
        at = end;
    }
    return out;
}

// The pointers reach into frame, which must outlive them, so do not pass a temporary. Entries that
// are not dictionaries are skipped; an entry's own kind is left for fromFrame to check.
std::vector<const Value *> messageFrames(const Value &frame) {
    const std::string kind = frameKind(frame);
    if (kind == kFrameMessage) return {&frame};
    std::vector<const Value *> out;
    const Value *list = kind == kFrameMessages ? frame.get("m") : nullptr;
    if (const auto *entries = list ? list->asArray() : nullptr) {
        for (const auto &entry : *entries)
            if (entry.isDictionary()) out.push_back(&entry);
    }
    return out;
}

void FrameReader::append(std::span<const uint8_t> bytes) {
    if (failed_) return;
    // Read bytes are dropped only once they fill at least half the buffer, so an erase never moves
    // more bytes than it frees. With 100 bytes held and 60 read, 40 move; with 30 read, nothing
    // does yet.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Call it until it returns nothing, as one append may complete several frames. When more bytes are
// needed, error is left untouched and nothing is consumed; failed() tells that case from a broken
// stream.
std::optional<Value> FrameReader::next(Error *error, Bytes *rawBody) {
    if (failed_) return fail(error, "link stream broken", kRLYErrorRefused);
    if (buffered() < kFrameHeaderSize) return std::nullopt;
    const uint8_t *p = buffer_.data() + start_;
    // Each byte is widened before the shift, as a high byte of 0x80 or more would not fit an int
    // once shifted by 24.
    const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
    // Judged as soon as the header is in, so an oversized frame ends the stream without its body
    // being awaited.
    if (n == 0 || n > max_) {
        failed_ = true;
        return fail(error, "frame length out of bounds", kRLYErrorPayloadTooLarge);
    }
    if (buffered() < kFrameHeaderSize + n) return std::nullopt;
    std::span<const uint8_t> body(p + kFrameHeaderSize, n);
    // Only the offset moves; body still points into buffer_, which stays unchanged until the next
    // append.
    start_ += kFrameHeaderSize + n;
    // The length test comes first, or memcmp would read past a short body.
    if (n < 8 || std::memcmp(body.data(), "bplist00", 8) != 0) {
        failed_ = true;
        return fail(error, "frame is not a binary property list");
    }
    auto value = plist::parse(body, error);
    if (!value || !value->isDictionary()) {
        failed_ = true;
        return fail(error, "frame does not decode to a dictionary");
    }
    const std::string kind = frameKind(*value);
    if (kind.empty() || kind.size() > kMaxKindLength) {
        failed_ = true;
        return fail(error, "frame without a kind");
    }
    // Filled only for a frame that passed every check, and copied because a later append may move
    // or erase the buffer.
    if (rawBody) rawBody->assign(body.begin(), body.end());
    return value;
}

}  // namespace platform::relay::link
