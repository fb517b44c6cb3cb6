// GPT headers and tables of any bytes: refused or decoded, and a decoded
// table adjusted and written back decodes again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "software/update/partition.h"

using namespace software::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Short inputs are zero-filled: header, table, then the change to make.
    std::vector<uint8_t> input(kGptHeaderSize + kGptTableSize + 9, 0);
    std::memcpy(input.data(), data, std::min(size, input.size()));
    std::vector<uint8_t> header(input.begin(), input.begin() + kGptHeaderSize);
    std::vector<uint8_t> table(input.begin() + kGptHeaderSize, input.begin() + kGptHeaderSize + kGptTableSize);
    const uint8_t *tail = input.data() + kGptHeaderSize + kGptTableSize;
    GptHeader h;
    GptEntry entries[kVptmMaxEntries];
    if (!gpt_decode(header.data(), header.size(), table.data(), table.size(), &h, entries)) {
        // The fuzzer rarely finds matching checksums: a table made of its
        // bytes and stamped afresh is read back.
        GptHeader raw;
        std::memcpy(raw.signature, "EFI PART", 8);
        raw.entryCount = header[80] % (kVptmMaxEntries + 1);
        raw.firstUsable = header[40];
        raw.lastUsable = raw.firstUsable + header[48] + 1;
        GptEntry rawEntries[kVptmMaxEntries];
        for (int i = 0; i < kVptmMaxEntries; ++i) {
            rawEntries[i].firstLba = table[size_t(i) * 128 + 32];
            rawEntries[i].lastLba = rawEntries[i].firstLba + table[size_t(i) * 128 + 40];
        }
        uint8_t hb[kGptHeaderSize], tb[kGptTableSize];
        gpt_encode(raw, rawEntries, hb, tb);
        if (!gpt_decode(hb, sizeof hb, tb, sizeof tb, &h, entries)) __builtin_trap();
    }
    MediaGeometry g;
    if (vpartmInitMediaGeometry(&g, uint64_t(1) << 30, 4096) != 0) return 0;
    uint64_t sizeBytes = 0;
    std::memcpy(&sizeBytes, tail + 1, 8);
    const int index = int(tail[0] >> 1) % 10;
    if (vpartmAdjustPartition(&g, &h, entries, index, sizeBytes % (uint64_t(1) << 40)) == 0) {
        uint8_t hb[kGptHeaderSize], tb[kGptTableSize];
        gpt_encode(h, entries, hb, tb);
        GptHeader again;
        GptEntry againEntries[kVptmMaxEntries];
        if (!gpt_decode(hb, sizeof hb, tb, sizeof tb, &again, againEntries)) __builtin_trap();
        if (again.entryCount != h.entryCount) __builtin_trap();
    }
    return 0;
}
