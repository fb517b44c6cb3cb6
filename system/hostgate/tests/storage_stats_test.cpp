// The storage statistics parser: records of 8-byte units turned into named
// decimal values, the count rules of known keys, unknown keys skipped.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "system/hostgate/storage_stats.h"

namespace sys {
namespace {

using Units = std::vector<uint64_t>;

uint64_t header(uint32_t key, uint32_t count) { return (uint64_t{count} << 32) | key; }

std::vector<uint8_t> bytesOf(const Units &units) {
    std::vector<uint8_t> b;
    for (uint64_t u : units)
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return b;
}

Units withValues(uint64_t head, size_t n) {
    Units u{head};
    u.resize(n + 1, 1);
    return u;
}

struct Parsed {
    bool ok;
    std::vector<std::pair<std::string, std::string>> pairs;
    asp_context context;
};

Parsed parse(const Units &units) {
    Parsed p{};
    auto bytes = bytesOf(units);
    p.ok = ASPParseBufferToCxt(&p.context, bytes.data(), bytes.size());
    for (auto *n = p.context.namesHead, *v = p.context.valuesHead; n && v; n = n->next, v = v->next)
        p.pairs.emplace_back(n->text, v->text);
    return p;
}

TEST(StorageStats, RecordsAndTheirRules) {
    struct Case {
        const char *what;
        Units units;
        bool ok;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"one record", {header(1, 1), 7}, true, {{"version", "7"}}},
        {"key 54 wants 100 values", withValues(header(54, 99), 99), false, {}},
        {"an unknown key is skipped whole", {header(9999, 3), 1, 2, 3, header(1, 1), 8}, true, {{"version", "8"}}},
        {"key 4 keeps its first value", {header(4, 3), 11, 12, 13, header(7, 1), 5}, true,
         {{"hostWrites", "11"}, {"hostReads", "5"}}},
        {"a key above 0x30000000 ends it", {header(1, 1), 7, header(0x30000001, 0), header(1, 1), 8}, false,
         {{"version", "7"}}},
        {"a count past the end", {header(1, 5), 7}, false, {}},
        {"two values", {header(124, 2), 3, 4}, true, {{"coldestCycle0", "3"}, {"coldestCycle1", "4"}}},
        {"a temperature needs exactly one", {header(184, 2), 3, 4}, false, {}},
    };
    for (auto &c : cases) {
        Parsed p = parse(c.units);
        EXPECT_EQ(p.ok, c.ok) << c.what;
        EXPECT_EQ(p.pairs, c.pairs) << c.what;
        QSPReleaseContext(&p.context);
    }
}

TEST(StorageStats, FixedFieldsAndRelease) {
    Parsed p = parse({header(53, 1), 0x100000002, header(4, 1), 99, header(265, 5), 1, 2, 3, 4, 5});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.context.exportVersion, 2u);
    EXPECT_EQ(p.context.hostWrites, 99u);
    EXPECT_EQ(p.context.readCountHisto[4], 5u);
    EXPECT_EQ(p.context.reserved[0], 0xFFFFFFFFu);
    EXPECT_EQ(p.pairs.size(), 7u);
    QSPReleaseContext(&p.context);
    EXPECT_EQ(p.context.namesHead, nullptr);
    EXPECT_EQ(p.context.exportVersion, 0u);

    Parsed shortBuffer{};
    uint8_t four[4] = {};
    EXPECT_FALSE(ASPParseBufferToCxt(&shortBuffer.context, four, sizeof four));
    // Bytes past the last whole unit are ignored.
    auto bytes = bytesOf({header(1, 1), 7});
    bytes.push_back(0xAA);
    asp_context c{};
    EXPECT_TRUE(ASPParseBufferToCxt(&c, bytes.data(), bytes.size()));
    QSPReleaseContext(&c);
}

TEST(StorageStats, TheExporterTable) {
    EXPECT_STREQ(nand_exporters[1].className, "OvrinEmbeddedNVMeController");
    EXPECT_EQ(nand_exporters[1].sizeMethod, 9u);
    EXPECT_EQ(nand_exporters[0].dataMethod, 8u);
    EXPECT_EQ(nand_exporters[2].className, nullptr);
    EXPECT_EQ(QSPGetSnapshotHeaderSelectors()->size, 145u);
    EXPECT_EQ(QSPGetStatsSelectors()->data, 13u);
}

}  // namespace
}  // namespace sys
