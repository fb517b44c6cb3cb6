/*
 * Reads and writes WAVE files through libsndfile behind a handle that callers pass to each later
 * call. Creating or opening checks the format, gives the library a descriptor that it then owns,
 * and ends in wrap, which makes the handle. Byte and packet offsets are turned into frames, since
 * the library seeks and counts in those. Calls that move or measure the library's position hold
 * the handle's lock; closing destroys the handle with its lock, so it must come after every other
 * call has returned.
 */
#include "platform/audio/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform::audio {

struct OpaqueAudioFile {
    // Held across a seek and the transfer that follows it: the library keeps its position in the
    // file, so two threads without the lock would read or write at each other's offsets.
    std::mutex mutex;
    SNDFILE *file = nullptr;
    // Set by wrap and not changed afterwards, which is why calls that need only the format read it
    // without the lock.
    AudioStreamBasicDescription format;
    bool writable = false;
};

namespace {

// Accepts only descriptions whose sizes agree with each other. For 16-bit stereo, bytes per frame
// must be 16 / 8 * 2 = 4, and bytes per packet the same. Refusing zero channels also keeps the
// frame size above zero, which the read and write calls divide by.
bool supported(const AudioStreamBasicDescription &f) {
    if (f.mFormatID != kAudioFormatLinearPCM || f.mChannelsPerFrame == 0 || f.mChannelsPerFrame > 8) return false;
    if (f.mSampleRate < 1000 || f.mSampleRate > 384000) return false;
    if (f.mFormatFlags & (kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved)) return false;
    const bool isFloat = f.mFormatFlags & kAudioFormatFlagIsFloat;
    const uint32_t bits = isFloat ? 32 : 16;
    return f.mBitsPerChannel == bits && f.mBytesPerFrame == bits / 8 * f.mChannelsPerFrame &&
           f.mFramesPerPacket == 1 && f.mBytesPerPacket == f.mBytesPerFrame;
}

SF_INFO infoFor(const AudioStreamBasicDescription &f) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(f.mSampleRate);
    info.channels = static_cast<int>(f.mChannelsPerFrame);
    info.format = SF_FORMAT_WAV | ((f.mFormatFlags & kAudioFormatFlagIsFloat) ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
    return info;
}

// Takes over sf on success: from then on AudioFileClose is what releases it and the handle.
// *outFile is set only on success.
OSStatus wrap(SNDFILE *sf, const AudioStreamBasicDescription &format, bool writable, AudioFileID *outFile) {
    if (!sf) return kAudioFileUnspecifiedError;
    // Each write leaves a file whose header is right, should the writer end.
    if (writable) sf_command(sf, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    auto *file = new OpaqueAudioFile;
    file->file = sf;
    file->format = format;
    file->writable = writable;
    *outFile = file;
    return kAudioNoErr;
}

// A regular file, from now on read and written with waits as usual.
bool plainFile(int fd) {
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be used even if the path is changed meanwhile. On false the descriptor is still open
    // and the caller closes it.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Frames of audio data; the caller holds the file's lock.
sf_count_t frameCount(OpaqueAudioFile *file) {
    // A file opened for reading keeps the count its header gave, which the
    // library answers without moving in the file.
    if (!file->writable) {
        // The command returns 0 when it succeeds; after a failure the count is found by seeking,
        // as for a written file.
        SF_INFO info{};
        if (sf_command(file->file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info) == 0) return info.frames;
    }
    // Measuring means moving to the end, so the old position is put back. A failed seek gives a
    // negative count, which callers must test before using it as a size.
    const sf_count_t at = sf_seek(file->file, 0, SEEK_CUR);
    const sf_count_t end = sf_seek(file->file, 0, SEEK_END);
    if (at >= 0) sf_seek(file->file, at, SEEK_SET);
    return end;
}

// The size of a property a linear PCM WAVE file answers, or 0.
uint32_t propertySize(AudioFilePropertyID id) {
    // These sizes must match what AudioFileGetProperty copies from: 40 bytes for the format, 8 for
    // a count or the duration, 4 for the rest. A larger size here would make its memcpy read past
    // the source. A property added here needs a case there too, or it is answered as a packet
    // count.
    switch (id) {
        case kAudioFilePropertyDataFormat: return sizeof(AudioStreamBasicDescription);
        case kAudioFilePropertyAudioDataByteCount:
        case kAudioFilePropertyAudioDataPacketCount: return sizeof(uint64_t);
        case kAudioFilePropertyEstimatedDuration: return sizeof(double);
        case kAudioFilePropertyFileFormat:
        case kAudioFilePropertyMaximumPacketSize:
        case kAudioFilePropertyPacketSizeUpperBound:
        case kAudioFilePropertyBitRate:
        case kAudioFilePropertyIsOptimized:
        case kAudioFilePropertyDeferSizeUpdates: return sizeof(uint32_t);
        default: return 0;
    }
}

}  // namespace

// A packet is one frame, so both sizes are equal: float stereo gives 32 / 8 * 2 = 8 bytes for
// each. Nothing is checked here; a description for a new file still has to pass supported.
AudioStreamBasicDescription linearPCMFormat(double sampleRate, uint32_t channels, bool isFloat) {
    AudioStreamBasicDescription f;
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
    f.mBitsPerChannel = isFloat ? 32 : 16;
    f.mChannelsPerFrame = channels;
    f.mBytesPerFrame = f.mBitsPerChannel / 8 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

OSStatus AudioFileCreateWithURL(const std::string &path, uint32_t fileType, const AudioStreamBasicDescription &format,
                                uint32_t flags, AudioFileID *outFile) {
    if (!outFile || path.empty()) return kAudioParamError;
    if (fileType != kAudioFileWAVEType || !supported(format)) return kAudioFileUnsupportedDataFormatError;
    // Opened without waiting: a pipe or device at the path would hold the
    // writer until another process came to its other end.
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                     ((flags & kAudioFileFlags_EraseFile) ? O_TRUNC : O_EXCL);
    // Without the erase flag O_EXCL makes an existing path fail with EEXIST; with it the old
    // contents are gone as soon as the open succeeds. O_NOFOLLOW refuses a symbolic link at the
    // end of the path with ELOOP, and O_NONBLOCK makes a pipe without a reader fail with ENXIO,
    // which is why both codes are tested below.
    const int fd = ::open(path.c_str(), mode, 0644);
    if (fd < 0) return errno == EEXIST || errno == EACCES || errno == ELOOP || errno == ENXIO
                           ? kAudioFilePermissionsError
                           : kAudioFileUnspecifiedError;
    if (!plainFile(fd)) {
        ::close(fd);
        return kAudioFilePermissionsError;
    }
    SF_INFO info = infoFor(format);
    // Given the descriptor to close, the library closes it also when it
    // fails: closing it again here could close another thread's.
    SNDFILE *sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf) return kAudioFileUnspecifiedError;
    return wrap(sf, format, true, outFile);
}

OSStatus AudioFileCreateWithDescriptor(int fd, uint32_t fileType, const AudioStreamBasicDescription &format,
                                       AudioFileID *outFile) {
    if (!outFile || fd < 0) return kAudioParamError;
    if (fileType != kAudioFileWAVEType || !supported(format)) return kAudioFileUnsupportedDataFormatError;
    // The library closes the descriptor it is given, so it gets a duplicate and the caller's stays
    // open. The two share one file offset, so writing through the handle also moves the caller's
    // position.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return kAudioFileUnspecifiedError;
    // Old contents are dropped and the offset rewound so that the header begins at byte 0. A pipe
    // or a descriptor opened only for reading cannot be truncated and is turned away here.
    if (::ftruncate(own, 0) != 0 || ::lseek(own, 0, SEEK_SET) != 0) {
        ::close(own);
        return kAudioFilePermissionsError;
    }
    SF_INFO info = infoFor(format);
    SNDFILE *sf = sf_open_fd(own, SFM_WRITE, &info, SF_TRUE);  // closes own when it fails
    if (!sf) return kAudioFileUnspecifiedError;
    return wrap(sf, format, true, outFile);
}

OSStatus AudioFileOpenURL(const std::string &path, uint32_t, uint32_t, AudioFileID *outFile) {
    if (!outFile || path.empty()) return kAudioParamError;
    // Opening a pipe for reading would otherwise wait for a writer; this way it opens at once and
    // plainFile refuses it. Symbolic links are followed here, unlike on creation.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? kAudioFileFileNotFoundError : kAudioFilePermissionsError;
    if (!plainFile(fd)) {
        ::close(fd);
        return kAudioFileUnsupportedDataFormatError;
    }
    SF_INFO info{};
    SNDFILE *sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);  // closes fd when it fails
    if (!sf) return kAudioFileUnsupportedDataFormatError;
    // The library opens many more kinds of file than this service handles, so container, sample
    // type and channel count are checked once the header is read. From here on the descriptor
    // belongs to sf, and a refusal must go through sf_close.
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if ((info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV || (sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_FLOAT) ||
        info.channels <= 0 || info.channels > 8) {
        sf_close(sf);
        return kAudioFileUnsupportedDataFormatError;
    }
    return wrap(sf, linearPCMFormat(info.samplerate, static_cast<uint32_t>(info.channels), sub == SF_FORMAT_FLOAT),
                false, outFile);
}

// Overwrites or extends the audio data but never leaves a gap: the start may be at most the
// current end. With 4-byte frames and 10 frames stored, byte 40 appends, byte 44 is refused and
// byte 42 fails the whole-frame test.
OSStatus AudioFileWriteBytes(AudioFileID file, bool, int64_t startingByte, uint32_t *ioNumBytes, const void *buffer) {
    if (!file || !ioNumBytes || (*ioNumBytes && !buffer) || startingByte < 0) return kAudioParamError;
    std::lock_guard lock(file->mutex);
    if (!file->writable) return kAudioFilePermissionsError;
    const uint32_t frameBytes = file->format.mBytesPerFrame;
    if (startingByte % frameBytes != 0) return kAudioFilePositionError;
    // A trailing part of a frame is left out: 10 bytes with 4-byte frames writes 2 frames and
    // reports 8 bytes.
    const sf_count_t frames = *ioNumBytes / frameBytes;
    const sf_count_t end = sf_seek(file->file, 0, SEEK_END);
    if (end < 0 || startingByte / frameBytes > end) return kAudioFilePositionError;
    if (sf_seek(file->file, startingByte / frameBytes, SEEK_SET) < 0) return kAudioFilePositionError;
    // The call has to match the stored sample type, because the buffer is raw bytes and is read as
    // samples of that type.
    const sf_count_t written = (file->format.mFormatFlags & kAudioFormatFlagIsFloat)
                                   ? sf_writef_float(file->file, static_cast<const float *>(buffer), frames)
                                   : sf_writef_short(file->file, static_cast<const short *>(buffer), frames);
    *ioNumBytes = static_cast<uint32_t>(written * frameBytes);
    // After a short write the caller gets an error together with the number of bytes that did go
    // in.
    return written == frames ? kAudioNoErr : kAudioFileUnspecifiedError;
}

OSStatus AudioFileReadBytes(AudioFileID file, bool, int64_t startingByte, uint32_t *ioNumBytes, void *buffer) {
    if (!file || !ioNumBytes || (*ioNumBytes && !buffer) || startingByte < 0) return kAudioParamError;
    std::lock_guard lock(file->mutex);
    const uint32_t frameBytes = file->format.mBytesPerFrame;
    if (startingByte % frameBytes != 0) return kAudioFilePositionError;
    // The library refuses a seek past the last frame, which is reported as the end of the file
    // with 0 bytes. A seek to exactly the end succeeds, and the empty read then gives the same
    // status.
    const sf_count_t at = sf_seek(file->file, startingByte / frameBytes, SEEK_SET);
    if (at < 0) {
        *ioNumBytes = 0;
        return kAudioFileEndOfFileError;
    }
    const sf_count_t frames = *ioNumBytes / frameBytes;
    const sf_count_t read = (file->format.mFormatFlags & kAudioFormatFlagIsFloat)
                                ? sf_readf_float(file->file, static_cast<float *>(buffer), frames)
                                : sf_readf_short(file->file, static_cast<short *>(buffer), frames);
    *ioNumBytes = static_cast<uint32_t>(std::max<sf_count_t>(read, 0) * frameBytes);
    // A partly filled read is a success: asking for 40 bytes at byte 32 of 40 gives 8 bytes and no
    // error. A request smaller than one frame reads nothing and is no error either.
    return read == 0 && frames > 0 ? kAudioFileEndOfFileError : kAudioNoErr;
}

OSStatus AudioFileGetDataFormat(AudioFileID file, AudioStreamBasicDescription *outFormat) {
    if (!file || !outFormat) return kAudioParamError;
    *outFormat = file->format;
    return kAudioNoErr;
}

OSStatus AudioFileGetAudioDataByteCount(AudioFileID file, uint64_t *outBytes) {
    if (!file || !outBytes) return kAudioParamError;
    std::lock_guard lock(file->mutex);
    const sf_count_t end = frameCount(file);
    if (end < 0) return kAudioFileUnspecifiedError;
    *outBytes = static_cast<uint64_t>(end) * file->format.mBytesPerFrame;
    return kAudioNoErr;
}

OSStatus AudioFileGetPropertyInfo(AudioFileID file, AudioFilePropertyID propertyID, uint32_t *outDataSize,
                                  uint32_t *isWritable) {
    if (!file) return kAudioFileNotOpenError;
    // The dictionary is sized here and not in propertySize, because AudioFileGetProperty relies on
    // that function to refuse it; it would otherwise copy raw bytes where an object is expected.
    const uint32_t size =
        propertyID == kAudioFilePropertyInfoDictionary ? uint32_t{sizeof(void *)} : propertySize(propertyID);
    if (size == 0) return kAudioFileUnsupportedPropertyError;
    if (outDataSize) *outDataSize = size;
    if (isWritable) *isWritable = 0;
    return kAudioNoErr;
}

OSStatus AudioFileGetProperty(AudioFileID file, AudioFilePropertyID propertyID, uint32_t *ioDataSize, void *outData) {
    if (!file) return kAudioFileNotOpenError;
    if (!ioDataSize || !outData) return kAudioParamError;
    const uint32_t size = propertySize(propertyID);
    if (size == 0) return kAudioFileUnsupportedPropertyError;
    if (*ioDataSize < size) return kAudioFileBadPropertySizeError;
    const AudioStreamBasicDescription &f = file->format;
    // One holder for each width of answer. The source pointer starts at the 32-bit one, so cases
    // that answer with a word only set it, while the others must also redirect the pointer.
    uint64_t wide = 0;
    uint32_t word = 0;
    double real = 0;
    const void *from = &word;
    switch (propertyID) {
        case kAudioFilePropertyDataFormat: from = &f; break;
        case kAudioFilePropertyFileFormat: word = kAudioFileWAVEType; break;
        case kAudioFilePropertyMaximumPacketSize:
        case kAudioFilePropertyPacketSizeUpperBound: word = f.mBytesPerPacket; break;
        case kAudioFilePropertyBitRate: {
            // A read file's header may name a rate whose bits per second
            // pass 32 bits: those are held to the most a word says.
            const double bits = f.mSampleRate * f.mBytesPerFrame * 8;
            // 16-bit stereo at 44100 gives 44100 * 4 * 8 = 1411200. The comparison comes before
            // the cast because converting a double outside the range of the integer type is
            // undefined.
            word = bits >= 4294967295.0 ? UINT32_MAX : bits > 0 ? static_cast<uint32_t>(bits) : 0;
            break;
        }
        case kAudioFilePropertyIsOptimized: word = 1; break;
        case kAudioFilePropertyDeferSizeUpdates: word = 0; break;
        default: {
            // The counts and the duration follow the data written so far.
            std::lock_guard lock(file->mutex);
            const sf_count_t frames = frameCount(file);
            if (frames < 0) return kAudioFileUnspecifiedError;
            if (propertyID == kAudioFilePropertyEstimatedDuration) {
                real = static_cast<double>(frames) / f.mSampleRate;
                from = &real;
            } else {
                // A packet is one frame, so the packet count is the frame count itself. For 22050
                // frames of 16-bit stereo at 44100 the answers are 22050 packets, 88200 bytes and
                // 0.5 seconds.
                wide = static_cast<uint64_t>(frames) *
                       (propertyID == kAudioFilePropertyAudioDataByteCount ? f.mBytesPerFrame : 1);
                from = &wide;
            }
        }
    }
    std::memcpy(outData, from, size);
    *ioDataSize = size;
    return kAudioNoErr;
}

OSStatus AudioFileCopyPropertyValue(AudioFileID file, AudioFilePropertyID propertyID, Value *outValue) {
    if (!file) return kAudioFileNotOpenError;
    if (!outValue) return kAudioParamError;
    if (propertyID != kAudioFilePropertyInfoDictionary) return kAudioFileUnsupportedPropertyError;
    double duration = 0;
    uint32_t size = sizeof duration;
    // Has to come before the lock below: this call locks the same mutex, which is not recursive,
    // and would deadlock if it were already held.
    if (const OSStatus status = AudioFileGetProperty(file, kAudioFilePropertyEstimatedDuration, &size, &duration))
        return status;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", duration);
    Value::Dictionary info{{"approximate duration in seconds", Value(std::string(text))}};
    const std::pair<int, const char *> texts[] = {
        {SF_STR_TITLE, "title"}, {SF_STR_ARTIST, "artist"}, {SF_STR_ALBUM, "album"}, {SF_STR_COMMENT, "comments"}};
    std::lock_guard lock(file->mutex);
    // Missing and empty texts leave their key out of the dictionary. The returned pointer belongs
    // to the library, so the text is copied while the lock is held.
    for (const auto &[kind, key] : texts)
        if (const char *value = sf_get_string(file->file, kind); value && *value) info[key] = Value(std::string(value));
    *outValue = Value(std::move(info));
    return kAudioNoErr;
}

OSStatus AudioFileReadPacketData(AudioFileID file, bool, uint32_t *ioNumBytes,
                                 AudioStreamPacketDescription *outPacketDescriptions, int64_t startingPacket,
                                 uint32_t *ioNumPackets, void *outBuffer) {
    if (!file) return kAudioFileNotOpenError;
    if (!ioNumBytes || !ioNumPackets || startingPacket < 0 || (*ioNumBytes && !outBuffer)) return kAudioParamError;
    std::lock_guard lock(file->mutex);
    // With 4-byte packets, 3 packets asked for and room for 10 bytes, 10 / 4 = 2 packets are read.
    const uint32_t packetBytes = file->format.mBytesPerPacket;
    // Whole packets only: as many as asked and as fit in the room given.
    const sf_count_t wanted = std::min<sf_count_t>(*ioNumPackets, *ioNumBytes / packetBytes);
    *ioNumBytes = 0;
    *ioNumPackets = 0;
    // Both counts are already zero, so this return and the error returns below report nothing
    // read.
    if (wanted == 0) return kAudioNoErr;
    const sf_count_t frames = frameCount(file);
    if (frames < 0) return kAudioFileUnspecifiedError;
    // Packet and frame numbers are the same here, so the start is compared with the frame count
    // and passed to the seek unscaled.
    if (startingPacket >= frames) return kAudioFileEndOfFileError;
    if (sf_seek(file->file, startingPacket, SEEK_SET) < 0) return kAudioFilePositionError;
    const sf_count_t read = (file->format.mFormatFlags & kAudioFormatFlagIsFloat)
                                ? sf_readf_float(file->file, static_cast<float *>(outBuffer), wanted)
                                : sf_readf_short(file->file, static_cast<short *>(outBuffer), wanted);
    if (read <= 0) return kAudioFileEndOfFileError;
    if (outPacketDescriptions) {
        // Descriptions outweigh the samples of small packets, so each is
        // written as two words: its offset and a tail every packet shares.
        constexpr size_t kTail = offsetof(AudioStreamPacketDescription, mVariableFramesInPacket);
        // Stops the build if the description's layout changes so that the two words no longer
        // cover it exactly.
        static_assert(sizeof(AudioStreamPacketDescription) == kTail + sizeof(uint64_t));
        AudioStreamPacketDescription same;
        same.mDataByteSize = packetBytes;
        uint64_t tail;
        std::memcpy(&tail, reinterpret_cast<const char *>(&same) + kTail, sizeof tail);
        auto *out = reinterpret_cast<char *>(outPacketDescriptions);
        for (sf_count_t i = 0; i < read; ++i, out += sizeof(AudioStreamPacketDescription)) {
            // Offsets count from the start of outBuffer, not of the file: reading from packet 100
            // with 4-byte packets still gives 0, 4, 8. The caller's array needs room for each
            // packet read.
            const int64_t offset = i * packetBytes;
            std::memcpy(out, &offset, sizeof offset);
            std::memcpy(out + kTail, &tail, sizeof tail);
        }
    }
    *ioNumBytes = static_cast<uint32_t>(read * packetBytes);
    *ioNumPackets = static_cast<uint32_t>(read);
    return kAudioNoErr;
}

// The library closes its descriptor along with the file. The handle is deleted even when an error
// is returned, so a failed close must not be tried again.
OSStatus AudioFileClose(AudioFileID file) {
    if (!file) return kAudioFileNotOpenError;
    const int status = sf_close(file->file);
    delete file;
    return status == 0 ? kAudioNoErr : kAudioFileUnspecifiedError;
}

}  // namespace platform::audio
