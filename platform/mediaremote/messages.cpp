/*
 * Encodes and decodes the bodies of the relay's messages and the parts nested in a set-state
 * message. Each readFrom hands readFields a callback that stores the fields it knows and returns
 * false for the rest, and the matching writeTo emits the same numbers. Optional members record
 * whether a field was present, so an absent field differs from an empty or zero one. The free
 * functions and the application info work on whole byte buffers and return nothing when decoding
 * fails. Field numbers are the contract with the other device and must stay the same on both
 * sides.
 */
#include "platform/mediaremote/messages.h"

#include "platform/crypto/base64.h"
#include "platform/value/plist.h"

namespace platform::mediaremote {

using protobuf::readFields;
using protobuf::Reader;
using protobuf::WireType;
using protobuf::Writer;

namespace {

// Bytes are shown as base64 text. An unset member adds no key, while a present but empty one adds
// an empty string.
void putData(Value &d, const char *key, const std::optional<Bytes> &v) {
    if (v) d.set(key, crypto::base64Encode(*v));
}
// Tests presence, not size: an empty but set value still goes to the writer, so the other side can
// tell it from one left out.
void writeData(Writer &w, uint32_t field, const std::optional<Bytes> &v) {
    if (v) w.writeData(field, *v);
}

}  // namespace

TMRSendCommandMessage TMRSendCommandMessage::messageWithCommandOptions(uint32_t command, const Value &options) {
    TMRSendCommandMessage m;
    m.command = command;
    // asDictionary gives null for any other kind of value, so both a non-dictionary and an empty
    // dictionary leave optionsData unset.
    if (const auto *d = options.asDictionary(); d && !d->empty())
        m.optionsData = plist::serialize(options, plist::Format::Binary);
    return m;
}

// Members are not cleared first: a field missing from the input keeps the value the object had, so
// read into a fresh message. If a field occurs twice, the last one wins.
bool TMRSendCommandMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: command = r.readUInt32(); return true;
            case 2: optionsData = r.readData(); return true;
            default: return false;
        }
    });
}
void TMRSendCommandMessage::writeTo(Writer &w) const {
    // Asks whether a command was set, not whether it is nonzero, so command 0 is written too.
    if (command) w.writeUInt32(1, *command);
    writeData(w, 2, optionsData);
}

// Application info is field 2 and supported commands field 3 here, the reverse of
// TMRSetStateMessage. Numbers must not be copied from one to the other.
bool TMRGetStateMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: nowPlayingInfoDigest = r.readData(); return true;
            case 2: applicationInfoDigest = r.readData(); return true;
            case 3: supportedCommandsDigest = r.readData(); return true;
            case 4: playbackQueueDigest = r.readData(); return true;
            default: return false;
        }
    });
}
void TMRGetStateMessage::writeTo(Writer &w) const {
    writeData(w, 1, nowPlayingInfoDigest);
    writeData(w, 2, applicationInfoDigest);
    writeData(w, 3, supportedCommandsDigest);
    writeData(w, 4, playbackQueueDigest);
}
Value TMRGetStateMessage::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    putData(d, "nowPlayingInfoDigest", nowPlayingInfoDigest);
    putData(d, "applicationInfoDigest", applicationInfoDigest);
    putData(d, "supportedCommandsDigest", supportedCommandsDigest);
    putData(d, "playbackQueueDigest", playbackQueueDigest);
    return d;
}

// Accepts both protobuf encodings of a repeated number. Statuses 2 and 5 may arrive packed, as 0A
// 02 02 05, or one by one, as 08 02 08 05. Values are appended, so reading into a used message
// extends its list.
bool TMRCommandResultMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType type) {
        if (field != 1) return false;
        if (type == WireType::LengthDelimited) {
            // Packed.
            return r.readEmbedded([&](Reader &packed) {
                while (packed.hasMoreData() && !packed.hasError()) handlerReturnStatuses.push_back(packed.readUInt32());
                return !packed.hasError();
            });
        }
        handlerReturnStatuses.push_back(r.readUInt32());
        return true;
    });
}
// Writes the unpacked form, one tagged field per status in list order. An empty list writes
// nothing and reads back as empty.
void TMRCommandResultMessage::writeTo(Writer &w) const {
    for (uint32_t s : handlerReturnStatuses) w.writeUInt32(1, s);
}

// Supported commands are field 2 and application info field 3, unlike in the get-state message.
// The parts stay as raw bytes here and are decoded separately by the functions further down or by
// the playback queue.
bool TMRSetStateMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: nowPlayingInfoData = r.readData(); return true;
            case 2: supportedCommandsData = r.readData(); return true;
            case 3: applicationInfoData = r.readData(); return true;
            case 4: playbackQueueData = r.readData(); return true;
            default: return false;
        }
    });
}
void TMRSetStateMessage::writeTo(Writer &w) const {
    writeData(w, 1, nowPlayingInfoData);
    writeData(w, 2, supportedCommandsData);
    writeData(w, 3, applicationInfoData);
    writeData(w, 4, playbackQueueData);
}

bool TMRSetArtworkMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: jpegArtwork = r.readData(); return true;
            case 2: originalDigest = r.readData(); return true;
            default: return false;
        }
    });
}
void TMRSetArtworkMessage::writeTo(Writer &w) const {
    writeData(w, 1, jpegArtwork);
    writeData(w, 2, originalDigest);
}

