// The certificate cache counts, evicts and cleans, and what it keeps
// survives a restart of the daemon (a new cache over the same domain).

#include <gtest/gtest.h>

#include "accessory/identity/cert_cache.h"
#include "platform/base/format.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;

// Checks the certificate cache together with the preference store under it. Tests either fill a
// cache and read it back through a new object on the same domain, or seed the store first and look
// at what loading makes of it. An entry is an array of a use count and the certificate's bytes,
// stored under the serial. The count decides which entry is evicted and whether one is kept on
// loading. Each test has its own TempRoot, so no entries carry over from another test.
constexpr const char *kDomain = "com.ovrin.accylinkd";

// The default of 600 bytes lies within the sizes kept on loading, where 512 passes and 300 and
// 2049 do not. The fill byte tells certificates apart.
Bytes cert(uint8_t fill, size_t size = 600) { return Bytes(size, fill); }
// Padded to 32 hex digits, so serial(16) is thirty zeros and then 10. With a fixed width the keys
// sort as their numbers do, which the ties below depend on.
std::string serial(int n) { return platform::format("%032X", n); }

TEST(CertCacheTest, CountsAndEvictsTheLeastUsedAndKeepsItAcrossARestart) {
    corvel::testing::TempRoot root;
    {
        Acp2AuthCertCache cache(kDomain);
        EXPECT_TRUE(cache.usageCounts().empty());
        // Sixteen entries fill the cache without an eviction, and each starts with a count of 1
        // from add().
        for (int i = 0; i < 16; ++i) cache.add(serial(i), cert(static_cast<uint8_t>(i)));
        // Every entry but serial(3) and serial(7) is used again, serial(0) most.
        for (int i = 0; i < 16; ++i)
            if (i != 3 && i != 7) cache.increment(serial(i));
        // serial(0) now stands at 1 + 1 + 1 = 3, the other incremented ones at 2.
        cache.increment(serial(0));
        // An unknown serial must not create an entry: in a full cache it would raise the size to
        // 17 or push out one of the sixteen.
        cache.increment("unknown serial");
    }
    Acp2AuthCertCache restarted(kDomain);
    auto counts = restarted.usageCounts();
    // The size is checked first, because indexing a map with a missing key inserts it.
    ASSERT_EQ(counts.size(), 16u);
    EXPECT_EQ(counts[serial(0)], 3u);
    EXPECT_EQ(counts[serial(3)], 1u);
    EXPECT_EQ(restarted.lookup(serial(5)), cert(5));
    EXPECT_FALSE(restarted.lookup(serial(99)));

    // The 17th distinct certificate evicts the least used; of the two used
    // once, the first in the dictionary's order.
    restarted.add(serial(16), cert(16));
    counts = restarted.usageCounts();
    EXPECT_EQ(counts.size(), 16u);
    EXPECT_FALSE(counts.count(serial(3)));
    EXPECT_TRUE(counts.count(serial(7)));
    EXPECT_EQ(counts[serial(16)], 1u);
    // Now serial(7) and the newcomer serial(16) tie; serial(7) sorts first.
    restarted.add(serial(17), cert(17));
    counts = restarted.usageCounts();
    EXPECT_FALSE(counts.count(serial(7)));
    EXPECT_TRUE(counts.count(serial(16)));
    EXPECT_TRUE(counts.count(serial(17)));

    restarted.remove(serial(17));
    // The older cache object is still alive here, so remove() must have written to the store at
    // once and not on destruction.
    EXPECT_FALSE(Acp2AuthCertCache(kDomain).lookup(serial(17)));
}

