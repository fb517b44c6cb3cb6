#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "software/assets/asset_report.h"
#include "software/assets/tests/assets_fixture.h"
#include "tests/support/archive_fixtures.h"

namespace software {
namespace {

using corvel::testing::ArchiveEntry;
using corvel::testing::ArchiveKind;
using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace fs = std::filesystem;

const std::string kType = "com.ovrin.FetchAsset.Font";

class ExtractionTest : public AssetsTest {
  protected:
    FetchAssetRef installed(uint64_t unarchivedSize) {
        const Value entry = dict({{"Name", Value("f")}, {"_UnarchivedSize", Value(unarchivedSize)},
                                  {"_DownloadSize", Value(100)}, {"__DownloadState", Value("Unarchiving")}});
        EXPECT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(entry, kType));
        return FetchAssetCreateForType(Value(kType), entry);
    }
    URL data(const FetchAssetRef &asset) {
        URL u;
        EXPECT_EQ(_FetchAssetCopyAssetDataDirectoryURL(asset, &u), 0);
        return u;
    }
    URL write(ArchiveKind kind, const std::vector<ArchiveEntry> &entries) {
        const std::string path = root_.path() + (kind == ArchiveKind::kZip ? "/a.zip" : "/a.cpgz");
        EXPECT_TRUE(corvel::testing::writeArchive(path, kind, entries));
        return URL::fileURLWithPath(path);
    }
};

TEST_F(ExtractionTest, ZipAndCpgzUnpackWithProgress) {
    const std::vector<ArchiveEntry> files = {{"a/one.txt", "one"}, {"b.bin", std::string(100000, 'b')}};
    for (auto [kind, name] : {std::pair{ArchiveKind::kZip, std::string("zip")}, {ArchiveKind::kCpioGzip, std::string("cpgz")}}) {
        auto asset = installed(100003);
        fs::remove_all(data(asset).fileSystemPath());
        std::vector<float> fractions;
        ASSERT_EQ(_FetchAssetExpandArchive(asset, data(asset), write(kind, files), &name,
                                           [&](float f, float) {
                                               fractions.push_back(f);
                                               return 0;
                                           }),
                  0)
            << name;
        EXPECT_EQ(corvel::testing::readFile(data(asset).fileSystemPath() + "/a/one.txt"), "one");
        ASSERT_FALSE(fractions.empty());
        EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
    }
    EXPECT_EQ(_ASCPUMonitoringDisableCount(), 0u);
}

TEST_F(ExtractionTest, RefusalsStopTheUnpackingAndCleanUpLeavesNothing) {
    auto asset = installed(2000);
    const URL zip = write(ArchiveKind::kZip, {{"a", std::string(1000, 'a')}, {"b", std::string(1000, 'b')}});
    const std::string rar = "rar";
    EXPECT_EQ(_FetchAssetExpandArchive(asset, data(asset), zip, &rar, nullptr), 7);
    EXPECT_FALSE(fs::exists(data(asset).fileSystemPath()));

    // Room for the first file only.
    platform::freespace::setResponderForTesting([](uint64_t bytes, const std::string &, platform::freespace::Completion done) {
        done(platform::freespace::Answer{bytes <= 2000 && bytes > 1000, 1500}, std::nullopt);
    });
    EXPECT_EQ(_FetchAssetExpandArchive(asset, data(asset), zip, nullptr, nullptr), 21);
    EXPECT_TRUE(fs::exists(data(asset).fileSystemPath() + "/a"));
    ASSERT_EQ(_ASWritePropertyListToURL(dict({{"x", Value(1)}}),
                                        URL::fileURLWithPath(fs::path(data(asset).fileSystemPath()).parent_path().string() + "/Info.plist"), true),
              0);
    EXPECT_EQ(_FetchAssetCleanupExtraction(asset), 0);
    EXPECT_FALSE(fs::exists(data(asset).fileSystemPath()));
    EXPECT_FALSE(fs::exists(fs::path(data(asset).fileSystemPath()).parent_path() / "Info.plist"));
    EXPECT_EQ(_FetchAssetCleanupExtraction(asset), 0);  // nothing left is no failure
    platform::freespace::setResponderForTesting(nullptr);

    EXPECT_EQ(_FetchAssetExpandArchive(asset, data(asset), zip, nullptr, [](float, float) { return 42; }), 42);
}

TEST_F(ExtractionTest, ArchivesThatLieOrBreakAreFailuresNamed12) {
    // The copier's own failures, which no callback names.
    auto asset = installed(10);
    const std::string path = root_.path() + "/broken.zip";
    { std::ofstream(path) << "PK\x03\x04" << std::string(64, '\x01'); }
    EXPECT_EQ(_FetchAssetExpandArchive(asset, data(asset), URL::fileURLWithPath(path), nullptr, nullptr), 12);
    const URL evil = write(ArchiveKind::kCpioGzip, {{"../../evil", "x"}});
    const std::string cpgz = "cpgz";
    EXPECT_EQ(_FetchAssetExpandArchive(asset, data(asset), evil, &cpgz, nullptr), 12);
    EXPECT_FALSE(fs::exists(fs::path(data(asset).fileSystemPath()).parent_path().parent_path() / "evil"));
}

TEST_F(ExtractionTest, TheReportCountsStartsOnceAndRatesOnlyWithASize) {
    platform::analytics::flush();
    auto asset = FetchAssetCreateForType(Value(kType), dict({{"Name", Value("f")}, {"_DownloadSize", Value(1000)}}));
    FetchAssetReport report(asset);
    // A Sunday, 14:05 UTC.
    auto t = std::chrono::system_clock::from_time_t(1703426700);
    report.setClockForTesting([&] { return t; });
    report.downloadDidFinish(true);  // never started: nothing
    report.downloadDidStart();
    report.downloadDidStart();
    t += std::chrono::seconds(4);
    report.downloadDidFinish(true);
    report.verificationDidStart();
    t += std::chrono::seconds(2);
    report.verificationDidFinish();
    FetchAssetReport sizeless(FetchAssetCreateForType(Value(kType), dict({{"Name", Value("f")}})));
    sizeless.setClockForTesting([&] { return t; });
    sizeless.unarchivingDidStart();
    sizeless.unarchivingDidFinish();
    // A catalog's size no byte count can hold is no size either.
    for (double size : {1e300, -1.0, std::nan("")}) {
        FetchAssetReport unsized(
            FetchAssetCreateForType(Value(kType), dict({{"Name", Value("f")}, {"_DownloadSize", Value(size)}})));
        unsized.setClockForTesting([&] { return t; });
        unsized.unarchivingDidStart();
        t += std::chrono::seconds(1);
        unsized.unarchivingDidFinish();
    }
    ASSERT_TRUE(platform::analytics::flush());
    EXPECT_EQ(platform::analytics::scalarValue(kType + ".downloadStartHour.14"), 1);
    EXPECT_EQ(platform::analytics::scalarValue(kType + ".downloadStartDayOfWeek.1"), 1);
    EXPECT_EQ(platform::analytics::scalarValue(kType + ".download.success"), 1);
    EXPECT_EQ(platform::analytics::distributionValues(kType + ".downloadTime"), (std::vector<double>{4}));
    EXPECT_EQ(platform::analytics::distributionValues("com.ovrin.FetchAsset.verificationRate"), (std::vector<double>{500}));
    EXPECT_TRUE(platform::analytics::distributionValues("com.ovrin.FetchAsset.unarchivingRate").empty());
}

}  // namespace
}  // namespace software
