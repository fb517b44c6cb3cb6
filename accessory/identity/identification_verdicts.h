#pragma once
// What an identification verdict is made of: the refusal reasons, and the
// feature message lists with which features claim the control messages an
// accessory declares. A list is constant rows {message ID, direction (0 the
// accessory sends it, 1 it receives it), required}.
//
// The lists the identification gate runs claim their messages; the others
// only answer, after identification, whether their feature was declared.
// A feature adds its list here.

#include <cstdint>
#include <span>

namespace accessory {

enum Acp2IdentificationRejectReason : uint8_t {
    kAcp2RejectNoError = 0,
    kAcp2RejectUnsupported = 1,
    kAcp2RejectRequiredInfoMissing = 2,
    kAcp2RejectDuplicateID = 3,
    kAcp2RejectDuplicateData = 4,
    kAcp2RejectRepeatedParam = 5,
    kAcp2RejectOutOfRange = 6,
    kAcp2RejectInvalidLength = 7,
    kAcp2RejectInvalidString = 8,
    kAcp2RejectGroupParseError = 9,
    kAcp2RejectParamParseError = 10,
    kAcp2RejectOptionalMsgNotValidWithoutRequiredMsgs = 11,
    kAcp2RejectNotValidWithoutRequiredTransport = 12,
    kAcp2RejectNotValidOnTransport = 13,
    kAcp2RejectNotValidWithoutAssociatedData = 14,
    kAcp2RejectInvalidData = 15,
    kAcp2RejectFeatureNotSupportedByClass = 16,
};

// "NoError" … "FeatureNotSupportedByClass"; "def" above 16.
const char *Acp2RejectName(uint32_t reason);

enum : uint32_t {
    kAcp2MsgSentByAccessory = 0,
    kAcp2MsgRcvdByAccessory = 1,
};

struct Acp2FeatureMsgID {
    uint32_t msgID;
    uint32_t direction;
    uint32_t required;
};
using Acp2FeatureMsgList = std::span<const Acp2FeatureMsgID>;

// --- Lists the identification gate runs ---
inline constexpr Acp2FeatureMsgID kAcp2BTComponentInformationMsgList[] = {{0x4E01, 0, 0}};
inline constexpr Acp2FeatureMsgID kAcp2BTConnectionUpdatesMsgList[] = {{0x4E03, 0, 1}, {0x4E04, 1, 1}, {0x4E05, 0, 1}};
inline constexpr Acp2FeatureMsgID kAcp2DeviceInformationMsgList[] = {{0x4E09, 1, 0}, {0x4E0A, 1, 0}, {0x4E0B, 1, 0},
                                                                     {0x4E0C, 1, 0}, {0x4E0D, 1, 0}, {0x4E0E, 1, 0}};
inline constexpr Acp2FeatureMsgID kAcp2EAProtocolsMsgList[] = {{0xEA00, 1, 1}, {0xEA01, 1, 1}, {0xEA03, 0, 0}};
inline constexpr Acp2FeatureMsgID kAcp2AppLaunchMsgList[] = {{0xEA02, 0, 1}};
inline constexpr Acp2FeatureMsgID kAcp2HIDMsgList[] = {{0x6800, 0, 1}, {0x6801, 1, 1}, {0x6802, 0, 1}, {0x6803, 0, 1},
                                                       {0x6804, 1, 0}, {0x6805, 0, 0}, {0x6807, 1, 0}};
inline constexpr Acp2FeatureMsgID kAcp2HIDOptionalMsgList[] = {{0x6806, 1, 0}};

// --- Lists that only answer whether their feature was declared ---
inline constexpr Acp2FeatureMsgID kAcp2USBHostModeMsgList[] = {{0x7E00, 0, 1}, {0x7E01, 1, 1}, {0x7E02, 0, 0}};
inline constexpr Acp2FeatureMsgID kAcp2LocationMsgList[] = {{0xFFFA, 1, 1}, {0xFFFB, 0, 1}, {0xFFFC, 1, 1},
                                                            {0xFFF0, 1, 0}};
inline constexpr Acp2FeatureMsgID kAcp2BTPairingMsgList[] = {{0xB100, 1, 1}, {0xB101, 1, 1}, {0xB102, 0, 1},
                                                             {0xB103, 0, 1}, {0xB104, 1, 1}, {0xB105, 0, 1},
                                                             {0xB106, 1, 1}, {0xB107, 1, 1}};
inline constexpr Acp2FeatureMsgID kAcp2WiFiMsgList[] = {{0x5702, 1, 1}, {0x5703, 0, 1}};
inline constexpr Acp2FeatureMsgID kAcp2CameraMsgList[] = {{0xCC00, 1, 1}, {0xCC01, 1, 1}, {0xCC02, 1, 1},
                                                          {0xCC03, 0, 1}, {0xCC04, 1, 1}, {0xCC05, 1, 1},
                                                          {0xCC06, 1, 0}, {0xCC07, 1, 0}, {0xCC08, 1, 0}};
inline constexpr Acp2FeatureMsgID kAcp2DigitalAudioMsgList[] = {{0xDA00, 0, 1}, {0xDA01, 1, 1}, {0xDA02, 0, 1}};
inline constexpr Acp2FeatureMsgID kAcp2VehicleStatusMsgList[] = {{0xA100, 1, 1}, {0xA101, 0, 1}, {0xA102, 1, 1}};

}  // namespace accessory