TEST(CertCacheTest, EntriesThatAreNotAUsedCertificateAreDroppedWhenLoaded) {
    corvel::testing::TempRoot root;
    auto entry = [](uint64_t count, Bytes bytes) { return Value(Value::Array{Value(count), Value(std::move(bytes))}); };
    Value::Dictionary stored;
    stored[serial(1)] = entry(2, cert(1));                  // kept
    stored[serial(2)] = entry(0, cert(2));                  // never used
    stored[serial(3)] = entry(1, cert(3, 300));             // too small
    stored[serial(4)] = entry(1, cert(4, 2049));            // too large
    stored["ABCDEF1"] = entry(1, cert(5));                  // key too short
    stored[std::string(33, 'A')] = entry(1, cert(6));      // key too long
    // The count and the certificate would pass by themselves; the third element makes it no entry.
    stored[serial(7)] = Value(Value::Array{Value(uint64_t{1}), Value(cert(7)), Value(true)});
    stored[serial(8)] = Value("not an entry");
    stored[serial(9)] = entry(1, cert(9, 512));             // the smallest kept
    ASSERT_TRUE(platform::prefs::setValue(kDomain, kAcp2AuthCertCacheKey, Value(stored)));

    Acp2AuthCertCache cache(kDomain);
    auto counts = cache.usageCounts();
    // The counts of the entries that stay are not altered by loading: 2 and 1, as stored.
    EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{serial(1), 2}, {serial(9), 1}}));
    // The cleaned cache is what the store holds now.
    Value now = platform::prefs::copyValue(kDomain, kAcp2AuthCertCacheKey);
    ASSERT_TRUE(now.isDictionary());
    // Construction alone wrote this, as no add, increment or remove has been called.
    EXPECT_EQ(now.asDictionary()->size(), 2u);
}

TEST(CertCacheTest, ACountAtTheEndOfItsRangeStaysThereAndTheEntryIsKept) {
    corvel::testing::TempRoot root;
    Value::Dictionary stored;
    stored[serial(1)] = Value(Value::Array{Value(UINT64_MAX), Value(cert(1))});
    ASSERT_TRUE(platform::prefs::setValue(kDomain, kAcp2AuthCertCacheKey, Value(stored)));
    // One more would wrap the count to 0, and an entry with count 0 is dropped on loading, so the
    // certificate would be gone at the next start.
    Acp2AuthCertCache(kDomain).increment(serial(1));
    Acp2AuthCertCache restarted(kDomain);
    EXPECT_EQ(restarted.usageCounts(), (std::map<std::string, uint64_t>{{serial(1), UINT64_MAX}}));
    EXPECT_EQ(restarted.lookup(serial(1)), cert(1));
}

TEST(CertCacheTest, AMissingCacheIsStoredEmpty) {
    corvel::testing::TempRoot root;
    // Makes sure the dictionary found below was put there by the constructor.
    ASSERT_TRUE(platform::prefs::copyValue(kDomain, kAcp2AuthCertCacheKey).isNull());
    Acp2AuthCertCache cache(kDomain);
    EXPECT_TRUE(platform::prefs::copyValue(kDomain, kAcp2AuthCertCacheKey).isDictionary());
    EXPECT_TRUE(cache.enabled());
    EXPECT_FALSE(cache.cacheForAll());
}

TEST(CertCacheTest, OnlyAnInternalBuildWithoutTheSigningFuseMayTurnTheCacheOff) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(platform::prefs::setValue(kDomain, "Acp2AuthCertNotCached", Value(true)));
    // The preference is set but no device facts exist yet, so it has no effect.
    EXPECT_TRUE(Acp2AuthCertCache(kDomain).enabled());
    ASSERT_TRUE(platform::paths::makeDirectories(root.resolve("/etc/corvel")));
    Value facts = Value::dictionary();
    facts.set("InternalBuild", true);
    facts.set("SigningFuse", false);
    ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"), facts,
                                                     platform::plist::Format::Xml));
    // The preference is unchanged since the check above; only the two facts are new, and a new
    // cache object takes them into account.
    EXPECT_FALSE(Acp2AuthCertCache(kDomain).enabled());
}

}  // namespace
}  // namespace accessory
