/*
 * Exercises the asset repository and what rests on it: identifiers, version comparison, stored
 * lists and catalogs, queries, URLs, descriptors and migration. Identifiers come first because the
 * rest leans on them: two entries are the same asset when their identifying attributes give the
 * same digest, whatever local state they carry. Entries arrive through a catalog or by a direct
 * write to the installed list, and queries merge the two. Many tests read the list back after a
 * call, so they check what was kept as well as what was returned.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/crypto/digest.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/tests/assets_fixture.h"

namespace software {
namespace {

using platform::Value;
using testing::AssetsTest;
using testing::dict;
namespace fs = std::filesystem;

const std::string kType = "com.ovrin.FetchAsset.SystemApp";

// An empty string stands for a value the hash refuses. It cannot be mistaken for a digest, as a
// SHA-1 in hex has 40 characters.
std::string hexOf(const Value &v) {
    auto d = _FetchAssetHashValue(&v);
    return d ? _FetchAssetCopyHexDigest(*d) : "";
}

// Hashes plain bytes, so the expectations below spell out the exact input each digest must be
// built from.
std::string sha1Hex(const Bytes &b) { return platform::crypto::hex(platform::crypto::sha1(b)); }

TEST(AssetIdentifierTest, TheDigestFollowsItsRules) {
    // The closing zero byte belongs to the input, so abc is hashed as four bytes.
    EXPECT_EQ(hexOf(Value("abc")), sha1Hex({0x61, 0x62, 0x63, 0x00}));
    // The whole UTF-8 form of a string outside ASCII, then a zero.
    EXPECT_EQ(hexOf(Value("\xc3\xa9t\xc3\xa9")), sha1Hex({0xc3, 0xa9, 't', 0xc3, 0xa9, 0x00}));
    EXPECT_EQ(hexOf(Value(true)), sha1Hex({1}));
    // Whole numbers are hashed little-endian in four or eight bytes. The width changes between 12
    // and 13 and again between -1 and -2, and these four lines pin both borders. Another width
    // would give assets with such numbers a different identifier.
    EXPECT_EQ(hexOf(Value(12)), sha1Hex({12, 0, 0, 0}));
    EXPECT_EQ(hexOf(Value(13)), sha1Hex({13, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hexOf(Value(-1)), sha1Hex({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(hexOf(Value(-2)), sha1Hex({0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    // The fraction is cut off, not rounded to 13.
    EXPECT_EQ(hexOf(Value(12.9)), hexOf(Value(12)));
    // Null, empty containers, repeated elements and a UUID have no digest. Two equal elements
    // cancel under XOR whatever they are, so [a, a] could not be told from [b, b].
    for (const Value &v : {Value(), Value::array(), Value::dictionary(),
                           Value(Value::Array{Value("a"), Value("a")}), Value(Value::Uuid::random())})
        EXPECT_EQ(hexOf(v), "") << v.description();
    // Unequal elements that would cancel out of the XOR are refused too.
    const Value ab(Value::Array{Value("a"), Value("b")}), ba(Value::Array{Value("b"), Value("a")});
    // XOR ignores order, so ab and ba have the same digest. Together they would vanish and leave
    // only what x contributes.
    EXPECT_EQ(hexOf(Value(Value::Array{Value("x"), ab, ba})), "");
    // 5.5 is cut to 5, so the two numbers share a digest although they differ.
    EXPECT_EQ(hexOf(Value(Value::Array{Value(5), Value(5.5)})), "");
}

TEST(AssetIdentifierTest, OnlyIdentifyingAttributesNameAnAsset) {
    const Value base = dict({{"Name", Value("x")}, {"_MasteredVersion", Value("5")}, {"List", Value(Value::Array{Value(1), Value(2)})}});
    auto id = _FetchAssetCreateIdentifier(kType, base);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 40u);
    Value local = base;
    // State and download size do not say which asset this is. If they changed the identifier, a
    // downloaded entry would no longer match its own catalog entry.
    local.set("__DownloadState", "Downloaded");
    local.set("_DownloadSize", 99);
    EXPECT_EQ(_FetchAssetCreateIdentifier(kType, local), id);
    // Neither the order of the keys nor that of the list's elements counts.
    EXPECT_EQ(_FetchAssetCreateIdentifier(kType, dict({{"List", Value(Value::Array{Value(2), Value(1)})},
                                                       {"_MasteredVersion", Value("5")}, {"Name", Value("x")}})),
              id);
    Value changed = base;
    // A leading underscore does not by itself exempt an attribute: the mastered version identifies
    // an asset, the download size does not.
    changed.set("_MasteredVersion", "6");
    EXPECT_NE(_FetchAssetCreateIdentifier(kType, changed), id);
    // The type goes into the identifier too, so equal attributes under two types name two assets.
    EXPECT_NE(_FetchAssetCreateIdentifier("com.ovrin.FetchAsset.Other", base), id);
    // Nothing identifying is left here, so no identifier is given.
    EXPECT_FALSE(_FetchAssetCreateIdentifier(kType, dict({{"_DownloadSize", Value(1)}})));
}

TEST(AssetQueryTest, VersionsCompareByTheirDigitRuns) {
    auto cmp = [](const char *a, const char *b) {
        const Value x(a), y(b);
        return _FetchAssetCompareVersionStrings(&x, &y);
    };
    // Digit runs compare as numbers, so 10 is above 9, and a01 equals a1. Plain text order would
    // reverse the first two results.
    EXPECT_EQ(cmp("1.10", "1.9"), 1);
    EXPECT_EQ(cmp("9", "10"), -1);
    EXPECT_EQ(cmp("2", "2"), 0);
    EXPECT_EQ(cmp("a1", "a01"), 0);
    const Value v("1");
    // One missing side gives -2, which keeps it apart from the -1 of a lower version. Two missing
    // sides count as equal.
    EXPECT_EQ(_FetchAssetCompareVersionStrings(&v, nullptr), -2);
    EXPECT_EQ(_FetchAssetCompareVersionStrings(nullptr, nullptr), 0);
}

class RepositoryTest : public AssetsTest {};

TEST_F(RepositoryTest, TheLayoutNamesTypeFolderCatalogAndList) {
    // Dots in the type become underscores in the file names. The catalog is the .xml file and the
    // installed list the .plist.
    catalog(kType, {dict({{"Name", Value("a")}})});
    EXPECT_TRUE(fs::exists(typeDir(kType) + "/com_ovrin_FetchAsset_SystemApp.xml"));
    // Removing an attribute that was never set still writes the list, which is what makes the file
    // appear.
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetType(nullptr, "X", kType));
    EXPECT_TRUE(fs::exists(typeDir(kType) + "/com_ovrin_FetchAsset_SystemApp.plist"));
    EXPECT_EQ(repo_->directoryURLForAssetsOfAssetType(kType).fileSystemPath(), typeDir(kType));
}

TEST_F(RepositoryTest, SettingAttributesMovesCatalogEntriesIntoTheInstalledList) {
    catalog(kType, {dict({{"Name", Value("a")}, {"_DownloadSize", Value(10)}}), dict({{"Name", Value("b")}})});
    const Value a = dict({{"Name", Value("a")}});
    const Value downloading("Downloading");
    // The caller names the asset by Name alone. The matching catalog entry is taken over whole, so
    // its _DownloadSize of 10 comes along.
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&downloading, "__DownloadState", a, kType));
    auto installed = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    ASSERT_EQ(installed->size(), 1u);
    EXPECT_EQ(installed->at(0)->get("_DownloadSize")->intValue(), 10);
    const Value done("Downloaded");
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&done, "__DownloadState", a, kType));
    // A null value removes the key. The asset is installed by now, so this call and the one above
    // change its entry in place and the count stays 1.
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(nullptr, "_DownloadSize", a, kType));
    installed = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    ASSERT_EQ(installed->size(), 1u);
    EXPECT_EQ(installed->at(0)->get("__DownloadState")->stringValue(), "Downloaded");
    EXPECT_FALSE(installed->at(0)->contains("_DownloadSize"));

    Error error;
    // zz is in neither the catalog nor the installed list, so there is no entry to start from.
    EXPECT_FALSE(repo_->setAttributeForKeyOnAssetOfAssetType(&done, "__DownloadState", dict({{"Name", Value("zz")}}), kType, &error));
    EXPECT_EQ(error.code(), 1);
    // Removing what is not installed writes nothing and succeeds.
    EXPECT_TRUE(repo_->removeAssetOfAssetType(dict({{"Name", Value("b")}}), kType));
    EXPECT_EQ(repo_->installedAndDownloadingAssetsOfAssetType(kType)->size(), 1u);
    EXPECT_TRUE(repo_->removeAssetOfAssetType(a, kType));
    EXPECT_TRUE(repo_->installedAndDownloadingAssetsOfAssetType(kType)->empty());
}

TEST_F(RepositoryTest, WritingAnEntryKeepsItsPlace) {
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("a")}}), kType));
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("b")}}), kType));
    // __X is not identifying, so this is the first asset again. Its entry is replaced at index 0
    // and b stays at index 1; removing and appending would swap them.
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("a")}, {"__X", Value(1)}}), kType));
    auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0)->get("__X")->intValue(), 1);
    EXPECT_EQ(list->at(1)->get("Name")->stringValue(), "b");
}

TEST_F(RepositoryTest, AFailedListWriteLeavesNoChangeBehind) {
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("a")}}), kType));
    // The list's place becomes a link: the write is refused.
    const std::string list = typeDir(kType) + "/com_ovrin_FetchAsset_SystemApp.plist";
    // Moved aside and not deleted, so a write that followed the link would find a usable file.
    fs::rename(list, list + ".real");
    fs::create_symlink(list + ".real", list);
    Error error;
    EXPECT_FALSE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("b")}}), kType, &error));
    EXPECT_EQ(error.code(), 10);
    // If b had been kept after the failed write, the count would be 2.
    EXPECT_EQ(repo_->installedAndDownloadingAssetsOfAssetType(kType)->size(), 1u);
    // A catalog that cannot be stored is reported, and not kept either.
    fs::remove(typeDir(kType) + "/com_ovrin_FetchAsset_SystemApp.xml");
    fs::create_symlink(root_.path(), typeDir(kType) + "/com_ovrin_FetchAsset_SystemApp.xml");
    EXPECT_FALSE(repo_->cacheAssetMetadataForAssetType(dict({{"Assets", Value::array()}}), kType, &error));
    EXPECT_FALSE(repo_->cachedAssetMetadataForAssetType(kType));
}

TEST_F(RepositoryTest, QueriesMergeInstalledAndCatalogEntries) {
    Error error;
    // With no catalog and no installed entry for the type, the query fails and does not answer
    // with an empty list.
    EXPECT_FALSE(repo_->assetsOfAssetTypeMatchingPredicate(kType, nullptr, &error));
    EXPECT_EQ(error.code(), 29);
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"k", Value("v")}, {"_MasteredVersion", Value("5")}, {"__DownloadState", Value("Downloaded")}}), kType));
    // The first entry has the identity of the installed one. They merge, so the query gives 2
    // entries and not 3, and the one at index 0 is the installed form with its state.
    catalog(kType, {dict({{"k", Value("v")}, {"_MasteredVersion", Value("5")}}), dict({{"k", Value("w")}})});
    auto all = repo_->assetsOfAssetTypeMatchingPredicate(kType, nullptr);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_TRUE(all->at(0)->contains("__DownloadState"));
    // The installed entry is left out by the predicate, and its catalog twin is not added back.
    ASPredicate notInstalled = [](const Value &e) -> std::optional<bool> { return !e.contains("__DownloadState"); };
    auto some = repo_->assetsOfAssetTypeMatchingPredicate(kType, &notInstalled);
    ASSERT_EQ(some->size(), 1u);
    EXPECT_EQ(some->at(0)->get("k")->stringValue(), "w");
    // A predicate may also give no answer. That fails the whole query and is not taken for a
    // mismatch.
    ASPredicate broken = [](const Value &) -> std::optional<bool> { return std::nullopt; };
    EXPECT_FALSE(repo_->assetsOfAssetTypeMatchingPredicate(kType, &broken, &error));
    EXPECT_EQ(error.code(), 10);

    // Part of an entry's identifying attributes is enough to validate, but a differing value is
    // not. Other attributes are left out of the comparison, so a lone _DownloadSize passes though
    // no entry has one.
    EXPECT_TRUE(repo_->validateAssetOfAssetType(dict({{"k", Value("v")}}), kType));
    EXPECT_FALSE(repo_->validateAssetOfAssetType(dict({{"k", Value("v")}, {"_MasteredVersion", Value("6")}}), kType));
    EXPECT_TRUE(repo_->validateAssetOfAssetType(dict({{"_DownloadSize", Value(3)}}), kType));
}

TEST_F(RepositoryTest, NewestSelectionKeepsTheHighestVersion) {
    // The random part of n sets the two entries of version 10 apart. With equal attributes the
    // second would replace the first, and the tie tested below would not arise.
    for (const char *v : {"9", "10", "10"})
        ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
            dict({{"k", Value("v")}, {"_MasteredVersion", Value(v)}, {"n", Value(std::string(v) + "x" + std::to_string(rand()))}}), kType));
    FetchAssetQuery q(kType, dict({{"k", Value("v")}}));
    Value entries;
    ASSERT_EQ(_FetchAssetCopyMatchingAssetsFromRepository(q, nullptr, &entries), 0);
    // Version 9 is dropped and both entries of version 10 stay, as neither is newer.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at(0)->get("_MasteredVersion")->stringValue(), "10");
    ASSERT_TRUE(FetchAssetQueryCreateArrayOfKnownAssets(q));
    FetchAssetRef one;
    // Asking for a single asset when two match gives code 9, so no arbitrary one is picked. The
    // query without any match, below, gives code 1.
    EXPECT_EQ(FetchAssetQueryGetMatchingAsset(q, &one), 9);
    FetchAssetQuery none("com.ovrin.FetchAsset.Nothing", dict({}));
    ASSERT_TRUE(FetchAssetQueryCreateArrayOfKnownAssets(none));
    EXPECT_EQ(FetchAssetQueryGetMatchingAsset(none, &one), 1);
}

TEST_F(RepositoryTest, LocalURLsNeedAnInstalledAsset) {
    const Value a = dict({{"Name", Value("a")}});
    // Created once and used throughout. The answers change as the repository does, so the state is
    // looked up there on each call and not taken from this object.
    auto asset = FetchAssetCreateForType(Value(kType), a);
    Error error;
    // The codes follow the asset's progress: 1 when not installed, 2 when installed without a
    // state, 11 when paused. Downloaded is the state that yields a URL.
    EXPECT_FALSE(FetchAssetCopyLocalURL(asset, &error));
    EXPECT_EQ(error.code(), 1);
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("a")}}), kType));
    EXPECT_FALSE(FetchAssetCopyLocalURL(asset, &error));
    EXPECT_EQ(error.code(), 2);
    const Value paused("Paused");
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&paused, "__DownloadState", a, kType));
    EXPECT_FALSE(FetchAssetCopyLocalURL(asset, &error));
    EXPECT_EQ(error.code(), 11);
    const Value done("Downloaded");
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetOfAssetType(&done, "__DownloadState", a, kType));
    auto url = FetchAssetCopyLocalURL(asset, &error);
    ASSERT_TRUE(url);
    // The asset's folder is named by its identifier, so the path can be worked out from type and
    // attributes.
    EXPECT_EQ(url->fileSystemPath(), typeDir(kType) + "/" + *_FetchAssetCopyIdentifier(*asset) + ".asset/AssetData");
}

TEST_F(RepositoryTest, RemoteURLsComeFromTheEntry) {
    // The server preference below is stored under the type's name, so a type of its own keeps it
    // from applying to kType.
    const std::string t = "com.ovrin.FetchAsset.ZareziraRirude";
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"Name", Value("a")}, {"__RemoteURL", Value("https://r.invalid/x.zip")}, {"__BaseURL", Value("https://b.invalid/")},
              {"__RelativePath", Value("y.zip")}}), t));
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"Name", Value("b")}, {"__RelativePath", Value("z.zip")}}), t));
    URL url;
    // A complete __RemoteURL wins over the base and relative path, which would have ended in
    // y.zip.
    ASSERT_EQ(_FetchAssetCopyRemoteURLForAsset(FetchAssetCreateForType(Value(t), dict({{"Name", Value("a")}})), &url), 0);
    EXPECT_EQ(url.absoluteString(), "https://r.invalid/x.zip");
    // b has neither a remote nor a base URL, so the preference supplies the base. Its last part is
    // kept although no slash closes it, hence base/z.zip.
    ASSERT_TRUE(_ASSetPreferenceValue("FetchAssetServerURL-" + t, Value("https://server.invalid/base")));
    ASSERT_EQ(_FetchAssetCopyRemoteURLForAsset(FetchAssetCreateForType(Value(t), dict({{"Name", Value("b")}})), &url), 0);
    EXPECT_EQ(url.absoluteString(), "https://server.invalid/base/z.zip");
}

TEST_F(RepositoryTest, AClientNeverWritesFixedMeaningAttributes) {
    catalog(kType, {dict({{"Name", Value("a")}, {"__RemoteURL", Value("https://catalog.invalid/a.zip")}})});
    auto asset = FetchAssetCreateForType(
        Value(kType), dict({{"Name", Value("a")}, {"__RemoteURL", Value("https://evil.invalid/a.zip")}, {"_Measurement", Value(Bytes{1})}}));
    // The caller's attributes serve to find the catalog entry, and the fixed-meaning ones are not
    // taken from the caller. The remote URL stays the catalog's, and the digest, which the catalog
    // lacks, is left out.
    ASSERT_EQ(_FetchAssetWriteAssetIntoRepository(asset), 0);
    auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->at(0)->get("__RemoteURL")->stringValue(), "https://catalog.invalid/a.zip");
    EXPECT_FALSE(list->at(0)->contains("_Measurement"));
    // An asset that neither the catalog nor the list knows cannot be written at all.
    EXPECT_NE(_FetchAssetWriteAssetIntoRepository(FetchAssetCreateForType(Value(kType), dict({{"Name", Value("nope")}}))), 0);
}

TEST_F(RepositoryTest, DescriptorsImportWhatIsValidAndReplaceTheRest) {
    const Value good = dict({{"Asset Type", Value(kType)}, {"Supported Compatibility Version", Value(2)},
                             {"Uniquely Identifying Keys", Value(Value::Array{Value("k")})},
                             {"Automatically Update Assets", Value(true)}});
    const Value noKeys = dict({{"Asset Type", Value("com.ovrin.FetchAsset.B")}, {"Supported Compatibility Version", Value(2)},
                               {"Automatically Update Assets", Value(true)}});
    const Value bogus = dict({{"Asset Type", Value("org.example.C")}});
    // Of four items one descriptor is kept: noKeys lacks identifying keys, bogus is of a foreign
    // type and lacks the other fields, and the repeated good adds no second one. The call returns
    // false, yet the valid part is stored.
    EXPECT_FALSE(repo_->importAssetTypeDescriptors(Value(Value::Array{good, noKeys, bogus, good})));
    EXPECT_EQ(repo_->assetTypeDescriptors().size(), 1u);
    // Each import replaces the earlier set, so an empty array clears it and succeeds.
    EXPECT_TRUE(repo_->importAssetTypeDescriptors(Value::array()));
    EXPECT_EQ(repo_->assetTypeDescriptors().size(), 0u);
}

TEST_F(RepositoryTest, ResetMigrationAndTheStateListing) {
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(
        dict({{"Name", Value("a")}, {"__BaseURL", Value("https://b.invalid/")}}), kType));
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("b")}}), kType));
    const std::string other = "com.ovrin.FetchAsset.Other";
    ASSERT_TRUE(repo_->writeAssetIntoInstalledAssetMetadataAssetType(dict({{"Name", Value("c")}}), other));
    // A list without its type, whose bundle names it.
    ASSERT_TRUE(repo_->setAttributeForKeyOnAssetType(nullptr, "AssetType", other));
    // The identifier in this bundle is what migration uses to restore the AssetType removed above.
    ASSERT_EQ(_ASWritePropertyListToURL(dict({{"CFBundleIdentifier", Value(other)}}),
                                        URL::fileURLWithPath(typeDir(other) + "/x.asset/Info.plist"), true),
              0);

    // Migration also fills in the installation reason: a has a __BaseURL and becomes Downloaded, b
    // has none and becomes Preinstall.
    ASSERT_TRUE(repo_->performDataMigrationAndReturnError());
    auto list = repo_->installedAndDownloadingAssetsOfAssetType(kType);
    EXPECT_EQ(list->at(0)->get("__InstallationReason")->stringValue(), "Downloaded");
    EXPECT_EQ(list->at(1)->get("__InstallationReason")->stringValue(), "Preinstall");
    EXPECT_EQ(repo_->attributeForKeyOnAssetType("AssetType", other)->stringValue(), other);

    auto state = repo_->getRepoState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size(), 3u);  // two lists and an Info.plist
    repo_->resetRepositoryForAssetType("all");
    // The folder may outlast the reset call, so its removal is polled for before the list is
    // checked.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !fs::exists(typeDir(kType)); }));
    EXPECT_TRUE(repo_->installedAndDownloadingAssetsOfAssetType(kType)->empty());
}

}  // namespace
}  // namespace software
