#pragma once
// The audio file service: WAVE files of linear PCM (16-bit integer or
// 32-bit float, interleaved, little-endian) written and read by byte
// offset of their audio data, over libsndfile. A file is made whole only
// at close: until then it holds what was written so far.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/value/value.h"

namespace platform::audio {

inline constexpr uint32_t kAudioFileWAVEType = 0x57415645;  // 'WAVE'
inline constexpr uint32_t kAudioFileFlags_EraseFile = 1;
inline constexpr uint32_t kAudioFileReadPermission = 1;

using AudioFilePropertyID = uint32_t;
inline constexpr AudioFilePropertyID kAudioFilePropertyFileFormat = 0x66666d74;  // 'ffmt'
inline constexpr AudioFilePropertyID kAudioFilePropertyDataFormat = 0x64666d74;  // 'dfmt'
inline constexpr AudioFilePropertyID kAudioFilePropertyAudioDataByteCount = 0x62636e74;  // 'bcnt'
inline constexpr AudioFilePropertyID kAudioFilePropertyAudioDataPacketCount = 0x70636e74;  // 'pcnt'
inline constexpr AudioFilePropertyID kAudioFilePropertyMaximumPacketSize = 0x70737a65;  // 'psze'
inline constexpr AudioFilePropertyID kAudioFilePropertyPacketSizeUpperBound = 0x706b7562;  // 'pkub'
inline constexpr AudioFilePropertyID kAudioFilePropertyEstimatedDuration = 0x65647572;  // 'edur'
inline constexpr AudioFilePropertyID kAudioFilePropertyBitRate = 0x62726174;  // 'brat'
inline constexpr AudioFilePropertyID kAudioFilePropertyIsOptimized = 0x6f70746d;  // 'optm'
inline constexpr AudioFilePropertyID kAudioFilePropertyDeferSizeUpdates = 0x64737a75;  // 'dszu'
// An object property: the information dictionary (AudioFileCopyPropertyValue).
inline constexpr AudioFilePropertyID kAudioFilePropertyInfoDictionary = 0x696e666f;  // 'info'

struct OpaqueAudioFile;
using AudioFileID = OpaqueAudioFile *;

// Creates the file at path; an existing file is replaced only with
// kAudioFileFlags_EraseFile (else kAudioFilePermissionsError). Only linear
// PCM in a WAVE file.
OSStatus AudioFileCreateWithURL(const std::string &path, uint32_t fileType, const AudioStreamBasicDescription &format,
                                uint32_t flags, AudioFileID *outFile);
// The same on a descriptor the caller opened (the file is then written
// through it; the caller keeps its own descriptor).
OSStatus AudioFileCreateWithDescriptor(int fd, uint32_t fileType, const AudioStreamBasicDescription &format,
                                       AudioFileID *outFile);
// The type hint only helps find the type; the file's own header decides.
OSStatus AudioFileOpenURL(const std::string &path, uint32_t permissions, uint32_t fileTypeHint, AudioFileID *outFile);
// Writes whole frames at a byte offset of the audio data (the end, or any
// place before it); *ioNumBytes becomes the bytes written.
OSStatus AudioFileWriteBytes(AudioFileID file, bool useCache, int64_t startingByte, uint32_t *ioNumBytes,
                             const void *buffer);
OSStatus AudioFileReadBytes(AudioFileID file, bool useCache, int64_t startingByte, uint32_t *ioNumBytes, void *buffer);
OSStatus AudioFileGetDataFormat(AudioFileID file, AudioStreamBasicDescription *outFormat);
// Bytes of audio data.
OSStatus AudioFileGetAudioDataByteCount(AudioFileID file, uint64_t *outBytes);
// The size of a property's value and whether it can be set; codes a WAVE
// file of linear PCM has no answer for give kAudioFileUnsupportedPropertyError.
OSStatus AudioFileGetPropertyInfo(AudioFileID file, AudioFilePropertyID propertyID, uint32_t *outDataSize,
                                  uint32_t *isWritable);
// Copies the value into outData; *ioDataSize must be at least the value's
// size (else kAudioFileBadPropertySizeError) and becomes the bytes copied.
OSStatus AudioFileGetProperty(AudioFileID file, AudioFilePropertyID propertyID, uint32_t *ioDataSize, void *outData);
// The value of an object property: for 'info' a dictionary of strings, the
// estimated duration under "approximate duration in seconds" and the file's
// own texts ("title", "artist", "album", "comments") where it has them.
// AudioFileGetProperty refuses object properties; AudioFileGetPropertyInfo
// gives the size of a reference to the object.
OSStatus AudioFileCopyPropertyValue(AudioFileID file, AudioFilePropertyID propertyID, Value *outValue);
// Reads up to *ioNumPackets packets from startingPacket, no more than
// *ioNumBytes bytes; both become what was read. Each packet read gets a
// description when outPacketDescriptions is given. Past the end reads 0
// packets with kAudioFileEndOfFileError.
OSStatus AudioFileReadPacketData(AudioFileID file, bool useCache, uint32_t *ioNumBytes,
                                 AudioStreamPacketDescription *outPacketDescriptions, int64_t startingPacket,
                                 uint32_t *ioNumPackets, void *outBuffer);
OSStatus AudioFileClose(AudioFileID file);

}  // namespace platform::audio
