// Requests of any shape to one audio file server connection: types,
// selectors, read sizes and starting packets, and URL texts. Every request
// gets a status, and the connection stays usable.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "media/avhostd/audio_file_connection.h"
#include "platform/audio/audio_file.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/medialib/persistent_url.h"
#include "platform/paths/paths.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;
namespace audio = platform::audio;

constexpr uint64_t kItem = 0x5A01;

// The last three are types the server does not know and should answer with '!msg'.
const char *const kTypes[] = {"open", "clos", "info", "prop", "read", "rea", "OPEN", ""};
// Covers both property forms, plus "zzzz", which propertyForm rejects.
const char *const kSelectors[] = {"dfmt", "info", "aart", "loud", "bcnt", "pcnt", "psze", "mgic",
                                  "edur", "brat", "pkub", "zzzz", "ffmt", "optm", "dszu", "frpk"};

// Up to four characters, a short text padded with spaces.
uint64_t code(const char *text) {
    uint64_t value = 0;
    bool ended = false;
    for (int i = 0; i < 4; ++i) {
        // Once set, ended short-circuits the test, so nothing is read past the terminator. "rea"
        // becomes 0x72656120 and "" becomes 0x20202020.
        ended = ended || !text[i];
        value = value << 8 | static_cast<uint8_t>(ended ? ' ' : text[i]);
    }
    return value;
}

void writeItem() {
    const std::string path = platform::medialib::audioFilePathForItem(kItem);
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    audio::AudioFileID file = nullptr;
    // Without this item no "open" could succeed and the requests behind it would go untested, so
    // set-up stops here.
    if (audio::AudioFileCreateWithURL(path, audio::kAudioFileWAVEType, audio::linearPCMFormat(8000, 2, false),
                                      audio::kAudioFileFlags_EraseFile, &file) != 0)
        std::abort();
    int16_t samples[2 * 512];
    // The largest value is 1023 * 31 = 31713, which fits 16 bits, so the samples form a rising
    // ramp.
    for (int i = 0; i < 2 * 512; ++i) samples[i] = static_cast<int16_t>(i * 31);
    uint32_t bytes = sizeof samples;
    audio::AudioFileWriteBytes(file, false, 0, &bytes, samples);
    audio::AudioFileClose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Static, so the folder object outlives this call and serves the inputs that follow.
    static const corvel::testing::FuzzRoot root("avhostd-fuzz");
    platform::log::setStderrEnabled(false);
    writeItem();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One connection takes all chunks of an input, so an "open" can be followed by reads; a new
    // one per input keeps runs independent. With no peer, requests go straight to handleRequest.
    media::AudioFileConnection connection(nullptr);
    // Chunks: [flags][type][selector][numbytes shift][start][length][length bytes of a wire value].
    size_t at = 0;
    while (at + 6 <= size) {
        const uint8_t flags = data[at], type = data[at + 1], selector = data[at + 2], shift = data[at + 3],
                      start = data[at + 4], length = data[at + 5];
        at += 6;
        // A length beyond the input is cut to what is left: 200 with 4 bytes remaining gives 4.
        const size_t n = std::min<size_t>(length, size - at);
        auto decoded = platform::ipc::wire::decodeValue({data + at, n}, {});
        const uint8_t *raw = data + at;
        at += n;
        // Bytes that do not decode to a dictionary still give a request, which the flags below
        // fill in.
        Value request = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
        if (flags & 1) request["type"] = Value(code(kTypes[type % std::size(kTypes)]));
        if (flags & 2) request["selector"] = Value(code(kSelectors[selector % std::size(kSelectors)]));
        if (flags & 4) {
            // The remainder keeps the shift below 64, where it is defined. A shift byte of 130
            // multiplies numbytes by 4 and, through 130 / 4 = 32, numpackets by 2^32, so sizes
            // beyond 32 bits occur.
            request["numbytes"] = Value(uint64_t{selector} << (shift % 64));
            request["numpackets"] = Value(uint64_t{type} << (shift / 4 % 64));
            // Read as signed, so negative packets occur too: 0xFF gives -37, and the range is
            // -4736 to 4699.
            request["startingPacket"] = Value(static_cast<int64_t>(static_cast<int8_t>(start)) * 37);
        }
        if (flags & 8) {
            // A URL text: the item's own, or the chunk's bytes after the prefix.
            std::string text = flags & 16 ? platform::medialib::persistentURLForItem(kItem)
                                          : "vemmo-library" + std::string(reinterpret_cast<const char *>(raw), n);
            platform::Bytes bytes(text.begin(), text.end());
            // Flag 32 leaves out the terminating zero, which urlOfText requires.
            if (!(flags & 32)) bytes.push_back(0);
            request["data"] = Value(std::move(bytes));
        }
        // Makes later reads lay out buffers for a format that differs from the file's, with 0 to
        // 255 channels and interleaving toggled, until another "open" succeeds.
        if (flags & 64) {
            audio::AudioStreamBasicDescription format = connection.dataFormat();
            format.mChannelsPerFrame = start;
            format.mFormatFlags ^= audio::kAudioFormatFlagIsNonInterleaved;
            connection.setDataFormat(format);
        }
        Value reply = Value::dictionary();
        const int32_t status = connection.handleRequest(request, reply);
        const Value *answered = reply.get("status");
        // The status in the reply and the one returned must agree; the abort reports a mismatch to
        // the fuzzer as a crash.
        if (!answered || answered->intValue() != status) std::abort();
    }
    return 0;
}
