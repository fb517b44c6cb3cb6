// The second service's asset query over a repository laid out on disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include "platform/paths/file_stamp.h"
#include "software/assets/asset_identifier.h"
#include "software/assets/v2/asset_query.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr const char *kType = "com.ovrin.FetchAsset.Voices";

Value attrs(const std::string &name, int64_t version) {
    return Value(Value::Dictionary{{"Name", Value(name)}, {"Version", Value(version)}, {"_DownloadSize", Value(10)}});
}

class V2AssetQueryTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }

    std::string id(const Value &attributes) { return *_FetchAssetCreateIdentifier(kType, attributes); }
    void writePlist(const std::string &devicePath, const Value &plist) {
        fs::create_directories(fs::path(root_.resolve(devicePath)).parent_path());
        ASSERT_EQ(_ASWritePropertyListToURL(plist, URL::fileURLWithPath(root_.resolve(devicePath)), false), 0);
    }
    void storeCatalog(Value::Array entries) {
        writePlist(catalogPathForAssetType(kType),
                   Value(Value::Dictionary{{"Assets", Value(std::move(entries))},
                                           {"lastTimeChecked", Value(Value::Date{1000})}}));
    }
    // An asset folder with its Info.plist under root, named by identifier.
    void install(const std::string &root, const std::string &identifier, const Value &attributes) {
        writePlist(assetBundleURLInDirectory(root, kType, identifier) + "/Info.plist",
                   Value(Value::Dictionary{{"FetchAssetProperties", attributes}}));
    }
    Value request(uint64_t kind, bool augment, std::optional<Value> queries = std::nullopt) {
        Value m(Value::Dictionary{{"AssetType", Value(kType)},
                                  {"returnAssetTypes", Value(kind)},
                                  {"AugmentQueryResultsState", Value(augment)}});
        if (queries) m.set("QueryParams", Value(*platform::archive::archiveValue(*queries)));
        return m;
    }
    // identifier -> (state, "Name") of a successful answer.
    std::map<std::string, std::pair<int64_t, std::string>> records(const AssetQueryAnswer &answer, Value *meta = nullptr) {
        std::map<std::string, std::pair<int64_t, std::string>> out;
        EXPECT_EQ(answer.result, 0);
        if (!answer.xmlData) return out;
        std::optional<Value> object = platform::archive::unarchiveValue(*answer.xmlData);
        EXPECT_TRUE(object && object->get("assetsToFrameWork"));
        if (!object || !object->get("assetsToFrameWork")) return out;
        if (meta && object->get("metaToFrameWork")) *meta = *object->get("metaToFrameWork");
        for (const Value &record : *object->get("assetsToFrameWork")->asArray()) {
            const Value *added = record.get("AssetAddedProperties");
            EXPECT_EQ(added->get("AssetType")->stringValue(), kType);
            const std::string identifier = added->get("AssetId")->stringValue();
            EXPECT_TRUE(out.emplace(identifier, std::pair(added->get("AssetState")->intValue(),
                                                          record.get("AssetProperties")->get("Name")->stringValue()))
                            .second)
                << "listed twice: " << identifier;
        }
        return out;
    }
    corvel::testing::TempRoot root_;
};

