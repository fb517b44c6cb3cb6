#pragma once
// Audio stream formats: the 40-byte stream description of linear PCM and
// the statuses of the audio services.

#include <cstdint>

namespace platform::audio {

using OSStatus = int32_t;

inline constexpr OSStatus kAudioNoErr = 0;
inline constexpr OSStatus kAudioParamError = -50;
inline constexpr OSStatus kAudioFileUnspecifiedError = 0x7768743f;       // 'wht?'
inline constexpr OSStatus kAudioFileUnsupportedDataFormatError = 0x666d743f;  // 'fmt?'
inline constexpr OSStatus kAudioFilePermissionsError = 0x70726d3f;       // 'prm?'
inline constexpr OSStatus kAudioFileNotOpenError = -38;
inline constexpr OSStatus kAudioFileEndOfFileError = -39;
inline constexpr OSStatus kAudioFilePositionError = -40;
inline constexpr OSStatus kAudioFileFileNotFoundError = -43;
inline constexpr OSStatus kAudioFileUnsupportedPropertyError = 0x7074793f;  // 'pty?'
inline constexpr OSStatus kAudioFileBadPropertySizeError = 0x2173697a;     // '!siz'

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6c70636d;  // 'lpcm'
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = 0;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 0;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Where one packet lies in the audio data.
struct AudioStreamPacketDescription {
    int64_t mStartOffset = 0;
    uint32_t mVariableFramesInPacket = 0;
    uint32_t mDataByteSize = 0;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16);

// Packed interleaved signed 16-bit or 32-bit float PCM.
AudioStreamBasicDescription linearPCMFormat(double sampleRate, uint32_t channels, bool isFloat);

}  // namespace platform::audio
