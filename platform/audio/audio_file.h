#pragma once
// The audio file service: WAVE files of linear PCM (16-bit integer or
// 32-bit float, interleaved, little-endian) written and read by byte
// offset of their audio data, over libsndfile. A file is made whole only
// at close: until then it holds what was written so far.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"

namespace platform::audio {

inline constexpr uint32_t kAudioFileWAVEType = 0x57415645;  // 'WAVE'
inline constexpr uint32_t kAudioFileFlags_EraseFile = 1;
inline constexpr uint32_t kAudioFileReadPermission = 1;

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
OSStatus AudioFileOpenURL(const std::string &path, uint32_t permissions, uint32_t fileTypeHint, AudioFileID *outFile);
// Writes whole frames at a byte offset of the audio data (the end, or any
// place before it); *ioNumBytes becomes the bytes written.
OSStatus AudioFileWriteBytes(AudioFileID file, bool useCache, int64_t startingByte, uint32_t *ioNumBytes,
                             const void *buffer);
OSStatus AudioFileReadBytes(AudioFileID file, bool useCache, int64_t startingByte, uint32_t *ioNumBytes, void *buffer);
OSStatus AudioFileGetDataFormat(AudioFileID file, AudioStreamBasicDescription *outFormat);
// Bytes of audio data.
OSStatus AudioFileGetAudioDataByteCount(AudioFileID file, uint64_t *outBytes);
OSStatus AudioFileClose(AudioFileID file);

}  // namespace platform::audio