TEST_F(V2AssetQueryTest, EachKindListsItsSourcesWithTheirStates) {
    const Value a = attrs("a", 1), b = attrs("b", 1), c = attrs("c", 1), d = attrs("d", 1), e = attrs("e", 1);
    storeCatalog({a, b});
    install(kFetchAssetV2Path, id(a), a);
    install(kFetchAssetV2Path, id(c), c);
    // d is required by the system image and installed too: the installed copy is the one listed.
    install(kFetchAssetV2Path, id(d), d);
    install(kRequiredByOsPath, id(d), attrs("d from the image", 1));
    install(kRequiredByOsPath, id(e), e);
    using Expected = std::map<std::string, std::pair<int64_t, std::string>>;
    const struct {
        uint64_t kind;
        bool augment;
        Expected expected;
    } cases[] = {
        {0, false, {{id(a), {0, "a"}}, {id(b), {0, "b"}}}},
        {0, true, {{id(a), {2, "a"}}, {id(b), {1, "b"}}}},
        {1, false, {{id(a), {0, "a"}}, {id(c), {0, "c"}}, {id(d), {0, "d"}}, {id(e), {5, "e"}}}},
        {1, true, {{id(a), {2, "a"}}, {id(c), {3, "c"}}, {id(d), {3, "d"}}, {id(e), {5, "e"}}}},
        {2, false, {{id(a), {0, "a"}}, {id(b), {0, "b"}}, {id(c), {0, "c"}}, {id(d), {0, "d"}}, {id(e), {5, "e"}}}},
        {2, true, {{id(a), {2, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c"}}, {id(d), {3, "d"}}, {id(e), {5, "e"}}}},
    };
    for (const auto &test : cases) {
        Value meta;
        EXPECT_EQ(records(answerAssetQuery(request(test.kind, test.augment)), &meta), test.expected)
            << test.kind << " " << test.augment;
        // The installed kind reads the catalog only to augment.
        const bool dated = test.kind != 1 || test.augment;
        EXPECT_EQ(meta.get("lastTimeChecked") ? *meta.get("lastTimeChecked") : Value(),
                  dated ? Value(Value::Date{1000}) : Value());
    }
}

TEST_F(V2AssetQueryTest, WithoutACatalogOnlyTheInstalledKindAnswers) {
    EXPECT_EQ(answerAssetQuery(request(0, true)).result, 2);
    EXPECT_EQ(answerAssetQuery(request(2, false)).result, 2);
    EXPECT_TRUE(records(answerAssetQuery(request(1, true))).empty());
    // A catalog without assets cannot answer the catalog kind.
    writePlist(catalogPathForAssetType(kType), Value(Value::Dictionary{{"Other", Value(1)}}));
    EXPECT_EQ(answerAssetQuery(request(0, false)).result, 3);
    EXPECT_EQ(answerAssetQuery(request(7, true)).result, 3);
    // A type that cannot name a folder is refused before any path is made.
    Value bad = request(1, false);
    bad.set("AssetType", Value("com.ovrin.FetchAsset.X/../../etc"));
    EXPECT_EQ(answerAssetQuery(bad).result, 3);
}

TEST_F(V2AssetQueryTest, QueriesKeepOnlyAssetsThatPassEveryOne) {
    const Value one = attrs("a", 7), two = attrs("a", 8), three = attrs("b", 7);
    storeCatalog({one, two, three});
    auto query = [](const char *key, const char *value) {
        return Value(Value::Dictionary{{"queryKey", Value(key)}, {"queryValue", Value(value)}});
    };
    auto names = [&](std::optional<Value> queries) {
        std::set<std::string> out;
        for (const auto &[identifier, record] : records(answerAssetQuery(request(0, false, std::move(queries)))))
            out.insert(identifier);
        return out;
    };
    // A number matches its decimal string.
    EXPECT_EQ(names(Value(Value::Array{query("Version", "7")})), (std::set{id(one), id(three)}));
    EXPECT_EQ(names(Value(Value::Array{query("Version", "7"), query("Name", "a")})), std::set{id(one)});
    EXPECT_TRUE(names(Value(Value::Array{query("Missing", "7")})).empty());
    EXPECT_TRUE(names(Value(Value::Array{query("Version", "07")})).empty());
    // A list that does not decode filters nothing.
    Value garbage = request(0, false);
    garbage.set("QueryParams", Value(platform::Bytes{1, 2, 3}));
    EXPECT_EQ(records(answerAssetQuery(garbage)).size(), 3u);
}

TEST_F(V2AssetQueryTest, AKeptAnswerGoesWithAnyChangeOfItsFiles) {
    // An answer is kept only once its files have settled: wait for that
    // before each query, so that each one after a change is kept again.
    auto settled = [&] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        for (const auto &entry : fs::recursive_directory_iterator(root_.path()))
            if (!platform::paths::FileStamp::ofPath(entry.path().string()).settledBefore(now)) return false;
        return true;
    };
    const Value a = attrs("a", 1), b = attrs("b", 1), c = attrs("c", 1), r = attrs("r", 1);
    storeCatalog({a});
    install(kFetchAssetV2Path, id(c), c);
    using Expected = std::map<std::string, std::pair<int64_t, std::string>>;
    auto answer = [&] {
        EXPECT_TRUE(corvel::testing::waitUntil(settled, std::chrono::seconds(10)));
        return records(answerAssetQuery(request(2, true)));
    };
    const Expected first{{id(a), {1, "a"}}, {id(c), {3, "c"}}};
    EXPECT_EQ(answer(), first);
    EXPECT_EQ(answer(), first);
    const struct {
        const char *change;
        std::function<void()> make;
        Expected expected;
    } steps[] = {
        {"catalog rewritten", [&] { storeCatalog({a, b}); }, {{id(a), {1, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c"}}}},
        {"asset installed", [&] { install(kFetchAssetV2Path, id(a), a); },
         {{id(a), {2, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c"}}}},
        {"Info.plist rewritten", [&] { install(kFetchAssetV2Path, id(c), attrs("c again", 1)); },
         {{id(a), {2, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c again"}}}},
        {"asset removed", [&] { fs::remove_all(root_.resolve(assetBundleURLInDirectory(kFetchAssetV2Path, kType, id(a)))); },
         {{id(a), {1, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c again"}}}},
        {"required asset added", [&] { install(kRequiredByOsPath, id(r), r); },
         {{id(a), {1, "a"}}, {id(b), {1, "b"}}, {id(c), {3, "c again"}}, {id(r), {5, "r"}}}},
    };
    for (const auto &step : steps) {
        step.make();
        EXPECT_EQ(answer(), step.expected) << step.change;
    }
    fs::remove(root_.resolve(catalogPathForAssetType(kType)));
    EXPECT_EQ(answerAssetQuery(request(2, true)).result, 2);
}

}  // namespace
}  // namespace software
