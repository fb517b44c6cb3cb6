// The block list's two copies under a test root: which copy wins, how the
// stale one is repaired, the operations, the size limit and the empty flag.

#include "companion/agents/blocklistmirror/cmf_block_list_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/agents/blocklistmirror/blocklist_mirror_peer.h"
#include "platform/cloudkv/cloud_kv.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using platform::Value;
using platform::commfilter::CMFItem;
namespace cmf = platform::commfilter;

// Matching on these items ignores punctuation and spaces, so a test may write the same number in
// several forms.
CMFItem phone(const std::string &number) { return CMFItem(cmf::kCMFItemKindPhoneNumber, number); }

// Builds a stored record by hand, so a test can choose the revision and time that the store would
// otherwise set itself. With seconds empty the timestamp key is left out altogether, which is how
// the "no dates" row gets its records.
Value record(uint64_t revision, std::optional<double> seconds, const std::vector<std::string> &numbers) {
    Value::Array array;
    for (const auto &n : numbers) array.push_back(phone(n).dictionaryRepresentation());
    Value r = Value::dictionary();
    r.set(kCMFBlockListStoreVersionKey, 1);
    r.set(kCMFBlockListStoreArrayKey, Value(std::move(array)));
    r.set(kCMFBlockListStoreRevisionKey, revision);
    if (seconds) r.set(kCMFBlockListStoreRevisionTimestampKey, Value(Value::Date{*seconds}));
    r.set(kCMFBlockListStoreTypeKey, kCMFBlockListStoreTypeValue);
    return r;
}

// The store is one shared instance that outlives each test, so what separates the tests is the
// root: both copies are kept beneath it.
class BlockListStoreTest : public ::testing::Test {
  protected:
    // Writes the copy directly, past the store, so no revision is counted and nothing is repaired
    // yet. A failed ASSERT_TRUE here leaves only this helper; the calling test runs on.
    void setCloud(const Value &r) {
        ASSERT_TRUE(platform::cloudkv::setValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey, r));
    }
    void setLocal(const Value &r) {
        ASSERT_TRUE(platform::prefs::setValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey, r));
    }
    // Reads the raw copy. Going through the store instead would load the list and could repair the
    // very difference a test wants to see.
    Value cloud() { return platform::cloudkv::copyValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey); }
    Value local() { return platform::prefs::copyValue(kCMFBlockListAppIdentifier, kCMFBlockListStoreTopLevelKey); }
    // Loads through the store, so this call is also what triggers a repair. Checks on a repaired
    // copy have to come after it.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const auto &i : store().copyAllItems()) out.push_back(i->value());
        return out;
    }
    CommunicationsFilterBlockListStore &store() { return CommunicationsFilterBlockListStore::sharedInstance(); }

    corvel::testing::TempRoot root;
};

TEST_F(BlockListStoreTest, TheNewerCopyWinsAndTheStaleOneTakesItWhole) {
    struct Case {
        const char *what;
        Value cloud, local;
        std::vector<std::string> answer;
        const char *repaired;  // "local", "cloud" or "none"
    };
    // The revision decides first: 7 beats 5 although the loser's time is 2000. Times count only on
    // equal revisions and in whole seconds: 1000.75 and 1000.25 are both 1000, a tie that the
    // local copy wins with nothing repaired, while 1001.0 against 1000.75 is 1001 against 1000 and
    // the cloud wins.
    const Case cases[] = {
        {"cloud revision 7, local 5", record(7, 1000.25, {"+1"}), record(5, 2000, {"+5"}), {"+1"}, "local"},
        {"local revision 7, cloud 5", record(5, 2000, {"+5"}), record(7, 1000, {"+7"}), {"+7"}, "cloud"},
        {"equal revisions, one second", record(3, 1000.75, {"+c"}), record(3, 1000.25, {"+l"}), {"+l"}, "none"},
        {"equal revisions, cloud later", record(3, 1001.0, {"+c"}), record(3, 1000.75, {"+l"}), {"+c"}, "local"},
        {"equal revisions, local later", record(3, 999, {"+c"}), record(3, 1000, {"+l"}), {"+l"}, "cloud"},
        {"no dates", record(3, std::nullopt, {"+c"}), record(3, std::nullopt, {"+l"}), {"+l"}, "none"},
        {"only the cloud", record(1, 5, {"+c"}), Value(), {"+c"}, "local"},
    };
    for (const auto &c : cases) {
        // A new root for each row, or the copies left by the row before would still be there; the
        // last row needs a local copy that does not exist.
        corvel::testing::TempRoot fresh;
        setCloud(c.cloud);
        if (!c.local.isNull()) setLocal(c.local);
        EXPECT_EQ(listed(), c.answer) << c.what;
        const std::string repaired = c.repaired;
        if (repaired == "local") {
            // The whole record is compared, so the repair must keep the winner's revision and its
            // exact time, 1000.25 in the first row, and not stamp a new one.
            EXPECT_EQ(local(), c.cloud) << c.what;
        }
        if (repaired == "cloud") {
            EXPECT_EQ(cloud(), c.local) << c.what;
        }
        // On a tie both copies stay as they were, even though their items differ.
        if (repaired == "none") {
            EXPECT_EQ(cloud(), c.cloud) << c.what;
            EXPECT_EQ(local(), c.local) << c.what;
        }
    }
}

