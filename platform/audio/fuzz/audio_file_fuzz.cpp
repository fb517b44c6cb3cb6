// Any bytes as a WAVE file to open, ask about and read: never a crash. The bytes live
// in a memory file, so nothing is left on disk.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/audio_file.h"

using namespace platform::audio;

// Covers the three ways into an opened file: raw bytes, properties and packets. Results are
// ignored except where they end a loop, and 0 is returned whatever happens.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    const int fd = memfd_create("audio-file-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    AudioFileID file = nullptr;
    // The service takes a path, so the memory file is reached through its descriptor's entry in
    // /proc. Opening that gives a fresh offset at 0, unaffected by the write above.
    if (AudioFileOpenURL("/proc/self/fd/" + std::to_string(fd), kAudioFileReadPermission, 0, &file) == kAudioNoErr) {
        AudioStreamBasicDescription format;
        AudioFileGetDataFormat(file, &format);
        std::vector<uint8_t> buffer(4096);
        for (int64_t at = 0; at < 64 * 1024; at += 4096) {
            // Rounds the room down to whole frames: with 6-byte frames, 4096 becomes 4092.
            uint32_t bytes = static_cast<uint32_t>(buffer.size() / format.mBytesPerFrame * format.mBytesPerFrame);
            if (AudioFileReadBytes(file, false, at, &bytes, buffer.data()) != kAudioNoErr || bytes == 0) break;
        }
        for (AudioFilePropertyID id : {kAudioFilePropertyDataFormat, kAudioFilePropertyAudioDataByteCount,
                                       kAudioFilePropertyAudioDataPacketCount, kAudioFilePropertyEstimatedDuration}) {
            uint8_t value[40];
            uint32_t room = sizeof value;
            AudioFileGetProperty(file, id, &room, value);
        }
        // One description per byte of buffer, enough even if packets were a single byte long.
        std::vector<AudioStreamPacketDescription> descriptions(buffer.size());
        for (int64_t packet = 0;; ) {
            uint32_t bytes = static_cast<uint32_t>(buffer.size());
            uint32_t packets = static_cast<uint32_t>(descriptions.size());
            if (AudioFileReadPacketData(file, false, &bytes, descriptions.data(), packet, &packets, buffer.data()) !=
                    kAudioNoErr ||
                packets == 0)
                break;
            // At least one packet is added each pass, so the loop moves on until a read fails or
            // gives none.
            packet += packets;
        }
        AudioFileClose(file);
    }
    ::close(fd);
    return 0;
}
