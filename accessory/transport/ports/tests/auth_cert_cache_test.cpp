// The wired bus's certificate and attached-accessory caches, in a fresh data
// root each, and the attach metric against a registry daemon in this process.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/transport/ports/auth_cert_cache.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/ports/tests/registry_daemon.h"
#include "platform/analytics/analytics.h"
#include "platform/devreg/publisher.h"
#include "platform/devreg/server/daemon.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;

// Builds a cache entry in its stored form: the usage count first, then the certificate bytes. A
// distinct fill byte lets a test tell which certificate came back.
Value entry(uint64_t count, size_t certificateLength, uint8_t fill = 0x30) {
    return Value(Value::Array{Value(count), Value(Bytes(certificateLength, fill))});
}

// Zero padding makes each serial 10 characters, inside the 8 to 32 the cache takes as a key:
// serial(5) is "SERIAL0005".
std::string serial(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "SERIAL%04d", i);
    return text;
}

// The caches under test are process-wide, so each test must leave them unloaded or the next would
// see its entries instead of its own data root.
class CertCacheTest : public ::testing::Test {
  protected:
    // Releases until nothing is loaded, since a test may hold the cache several times or stop
    // early at a failed assertion.
    void TearDown() override {
        while (AuthCertCacheIsLoaded()) AuthCertCacheRelease();
        ForgetAttachedOIDBAccessoriesCache();
    }
    // Reads the preference itself, so checks see what was written out rather than what the cache
    // functions report. A missing or mistyped value also comes back as an empty dictionary.
    static Value::Dictionary stored() {
        Value v = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAuthCertCacheKey);
        return v.asDictionary() ? *v.asDictionary() : Value::Dictionary{};
    }
    // The assertion returns from this helper only; a failed store marks the test failed but its
    // body goes on.
    static void store(Value::Dictionary cache) {
        ASSERT_TRUE(platform::prefs::setValue(kACPTransportPreferencesDomain, kAuthCertCacheKey, Value(std::move(cache))));
    }

    // Destroyed after TearDown has run, so the data root is still there while the caches are let
    // go.
    corvel::testing::TempRoot root_;
};

TEST_F(CertCacheTest, LoadDropsWhatBreaksTheFormatAndKeepsTheRest) {
    store({
        {"1234567", entry(1, 600)},                    // key of 7 bytes
        {std::string(33, 'K'), entry(1, 600)},         // key of 33 bytes
        {"ZEROCOUNT", entry(0, 600)},                  // usage count 0
        {"SHORTCERT", entry(1, 511)},                  // certificate too short
        {"LONGCERT1", entry(1, 2049)},                 // certificate too long
        {"THREEITEMS", Value(Value::Array{Value(uint64_t{1}), Value(Bytes(600)), Value(1)})},
        {"NOTARRAY1", Value("x")},
        {"12345678", entry(3, 512, 0x41)},             // every bound at its edge
        {std::string(32, 'L'), entry(1, 2048, 0x42)},
    });
    // The first holder triggers the load, which also writes the filtered cache back. That is why
    // the stored copy is already down to two entries.
    AuthCertCacheRetain();
    Value::Dictionary kept = stored();
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.count("12345678"));
    EXPECT_TRUE(kept.count(std::string(32, 'L')));

    std::optional<Bytes> certificate;
    EXPECT_TRUE(AuthCertDataFromHash("12345678", &certificate));
    EXPECT_EQ(certificate, Bytes(512, 0x41));
    EXPECT_FALSE(AuthCertDataFromHash("1234567", &certificate));
    EXPECT_FALSE(AuthCertDataFromHash("ZEROCOUNT", &certificate));
    // A null output is accepted, which lets other tests ask only whether an entry exists.
    EXPECT_FALSE(AuthCertDataFromHash("", nullptr));
}

TEST_F(CertCacheTest, AnEmptyCacheIsStoredWhenThereIsNoneAndNothingWorksUnloaded) {
    // Both arguments are valid here; the calls are refused only because nobody holds the cache
    // yet.
    EXPECT_FALSE(AuthCertAddHashDataEntry(serial(1), Bytes(600)));
    EXPECT_FALSE(AuthCertDataFromHash(serial(1), nullptr));
    AuthCertCacheRetain();
    // Checked on the raw value because stored() would report an empty dictionary even if nothing
    // had been written.
    EXPECT_TRUE(platform::prefs::copyValue(kACPTransportPreferencesDomain, kAuthCertCacheKey).isDictionary());
    EXPECT_TRUE(stored().empty());
}

