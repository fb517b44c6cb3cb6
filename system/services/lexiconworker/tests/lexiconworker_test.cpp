// lexiconworker's commands as its handler takes them (each with the reply
// context a peer's request carries), and the dictionary library's version
// and asset functions.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ipc/connection.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "system/services/lexiconworker/lexiconworker.h"
#include "system/services/lexiconworker/vocabra.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

// Builds a message the way a peer's request arrives, with a 16-byte reply context. Reads depend on
// it: when createReply returns null, the handler returns nothing, and the tests could not tell
// that from a failure.
Value request(Value::Dictionary entries) {
    Value message(std::move(entries));
    Value::Bytes context(16, 0);
    context[8] = 7;
    message.set(platform::ipc::kReplyContextKey, Value(context));
    return message;
}

// Dereferences the serializer's result unchecked, so pass only values that a binary property list
// can hold.
Value plistData(const Value &v) {
    return Value(*platform::plist::serialize(v, platform::plist::Format::Binary));
}

// Each test gets its own root_, made before the test body and destroyed after it, so preferences
// and files written by one test are not meant to reach another.
class LexiconworkerTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(LexiconworkerTest, ReadsRepliesWithTheValueAndTheSavedVersionOnlyWhenAsked) {
    // Never set: neither "value" nor "savedVersion".
    auto unset = sys::lexiconworker_handle_message(request({{"command", "read_preference"}, {"key", "Lang"},
                                                            {"checkVersion", true}}));
    ASSERT_TRUE(unset);
    EXPECT_FALSE(unset->get("value"));
    EXPECT_FALSE(unset->get("savedVersion"));

    // A nested value, a dictionary holding an array, shows that the whole structure survives the
    // trip through the binary property list, not just a plain string.
    const Value stored(Value::Dictionary{{"en", Value(Value::Array{Value("oxford")})}});
    EXPECT_FALSE(sys::lexiconworker_handle_message(
        request({{"command", "update_preference"}, {"key", "Lang"}, {"value", plistData(stored)}})));
    // The cases cover "checkVersion" true, false and absent, then a longer command that is
    // accepted because matching looks at the leading characters only.
    const struct {
        const char *command;
        std::optional<bool> check;
        bool saved;
    } cases[] = {{"read_preference", true, true}, {"read_preference", false, false},
                 {"read_preference", std::nullopt, false}, {"read_preferences_now", true, true}};
    for (const auto &c : cases) {
        Value::Dictionary d{{"command", c.command}, {"key", "Lang"}, {"currentVersion", Value(uint64_t{3})}};
        if (c.check) d["checkVersion"] = *c.check;
        auto reply = sys::lexiconworker_handle_message(request(d));
        ASSERT_TRUE(reply) << c.command;
        const Value *data = reply->get("value");
        ASSERT_TRUE(data && data->isData()) << c.command;
        EXPECT_EQ(platform::plist::parse(*data->asData()), stored);
        EXPECT_TRUE(reply->get(platform::ipc::kReplyContextKey));
        if (c.saved) {
            ASSERT_TRUE(reply->get("savedVersion"));
            // The saved version is 0 although the request says "currentVersion" 3, because the
            // lookup ignores the caller's version.
            EXPECT_EQ(reply->get("savedVersion")->uintValue(99), 0u);
        } else {
            EXPECT_FALSE(reply->get("savedVersion"));
        }
    }
    // Without a key nothing is found.
    auto keyless = sys::lexiconworker_handle_message(request({{"command", "read_preference"}}));
    ASSERT_TRUE(keyless);
    EXPECT_FALSE(keyless->get("value"));
}

TEST_F(LexiconworkerTest, UpdatesWithoutAValueChangeNothingAndOtherMessagesGetNoReply) {
    // Written straight to the preferences domain, not through an update message, so the check
    // below does not depend on the code under test.
    ASSERT_TRUE(platform::prefs::setValue(sys::kVocabraDomain, "Lang", Value("kept")));
    // Each update fails at a different point: no "value", empty data, three bytes that are no
    // property list, and a good value without a key. None may overwrite "kept", and none gets a
    // reply.
    for (const Value &update : {request({{"command", "update_preference"}, {"key", "Lang"}}),
                                request({{"command", "update_preference"}, {"key", "Lang"}, {"value", Value(Value::Bytes{})}}),
                                request({{"command", "update_preference"}, {"key", "Lang"}, {"value", Value(Value::Bytes{1, 2, 3})}}),
                                request({{"command", "update_preference"}, {"value", plistData(Value("lost"))}})})
        EXPECT_FALSE(sys::lexiconworker_handle_message(update));
    EXPECT_EQ(platform::prefs::copyValue(sys::kVocabraDomain, "Lang"), Value("kept"));

    // In place before the loop so that it catches the lines logged there. Of the six messages, the
    // sync is the one that does any work; the unknown command, the integer command and the message
    // without a command are ignored silently, and the last two are not dictionaries, hence the
    // count of 2.
    platform::log::MemorySink sink;
    for (const Value &other : {request({{"command", "sync_preference"}}), request({{"command", "purge_assets"}}),
                               request({{"command", Value(int64_t{1})}}), request({}), Value("read_preference"),
                               Value(Value::Array{Value("read_preference")})})
        EXPECT_FALSE(sys::lexiconworker_handle_message(other));
    // The two that are not dictionaries are dropped with a line each, not a crash.
    EXPECT_EQ(sink.count("dropping a message that is not a dictionary"), 2u);
}

