// The preinstalled-asset migration over cpio.gz archives laid out as a
// system image ships them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/analytics/analytics.h"
#include "platform/crypto/digest.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "software/assets/asset_download.h"
#include "software/assets/preinstalled_assets.h"
#include "software/assets/tests/assets_fixture.h"
#include "tests/support/archive_fixtures.h"

namespace software {
namespace {

using corvel::testing::ArchiveEntry;
using corvel::testing::ArchiveKind;
using corvel::testing::waitUntil;
using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kType = "com.ovrin.FetchAsset.Preinstalled";

// Each test ships archives into a folder, runs the migration and reads the outcome from the
// repository or the disk.
class PreinstallTest : public AssetsTest {
  protected:
    void TearDown() override {
        // Flushed first, so that events queued by the test are dealt with before the base fixture
        // takes its environment down.
        platform::analytics::flush();
        AssetsTest::TearDown();
    }
    std::string required() const { return root_.resolve("/System/Library/PreinstalledAssets"); }
    std::string semaphore() const { return repo_->repositoryURL().fileSystemPath() + "/" + kASMigrationSemaphoreName; }
    // An entry for an asset archive of its own, with its digest.
    Value entry(const std::string &name, Value::Dictionary extra, std::string *zip) {
        const std::string path = root_.path() + "/" + name + ".zip";
        // The text file holds its own name, which is why the unarchived size below is name.size().
        EXPECT_TRUE(corvel::testing::writeArchive(path, ArchiveKind::kZip, {{"AssetData/" + name + ".txt", name}}));
        *zip = corvel::testing::readFile(path);
        extra["Name"] = Value(name);
        extra["__RelativePath"] = Value("assets/" + name + ".zip");
        extra["_DownloadSize"] = Value(int64_t(zip->size()));
        extra["_UnarchivedSize"] = Value(int64_t(name.size()));
        // Digest and download size come from the bytes just read back, so the entry matches the
        // archive that ship() packs.
        extra["_Measurement"] = Value(platform::crypto::sha1(platform::Bytes(zip->begin(), zip->end())));
        extra["_MeasurementAlgorithm"] = Value("SHA-1");
        return Value(std::move(extra));
    }
    // A preinstalled archive holding the manifest and the assets' archives.
    void ship(const std::string &folder, const std::string &name, std::vector<std::pair<Value, std::string>> assets) {
        std::vector<ArchiveEntry> entries;
        Value list = Value::array();
        for (auto &[e, zip] : assets) {
            list.push(e);
            // Only the last part of the relative path is kept: assets/a.zip is stored as a.zip.
            entries.push_back({fs::path(e.get("__RelativePath")->stringValue()).filename().string(), zip});
        }
        auto manifest = platform::plist::serialize(dict({{"AssetType", Value(kType)}, {"Assets", list}}),
                                                   platform::plist::Format::Xml);
        // The manifest takes the archive's name, so first.cpio holds first.plist.
        entries.push_back({name + ".plist", std::string(manifest->begin(), manifest->end())});
        fs::create_directories(folder);
        ASSERT_TRUE(corvel::testing::writeArchive(folder + "/" + name + ".cpio", ArchiveKind::kCpioGzip, entries));
    }
    // The migration's result code (0 for none).
    int64_t migrate(bool block, bool force) {
        std::atomic<bool> done{false};
        int64_t code = 0;
        _FetchAssetHandleMigrateAssets(block, force, [&](const Error *e) {
            // code is a plain integer, so it must be stored before done: the atomic store is what
            // publishes it to the waiting thread.
            code = e ? e->code() : 0;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done.load(); }, 30s));
        return code;
    }
    // Asks the repository about the asset the entry identifies, so a freshly built entry will do.
    // An asset it does not hold gives an empty string, which the tests read as not installed.
    std::string stateOf(const Value &e, const char *key = "__DownloadState") {
        Value v;
        _FetchAssetCopyLocalValueForKey(FetchAssetCreateForType(Value(kType), e), key, &v);
        return v.stringValue();
    }
};

TEST_F(PreinstallTest, TheSemaphoreDecidesAndAMalformedOneStopsEvenAForcedRun) {
    // Nothing is shipped yet, but the run still succeeds and leaves a semaphore naming the build.
    // The unforced run below is measured against it.
    ASSERT_EQ(migrate(false, false), 0);
    auto written = _ASReadPropertyListAtURL(URL::fileURLWithPath(semaphore()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->get("BuildVersion")->stringValue(), "1A100");
    // Same build: nothing to do; a forced run goes ahead.
    std::string zip;
    ship(required(), "late", {{entry("late", {}, &zip), zip}});
    ASSERT_EQ(migrate(true, false), 0);
    EXPECT_EQ(stateOf(entry("late", {}, &zip)), "");
    // With block set, the answer waits for the required assets, so the state can be checked
    // straight away without polling.
    ASSERT_EQ(migrate(true, true), 0);
    EXPECT_EQ(stateOf(entry("late", {}, &zip)), "Downloaded");

    // This semaphore lacks BuildVersion. Both runs stop with code 4 and leave the file where it
    // is, so force skips the build comparison but not the check of the file's form.
    ASSERT_EQ(_ASWritePropertyListToURL(dict({{"ProductVersion", Value("1.0")}}), URL::fileURLWithPath(semaphore()), false), 0);
    EXPECT_EQ(migrate(false, false), 4);
    EXPECT_EQ(migrate(false, true), 4);
    EXPECT_TRUE(fs::exists(semaphore()));
}

TEST_F(PreinstallTest, RequiredAssetsInstallBeforeTheRunAnswersByRegionAndVersion) {
    std::string zipA, zipB, zipC, zipD, zipE;
    // One of a's two codes matches the region in force here. b names only another region, and c,
    // without a list, is not held back.
    const Value a = entry("a", {{"__PreinstallRegionCodes", Value(Value::Array{Value("XA"), Value("XB")})}}, &zipA);
    const Value b = entry("b", {{"__PreinstallRegionCodes", Value(Value::Array{Value("XZ")})}}, &zipB);
    const Value c = entry("c", {}, &zipC);
    // Mastered versions against installed ones: 10 over 11 is skipped, 10 over 9 installs.
    Value installed11 = entry("m11", {{"_MasteredVersion", Value("11")}}, &zipD);
    Value installed9 = entry("m9", {{"_MasteredVersion", Value("9")}}, &zipE);
    for (Value *i : {&installed11, &installed9}) {
        // Recorded as downloaded with no files behind them, as the comparison needs only the
        // stored version.
        i->set("__DownloadState", "Downloaded");
        ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(*i, kType));
    }
    Value over11 = installed11, over9 = installed9;
    // A different mastered version gives the shipped entry an identifier of its own, so its state
    // can be told from that of the installed one. 10 over 9 also needs a numeric comparison, since
    // as text 10 sorts before 9.
    over11.set("_MasteredVersion", "10");
    over9.set("_MasteredVersion", "10");
    // The copies inherited the installed state, which must not travel in the manifest.
    over11.remove("__DownloadState");
    over9.remove("__DownloadState");
    ship(required(), "first", {{a, zipA}, {b, zipB}, {c, zipC}});
    // A subfolder, to show that the search goes below the required folder itself.
    ship(required() + "/deeper", "second", {{over11, zipD}, {over9, zipE}});
    ASSERT_EQ(migrate(true, false), 0);
    // The answer came after the required downloads ended.
    EXPECT_EQ(stateOf(a), "Downloaded");
    EXPECT_EQ(stateOf(a, "__InstallationReason"), "Preinstall");
    EXPECT_EQ(stateOf(c), "Downloaded");
    EXPECT_EQ(stateOf(b), "");  // not for this region, and no failure either
    EXPECT_EQ(stateOf(over9), "Downloaded");
    EXPECT_EQ(stateOf(over11), "");
    URL data;
    // The zip's AssetData folder becomes the data directory, so AssetData/a.txt is found there as
    // a.txt.
    ASSERT_EQ(_FetchAssetCopyAssetDataDirectoryURL(FetchAssetCreateForType(Value(kType), a), &data), 0);
    EXPECT_EQ(corvel::testing::readFile(data.fileSystemPath() + "/a.txt"), "a");
    // Required archives stay where the system image has them.
    EXPECT_TRUE(fs::exists(required() + "/first.cpio"));
}

TEST_F(PreinstallTest, OnlyConsumedArchivesUnderTheDataPartitionAreRemoved) {
    std::string zip;
    const std::string elsewhere = root_.path() + "/elsewhere";
    fs::create_directories(elsewhere);
    { std::ofstream(elsewhere + "/keep.txt") << "mine"; }
    ship(elsewhere, "x", {{entry("x", {}, &zip), zip}});
    _FetchAssetSetPreinstalledAssetsURLs(URL::fileURLWithPath(elsewhere), std::nullopt, std::nullopt);
    ASSERT_EQ(migrate(false, true), 0);
    // A folder outside the data partition keeps everything.
    EXPECT_TRUE(fs::exists(elsewhere + "/keep.txt"));
    EXPECT_TRUE(fs::exists(elsewhere + "/x.cpio"));

    const std::string data = root_.resolve("/var/FetchAsset/PreinstalledAssets");
    ship(data, "y", {{entry("y", {}, &zip), zip}});
    { std::ofstream(data + "/other.txt") << "not an archive"; }
    // Clears the override, so the run looks in its usual places again, the folder under /var among
    // them.
    _FetchAssetSetPreinstalledAssetsURLs(std::nullopt, std::nullopt, std::nullopt);
    // Forced, because a semaphore left for this build by the run above would end a plain run at
    // once.
    ASSERT_EQ(migrate(false, true), 0);
    EXPECT_FALSE(fs::exists(data + "/y.cpio"));
    EXPECT_TRUE(fs::exists(data + "/other.txt"));
    // block was false, so the install may still be going on after the run has answered and y.cpio
    // is gone. The state is therefore polled.
    ASSERT_TRUE(waitUntil([&] { return stateOf(entry("y", {}, &zip)) == "Downloaded"; }, 30s));
}

TEST_F(PreinstallTest, ArchivesAreFoundWithoutFollowingLinksAndOnlyWhenNotWritableByOthers) {
    // Of five candidates one is listed. open.cpio fails for its 0666 mode, other.zip for its
    // extension, and the two links because neither a linked folder nor a linked file is followed.
    // ok.cpio gets its mode from the umask, which must mask off the write bit for others or the
    // test fails.
    const std::string folder = root_.path() + "/walk";
    fs::create_directories(folder + "/sub");
    { std::ofstream(folder + "/sub/ok.cpio") << "x"; }
    { std::ofstream(folder + "/open.cpio") << "x"; }
    ::chmod((folder + "/open.cpio").c_str(), 0666);
    { std::ofstream(folder + "/other.zip") << "x"; }
    const std::string outside = root_.path() + "/outside";
    fs::create_directories(outside);
    { std::ofstream(outside + "/linked.cpio") << "x"; }
    fs::create_directory_symlink(outside, folder + "/link");
    fs::create_symlink(outside + "/linked.cpio", folder + "/file-link.cpio");
    EXPECT_EQ(ASPreinstalledArchivesUnder(folder), (std::vector<std::string>{folder + "/sub/ok.cpio"}));
}

}  // namespace
}  // namespace software