TEST_F(CertCacheTest, TheSeventeenthEvictsTheLeastUsedAndAFreshEntryGoesFirst) {
    AuthCertCacheRetain();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(AuthCertAddHashDataEntry(serial(i), Bytes(600, uint8_t(i))));
    // Each entry starts at count 1. Raising all but serial 5 to 2 leaves exactly one lowest count,
    // so the eviction has only one possible victim.
    for (int i = 0; i < 16; ++i) {
        if (i != 5) {
            ASSERT_TRUE(AuthCertIncHashDataUsage(serial(i)));
        }
    }
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial(16), Bytes(600, 16)));
    EXPECT_EQ(stored().size(), 16u);
    EXPECT_FALSE(AuthCertDataFromHash(serial(5), nullptr));
    EXPECT_TRUE(AuthCertDataFromHash(serial(16), nullptr));

    // The newcomer has the lowest count now, so it is the next to go.
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial(17), Bytes(600, 17)));
    // Serial 16 still had count 1 while the other fifteen had 2, so it made room for serial 17.
    EXPECT_FALSE(AuthCertDataFromHash(serial(16), nullptr));
    EXPECT_TRUE(AuthCertDataFromHash(serial(17), nullptr));
    EXPECT_EQ(stored().size(), 16u);

    // Adding a serial already held replaces it without evicting another.
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial(0), Bytes(700, 0x77)));
    EXPECT_EQ(stored().size(), 16u);
    // Replacing an entry also restarts its count: serial 0 had reached 2 and is back at 1.
    EXPECT_EQ((*stored()[serial(0)].asArray())[0].uintValue(), 1u);
}

TEST_F(CertCacheTest, TheCacheOutlivesItsHoldersAndEntriesChangeAsAsked) {
    AuthCertCacheRetain();
    AuthCertCacheRetain();
    ASSERT_TRUE(AuthCertAddHashDataEntry(serial(1), Bytes(1000, 0x11)));
    ASSERT_TRUE(AuthCertIncHashDataUsage(serial(1)));
    AuthCertCacheRelease();
    EXPECT_TRUE(AuthCertCacheIsLoaded());  // one holder left
    AuthCertCacheRelease();
    EXPECT_FALSE(AuthCertCacheIsLoaded());

    // A new first holder (a restart) finds what was stored.
    AuthCertCacheRetain();
    std::optional<Bytes> certificate;
    ASSERT_TRUE(AuthCertDataFromHash(serial(1), &certificate));
    EXPECT_EQ(certificate, Bytes(1000, 0x11));
    // One from the add and one from the increment, kept across the reload. The lookup just above
    // did not raise it.
    EXPECT_EQ((*stored()[serial(1)].asArray())[0].uintValue(), 2u);

    EXPECT_FALSE(AuthCertIncHashDataUsage(serial(2)));  // no such entry: nothing changes
    ASSERT_TRUE(AuthCertDelHashDataEntry(serial(1)));
    EXPECT_FALSE(AuthCertDataFromHash(serial(1), nullptr));
    EXPECT_TRUE(stored().empty());
}

TEST_F(CertCacheTest, AUsageCountAtTheEndOfItsRangeStaysThereAndKeepsItsEntry) {
    store({{serial(1), entry(UINT64_MAX, 600, 0x21)}});
    AuthCertCacheRetain();
    // Adding 1 to UINT64_MAX would wrap to 0, and the load drops an entry with count 0. The count
    // therefore stays put while the call still succeeds.
    ASSERT_TRUE(AuthCertIncHashDataUsage(serial(1)));
    EXPECT_EQ((*stored()[serial(1)].asArray())[0].uintValue(), UINT64_MAX);

    // A restart's load keeps it, as the most used.
    AuthCertCacheRelease();
    AuthCertCacheRetain();
    std::optional<Bytes> certificate;
    ASSERT_TRUE(AuthCertDataFromHash(serial(1), &certificate));
    EXPECT_EQ(certificate, Bytes(600, 0x21));
}

TEST_F(CertCacheTest, AnEntryTheLoadWouldDropIsNeverAdded) {
    AuthCertCacheRetain();
    // Each call misses one bound by a single step: keys of 7 and 33 bytes, then certificates of
    // 511 and 2049 bytes. Accepting any of them would store an entry that vanishes at the next
    // load.
    EXPECT_FALSE(AuthCertAddHashDataEntry("1234567", Bytes(600)));
    EXPECT_FALSE(AuthCertAddHashDataEntry(std::string(33, 'K'), Bytes(600)));
    EXPECT_FALSE(AuthCertAddHashDataEntry(serial(1), Bytes(511)));
    EXPECT_FALSE(AuthCertAddHashDataEntry(serial(1), Bytes(2049)));
    EXPECT_TRUE(stored().empty());
}

TEST_F(CertCacheTest, ASerialSeenInAnotherCaseAddsAndCountsNothing) {
    const std::string once = "com.ovrin.acp.k577.uniqueattach";
    // Without a model there is nothing to file the serial under, so the metric is not counted
    // either.
    EXPECT_FALSE(AddAttachedOIDBAccessoryToCache(std::nullopt, "abc", once));
    EXPECT_TRUE(AddAttachedOIDBAccessoryToCache("B9311", "abcdef01", once));
    EXPECT_FALSE(AddAttachedOIDBAccessoryToCache("B9311", "ABCDEF01", once));
    EXPECT_TRUE(AddAttachedOIDBAccessoryToCache("B9311", "abcdef02", once));
    ASSERT_TRUE(platform::analytics::flush());
    // Only abcdef01 and abcdef02 counted; the upper-case repeat of the first did not.
    EXPECT_EQ(platform::analytics::scalarValue(once), 2);
    Value cache = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAttachedOIDBAccessoriesCacheKey);
    ASSERT_TRUE(cache.get("B9311"));
    EXPECT_EQ(cache.get("B9311")->size(), 2u);

    // Loaded again (a restart), the stored serials still count as seen.
    ForgetAttachedOIDBAccessoriesCache();
    EXPECT_FALSE(AddAttachedOIDBAccessoryToCache("B9311", "AbCdEf02", once));
}

