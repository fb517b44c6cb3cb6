#pragma once
// The bodies of the now-playing relay's messages (media_remote.h has the
// types), each a protocol buffer. Types 7, 9 and 11 carry no body; 8 and 10
// carry the phone's data as it is. Reading refuses bytes that do not decode
// or a field of the wrong wire type; unknown fields are skipped.
//
// The parts of a set-state message are themselves encoded: the now-playing
// info as a binary property list of a dictionary, the supported commands,
// the application info and the playback queue as the messages below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/protobuf/message.h"
#include "platform/value/value.h"

namespace platform::mediaremote {

// Type 1.
class TMRSendCommandMessage : public protobuf::Message {
  public:
    std::optional<uint32_t> command;
    std::optional<Bytes> optionsData;  // a binary property list of a dictionary
    // The options are left out when they are not a non-empty dictionary.
    static TMRSendCommandMessage messageWithCommandOptions(uint32_t command, const Value &options);
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    std::string className() const override { return "TMRSendCommandMessage"; }
};

// Type 2: the digests the wrist holds; the phone leaves out parts whose
// digest matches.
class TMRGetStateMessage : public protobuf::Message {
  public:
    std::optional<Bytes> nowPlayingInfoDigest, applicationInfoDigest, supportedCommandsDigest, playbackQueueDigest;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    Value dictionaryRepresentation() const override;
    std::string className() const override { return "TMRGetStateMessage"; }
};

// Type 3.
class TMRCommandResultMessage : public protobuf::Message {
  public:
    std::vector<uint32_t> handlerReturnStatuses;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    std::string className() const override { return "TMRCommandResultMessage"; }
};

// Type 4.
class TMRSetStateMessage : public protobuf::Message {
  public:
    std::optional<Bytes> nowPlayingInfoData, supportedCommandsData, applicationInfoData, playbackQueueData;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    std::string className() const override { return "TMRSetStateMessage"; }
};

// Type 6.
class TMRSetArtworkMessage : public protobuf::Message {
  public:
    std::optional<Bytes> jpegArtwork, originalDigest;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    std::string className() const override { return "TMRSetArtworkMessage"; }
};

// Type 12.
class TMRGetIconMessage : public protobuf::Message {
  public:
    std::optional<uint32_t> iconWidth, iconHeight;
    std::optional<std::string> companionBundleID;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    Value dictionaryRepresentation() const override;
    std::string className() const override { return "TMRGetIconMessage"; }
};

// Type 13.
class TMRSetIconMessage : public protobuf::Message {
  public:
    std::optional<Bytes> icon, originalDigest;
    std::optional<std::string> bundleID;
    bool readFrom(protobuf::Reader &reader) override;
    void writeTo(protobuf::Writer &writer) const override;
    std::string className() const override { return "TMRSetIconMessage"; }
};

// --- The parts of a set-state message ---

// One supported command: its number and whether it is enabled.
struct TMRSupportedCommand {
    uint32_t command = 0;
    bool enabled = true;
    bool operator==(const TMRSupportedCommand &) const = default;
};
Bytes TMRSupportedCommandsToProtobuf(const std::vector<TMRSupportedCommand> &commands);
// Nothing when the bytes do not decode.
std::optional<std::vector<TMRSupportedCommand>> TMRSupportedCommandsFromProtobuf(const Bytes &data);
// As the platform's now-playing service takes them: [{"command", "enabled"}].
Value TMRSupportedCommandsValue(const std::vector<TMRSupportedCommand> &commands);

// The phone's now-playing application.
class TMRNowPlayingApplicationInfo {
  public:
    std::string companionBundleIdentifier;  // empty: none plays
    std::string zidizBundleIdentifier;      // the wrist app that stands for it
    std::string localizedDisplayName;
    uint32_t playbackState = 0;  // the now-playing service's playback states
    std::optional<Bytes> iconDigest;

    Bytes data() const;
    static std::optional<TMRNowPlayingApplicationInfo> createWithData(const Bytes &data);
    bool operator==(const TMRNowPlayingApplicationInfo &) const = default;
};

// The now-playing info as a binary property list, and back (a dictionary only).
Bytes TMRNowPlayingInfoToData(const Value &info);
std::optional<Value> TMRNowPlayingInfoFromData(const Bytes &data);

}  // namespace platform::mediaremote