TEST_F(BlockListStoreTest, AddRemoveAndTestChangeTheRevisionOnlyWhenTheListChanges) {
    EXPECT_TRUE(store().addItemForAllServices(phone("+1 (408) 555-0100")));
    // One change writes the same record to both copies, time included, so neither is stale
    // afterwards.
    EXPECT_EQ(cloud(), local());
    EXPECT_EQ(local().get(kCMFBlockListStoreRevisionKey)->uintValue(), 1u);
    // A matching item is there already.
    EXPECT_FALSE(store().addItemForAllServices(phone("+14085550100")));
    EXPECT_EQ(local().get(kCMFBlockListStoreRevisionKey)->uintValue(), 1u);
    EXPECT_TRUE(store().isItemInList(phone("+1 408 555 0100")));
    EXPECT_FALSE(store().isItemInList(phone("+15550000")));
    EXPECT_FALSE(store().removeItemForAllServices(phone("+15550000")));
    EXPECT_TRUE(store().addItemForAllServices(CMFItem(cmf::kCMFItemKindEmail, "a@example.com")));
    EXPECT_TRUE(store().removeItemForAllServices(phone("+14085550100")));
    // Three changes took effect: the first add, the e-mail add and the removal. The repeated add
    // and the removal of an unknown number did not count.
    EXPECT_EQ(local().get(kCMFBlockListStoreRevisionKey)->uintValue(), 3u);
    EXPECT_EQ(listed(), std::vector<std::string>{"a@example.com"});
    EXPECT_EQ(cloud(), local());
}

// At the largest revision a change must still win over the record it
// replaced, as another device holds it: held there, its newer time decides.
TEST_F(BlockListStoreTest, AChangeAtTheLargestRevisionStillWinsOverTheRecordItReplaced) {
    for (const char *change : {"add", "remove"}) {
        SCOPED_TRACE(change);
        corvel::testing::TempRoot fresh;
        // One more than UINT64_MAX wraps to 0, which would lose to the old record. The time of
        // 1000 is long past, so the change's own time is later.
        const Value before = record(UINT64_MAX, 1000, {"+1", "+2"});
        setCloud(before);
        setLocal(before);
        if (std::string(change) == "add") ASSERT_TRUE(store().addItemForAllServices(phone("+3")));
        else ASSERT_TRUE(store().removeItemForAllServices(phone("+2")));
        // Another device's copy of the record before the change.
        setLocal(before);
        const auto after = std::string(change) == "add" ? std::vector<std::string>{"+1", "+2", "+3"}
                                                        : std::vector<std::string>{"+1"};
        EXPECT_EQ(listed(), after);
        // The stale copy took the change: it stays.
        EXPECT_EQ(local().get(kCMFBlockListStoreArrayKey)->asArray()->size(), after.size());
        // Loads once more from the repaired copies: the old list must not come back.
        EXPECT_EQ(listed(), after);
    }
}

