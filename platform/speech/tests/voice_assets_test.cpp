/*
 * Checks how a catalogue dictionary becomes a voice, how the shared manager holds catalogue voices
 * beside added ones, and what a reload and an installation report when the catalogue cannot be
 * asked. The tests start from one valid dictionary and change a copy of it or the voice parsed
 * from it. The manager is shared by the whole process, so the tests that fill it empty it first
 * and last; otherwise one test's voices would answer another's lookups.
 */
#include "platform/speech/voice_assets.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/assets/asset_query.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace speech = platform::speech;

// Returns a new dictionary at each call, so a test may edit its own. Later lookups repeat these
// values: gender 2, footprint 4, type 3.
Value::Dictionary voice() {
    return {{"VoiceName", Value("Alba")},
            {"VoiceIdentifier", Value("com.example.alba")},
            {"Languages", Value(Value::Array{Value("it-IT"), Value("it-CH")})},
            {"VoiceType", Value(3)},
            {"Gender", Value(2)},
            {"Footprint", Value(4)},
            {"MasteredVersion", Value("1.2")},
            {"_ContentVersion", Value(7)},
            {"_CompatibilityVersion", Value(2)}};
}

TEST(VoiceAssetsTest, ACatalogueEntryIsAVoiceOnlyWithEveryKeyInBounds) {
    auto asset = speech::TTSVoiceAssetFromCatalogAttributes(Value(voice()));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->name, "Alba");
    EXPECT_EQ(asset->identifier, "com.example.alba");
    EXPECT_EQ(asset->languages, (std::vector<std::string>{"it-IT", "it-CH"}));
    EXPECT_EQ(asset->voiceType, 3);
    EXPECT_EQ(asset->gender, 2);
    EXPECT_EQ(asset->footprint, 4);
    EXPECT_EQ(asset->masteredVersion, "1.2");
    // The entry holds the number 7; the parser turns it into text, while the compatibility version
    // stays a number.
    EXPECT_EQ(asset->contentVersion, "7");
    EXPECT_EQ(asset->compatibilityVersion, 2);
    EXPECT_FALSE(asset->isInstalled);

    // One language over the limit, each valid in itself, so only the count can cause the refusal.
    Value::Array tooMany(speech::kTTSMaxVoiceAssetLanguages + 1, Value("it-IT"));
    // Each row spoils one key of an otherwise valid entry, so a refusal points to that key. The
    // numbers sit just outside the ranges: types 2 to 4 are accepted, so 1 and 5 are tried.
    const struct {
        const char *key;
        Value value;  // null: the key left out
    } bad[] = {
        {"VoiceName", Value()},
        {"VoiceName", Value("")},
        {"VoiceName", Value(std::string(speech::kTTSMaxVoiceAssetTextBytes + 1, 'a'))},
        {"VoiceIdentifier", Value(5)},
        {"Languages", Value(Value::Array{})},
        {"Languages", Value(tooMany)},
        {"Languages", Value(Value::Array{Value("it-IT"), Value(1)})},
        {"Languages", Value("it-IT")},
        {"VoiceType", Value(1)},
        {"VoiceType", Value(5)},
        {"VoiceType", Value("2")},
        {"Gender", Value(3)},
        {"Gender", Value(-1)},
        {"Footprint", Value(7)},
        {"Footprint", Value()},
    };
    for (const auto &c : bad) {
        auto entry = voice();
        if (c.value.isNull()) entry.erase(c.key);
        else entry[c.key] = c.value;
        EXPECT_FALSE(speech::TTSVoiceAssetFromCatalogAttributes(Value(entry))) << c.key;
    }
    EXPECT_FALSE(speech::TTSVoiceAssetFromCatalogAttributes(Value("not a dictionary")));
}

TEST(VoiceAssetsTest, TheCatalogueReplacesOnlyItsOwnAssetsAndAnUninstalledOneHasNoFolder) {
    auto &manager = speech::TTSVoiceAssetManager::sharedInstance();
    manager.removeAll();
    auto added = speech::TTSVoiceAssetFromCatalogAttributes(Value(voice()));
    added->isInstalled = true;
    manager.addAsset(added, "/voices/added");
    auto installed = speech::TTSVoiceAssetFromCatalogAttributes(Value(voice()));
    // The three voices differ only in footprint (4 added, 1 installed, 2 absent), which lets a
    // lookup single one out.
    installed->footprint = 1;
    installed->isInstalled = true;
    auto absent = speech::TTSVoiceAssetFromCatalogAttributes(Value(voice()));
    absent->footprint = 2;
    manager.setCatalogAssets({{installed, "/voices/first"}, {absent, ""}});
    // The second call must replace the first: appending would list five voices below instead of
    // three, and could still find "/voices/first".
    manager.setCatalogAssets({{installed, "/voices/catalogue"}, {absent, ""}});

    size_t listed = 0;
    // "it-CH" is the second language of each voice, so a match on the first alone would list none.
    // The count includes the voice without a folder.
    manager.getCustomVoiceAssetsLocalOnlyLanguageVoiceTypeReply(true, "it-CH", 3, [&](const auto &a) { listed = a.size(); });
    EXPECT_EQ(listed, 3u);
    std::shared_ptr<speech::TTSVoiceAsset> found;
    EXPECT_EQ(manager.resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset("it-IT", 2, 1, "Alba", 3, &found),
              "/voices/catalogue");
    // Compares pointers: the manager hands back the very object it was given.
    EXPECT_EQ(found, installed);
    EXPECT_EQ(manager.resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset("it-IT", 2, 4, "Alba", 3, nullptr),
              "/voices/added");
    EXPECT_FALSE(manager.resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset("it-IT", 2, 2, "Alba", 3, nullptr));
    manager.setCatalogAssets({});
    EXPECT_FALSE(manager.resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset("it-IT", 2, 1, "Alba", 3, nullptr));
    manager.removeAll();
}

TEST(VoiceAssetsTest, WithoutTheCatalogueNothingIsReloadedOrInstalled) {
    corvel::testing::processTempRoot();
    auto &manager = speech::TTSVoiceAssetManager::sharedInstance();
    manager.removeAll();
    auto kept = speech::TTSVoiceAssetFromCatalogAttributes(Value(voice()));
    kept->isInstalled = true;
    // Stored as a catalogue voice, the kind a successful reload replaces, so finding it afterwards
    // shows that the failed reload left the list alone.
    manager.setCatalogAssets({{kept, "/voices/kept"}});
    platform::Error error;
    EXPECT_FALSE(speech::TTSVoiceAssetCatalog::reload(&error));
    EXPECT_TRUE(manager.resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset("it-IT", 2, 4, "Alba", 3, nullptr));

    std::mutex mutex;
    std::condition_variable changed;
    // The outer optional tells whether the completion has run, the inner one holds its error.
    std::optional<std::optional<platform::Error>> result;
    speech::TTSVoiceAssetCatalog::installVoiceAssetWithIdentifier("com.example.alba", [&](const auto &e) {
        std::lock_guard lock(mutex);
        result = e;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return result.has_value(); }));
    ASSERT_TRUE(*result);
    // The catalogue's failure, not a missing voice.
    EXPECT_EQ((*result)->domain(), platform::assets::kASErrorDomain);
    manager.removeAll();
}

}  // namespace
