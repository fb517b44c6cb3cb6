// Link throughput.
//
// link_parse_max_packets: the byte-stream parser over a stream of
// maximum-size packets (one-byte and two-byte checksums), against
// link_memcpy_max_packets, a plain copy of the same bytes packet by packet
// into a packet-sized buffer, in the same run. Their bytes_per_second ratio
// is the parser's cost over the copy it has to make anyway.
//
// link_transfer_16MiB: session payload through a connected device link and
// the accessory-side peer, with acknowledgements, device to accessory
// (send) and accessory to device (recv).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "accessory/link/link.h"
#include "accessory/link/tests/sim_link.h"
#include "accessory/link/tests/test_link.h"

namespace {

using namespace accessory;
using namespace accessory::test;

// The stream builder and the parser's packet count both use this number, so the expected total
// follows when it changes.
constexpr int kPackets = 64;

// Builds kPackets packets back to back, each with the largest payload that still fits in 0xFFFF
// bytes once the link's own header and checksum lengths are taken off. The generator has a fixed
// seed, so the payload bytes are the same in every run and for every benchmark here.
Bytes maxPacketStream(Acp2Link_st *link) {
    std::mt19937 rng(1);
    uint32_t payload = 0xFFFF - Acp2LinkGetPacketHeaderLen(link) - Acp2LinkGetPacketChecksumLen(link);
    Bytes data(payload);
    Bytes stream;
    for (int i = 0; i < kPackets; ++i) {
        for (auto &b : data) b = static_cast<uint8_t>(rng());
        Acp2Packet_st *p = Acp2PacketCreateDataPacket(link, static_cast<uint8_t>(i), 0, data.data(),
                                                      static_cast<uint16_t>(payload), 1);
        // The packet's bytes are taken out and appended before the release below, after which p
        // may not be used.
        Bytes b = BytesOf(p);
        stream.insert(stream.end(), b.begin(), b.end());
        Acp2PacketRelease(p);
    }
    return stream;
}

void link_parse_max_packets(benchmark::State &state) {
    TestLink t(0xFFFF, static_cast<uint8_t>(state.range(0)));
    Bytes stream = maxPacketStream(t.link);
    int parsed = 0;
    for (auto _ : state) {
        Acp2Packet_st *p = nullptr;
        // The loop has no step of its own: `at` moves on by what the parser says it consumed. A
        // call may end before a packet is complete, and then the same p goes into the next call
        // with the bytes that follow.
        for (size_t at = 0; at < stream.size();) {
            if (!p) p = Acp2PacketCreateRecvPacket(t.link);
            at += Acp2PacketParseBuffer(stream.data() + at, static_cast<uint32_t>(stream.size() - at), p, 0xFFFF,
                                        nullptr, nullptr, nullptr, kAcp2PacketParseModeDevice);
            if (p->parseState == kAcp2PacketParseStateComplete) {
                ++parsed;
                benchmark::DoNotOptimize(p->pckData.data);
                Acp2PacketRelease(p);
                p = nullptr;
            }
        }
        // A packet still unfinished when the stream runs out has to be released here, since the
        // release above covers complete ones only.
        if (p) Acp2PacketRelease(p);
    }
    // The count runs over all iterations, so 10 iterations must give 640 packets. Without this
    // check a parser that dropped packets would pass for a fast one.
    if (parsed != kPackets * static_cast<int>(state.iterations())) state.SkipWithError("packets lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(link_parse_max_packets)->ArgName("checksumFormat")->Arg(1)->Arg(2);

void link_memcpy_max_packets(benchmark::State &state) {
    // The link serves only to build the stream; the copy itself never touches it. Its checksum
    // format is 1, as in the parser's first run.
    TestLink t(0xFFFF, 1);
    Bytes stream = maxPacketStream(t.link);
    Bytes packet(0xFFFF);
    for (auto _ : state) {
        // Steps by the packet buffer's size, and the min keeps the last copy from reading past the
        // end of the stream.
        for (size_t at = 0; at < stream.size(); at += packet.size()) {
            std::memcpy(packet.data(), stream.data() + at, std::min(packet.size(), stream.size() - at));
            // Makes the compiler treat the buffer as read, or it could drop copies that the next
            // one overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(link_memcpy_max_packets);

SimLink::Options transferOptions() {
    SimLink::Options o;
    o.peer.version = 2;
    o.peer.maxPacketSize = 0xFFFF;
    o.peer.maxOutstanding = 64;
    o.peer.maxCumAck = 8;
    o.peer.retransmitTimeout = 1000;
    o.recordSent = false;
    return o;
}

void link_transfer_16MiB(benchmark::State &state) {
    const bool deviceSends = state.range(0) == 0;
    // 16 messages of 1,048,576 bytes make 16,777,216. kTotal has to stay a multiple of kMessage,
    // because the wait below is for exactly kTotal bytes.
    constexpr size_t kTotal = 16u << 20, kMessage = 1u << 20;
    Bytes message(kMessage);
    std::mt19937 rng(2);
    for (auto &b : message) b = static_cast<uint8_t>(rng());
    for (auto _ : state) {
        state.PauseTiming();
        // A new link for each iteration: the received bytes are compared with kTotal as a whole,
        // so what an earlier transfer left would spoil the comparison. Building and connecting it
        // is not timed.
        SimLink sim(transferOptions());
        sim.peer().recordSeen = false;
        if (!sim.connect()) {
            state.SkipWithError("link did not connect");
            return;
        }
        state.ResumeTiming();
        for (size_t sent = 0; sent < kTotal; sent += kMessage) {
            if (deviceSends) sim.send(1, message);
            else sim.peer().send(1, message);
        }
        bool ok = sim.runUntil(
            [&] { return (deviceSends ? sim.peer().received[1].size() : sim.received[1].size()) == kTotal; }, 100);
        if (!ok) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        state.PauseTiming();
        // Assigned, not added up, so the counter shows the last iteration's retransmissions.
        state.counters["retransmissions"] = sim.link()->stats.retransmissions;
        // The timer must be running again when the iteration ends, as the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(link_transfer_16MiB)->ArgName("recv")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