// A change that no copy could store changed nothing: answered NO, no notice,
// the empty flag as the stored list has it. One copy that takes it is enough.
TEST_F(BlockListStoreTest, AChangeNeitherCopyTakesIsAnsweredNo) {
    // Stored while both copies can still be written, so the removal below has an item to find and
    // the empty flag starts at 0.
    ASSERT_TRUE(store().addItemForAllServices(phone("+1")));
    // A folder where a copy's lock file goes: that copy cannot be written.
    auto block = [](const std::string &domain) {
        const std::string lock = platform::prefs::pathForDomain(domain) + ".lock";
        // The add above may have left an ordinary lock file here, and a folder cannot be created
        // over a file.
        std::filesystem::remove(lock);
        // The inner folder keeps the lock path from being empty, so a plain remove cannot clear
        // it.
        std::filesystem::create_directories(lock + "/taken");
    };
    block(kCMFBlockListAppIdentifier);
    // The cloud copy lies in a preferences domain of its own, so it has a separate lock file and
    // can be blocked or freed alone.
    block(platform::cloudkv::domainForStore(kCMFBlockListAppIdentifier));
    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck(kCMFBlockListIsEmptyToken, &token), platform::notify::kStatusOK);
    EXPECT_FALSE(store().addItemForAllServices(phone("+2")));
    EXPECT_FALSE(store().removeItemForAllServices(phone("+1")));
    // Neither 0 nor 1, so a state that was not read cannot pass for an answer.
    uint64_t state = 9;
    platform::notify::getState(token, &state);
    // Removing the only item would have left an empty list and a state of 1; since the removal was
    // not stored, the flag must still say 0.
    EXPECT_EQ(state, 0u);
    platform::notify::cancel(token);
    // The same refused add as a client's request, event code 0 with an item: it must not ask for
    // the change notice.
    Value m = Value::dictionary();
    m.set(cmf::kCMFEventKey, int64_t{0});
    m.set(cmf::kCMFItemKey, phone("+2").dictionaryRepresentation());
    EXPECT_FALSE(BlocklistMirrorProcessRequest(m).shouldPostDidChange);
    EXPECT_EQ(listed(), std::vector<std::string>{"+1"});

    // Frees the cloud copy only. The next add reaches that copy alone, and the load must then
    // prefer its higher revision to the local record, which still holds just "+1".
    std::filesystem::remove_all(platform::prefs::pathForDomain(
                                    platform::cloudkv::domainForStore(kCMFBlockListAppIdentifier)) +
                                ".lock");
    EXPECT_TRUE(store().addItemForAllServices(phone("+3")));
    EXPECT_EQ(listed(), (std::vector<std::string>{"+1", "+3"}));
}

// The limit is tested against the list before the add: 1000 items are not yet over
// kCMFBlockListMaxItems, so one more goes in, and at 1001 the next is refused.
TEST_F(BlockListStoreTest, AThousandItemsTakeOneMoreAndAThousandAndOneRefuse) {
    std::vector<std::string> numbers;
    // Gives "+11000000" to "+11000999", all different and of one length, so no two match each
    // other.
    for (int i = 0; i < 1000; ++i) numbers.push_back("+1" + std::to_string(1000000 + i));
    // Both copies get the same revision and time, so the add starts from a full list with no
    // repair involved.
    setLocal(record(4, 10, numbers));
    setCloud(record(4, 10, numbers));
    EXPECT_TRUE(store().addItemForAllServices(phone("+19999999")));
    EXPECT_EQ(local().get(kCMFBlockListStoreArrayKey)->asArray()->size(), 1001u);
    EXPECT_FALSE(store().addItemForAllServices(phone("+18888888")));
    // One step up from 4 for the add that was stored; the refused one leaves the revision alone.
    EXPECT_EQ(local().get(kCMFBlockListStoreRevisionKey)->uintValue(), 5u);
}