bool TMRGetIconMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: iconWidth = r.readUInt32(); return true;
            case 2: iconHeight = r.readUInt32(); return true;
            case 3: companionBundleID = r.readString(); return true;
            default: return false;
        }
    });
}
void TMRGetIconMessage::writeTo(Writer &w) const {
    if (iconWidth) w.writeUInt32(1, *iconWidth);
    if (iconHeight) w.writeUInt32(2, *iconHeight);
    if (companionBundleID) w.writeString(3, *companionBundleID);
}
Value TMRGetIconMessage::dictionaryRepresentation() const {
    Value d = Value::dictionary();
    // Widening to a signed 64-bit number keeps the whole uint32_t range positive.
    if (iconWidth) d.set("iconWidth", Value(static_cast<int64_t>(*iconWidth)));
    if (iconHeight) d.set("iconHeight", Value(static_cast<int64_t>(*iconHeight)));
    if (companionBundleID) d.set("companionBundleID", *companionBundleID);
    return d;
}

bool TMRSetIconMessage::readFrom(Reader &r) {
    return readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: icon = r.readData(); return true;
            case 2: originalDigest = r.readData(); return true;
            case 3: bundleID = r.readString(); return true;
            default: return false;
        }
    });
}
void TMRSetIconMessage::writeTo(Writer &w) const {
    writeData(w, 1, icon);
    writeData(w, 2, originalDigest);
    if (bundleID) w.writeString(3, *bundleID);
}

// --- Parts ---

Bytes TMRSupportedCommandsToProtobuf(const std::vector<TMRSupportedCommand> &commands) {
    Writer w;
    for (const auto &c : commands) {
        // Each command becomes its own embedded message under the repeated field 1, in list order.
        // Command 2, enabled, gives 08 02 10 01, wrapped as 0A 04 08 02 10 01.
        Writer one;
        one.writeUInt32(1, c.command);
        // Written for false as well: the reader starts from enabled = true, so a disabled command
        // left out here would come back enabled.
        one.writeBool(2, c.enabled);
        w.writeData(1, one.data());
    }
    return w.takeData();
}

std::optional<std::vector<TMRSupportedCommand>> TMRSupportedCommandsFromProtobuf(const Bytes &data) {
    std::vector<TMRSupportedCommand> out;
    Reader r(data);
    const bool ok = readFields(r, [&](uint32_t field, WireType) {
        if (field != 1) return false;
        // A fresh entry for each embedded message, so a missing number reads as 0 and a missing
        // flag as enabled.
        TMRSupportedCommand c;
        const bool read = r.readEmbedded([&](Reader &e) {
            return readFields(e, [&](uint32_t f, WireType) {
                switch (f) {
                    case 1: c.command = e.readUInt32(); return true;
                    case 2: c.enabled = e.readBool(); return true;
                    default: return false;
                }
            });
        });
        if (read) out.push_back(c);
        return true;
    });
    // No partial list is returned. Empty input is different: it holds no fields and gives an empty
    // list, not an empty optional.
    if (!ok || r.hasError()) return std::nullopt;
    return out;
}

Value TMRSupportedCommandsValue(const std::vector<TMRSupportedCommand> &commands) {
    Value::Array out;
    for (const auto &c : commands) {
        Value d = Value::dictionary();
        d.set("command", Value(static_cast<int64_t>(c.command)));
        d.set("enabled", c.enabled);
        out.push_back(std::move(d));
    }
    return Value(std::move(out));
}

Bytes TMRNowPlayingApplicationInfo::data() const {
    Writer w;
    // Empty strings are omitted and come back as the empty default, so the round trip keeps them
    // equal. The playback state below has no such test and is written at 0 too.
    if (!companionBundleIdentifier.empty()) w.writeString(1, companionBundleIdentifier);
    if (!zidizBundleIdentifier.empty()) w.writeString(2, zidizBundleIdentifier);
    if (!localizedDisplayName.empty()) w.writeString(3, localizedDisplayName);
    w.writeUInt32(4, playbackState);
    writeData(w, 5, iconDigest);
    return w.takeData();
}

std::optional<TMRNowPlayingApplicationInfo> TMRNowPlayingApplicationInfo::createWithData(const Bytes &data) {
    TMRNowPlayingApplicationInfo info;
    Reader r(data);
    const bool ok = readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: info.companionBundleIdentifier = r.readString(); return true;
            case 2: info.zidizBundleIdentifier = r.readString(); return true;
            case 3: info.localizedDisplayName = r.readString(); return true;
            case 4: info.playbackState = r.readUInt32(); return true;
            case 5: info.iconDigest = r.readData(); return true;
            default: return false;
        }
    });
    if (!ok || r.hasError()) return std::nullopt;
    return info;
}

Bytes TMRNowPlayingInfoToData(const Value &info) {
    // A value that is not a dictionary is encoded as an empty dictionary, which
    // TMRNowPlayingInfoFromData still accepts. Empty bytes are returned when serializing fails.
    auto data = plist::serialize(info.isDictionary() ? info : Value::dictionary(), plist::Format::Binary);
    return data ? *data : Bytes{};
}

std::optional<Value> TMRNowPlayingInfoFromData(const Bytes &data) {
    auto v = plist::parse(data);
    // A property list can also hold an array or a plain value at the top; those are refused like
    // bytes that do not parse.
    if (!v || !v->isDictionary()) return std::nullopt;
    return v;
}

}  // namespace platform::mediaremote
