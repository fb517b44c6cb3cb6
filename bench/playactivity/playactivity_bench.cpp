// 10,000 play-activity frames read as the sync client reads them: a stream
// reader handing 64 KiB chunks to a queue, each fed to the client's frame
// parser; against decoding the same events from one buffer directly, on the
// same queue.
// stream_over_direct is the first over the second; parser_over_direct the
// time inside the parser alone over the second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

#include "media/ListeningLogPlugin/pas_event_stream.h"
#include "platform/companionsync/media_sync.h"

namespace {

using platform::Bytes;
using platform::playactivity::PlayActivityEvent;
namespace cs = platform::companionsync;

constexpr int kFrames = 10000;

Bytes makeStream() {
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        PlayActivityEvent e;
        e.itemPersistentID = 0x1000 + static_cast<uint64_t>(i);
        e.startTimeMs = 1700000000000 + i * 1000LL;
        e.playedMs = 180000;
        e.storeID = "14408330" + std::to_string(i);
        e.bundleID = "com.ovrin.TikoMusic";
        Bytes data = e.dataRepresentation();
        media::PASEventStreamParser::appendFrame(stream, media::kPASPlayEventMessageType, data.data(), data.size());
    }
    return stream;
}

uint32_t be32(const uint8_t *p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

void BM_StreamAgainstDirect(benchmark::State &state) {
    const Bytes stream = makeStream();
    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.bench.playactivity");
    using Clock = std::chrono::steady_clock;
    double streamSeconds = 0, directSeconds = 0, inParser = 0;
    for (auto _ : state) {
        auto input = std::make_shared<cs::MediaSyncMemoryInputStream>(stream, 64 * 1024);
        const auto a = Clock::now();
        auto parser = std::make_shared<media::PASEventStreamParser>("bench", kFrames);
        auto reader = cs::MediaSyncStreamReader::createWithStreamQueue(std::move(input), queue);
        std::promise<void> done;
        std::vector<std::shared_ptr<PlayActivityEvent>> streamed;
        reader->startWithDataHandlerEndHandler(
            [parser, &inParser](const uint8_t *data, size_t size) {
                auto t0 = Clock::now();
                parser->appendData(data, size);
                inParser += std::chrono::duration<double>(Clock::now() - t0).count();
            },
            [&done, &streamed, parser](const std::optional<platform::Error> &) {
                // The events leave the queue, as the client hands them to the
                // store; both sides free theirs after the clock stops.
                streamed = parser->takeEvents();
                done.set_value();
            });
        done.get_future().wait();
        const auto b = Clock::now();
        // The same queue decodes the one buffer, so both sides make their
        // events on the same threads.
        std::vector<std::shared_ptr<PlayActivityEvent>> direct;
        std::promise<void> decoded;
        queue->async([&stream, &direct, &decoded] {
            direct.reserve(kFrames);
            for (size_t off = 0; off + 8 <= stream.size();) {
                uint32_t length = be32(stream.data() + off + 4);
                direct.push_back(PlayActivityEvent::createWithDataRepresentation(stream.data() + off + 8, length));
                off += 8 + length;
            }
            decoded.set_value();
        });
        decoded.get_future().wait();
        const auto c = Clock::now();
        if (streamed.size() != kFrames || direct.size() != kFrames) return state.SkipWithError("lost frames");
        streamSeconds += std::chrono::duration<double>(b - a).count();
        directSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (directSeconds > 0) state.counters["stream_over_direct"] = streamSeconds / directSeconds;
    state.counters["parser_over_direct"] = inParser / directSeconds;
}

}  // namespace

BENCHMARK(BM_StreamAgainstDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
