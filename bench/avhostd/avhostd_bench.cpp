// A "read" of 4096 packets through the audio file server, over its IPC
// service into the shared region, against libsndfile reading the same
// frames in process. server_over_direct is the first over the second.

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "media/avhostd/audio_file_connection.h"
#include "platform/audio/audio_file.h"
#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/medialib/persistent_url.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace audio = platform::audio;

// Writes one 16-bit stereo WAV item, then reads it block by block twice per iteration: first by a
// synchronous request to an audio file server started in this same process, then with libsndfile
// on the same path. Both halves share the start frame, and their times are summed by hand because
// the framework's own clock covers the two together. The entitlement policy and the item are
// written before the server starts, and the file must be opened over the connection before it is
// read.
constexpr uint64_t kItem = 0x5A01;
constexpr uint32_t kPackets = 4096;
constexpr uint32_t kFrames = 16 * kPackets;

Value request(uint32_t type, Value::Dictionary keys) {
    keys["type"] = Value(uint64_t{type});
    return Value(std::move(keys));
}

void BM_ReadThroughServerAgainstDirect(benchmark::State &state) {
    auto &root = corvel::testing::processTempRoot();
    platform::log::setStderrEnabled(false);
    // The policy is keyed by executable path. Client and server share this process, so the
    // entitlement goes to the path behind /proc/self/exe.
    corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(), {{media::kAudioFileReadEntitlement, Value(true)}}}});
    const std::string path = platform::medialib::audioFilePathForItem(kItem);
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    audio::AudioFileID file = nullptr;
    if (audio::AudioFileCreateWithURL(path, audio::kAudioFileWAVEType, audio::linearPCMFormat(44100, 2, false),
                                      audio::kAudioFileFlags_EraseFile, &file) != 0)
        return state.SkipWithError("cannot write the item");
    std::vector<int16_t> samples(2 * kFrames);
    // The cast keeps the low 16 bits, so the ramp wraps instead of growing with the index.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 11);
    uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
    audio::AudioFileWriteBytes(file, false, 0, &bytes, samples.data());
    audio::AudioFileClose(file);

    // The framework may call this function several times while it settles on an iteration count;
    // the static starts the server once per process.
    static const bool started = media::startAudioFileServer();
    if (!started) return state.SkipWithError("cannot serve");
    auto client = platform::ipc::Connection::createForService(media::kAudioFileServiceName, nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    auto ask = [&](const Value &message) { return client->sendWithReplySync(message, std::chrono::seconds(20)); };
    const std::string url = platform::medialib::persistentURLForItem(kItem);
    platform::Bytes text(url.begin(), url.end());
    // The URL travels as raw bytes with a closing zero.
    text.push_back(0);
    if (ask(request(media::fourCC("open"), {{"data", Value(text)}})).get("status")->intValue(-1) != 0)
        return state.SkipWithError("cannot open the item");

    SF_INFO info{};
    SNDFILE *direct = sf_open(path.c_str(), SFM_READ, &info);
    if (!direct) return state.SkipWithError("libsndfile cannot open the item");
    std::vector<int16_t> frames(2 * kPackets);

    using Clock = std::chrono::steady_clock;
    double serverSeconds = 0, directSeconds = 0;
    int64_t start = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        // A stereo 16-bit frame is 4 bytes and one packet, so 4096 packets need 16384 bytes.
        Value reply = ask(request(media::fourCC("read"), {{"numbytes", Value(uint64_t{4 * kPackets})},
                                                          {"numpackets", Value(uint64_t{kPackets})},
                                                          {"startingPacket", Value(start)}}));
        const auto b = Clock::now();
        sf_seek(direct, start, SEEK_SET);
        benchmark::DoNotOptimize(sf_readf_short(direct, frames.data(), kPackets));
        const auto c = Clock::now();
        // Checked after the last clock reading, so neither sum pays for it.
        if (reply.get("numpackets")->uintValue() != kPackets) return state.SkipWithError("a short read");
        serverSeconds += std::chrono::duration<double>(b - a).count();
        directSeconds += std::chrono::duration<double>(c - b).count();
        // The modulus is 65536 - 4096 = 61440, so start runs 0, 4096, up to 57344 and then returns
        // to 0. The last read ends at frame 61440, inside the file, and a full block can be
        // expected each time.
        start = (start + kPackets) % (kFrames - kPackets);
    }
    if (directSeconds > 0) state.counters["server_over_direct"] = serverSeconds / directSeconds;
    sf_close(direct);
    ask(request(media::fourCC("clos"), {}));
    client->cancel();
}

}  // namespace

BENCHMARK(BM_ReadThroughServerAgainstDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