// Adds an in-process registry with a published coprocessor, from whose entry the attach code gets
// the accessory's serial, and optionally a control-bus device that steers which metric is counted.
class AttachMetricTest : public CertCacheTest {
  protected:
    // The daemon has to be running before anything can be published to it.
    void SetUp() override {
        daemon_ = test::startPublishingRegistry(root_);
        ASSERT_TRUE(daemon_);
        coprocessor_ = publish("OvrinAuthCP", {{"AccessoryCertificateSerialNumber", Value("0A0B0C0D0E0F")}});
    }
    // Entries and the handle go before the daemon that serves them, and the base class then
    // empties the caches. The null checks matter because TearDown also runs after a failed SetUp.
    void TearDown() override {
        bus_.reset();
        coprocessor_.reset();
        if (coprocessorHandle_) dr::IOObjectRelease(coprocessorHandle_);
        if (daemon_) daemon_->cancel();
        CertCacheTest::TearDown();
    }
    std::shared_ptr<dr::PublishedEntry> publish(const std::string &cls, Value::Dictionary properties) {
        dr::PublishSpec spec;
        spec.className = cls;
        spec.properties = std::move(properties);
        return dr::PublishedEntry::publish(std::move(spec), {});
    }
    // Looked up once and kept. Callers borrow the handle and must not release it, as TearDown
    // does.
    dr::io_service_t coprocessor() {
        if (!coprocessorHandle_)
            coprocessorHandle_ =
                dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, dr::IOServiceMatching("OvrinAuthCP"));
        return coprocessorHandle_;
    }
    // A key never counted reads as 0. The flush check is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    static int64_t metric(const char *key) {
        EXPECT_TRUE(platform::analytics::flush());
        return platform::analytics::scalarValue(key).value_or(0);
    }

    std::shared_ptr<dr::server::Daemon> daemon_;
    std::shared_ptr<dr::PublishedEntry> coprocessor_, bus_;
    dr::io_service_t coprocessorHandle_ = 0;
};

TEST_F(AttachMetricTest, TheRowsMetricIsCountedAsTheControlBusModelAllows) {
    const char *k562 = "com.ovrin.acp.k562.attach", *k577 = "com.ovrin.acp.k577.attach",
               *unique = "com.ovrin.acp.k577.uniqueattach";
    // No control-bus device: the row's own key.
    EXPECT_TRUE(LogOIDBAccessoryAttachForModel("b9311", coprocessor()));
    // The model was passed as "b9311", so the row is matched without regard to case.
    EXPECT_EQ(metric(k577), 1);
    EXPECT_EQ(metric(unique), 1);

    bus_ = publish(kZibbyBusDeviceClass, {{kZibbyBusModelNumberKey, Value("B9302")}});
    ASSERT_EQ(GetAccZibbyBusModelNumber(), "B9302");
    // The older model on the bus: its key, and the attached cache untouched.
    EXPECT_TRUE(LogOIDBAccessoryAttachForModel("B9311", coprocessor()));
    EXPECT_EQ(metric(k562), 1);
    EXPECT_EQ(metric(k577), 1);
    Value cache = platform::prefs::copyValue(kACPTransportPreferencesDomain, kAttachedOIDBAccessoriesCacheKey);
    ASSERT_TRUE(cache.get("b9311"));
    EXPECT_EQ(cache.get("b9311")->size(), 1u);
    // The cache files serials under the model as spelled by the caller. The second attach said
    // "B9311", so a key of that spelling would show that it had touched the cache.
    EXPECT_FALSE(cache.get("B9311"));

    // The old device must leave first, or the model lookup could still find B9302.
    bus_->terminate();
    bus_ = publish(kZibbyBusDeviceClass, {{kZibbyBusModelNumberKey, Value("B9999")}});
    ASSERT_EQ(GetAccZibbyBusModelNumber(), "B9999");
    // B9311 has a row, but B9999 on the bus rules it out, so neither metric below moves.
    EXPECT_FALSE(LogOIDBAccessoryAttachForModel("B9311", coprocessor()));  // a mismatch counts nothing
    EXPECT_FALSE(LogOIDBAccessoryAttachForModel("B9000", coprocessor()));  // a model of no row
    EXPECT_EQ(metric(k577), 1);
    EXPECT_EQ(metric(k562), 1);
}

}  // namespace
}  // namespace accessory