// Covers the stored version against the current one, 6. Nothing stored counts as 5 and lists just
// 6; stored 3 lists 4, 5 and 6; stored 6 or 9 leaves nothing to list, so the result is nullopt and
// not an empty vector.
TEST_F(LexiconworkerTest, VersionHistoryListsTheVersionsAfterTheLastUsedOnce) {
    const struct {
        std::optional<int64_t> stored;
        std::optional<std::vector<int64_t>> history;
    } cases[] = {{std::nullopt, std::vector<int64_t>{6}},
                 {5, std::vector<int64_t>{6}},
                 {3, std::vector<int64_t>{4, 5, 6}},
                 {6, std::nullopt},
                 {9, std::nullopt}};
    for (const auto &c : cases) {
        // The case without a stored version writes a null value, which also clears what the
        // previous case left behind, so the order of the cases does not matter.
        platform::prefs::setValue(sys::kVocabraDomain, sys::kVQBLastUsedAssetCompatibilityVersionKey,
                                  c.stored ? Value(*c.stored) : Value());
        EXPECT_EQ(sys::VQBMACopyAndUpdateDictionaryCompatibilityVersionHistory(), c.history)
            << c.stored.value_or(-1);
        // Only a call that returns a history writes the current version back, so the stored value
        // is checked for those cases alone.
        if (c.history) {
            EXPECT_EQ(platform::prefs::copyValue(sys::kVocabraDomain, sys::kVQBLastUsedAssetCompatibilityVersionKey),
                      Value(int64_t{6}));
            // The next call finds 6 stored.
            EXPECT_FALSE(sys::VQBMACopyAndUpdateDictionaryCompatibilityVersionHistory());
        }
    }
}

TEST_F(LexiconworkerTest, AssetFunctionsAnswerTheirFixedOrReadValues) {
    EXPECT_EQ(sys::VQBMAGetDictionaryAssetCompatibilityVersion(), 6);
    // Called before the info file is written below, so this is the answer when there is no file to
    // read.
    EXPECT_EQ(sys::VQBMAGetLinguisticDataAssetCompatibilityVersion(), 0);
    const std::string info = root_.resolve(sys::kLinguisticDataInfoPath);
    // The parent folder has to exist before writeFileAtomically can put the file there.
    std::filesystem::create_directories(std::filesystem::path(info).parent_path());
    // One well-formed file, then two with the wrong shape: a string where the properties
    // dictionary belongs, and an array at the top level. Both must read as 0. The same path is
    // rewritten for each case, so this also shows that the version is read afresh on each call.
    const struct {
        Value file;
        int64_t version;
    } cases[] = {{Value(Value::Dictionary{{"FetchAssetProperties", Value(Value::Dictionary{{"_CompatibilityVersion", Value(int64_t{9})}})}}), 9},
                 {Value(Value::Dictionary{{"FetchAssetProperties", Value("nine")}}), 0},
                 {Value(Value::Array{}), 0}};
    for (const auto &c : cases) {
        ASSERT_TRUE(platform::plist::writeFileAtomically(info, c.file, platform::plist::Format::Xml));
        EXPECT_EQ(sys::VQBMAGetLinguisticDataAssetCompatibilityVersion(), c.version);
    }
    // The two entries differ in type, so equality with the first proves that the front of the list
    // is returned. An empty list gives a null value.
    const Value first(Value::Dictionary{{"DictionaryIdentifier", Value("en-oxford")}});
    EXPECT_EQ(sys::VQBMAGetAssetObj(Value(Value::Dictionary{{"asset", Value(Value::Array{first, Value("second")})}})),
              first);
    EXPECT_TRUE(sys::VQBMAGetAssetObj(Value(Value::Dictionary{{"asset", Value(Value::Array{})}})).isNull());
    EXPECT_TRUE(sys::VQBMATransparentDownloadAllowed());
    // The asset list is empty, so even a well-formed identifier finds no asset, and starting a
    // download reports false.
    EXPECT_TRUE(sys::VQBMACopyAssetForDictionaryID("en-oxford").isNull());
    EXPECT_FALSE(sys::VQBMAStartDownloadForDictionaryID("en-oxford", true));
}

}  // namespace
