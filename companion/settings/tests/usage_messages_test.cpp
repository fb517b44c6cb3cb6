// The usage messages' codec: what is written, what is read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "companion/settings/tss_messages.h"

using namespace companion;
using platform::Bytes;

namespace {

// Looks for the part as one unbroken run anywhere in the data, so a test can check one field
// without spelling out its neighbours. It takes no notice of where fields begin.
bool holds(const Bytes &data, const Bytes &part) {
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

// Records made here differ only in what comes from the identifier and in the static size; the
// version and the dynamic size are fixed.
std::shared_ptr<TSSUsageRespMsgAppUsage> app(const std::string &id, uint64_t staticSize) {
    auto a = std::make_shared<TSSUsageRespMsgAppUsage>();
    a->setName("App " + id);
    a->setBundleIdentifier(id);
    a->setBundleVersion("1.1");
    a->setStaticSizeInBytes(staticSize);
    a->setDynamicSizeInBytes(7);
    return a;
}

// Categories are added in the order given, and purgeable is set every time, so the optional field
// is part of the round trip.
std::shared_ptr<TSSUsageRespMsgBundleUsage> bundle(const std::string &id, std::vector<std::pair<std::string, uint64_t>> categories) {
    auto b = std::make_shared<TSSUsageRespMsgBundleUsage>();
    b->setName(id);
    b->setBundleIdentifier(id);
    for (auto &[name, size] : categories) {
        auto c = std::make_shared<TSSUsageRespMsgBundleUsageCategory>();
        c->setName(name);
        c->setUsageInBytes(size);
        b->addCategories(c);
    }
    b->setPurgeable(true);
    return b;
}

TEST(TSSUsageMessages, WhatIsWritten) {
    // Required fields only; the empty repeated fields write nothing.
    TSSUsageRespMsg empty;
    // Required fields are written even when they are zero, so a message nobody has filled in is
    // not empty on the wire.
    const Bytes required = {0x08, 0x00, 0x10, 0x00, 0x1d, 0, 0, 0, 0, 0x25, 0, 0, 0, 0, 0x28, 0x00, 0x30, 0x00};
    EXPECT_EQ(empty.data(), required);

    TSSUsageRespMsg songs;
    // Setting zero still marks the field as present. Its key is 16 * 8 + 0 = 128, which as a
    // varint takes the two bytes 0x80 0x01, followed by the value 0.
    songs.setSongsUsage(0);
    EXPECT_TRUE(songs.hasSongsUsage());
    EXPECT_TRUE(holds(songs.data(), {0x80, 0x01, 0x00}));  // field 16, 0
    // Clearing the presence flag must take the field off the wire again, leaving exactly the
    // required bytes.
    songs.setHasSongsUsage(false);
    EXPECT_EQ(songs.data(), required);

    TSSUsageRespMsgBundleUsage unsetPurgeable;
    // The two required strings are written with length zero, while the unset purgeable leaves no
    // trace in the bytes or in the dictionary.
    EXPECT_EQ(unsetPurgeable.data(), (Bytes{0x0a, 0x00, 0x12, 0x00}));
    EXPECT_FALSE(unsetPurgeable.dictionaryRepresentation().get("purgeable"));

    // With no required fields and nothing set, a message encodes to no bytes at all.
    EXPECT_TRUE(TSSUsagePurgeBundleRespMsg().data().empty());
    EXPECT_TRUE(TSSUsagePurgeBundleReqMsg().data().empty());
    EXPECT_TRUE(TSSUsageReqMsg().data().empty());
}

TEST(TSSUsageMessages, MissingRequiredFieldsReadAsEmpty) {
    TSSUsageRespMsgAppUsage a;
    // Only the identifier is on the wire, as a one-byte string. The read succeeds all the same,
    // and the other fields keep their empty values.
    ASSERT_TRUE(a.readFromData(Bytes{0x12, 0x01, 'x'}));
    EXPECT_EQ(a.bundleIdentifier(), "x");
    EXPECT_EQ(a.name(), "");
    EXPECT_EQ(a.staticSizeInBytes(), 0u);

    TSSUsageRespMsg r;
    // No bytes at all is a valid message too, not a failed read.
    ASSERT_TRUE(r.readFromData(Bytes{}));
    EXPECT_EQ(r.usedStorageInBytes(), 0u);
    EXPECT_FALSE(r.trusted());
    EXPECT_FALSE(r.hasSongsUsage());
}

TEST(TSSUsageMessages, RoundTripKeepsEveryFieldInOrder) {
    TSSUsageRespMsg out;
    out.setUsedStorageInBytes(1000);
    // 2^40 does not fit in 32 bits, so a size cut short on the way would show.
    out.setAvailableStorageInBytes(uint64_t{1} << 40);
    out.setUsageTimeInSeconds(3600.5f);
    out.setStandbyTimeInSeconds(7200);
    out.setTrusted(true);
    // "b" goes in before "a", so sorting the records on either side would be noticed below.
    out.addAppUsages(app("com.example.b", 5));
    out.addAppUsages(app("com.example.a", 6));
    out.setSongsUsage(5242880);
    out.setCameralRollUsage(150);
    // A present zero, to be told apart after reading from the movies usage, which is never set.
    out.setPhotoLibraryUsage(0);
    out.addBundleUsage(bundle("com.example.usage.z", {{"Mail", 10}, {"Attachments", 20}}));
    out.addBundleUsage(bundle("com.example.usage.y", {}));
    out.setMusicBundleIdentifier("com.ovrin.Music");
    out.setPhotosBundleIdentifier("com.ovrin.Photos");

    TSSUsageRespMsg in;
    ASSERT_TRUE(in.readFromData(out.data()));
    EXPECT_TRUE(in.isEqual(out));
    EXPECT_EQ(in.hash(), out.hash());
    // Encoding what was read must give the same bytes, which also fixes the order of fields and
    // records.
    EXPECT_EQ(in.data(), out.data());
    ASSERT_EQ(in.appUsagesCount(), 2u);
    EXPECT_EQ(in.appUsagesAtIndex(0)->bundleIdentifier(), "com.example.b");
    ASSERT_EQ(in.bundleUsagesCount(), 2u);
    EXPECT_EQ(in.bundleUsageAtIndex(0)->categoriesAtIndex(1)->name(), "Attachments");
    EXPECT_TRUE(in.hasPhotoLibraryUsage());
    EXPECT_FALSE(in.hasMoviesUsage());
    // 3600.5 has an exact float value, so plain equality is right here.
    EXPECT_EQ(in.usageTimeInSeconds(), 3600.5f);
    const auto dict = in.dictionaryRepresentation();
    EXPECT_TRUE(dict.get("cameralRollUsage"));
    EXPECT_TRUE(dict.get("bundleUsage"));

    TSSUsagePurgeBundleReqMsg purge;
    purge.setBundleIdentifier("com.example.usage.z");
    TSSUsagePurgeBundleReqMsg purgeIn;
    ASSERT_TRUE(purgeIn.readFromData(purge.data()));
    EXPECT_TRUE(purgeIn.isEqual(purge));
    TSSUsagePurgeBundleRespMsg answer;
    answer.setError(Bytes{1, 2, 3});
    TSSUsagePurgeBundleRespMsg answerIn;
    ASSERT_TRUE(answerIn.readFromData(answer.data()));
    EXPECT_EQ(answerIn.error(), (Bytes{1, 2, 3}));
}

// A battery time comes from another process: one past any integer, an
// infinity or NaN still hashes, and equal times hash alike.
TEST(TSSUsageMessages, HashTakesAnyBatteryTime) {
    // 1e30 is far beyond the 64-bit integers (about 1.8e19 at most), so a hash cannot simply
    // convert such a time to one.
    const float huge = 1e30f, inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto withTimes = [](float usage, float standby) {
        TSSUsageRespMsg m;
        m.setUsageTimeInSeconds(usage);
        m.setStandbyTimeInSeconds(standby);
        return m;
    };
    // Each pair but the last puts one odd value beside an ordinary 1, so both fields get their
    // turn. In the last, 2^63 is the first value past the signed 64-bit range and 2^62 still fits.
    const std::pair<float, float> cases[] = {{huge, 1}, {-huge, 1}, {inf, 1}, {-inf, 1}, {nan, 1},
                                             {1, huge}, {1, -inf},  {1, nan}, {0x1p63f, 0x1p62f}};
    for (const auto &[usage, standby] : cases) {
        TSSUsageRespMsg in;
        ASSERT_TRUE(in.readFromData(withTimes(usage, standby).data()));
        // Hashes are compared rather than messages, since NaN does not equal itself.
        EXPECT_EQ(in.hash(), withTimes(usage, standby).hash()) << usage << " " << standby;
    }
    // 0.0 and -0.0 compare equal though their bits differ, so they must hash alike.
    EXPECT_EQ(withTimes(0.0f, 5).hash(), withTimes(-0.0f, 5).hash());
    // The hash may not lump all out-of-range times together: the sign counts, and infinity differs
    // from a merely huge value.
    EXPECT_NE(withTimes(huge, 5).hash(), withTimes(-huge, 5).hash());
    EXPECT_NE(withTimes(inf, 5).hash(), withTimes(huge, 5).hash());
}

TEST(TSSUsageMessages, UnknownFieldsSkippedAndBrokenStreamsFail) {
    struct Case {
        Bytes data;
        bool reads;
    };
    // The first key is 127 * 8 + 0 = 1016, written as the varint 0xf8 0x07; its value 5 is
    // skipped. In the third case five bytes are announced and one follows. In the last the
    // record's two bytes are all there, but the string inside announces five more than its span
    // holds.
    const Case cases[] = {
        {{0xf8, 0x07, 0x05, 0x08, 0x09}, true},  // field 127 skipped, then field 1
        {{0x08}, false},                          // ends inside a varint
        {{0x3a, 0x05, 0x0a}, false},              // an app record past the end
        {{0x3a, 0x02, 0x0a, 0x05}, false},        // an app record whose string runs past its span
    };
    for (const auto &c : cases) {
        TSSUsageRespMsg r;
        EXPECT_EQ(r.readFromData(c.data), c.reads) << c.data.size();
    }
    TSSUsageRespMsg r;
    ASSERT_TRUE(r.readFromData(Bytes{0xf8, 0x07, 0x05, 0x08, 0x09}));
    // The 9 that follows the unknown field lands in field 1, so the skip consumed exactly one
    // value.
    EXPECT_EQ(r.usedStorageInBytes(), 9u);
}

TEST(TSSUsageMessages, MergeOverwritesSetFieldsAndAppendsRecords) {
    TSSUsageRespMsg a, b;
    a.setSongsUsage(1);
    a.setMoviesUsage(2);
    a.addAppUsages(app("one", 1));
    b.setSongsUsage(3);
    b.addAppUsages(app("two", 2));
    b.setUsedStorageInBytes(9);
    // Songs is set on both sides and takes b's 3, while movies is unset in b and stays 2. Records
    // are not matched by identifier: b's "two" goes after a's "one".
    a.mergeFrom(b);
    EXPECT_EQ(a.songsUsage(), 3u);
    EXPECT_EQ(a.moviesUsage(), 2u);
    EXPECT_EQ(a.usedStorageInBytes(), 9u);
    ASSERT_EQ(a.appUsagesCount(), 2u);
    EXPECT_EQ(a.appUsagesAtIndex(1)->bundleIdentifier(), "two");
}

}  // namespace
