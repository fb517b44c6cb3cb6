/*
 * Checks the helpers that the asset code leans on for paths, property lists, header parsing,
 * settings, digests, free space and counters. The fixture gives a root folder of its own, and a
 * settings file written below it is what the code under test reads on its next call. The free
 * space tests replace the service with a responder, which has to be set before the check is made.
 * Many tests are tables that push values to and past the ends of their range, where the helpers
 * must hold or refuse a value and not wrap it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "software/assets/as_support.h"
#include "software/assets/asset_report.h"
#include "software/assets/metadata_downloader.h"
#include "software/assets/metadata_policy.h"
#include "software/assets/settings.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/assets/tests/assets_fixture.h"

namespace software {
namespace {

using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace fs = std::filesystem;

class SupportTest : public AssetsTest {};

TEST_F(SupportTest, PathsMustStayInsideTheirFolderWithoutDotsOrLinks) {
    const std::string base = root_.path() + "/base";
    fs::create_directories(base + "/real");
    // A link inside the base folder that leads back out to the root. A path through it begins with
    // the base as text but does not stay there on disk.
    fs::create_directory_symlink(root_.path(), base + "/link");
    // A path is refused with 10 for a single or double dot component, even where it would still
    // end inside the base, as real/./a does. Being relative, lying outside the base or passing
    // through a link is refused in the same way.
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {base + "/real/a.plist", 0},
        {base + "/real/a...b", 0},  // dots inside a name are a name
        {base + "/real/...", 0},
        {base + "/../escape", 10},
        {base + "/real/./a", 10},
        {base + "/link/a.plist", 10},
        {root_.path() + "/elsewhere", 10},
        {"relative/path", 10},
    };
    for (const auto &c : cases) EXPECT_EQ(_FetchAssetCheckPathString(c.path, base), c.code) << c.path;
    EXPECT_EQ(_FetchAssetCheckPath(nullptr), 10);
    const URL web = *URL::fromString("https://example.invalid/a");
    // A web URL is a different failure from a bad path: 6 and not 10.
    EXPECT_EQ(_FetchAssetCheckPath(&web), 6);
}

TEST_F(SupportTest, APropertyListIsWrittenWithItsFoldersAndReadInEitherForm) {
    const URL url = URL::fileURLWithPath(root_.path() + "/a/b/c.xml");
    // The last argument names the folder that the path must stay in. The folders a and b do not
    // exist yet, so the write has to create them.
    ASSERT_EQ(_ASWritePropertyListToURL(dict({{"k", Value(1)}}), url, true, root_.path()), 0);
    EXPECT_EQ(_ASReadPropertyListAtURL(url)->get("k")->intValue(), 1);
    // The same file is written in the other form, and the reader has to recognise it without being
    // told which one it is.
    ASSERT_EQ(_ASWritePropertyListToURL(dict({{"k", Value(2)}}), url, false), 0);
    EXPECT_EQ(_ASReadPropertyListAtURL(url)->get("k")->intValue(), 2);
    fs::create_directory_symlink(root_.path() + "/a", root_.path() + "/link");
    EXPECT_EQ(_ASWritePropertyListToURL(dict({{"k", Value(3)}}), URL::fileURLWithPath(root_.path() + "/link/d.xml"),
                                        false, root_.path()),
              10);
    // The target of the link is looked at as well, to show that the refused write left no file
    // behind there.
    EXPECT_FALSE(fs::exists(root_.path() + "/a/d.xml"));
}

TEST_F(SupportTest, Base64URLDecodesLikeItsPaddedStandardForm) {
    // The first three bytes split into the six-bit values 62, 63, 62, 63, the two that differ
    // between the alphabets: -_-_ in one and +/+/ in the other. The last two bytes make AD4, which
    // needs one padding sign in the standard form.
    const Bytes all = {0xfb, 0xff, 0xbf, 0x00, 0x3e};
    EXPECT_EQ(_FetchAssetDataFromBase64URLString("-_-_AD4"), all);
    EXPECT_EQ(_FetchAssetDecodeBase64("+/+/AD4="), all);
    // Decoding stops at the first character outside the alphabet and keeps what it had: QUJD is
    // ABC, and the group after the star is not read.
    EXPECT_EQ(_FetchAssetDataFromBase64URLString("QUJD*REVG"), (Bytes{'A', 'B', 'C'}));
    EXPECT_TRUE(_FetchAssetDataFromBase64URLString("").empty());
}

TEST_F(SupportTest, HttpDatesInTheirThreeFormsAndContentRanges) {
    const double expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    // The two-digit year 94 in the second form has to be read as 1994, and the third form names no
    // zone but is taken as GMT. All three give the same second.
    for (const char *text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        auto d = ASDateForHTTPDateString(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->unixTime(), expected) << text;
    }
    EXPECT_FALSE(ASDateForHTTPDateString("Sun, 06 Nov 1994"));
    // Text after a complete date makes the whole string invalid, so the parser must check that it
    // reached the end.
    EXPECT_FALSE(ASDateForHTTPDateString("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
    EXPECT_EQ(ASHTTPDateStringForDate(Value::Date::fromUnixTime(expected)), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A stored date that is no number or past every calendar still makes a line.
    for (double bad : {std::nan(""), 1e300, -1e300}) EXPECT_FALSE(ASHTTPDateStringForDate(Value::Date{bad}).empty());

    // An empty offset means that the header must be refused. Extra spaces are allowed and 010 is
    // ten, not eight. A hexadecimal or negative start, another unit, a missing dash or a number
    // too large for 64 bits is refused.
    struct Range {
        const char *text;
        std::optional<int64_t> offset;
    } ranges[] = {
        {"bytes 100-199/200", 100}, {"bytes  7-8/9", 7}, {"bytes 010-20/30", 10},  // decimal, never octal
        {"bytes 0x10-20/30", std::nullopt}, {"bytes -5-9/10", std::nullopt}, {"items 1-2/3", std::nullopt},
        {"bytes 12/30", std::nullopt}, {"bytes 99999999999999999999-1/2", std::nullopt}, {"bytes ", std::nullopt},
    };
    for (const auto &r : ranges) {
        // Compared only when the header was accepted, so nothing is asked of the output on a
        // refusal.
        int64_t offset = -1;
        EXPECT_EQ(ASStartOffsetFromContentRange(r.text, &offset), r.offset.has_value()) << r.text;
        if (r.offset) {
            EXPECT_EQ(offset, *r.offset) << r.text;
        }
    }
}

TEST_F(SupportTest, TheUpdatePolicyGivesDelaysAndServerURLs) {
    auto policy = ASAssetMetadataUpdatePolicy::policy();
    // A positive interval is the delay itself, with three days of grace. An overdue one has no
    // delay, and its grace is a day less the time overdue, but at least half a day: -10000 gives
    // 86400 - 10000 = 76400, while -50000 would give 36400 and is raised to 43200.
    struct Case {
        double interval, delay, grace;
    } cases[] = {{100, 100, 259200}, {0, 0, 259200}, {-50000, 0, 43200}, {-10000, 0, 76400}};
    for (const auto &c : cases) {
        // Both start at -1, which no case expects, so an output left unwritten shows up.
        double d = -1, g = -1;
        policy->getDelayAndGracePeriodForUpdateInterval(&d, &g, c.interval);
        EXPECT_EQ(d, c.delay);
        EXPECT_EQ(g, c.grace);
    }
    const std::string type = "com.ovrin.FetchAsset.ZareziraRirude";
    // No catalog server is set up by default.
    EXPECT_FALSE(policy->serverURLForAssetType(&type));
    EXPECT_FALSE(policy->serverURLForAssetType(nullptr));
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        root_.resolve(kASSettingsPath),
        Value(Value::Dictionary{{"ProductionCatalogBaseURL", Value("https://assets.catalog.ovrin.example/assets/tavro/")}}),
        platform::plist::Format::Xml));
    ASSERT_TRUE(_ASSetPreferenceValue("FetchAssetServerURL-" + type, Value("https://override.invalid/base")));
    // The preference for this one type wins over the catalog setting, and the missing final slash
    // is added so that relative paths can be joined to it.
    EXPECT_EQ(policy->serverURLForAssetType(&type)->absoluteString(), "https://override.invalid/base/");
    // Without a type there is no preference to look up, so the general base URL is used.
    auto none = policy->serverURLForAssetType(nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->path(), "/assets/tavro/");
    // A preference that is not a string is passed over, and the type falls back to the general
    // base URL.
    ASSERT_TRUE(_ASSetPreferenceValue("FetchAssetServerURL-" + type, Value(7)));
    EXPECT_EQ(policy->serverURLForAssetType(&type)->path(), "/assets/tavro/");
}

// The settings file is written with the defaults only where there is none;
// one that does not read is its owner's to mend, and stays as it is.
TEST_F(SupportTest, TheDefaultSettingsAreWrittenOnlyWhereNoFileIs) {
    const std::string path = root_.resolve(kASSettingsPath);
    // Reading the settings is what creates the file. It must therefore come before the file is
    // read back below.
    EXPECT_EQ(ASSettings::current().productionCatalogBaseURL, "");
    auto written = platform::plist::readFile(path);
    ASSERT_TRUE(written && written->get("ProductionCatalogBaseURL"));
    EXPECT_EQ(written->get("ProductionCatalogBaseURL")->stringValue(), "");

    // A file cut short, one that is no property list and an empty one. All exist, so none of them
    // may be replaced with the defaults.
    for (const std::string &damaged :
         {std::string("<plist><dict><key>ProductionCatalogBaseURL</key><string>https://assets.example/</stri"),
          std::string("not a property list"), std::string()}) {
        { std::ofstream(path, std::ios::trunc) << damaged; }
        // The damaged file yields the default in memory, and the check after it shows that the
        // bytes on disk were left alone.
        EXPECT_EQ(ASSettings::current().productionCatalogBaseURL, "") << damaged;
        EXPECT_EQ(corvel::testing::readFile(path), damaged);
    }
}

// The pause before a dropped transfer's retry: the setting when it is a
// positive number, a second otherwise; a fresh file says the default.
TEST_F(SupportTest, TheDownloadRetryPauseIsTheSettingOnlyWhenPositive) {
    const std::string path = root_.resolve(kASSettingsPath);
    EXPECT_EQ(ASSettings::current().downloadRetrySeconds, 1.0);
    auto written = platform::plist::readFile(path);
    ASSERT_TRUE(written && written->get("DownloadRetrySeconds"));
    EXPECT_EQ(written->get("DownloadRetrySeconds")->realValue(), 1.0);
    // An integer counts as a number, so 3 becomes 3.0. Zero and -2 would mean no pause, and a
    // string is not converted even if it reads as a number, so these give 1.0.
    struct Case {
        Value stored;
        double seconds;
    } cases[] = {{Value(0.25), 0.25}, {Value(int64_t(3)), 3.0}, {Value(0.0), 1.0}, {Value(-2.0), 1.0}, {Value("0.1"), 1.0}};
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, dict({{"DownloadRetrySeconds", c.stored}}),
                                                         platform::plist::Format::Xml));
        EXPECT_EQ(ASSettings::current().downloadRetrySeconds, c.seconds) << c.stored.description();
    }
}

TEST_F(SupportTest, AFileDigestReportsProgressAndCanBeStopped) {
    const std::string path = root_.path() + "/f";
    { std::ofstream(path) << std::string(200000, 'z'); }
    std::vector<double> fractions;
    // A total of 0 means that the size is not known. The callback then gets 0 at the start, -1
    // while reading and 1 at the end, and its own return of 0 lets the work go on.
    auto d = _FetchAssetCopyFileDigest(path, "SHA-1", 0, [&](double f, double) {
        fractions.push_back(f);
        return 0;
    });
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 20u);
    EXPECT_EQ(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_EQ(fractions[1], -1.0);  // total unknown
    EXPECT_FALSE(_FetchAssetCopyFileDigest(path, "SHA-256", 0, nullptr));
    // With the total given, the fractions are real ones. Once past half the callback returns 3,
    // and any digest begun by then must be dropped, not returned in part.
    EXPECT_FALSE(_FetchAssetCopyFileDigest(path, "SHA-1", 200000, [](double f, double) { return f > 0.5 ? 3 : 0; }));
}

TEST_F(SupportTest, TheFreeSpaceCheckAsksForWhatIsLeftToDo) {
    std::vector<uint64_t> asked;
    bool grant = true;
    // The responder answers at once from inside the call and refers to grant and asked by
    // reference, so changing grant later changes its answers without setting it again.
    platform::freespace::setResponderForTesting(
        [&](uint64_t bytes, const std::string &, platform::freespace::Completion done) {
            asked.push_back(bytes);
            done(platform::freespace::Answer{grant, 12345}, std::nullopt);
        });
    auto asset = [](bool streamable) {
        return FetchAssetCreateForType(Value("com.ovrin.FetchAsset.T"),
                                       dict({{"_DownloadSize", Value(100)}, {"_UnarchivedSize", Value(300)},
                                             {"_IsZipStreamable", Value(streamable)}}));
    };
    uint64_t dn = 0, en = 0;
    // With 40 of 100 bytes fetched, 60 are left to download. The service is asked for 60 + 300 =
    // 360 bytes, while the margin is added only to the figure handed back.
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(false), &dn, &en, 40, 0, false), 0);
    EXPECT_EQ(dn, 60u);
    EXPECT_EQ(en, 300 + kFetchAssetDiskSpaceMargin);
    // All bytes being unpacked already leaves the 60 still to download as the request, and the
    // margin alone as the unpacking need.
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(false), &dn, &en, 40, kFetchAssetAllBytes, false), 0);
    EXPECT_EQ(en, kFetchAssetDiskSpaceMargin);
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(true), &dn, &en, 40, 0, true), 0);
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(true), &dn, &en, 0, 0, true), 0);
    // The last two requests are the streamed ones, which need no room for the archive: resumed at
    // byte 40 it asks for 1 byte, and from the start for the 300 unpacked bytes.
    EXPECT_EQ(asked, (std::vector<uint64_t>{360, 60, 1, 300}));
    // An offset of 101 is past the catalog's size of 100. The subtraction would go below zero, so
    // the check passes without asking the service.
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(false), &dn, &en, 101, 0, false), 0);  // bad catalog: nothing asked
    EXPECT_EQ(asked.size(), 4u);
    grant = false;
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset(false), &dn, &en, 0, 0, false), 21);
    // An entry without sizes gives nothing to work out, which is error 1 and not a refusal for
    // lack of space.
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(FetchAssetCreateForType(Value("com.ovrin.FetchAsset.T"), dict({})), &dn,
                                             &en, 0, 0, false),
              1);
}

TEST_F(SupportTest, ASilentFreeSpaceServiceIsAFailureNotAHang) {
    {
        std::ofstream settings;
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
    }
    Value s = dict({{"PlatformWaitSeconds", Value(0.05)}});
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/catalogfetchd/settings.plist"), s,
                                                     platform::plist::Format::Xml));
    // Drops its completion without calling it, so the 0.05 second wait from the settings has to
    // run out. The check then answers 4, unlike the 21 of a service that refuses.
    platform::freespace::setResponderForTesting([](uint64_t, const std::string &, platform::freespace::Completion) {});
    auto asset = FetchAssetCreateForType(Value("com.ovrin.FetchAsset.T"),
                                         dict({{"_DownloadSize", Value(1)}, {"_UnarchivedSize", Value(1)}}));
    uint64_t dn = 0, en = 0;
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset, &dn, &en, 0, 0, false), 4);
}

TEST_F(SupportTest, AnIntegerPreferenceOutOfRangeIsHeldAtItsEnd) {
    // A missing value, a string and a NaN all read as -1. A fraction is cut, so 2.9 is 2, and a
    // real number beyond 64 bits is held at the nearer end, since converting it directly is
    // undefined in C++.
    struct Case {
        Value stored;
        int64_t expected;
    } cases[] = {
        {Value(), -1},
        {Value("12"), -1},
        {Value(int64_t(45)), 45},
        {Value(2.9), 2},
        {Value(INT64_MAX), INT64_MAX},
        {Value(1e300), INT64_MAX},
        {Value(-1e300), INT64_MIN},
        {Value(std::nan("")), -1},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(_ASSetPreferenceValue("SplunkTimeout", c.stored));
        EXPECT_EQ(_ASPreferenceIntegerValue("SplunkTimeout"), c.expected) << c.stored.description();
    }
}

TEST_F(SupportTest, ACounterFromAFileStopsAtTheEndsOfItsRange) {
    // Counts merged from retry files are outside figures: a sum past the
    // range is held at its end rather than wrapping.
    struct Case {
        Value start;
        // Left out, the increment is 1.
        std::optional<int64_t> increment;
        int64_t expected;
    } cases[] = {
        {Value(), std::nullopt, 1},
        {Value(int64_t(4)), int64_t(3), 7},
        {Value(INT64_MAX), std::nullopt, INT64_MAX},
        {Value(INT64_MAX - 1), int64_t(5), INT64_MAX},
        {Value(INT64_MIN), int64_t(-1), INT64_MIN},
        {Value(int64_t(-2)), INT64_MIN, INT64_MIN},
        {Value(int64_t(10)), int64_t(-4), 6},
    };
    for (const auto &c : cases) {
        Value d = Value::dictionary();
        // A null start leaves the key out altogether, so the function has to create it and count
        // from zero: 0 + 1 = 1.
        if (!c.start.isNull()) d.set("n", c.start);
        ensureAndIncrementNumberAtKey(&d, "n", c.increment);
        EXPECT_EQ(d.get("n")->intValue(), c.expected) << c.start.description();
    }
}

TEST_F(SupportTest, AWaitOfAgesForTheFreeSpaceServiceStillWaits) {
    // A wait past any integer's range of nanoseconds is held to a long one,
    // not wrapped into one that is already over.
    ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel/catalogfetchd")));
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(kASSettingsPath),
                                                     dict({{"PlatformWaitSeconds", Value(1e300)}}),
                                                     platform::plist::Format::Xml));
    // Kept so that the threads can be joined. Destroying a vector with a joinable thread in it
    // would end the process.
    std::vector<std::thread> answers;
    // The responder returns before the answer is given, so the completion is copied into the
    // thread and called from there 20 milliseconds later.
    platform::freespace::setResponderForTesting(
        [&](uint64_t, const std::string &, platform::freespace::Completion done) {
            // A service that answers a moment later, from its own thread.
            answers.emplace_back([done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                done(platform::freespace::Answer{true, 12345}, std::nullopt);
            });
        });
    auto asset = FetchAssetCreateForType(Value("com.ovrin.FetchAsset.T"),
                                         dict({{"_DownloadSize", Value(1)}, {"_UnarchivedSize", Value(1)}}));
    uint64_t dn = 0, en = 0;
    // Success shows that the check was still waiting when the answer came. Had 1e300 seconds
    // wrapped to a time already past, it would have failed at once.
    EXPECT_EQ(_FetchAssetVerifyDiskSpacePriv(asset, &dn, &en, 0, 0, false), 0);
    for (auto &t : answers) t.join();
}

}  // namespace
}  // namespace software