TEST_F(BlockListStoreTest, TheFirstAddToAnEmptyListClearsTheEmptyFlag) {
    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck(kCMFBlockListIsEmptyToken, &token), platform::notify::kStatusOK);
    bool posted = false;
    platform::notify::check(token, &posted);  // the first check answers true
    EXPECT_FALSE(store().removeItemForAllServices(phone("+1")));  // an update of the empty list
    uint64_t state = 9;
    ASSERT_EQ(platform::notify::getState(token, &state), platform::notify::kStatusOK);
    // A removal that finds nothing still brings the flag up to date: 1 means the list is empty.
    EXPECT_EQ(state, 1u);
    // Uses up any post made by the removal, so the check after the add can only report a newer
    // one.
    platform::notify::check(token, &posted);
    EXPECT_TRUE(store().addItemForAllServices(phone("+1")));
    platform::notify::getState(token, &state);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(platform::notify::check(token, &posted), platform::notify::kStatusOK);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(store().removeItemForAllServices(phone("+1")));
    platform::notify::getState(token, &state);
    // Taking out the last item sets the flag again.
    EXPECT_EQ(state, 1u);
    platform::notify::cancel(token);
}

TEST_F(BlockListStoreTest, ADamagedRecordIsReadAsFarAsItGoes) {
    Value r = record(2, 5, {"+1", "+2"});
    r.set(kCMFBlockListStoreVersionKey, 2);
    r.set(kCMFBlockListStoreTypeKey, "other");
    // This is a copy of the array, so it has to be set back into the record once the bad entry is
    // added.
    auto array = *r.get(kCMFBlockListStoreArrayKey)->asArray();
    array.push_back(Value("not an item"));
    r.set(kCMFBlockListStoreArrayKey, Value(array));
    setLocal(r);
    platform::log::MemorySink sink;
    // Read as items, the string cannot be converted and is dropped, while the two good entries
    // survive the wrong version and type.
    EXPECT_EQ(listed(), (std::vector<std::string>{"+1", "+2"}));
    // Read as dictionaries, entries are passed on unconverted, so the string is counted as well.
    EXPECT_EQ(store().copyAllItemsAsDictionaries().size(), 3u);
    EXPECT_TRUE(sink.contains("_ConvertDictionaryOnStoreToArray bad version"));
    EXPECT_TRUE(sink.contains("_ConvertDictionaryOnStoreToArray bad type"));
    // A record with a revision but no array gives an empty list and a warning, not a failure.
    Value bare = Value::dictionary();
    bare.set(kCMFBlockListStoreRevisionKey, 9);
    setLocal(bare);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(sink.contains("_ConvertDictionaryOnStoreToArray missing parameters"));
}

TEST_F(BlockListStoreTest, RequestsAnswerByTheirEventCode) {
    // Leaving out the item makes a request without the item key, to see how each code copes with
    // that.
    auto request = [](int64_t code, std::optional<CMFItem> item) {
        Value m = Value::dictionary();
        m.set(cmf::kCMFEventKey, code);
        if (item) m.set(cmf::kCMFItemKey, item->dictionaryRepresentation());
        return BlocklistMirrorProcessRequest(m);
    };
    auto added = request(0, phone("+1"));
    EXPECT_TRUE(added.shouldPostDidChange);
    // An add has no response even when it succeeds; the change shows only in shouldPostDidChange.
    EXPECT_TRUE(added.response.isNull());
    EXPECT_FALSE(request(0, phone("+1")).shouldPostDidChange);
    auto list = request(2, std::nullopt);
    ASSERT_TRUE(list.response.get(cmf::kCMFResultKey));
    EXPECT_EQ(*list.response.get(cmf::kCMFResultKey), Value(Value::Array{phone("+1").dictionaryRepresentation()}));
    EXPECT_EQ(*request(3, phone("+1")).response.get(cmf::kCMFResultKey), Value(true));
    // A membership question without an item is still answered, with false.
    EXPECT_EQ(*request(3, std::nullopt).response.get(cmf::kCMFResultKey), Value(false));
    // An unknown event code gets no response and causes no notice, even with a valid item.
    auto other = request(7, phone("+1"));
    EXPECT_TRUE(other.response.isNull());
    EXPECT_FALSE(other.shouldPostDidChange);
    // An add without an item changes nothing, so the "+1" stored earlier is still there for the
    // removal below.
    EXPECT_FALSE(request(0, std::nullopt).shouldPostDidChange);
    EXPECT_TRUE(request(1, phone("+1")).shouldPostDidChange);
}

}  // namespace
}  // namespace companion
