// The notification server in process: providers' sections and their
// information, bulletins added, stored and performed, and what it refuses.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/bulletin/bulletin.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace bb = platform::bulletin;
using platform::Value;

namespace {

// Stands for a loaded provider in these tests. It owns one section, offers chosen push settings as
// its default and counts how often the server asks it to migrate, which is how the tests see
// whether a migration ran.
class Provider : public bb::BBDataProvider {
  public:
    explicit Provider(std::string section, uint64_t push = 0x36) : section_(std::move(section)), push_(push) {}
    std::string sectionIdentifier() override { return section_; }
    // The base class fills in the rest of the section information, so two providers made here
    // differ in their defaults only by section and push settings.
    bb::BBSectionInfo defaultSectionInfo() override {
        auto info = BBDataProvider::defaultSectionInfo();
        info.setPushSettings(push_);
        return info;
    }
    // The counter goes up before the decision, so a migration that is turned down counts too. An
    // old value of 0x34 lacks bit 0x02 of 0x36, so newInfo gets 54 (0x36) and the answer is true.
    // An old value of 0x3f holds every bit of 0x36, so the answer is false and newInfo is left
    // alone.
    bool migrateSectionInfoOldSectionInfo(bb::BBSectionInfo &newInfo, const bb::BBSectionInfo &old) override {
        ++migrations;
        if ((old.pushSettings() & 0x36) == 0x36) return false;
        newInfo.setPushSettings(54);
        return true;
    }
    int migrations = 0;

  private:
    std::string section_;
    uint64_t push_;
};

// Builds a bulletin with most entries filled. The record ID is "R" for all of them, so a test that
// withdraws or clears by record ID has to set its own first, or it would hit every bulletin made
// here.
bb::BBBulletinRequest bulletin(const std::string &section, const std::string &publisher, const std::string &title) {
    bb::BBBulletinRequest b;
    b.setSectionID(section);
    b.setPublisherBulletinID(publisher);
    b.setRecordID("R");
    b.setTitle(title);
    b.setMessage("M");
    b.setSectionSubtype(2);
    b.setSound(bb::BBSound::alertSoundWithToneAlert(20));
    b.setDate(Value::Date::now());
    // The launch URL ends in the publisher ID, so the URL a test sees opened tells which bulletin
    // was performed.
    b.setDefaultAction(bb::BBAction::actionWithLaunchURLCallblock("app://x/" + publisher));
    // The value comes first and the key second: this stores "k" under "key".
    b.setContextValueForKey("k", "key");
    return b;
}

TEST(BulletinRequestTest, RoundTripsAndRejectsWrongTypes) {
    auto b = bulletin("S", "P", "T");
    b.setSubtitle("sub");
    b.setClearable(false);
    b.setPrimaryAttachment({1, "file:///var/a.png"});
    b.setSupplementaryActions({{"reply", "Reply", {1, 2}, 1, 1, 0}, {"like", "Like", {}, 0, 0, 1}});
    auto back = bb::BBBulletinRequest::decode(b.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);

    // Each case swaps one entry of a dictionary that otherwise decodes, so a refusal can only come
    // from that entry. A clearable of 0 shows that an integer is not taken for a boolean, and a
    // toneAlertType of "20" that digits in a string are not taken for a number.
    struct Case {
        const char *key;
        Value value;
    } cases[] = {{"title", 3},
                 {"sectionSubtype", "2"},
                 {"date", "today"},
                 {"sound", Value::Dictionary{{"toneAlertType", "20"}}},
                 {"defaultAction", Value::Dictionary{{"launchURL", 1}}},
                 {"defaultAction", Value::Dictionary{{"hasCallblock", 1}}},
                 {"clearable", 0},
                 {"primaryAttachment", Value::Dictionary{{"type", "1"}}},
                 {"supplementaryActions", Value::Dictionary{}},
                 {"supplementaryActions", Value::Array{Value::Dictionary{{"behavior", "1"}}}},
                 {"supplementaryActions", Value::Array{Value::Dictionary{{"imageData", "x"}}}},
                 {"context", Value::array()}};
    for (const auto &c : cases) {
        // Encoded anew for each case, so that the wrong entry of one case is not still there in
        // the next.
        Value v = b.encode();
        v.set(c.key, c.value);
        platform::Error error;
        EXPECT_FALSE(bb::BBBulletinRequest::decode(v, &error)) << c.key;
        EXPECT_EQ(error.domain(), bb::kErrorDomain) << c.key;
    }
    EXPECT_FALSE(bb::BBBulletinRequest::decode(Value("x")));
    // The bytes start with the magic of a binary property list but end right after it, with no
    // room for the trailer, so a reader that trusts the magic alone would run past the end.
    const uint8_t junk[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff};
    EXPECT_FALSE(bb::decodeStoredBulletin(junk, sizeof junk));
}

TEST(BulletinRequestTest, TheStoredListIsTheBytesOfTheDictionary) {
    // Every entry, each optional one absent, and entries the list refuses;
    // dates the list keeps exactly (to the microsecond), to be read back.
    auto made = [](const std::string &title) {
        // The helper dates a bulletin with the current time, whose fraction is arbitrary.
        // 700000000.5 has an exact binary fraction, so the equality after reading back does not
        // hang on rounding.
        auto b = bulletin("S", "P", title);
        b.setDate(Value::Date{700000000.5});
        return b;
    };
    auto full = made("T");
    full.setSubtitle("sub");
    full.setClearable(true);
    full.setExpirationDate(Value::Date{800000000.25});
    full.setPrimaryAttachment({1, "file:///var/a.png"});
    full.setSound({20, "topic"});
    full.setSupplementaryActions({{"reply", "Reply", {1, 2}, 1, 1, 0}, {"like", "Like", {}, 0, 0, 1}});
    full.setContextValueForKey(Value::Dictionary{{"n", Value::Array{1, "two", Value::Date{3}}}}, "nested");
    // Nothing is set here, so every optional entry is absent and the encoder has to leave each one
    // out just as encode() does.
    bb::BBBulletinRequest bare;
    auto badContextKey = made("T");
    // The explicit length of 3 keeps the NUL and the b. Built from the plain literal, the key
    // would end at the NUL and be an ordinary "a".
    badContextKey.setContextValueForKey(Value::Dictionary{{std::string("a\0b", 3), 1}}, "k");
    auto badActionTitle = full;
    // The lone byte 0xff is not valid UTF-8, so the title cannot be written as text. Everything
    // else in the bulletin is the same as in full, which is stored.
    badActionTitle.setSupplementaryActions({{"x", "\xff", {}, 0, 0, 0}});
    auto farDate = made("T");
    // 1e12 seconds is about 31,700 years past the reference date, where a double's steps are
    // already coarser than a microsecond.
    farDate.setDate(Value::Date{1e12});
    auto deepContext = made("T");
    Value deep = Value::Array{};
    // The loop wraps the first empty array kMaxDepth - 3 times, giving kMaxDepth - 2 arrays. The
    // context dictionary and the bulletin dictionary around them make up the last two levels. With
    // a limit of 10 that is 7 turns, 8 arrays and 10 levels. Adding 3 to i, rather than taking it
    // from the limit, keeps the unsigned arithmetic from wrapping.
    for (size_t i = 0; i + 3 < platform::plist::kMaxDepth; ++i) {
        Value::Array around;
        around.push_back(std::move(deep));
        deep = Value(std::move(around));
    }
    deepContext.setContextValueForKey(deep, "deep");  // the deepest the list holds
    auto tooDeepContext = made("T");
    // One more array around the same nest takes it a single level over the limit, so this case and
    // the one before it pin down the exact boundary.
    tooDeepContext.setContextValueForKey(Value::Array{deep}, "deep");
    struct Case {
        const char *name;
        bb::BBBulletinRequest bulletin;
        bool stored;
    } cases[] = {{"full", full, true},
                 {"bare", bare, true},
                 {"as a provider makes it", made("T"), true},
                 {"deep context", deepContext, true},
                 {"bad context key", badContextKey, false},
                 {"bad action title", badActionTitle, false},
                 {"title with NUL", bulletin("S", "P", std::string("a\0b", 3)), false},
                 {"far date", farDate, false},
                 {"too deep context", tooDeepContext, false}};
    for (const auto &c : cases) {
        const auto bytes = bb::encodeStoredBulletin(c.bulletin);
        // The reference way: the bulletin becomes a Value tree first and the general writer
        // serializes that. encodeStoredBulletin has to give the same bytes, and refuse the same
        // bulletins, or rows written one way could not be relied on to read like the other.
        const auto ofValue = platform::plist::serialize(c.bulletin.encode(), platform::plist::Format::Binary);
        ASSERT_EQ(ofValue.has_value(), c.stored) << c.name;
        // For a refused bulletin the reference is empty, so this also demands that
        // encodeStoredBulletin answer with no bytes at all, not with a list cut short.
        EXPECT_EQ(bytes, ofValue.value_or(platform::Bytes{})) << c.name;
        if (!c.stored) continue;
        auto back = bb::decodeStoredBulletin(bytes.data(), bytes.size());
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.bulletin) << c.name;
    }
}

class BulletinServerTest : public ::testing::Test {
  protected:
    // The data root the device paths resolve into, one for each test. It is a fixture member, so
    // it outlives the servers and database handles that a test body makes.
    corvel::testing::TempRoot root_;
};

TEST_F(BulletinServerTest, SectionsGetTheirDefaultThenMigrateOnceFromAnOlderVersion) {
    {
        // The inner scope ends the server before the rows are changed by hand, so the servers made
        // further down read the section information from the store.
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        auto p = std::make_shared<Provider>("com.example.a");
        ASSERT_TRUE(server->addProvider(p));
        // The section already has a provider, and the refusal must not disturb it: the checks that
        // follow still read the first one's information.
        EXPECT_FALSE(server->addProvider(std::make_shared<Provider>("com.example.a")));  // taken
        // The section was new to the store, so it got the default without a migration.
        EXPECT_EQ(p->migrations, 0);
        EXPECT_EQ(server->sectionInfo("com.example.a")->pushSettings(), 0x36u);
        EXPECT_EQ(server->sectionInfo("com.example.a")->sectionID(), "com.example.a");
    }
    // Rows an older server wrote: one lacking a bit, one holding a superset.
    const std::string store = root_.resolve(bb::kStorePath);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // 0x34 lacks bit 0x02 of 0x36, so the provider migrates it. 0x3f has all of those bits and two
    // more, so the provider turns the migration down.
    for (auto [section, push] : {std::pair{"com.example.a", 0x34}, std::pair{"com.example.b", 0x3f}}) {
        bb::BBSectionInfo old = bb::BBSectionInfo::defaultSectionInfoForType(0);
        old.setSectionID(section);
        old.setPushSettings(push);
        auto bytes = *platform::plist::serialize(old.encode(), platform::plist::Format::Binary);
        sqlite3_stmt *s = nullptr;
        // The literal 1 is the row's version, below kSectionInfoVersion (2), which is what makes
        // the server migrate. OR REPLACE is needed because com.example.a already has a row from
        // the first server, while com.example.b has none.
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO section VALUES (?, 1, ?)", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, section, -1, SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on how
        // long bytes stays alive.
        sqlite3_bind_blob(s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    // The first run migrates both rows and the second must find nothing left to do. The providers
    // are made anew in each run, so their counters start from zero.
    for (int run = 0; run < 2; ++run) {
        auto server = bb::BulletinServer::create();
        auto a = std::make_shared<Provider>("com.example.a", 0x36);
        auto b = std::make_shared<Provider>("com.example.b", 0x36);
        ASSERT_TRUE(server->addProvider(a));
        ASSERT_TRUE(server->addProvider(b));
        EXPECT_EQ(a->migrations, run == 0 ? 1 : 0);
        // The provider of b is asked in the first run and says no, yet it is not asked in the
        // second. A refusal therefore also has to bring the stored version up to date, or the
        // question would come back at every start.
        EXPECT_EQ(b->migrations, run == 0 ? 1 : 0);
        EXPECT_EQ(server->sectionInfo("com.example.a")->pushSettings(), 54u);
        EXPECT_EQ(server->sectionInfo("com.example.b")->pushSettings(), 0x3fu);  // left as it was
    }
    struct stat st{};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    // The mask keeps just the permission bits. 0600 lets the owner read and write and gives group
    // and others nothing.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BulletinServerTest, KeepsOnlyItsProvidersBulletinsAndPerformsTheirActions) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    std::vector<std::string> opened;
    // Takes the place of the shell, so that no URL is really opened. Returning true reports the
    // URL as opened, which is what lets perform give it back.
    server->setURLOpener([&](const std::string &url) {
        opened.push_back(url);
        return true;
    });
    // The BBDataProvider functions below take no server and reach it through this sink, which is
    // set for the whole process. It is taken off again after the last call, so that later tests do
    // not reach this server.
    bb::setBulletinSink(server);
    auto mine = std::make_shared<Provider>("com.example.mine");
    // Not given to addProvider, so the server has no section for it, even though its bulletin
    // names its own section correctly.
    Provider stranger("com.example.stranger");
    ASSERT_TRUE(server->addProvider(mine));

    // Five bulletins go in and two stay. The second p1 takes the place of the first, p3 names a
    // section that is not its provider's, and p4 comes from a provider the server does not have.
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.mine", "p1", "first"), true);
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.mine", "p2", "second"), true);
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.mine", "p1", "first again"), true);
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.other", "p3", "wrong section"), true);
    bb::BBDataProviderAddBulletin(&stranger, bulletin("com.example.stranger", "p4", "not loaded"), true);
    bb::setBulletinSink(nullptr);

    auto all = server->bulletins();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].title(), "first again");  // newest first; same publisher ID replaced
    EXPECT_EQ(all[1].title(), "second");
    EXPECT_EQ(server->perform("p2"), std::optional<std::string>("app://x/p2"));
    // No bulletin has this publisher ID, so nothing is returned, and the next check shows that the
    // opener was not called either.
    EXPECT_FALSE(server->perform("p9"));
    EXPECT_EQ(opened, std::vector<std::string>{"app://x/p2"});

    // The store survives the server, and a row that no longer reads is skipped.
    server.reset();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(bb::kStorePath).c_str(), &db), SQLITE_OK);
    // The two bytes 00 ff are no property list. They are put in behind the server's back, because
    // addBulletin would not store such a row.
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO bulletin (section_id, publisher_id, request) VALUES ('x', 'y', x'00ff')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto again = bb::BulletinServer::create();
    // The table now has three rows. The unreadable one is left out of the list and does not make
    // the whole read fail.
    EXPECT_EQ(again->bulletins().size(), 2u);
}

// A bulletin the store cannot take (its text holds a NUL, which a property
// list cannot) is dropped, unheard, and leaves the store as it was: the
// next one is stored, and so is the store's content after a restart.
TEST_F(BulletinServerTest, ABulletinTheStoreCannotTakeLeavesItAsItWas) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    auto mine = std::make_shared<Provider>("com.example.mine");
    ASSERT_TRUE(server->addProvider(mine));
    auto observer = bb::BBObserver::create();
    std::vector<std::string> heard;
    // Writes adds and changes into the test's own vector in the order they come, so one comparison
    // covers both what was heard and its order.
    struct Delegate : bb::BBObserverDelegate {
        std::vector<std::string> *heard;
        void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t) override {}
        void observerAddBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
            heard->push_back("add " + b.title());
        }
        void observerModifyBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
            heard->push_back("modify " + b.title());
        }
    };
    auto delegate = std::make_shared<Delegate>();
    delegate->heard = &heard;
    observer->setDelegate(delegate);
    // The feed is a mask, and an observer hears a bulletin only when its mask shares a bit with
    // the bulletin's feed.
    observer->setObserverFeed(bb::kBBObserverFeedAlert);

    server->addBulletin(mine.get(), bulletin("com.example.mine", "p1", "first"), true);
    // A new publisher ID whose title cannot be stored. The length of 9 counts the NUL, 3 + 1 + 5,
    // and without it the string would end as a harmless "bad".
    server->addBulletin(mine.get(), bulletin("com.example.mine", "p2", std::string("bad\0title", 9)), true);
    // The same refusal for an ID that is already stored. The replacement has to fail as a whole:
    // if the old row went before the new content was found impossible to write, "first" would be
    // lost.
    server->addBulletin(mine.get(), bulletin("com.example.mine", "p1", std::string("replaced\0", 9)), true);
    server->addBulletin(mine.get(), bulletin("com.example.mine", "p3", "third"), true);
    auto titles = [](const std::vector<bb::BBBulletinRequest> &all) {
        std::vector<std::string> out;
        for (const auto &b : all) out.push_back(b.title());
        return out;
    };
    EXPECT_EQ(titles(server->bulletins()), (std::vector<std::string>{"third", "first"}));
    // Neither refused bulletin is told, so observers do not show something that a restart would
    // make vanish.
    EXPECT_EQ(heard, (std::vector<std::string>{"add first", "add third"}));
    server.reset();
    auto again = bb::BulletinServer::create();
    ASSERT_TRUE(again);
    EXPECT_EQ(titles(again->bulletins()), (std::vector<std::string>{"third", "first"}));
}

// A store written over (or torn at its header) is set aside as it is, and
// the server begins with a new one that keeps what comes next; a store
// refused for another reason (newer than the server) still fails in place.
TEST_F(BulletinServerTest, ADamagedStoreIsSetAsideAndANewOneBegun) {
    const std::string store = root_.resolve(bb::kStorePath);
    const std::string garbage(9000, '\x33');
    auto titles = [](const std::vector<bb::BBBulletinRequest> &all) {
        std::vector<std::string> out;
        for (const auto &b : all) out.push_back(b.title());
        return out;
    };
    struct Case {
        const char *name;
        // How much of the real file stays in front of the garbage. SQLite's header starts with a
        // 16-byte magic, so keeping 20 bytes leaves a file that still looks like a database but
        // whose remaining header is nonsense. Keeping 0 leaves nothing recognizable.
        size_t keepHeaderBytes;
    } cases[] = {{"written over", 0}, {"a torn header", 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left its own set-aside file. Removing it makes sure that the one
        // compared below was made in this case.
        std::filesystem::remove(store + ".unreadable");
        {
            // This server has to be gone before the file is written over, or its open connection
            // could still write to the store.
            auto server = bb::BulletinServer::create();
            ASSERT_TRUE(server);
            auto mine = std::make_shared<Provider>("com.example.mine");
            ASSERT_TRUE(server->addProvider(mine));
            server->addBulletin(mine.get(), bulletin("com.example.mine", "p1", "lost"), true);
        }
        const std::string content = corvel::testing::readFile(store).substr(0, c.keepHeaderBytes) + garbage;
        ASSERT_TRUE(platform::paths::writeFileWhole(store, content));
        {
            platform::Error error;
            auto server = bb::BulletinServer::create(bb::kStorePath, &error);
            ASSERT_TRUE(server) << error.description();
            // The damaged file is kept byte for byte under the new name, so whatever can still be
            // recovered from it is not lost.
            EXPECT_EQ(corvel::testing::readFile(store + ".unreadable"), content);
            auto mine = std::make_shared<Provider>("com.example.mine");
            ASSERT_TRUE(server->addProvider(mine));
            EXPECT_TRUE(server->bulletins().empty());
            server->addBulletin(mine.get(), bulletin("com.example.mine", "p2", "kept"), true);
        }
        auto again = bb::BulletinServer::create();
        ASSERT_TRUE(again);
        // A third server reads back what the second one stored, so the new store is a lasting file
        // at the usual path.
        EXPECT_EQ(titles(again->bulletins()), std::vector<std::string>{"kept"});
    }

    std::filesystem::remove(store + ".unreadable");
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        // A schema version far above what the server knows. The file itself is sound, so setting
        // it aside would throw away good data. create must return null and leave the store where
        // it is.
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 999", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_FALSE(bb::BulletinServer::create());
    EXPECT_FALSE(std::filesystem::exists(store + ".unreadable"));
}

// A publisher ID added again replaces its bulletin, which then comes first,
// whether it was the newest of all sections (rewritten in place) or not; what
// comes after it comes first in turn, and the store holds it so.
TEST_F(BulletinServerTest, AReplacedBulletinComesFirstWithItsNewContent) {
    struct Step {
        const char *section, *publisher, *title;
    };
    // The steps are added in order, shown is the list newest first and heard the events oldest
    // first. In "an older one", p1, p2, p1 again and p3 leave three, "one again" and two: the
    // replaced p1 moved ahead of p2, and p3 then came ahead of both.
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::vector<std::string> shown, heard;
    } cases[] = {
        {"only one, twice",
         {{"a", "p1", "one"}, {"a", "p1", "one again"}},
         {"one again"},
         {"add one", "modify one again"}},
        {"the newest, twice, then another",
         {{"a", "p1", "one"}, {"a", "p2", "two"}, {"a", "p2", "two again"}, {"a", "p2", "two thrice"},
          {"a", "p3", "three"}},
         {"three", "two thrice", "one"},
         {"add one", "add two", "modify two again", "modify two thrice", "add three"}},
        {"an older one",
         {{"a", "p1", "one"}, {"a", "p2", "two"}, {"a", "p1", "one again"}, {"a", "p3", "three"}},
         {"three", "one again", "two"},
         {"add one", "add two", "modify one again", "add three"}},
        {"the newest of its section, older than another section's",
         {{"a", "p1", "one"}, {"b", "p1", "other"}, {"a", "p1", "one again"}},
         {"one again", "other"},
         {"add one", "add other", "modify one again"}},
        {"the newest again after an older one was replaced",
         {{"a", "p1", "one"}, {"a", "p2", "two"}, {"a", "p1", "one again"}, {"a", "p1", "one thrice"},
          {"a", "p2", "two again"}},
         {"two again", "one thrice"},
         {"add one", "add two", "modify one again", "modify one thrice", "modify two again"}},
    };
    struct Delegate : bb::BBObserverDelegate {
        std::vector<std::string> heard;
        void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t) override {}
        void observerAddBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
            heard.push_back("add " + b.title());
        }
        void observerModifyBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
            heard.push_back("modify " + b.title());
        }
    };
    auto titles = [](const std::vector<bb::BBBulletinRequest> &all) {
        std::vector<std::string> out;
        for (const auto &b : all) out.push_back(b.title());
        return out;
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data root, so each gets a store file of its own. Otherwise the
        // bulletins of one case would show up in the next.
        const std::string store = "/var/mobile/Library/BulletinBoard/replaced-" + std::to_string(n++) + ".sqlite";
        auto observer = bb::BBObserver::create();
        // Made anew for each case, so heard starts out empty.
        auto delegate = std::make_shared<Delegate>();
        observer->setDelegate(delegate);
        observer->setObserverFeed(bb::kBBObserverFeedAlert);
        {
            auto server = bb::BulletinServer::create(store);
            ASSERT_TRUE(server);
            std::map<std::string, std::shared_ptr<Provider>> providers;
            // Both sections are taken in every case, though only one case uses b. There "p1"
            // exists in both sections, and these are two bulletins, as a publisher ID is unique
            // only within its section.
            for (const char *section : {"a", "b"}) {
                providers[section] = std::make_shared<Provider>(section);
                ASSERT_TRUE(server->addProvider(providers[section]));
            }
            for (const auto &step : c.steps)
                server->addBulletin(providers[step.section].get(), bulletin(step.section, step.publisher, step.title),
                                    true);
            EXPECT_EQ(titles(server->bulletins()), c.shown);
            EXPECT_EQ(delegate->heard, c.heard);
        }
        auto again = bb::BulletinServer::create(store);
        ASSERT_TRUE(again);
        // The order is read again from the file by a new server, so it has to be stored and not
        // just held in memory.
        EXPECT_EQ(titles(again->bulletins()), c.shown);
    }
}

TEST_F(BulletinServerTest, AStoreOfTheFirstShapeKeepsItsBulletinsInTheirOrder) {
    // As the first servers left it: numbered rows, with gaps, and a sequence
    // past the last row (the newest bulletins went).
    const std::string store = root_.resolve(bb::kStorePath);
    // sqlite3_open creates a missing file but not the directories above it, and no server has run
    // yet to make them.
    ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(store).parent_path()));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE section (section_id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL,"
                           " info BLOB NOT NULL);"
                           "CREATE TABLE bulletin (row INTEGER PRIMARY KEY AUTOINCREMENT, section_id TEXT NOT NULL,"
                           " publisher_id TEXT NOT NULL, request BLOB NOT NULL, UNIQUE (section_id, publisher_id));"
                           "PRAGMA user_version = 1",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (auto [row, publisher, title] : {std::tuple{5, "p1", "older"}, std::tuple{9, "p2", "newer"}}) {
        // Only the shape of the tables is old. The request bytes are written by today's encoder,
        // so the test is about rows and their order, not about decoding.
        const auto bytes = bb::encodeStoredBulletin(bulletin("com.example.mine", publisher, title));
        sqlite3_stmt *s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO bulletin VALUES (?, 'com.example.mine', ?, ?)", -1, &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(s, 1, row);
        sqlite3_bind_text(s, 2, publisher, -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    // AUTOINCREMENT keeps its counter in sqlite_sequence. With 12 there and 9 as the last row, the
    // old table would number its next row 13, a state that is reached when the newest rows have
    // been deleted.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE sqlite_sequence SET seq = 12", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    auto titles = [](const std::vector<bb::BBBulletinRequest> &all) {
        std::vector<std::string> out;
        for (const auto &b : all) out.push_back(b.title());
        return out;
    };
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        auto mine = std::make_shared<Provider>("com.example.mine");
        ASSERT_TRUE(server->addProvider(mine));
        // Opening the old store must keep row 9 ahead of row 5.
        EXPECT_EQ(titles(server->bulletins()), (std::vector<std::string>{"newer", "older"}));
        // Added and replaced bulletins come first, and the newest can go and
        // another come after the rest.
        server->addBulletin(mine.get(), bulletin("com.example.mine", "p3", "third"), true);
        server->addBulletin(mine.get(), bulletin("com.example.mine", "p1", "older again"), true);
        EXPECT_EQ(titles(server->bulletins()), (std::vector<std::string>{"older again", "third", "newer"}));
        // The helper gives all bulletins the record ID "R", so withdrawing by that would take
        // every one of them. Giving p1 a record ID of its own lets the newest alone go, and leaves
        // third and newer.
        auto gone = bulletin("com.example.mine", "p1", "older again");
        gone.setRecordID("gone");
        server->addBulletin(mine.get(), gone, true);
        server->withdrawBulletinRequestsWithRecordID(mine.get(), "gone");
        server->addBulletin(mine.get(), bulletin("com.example.mine", "p4", "fourth"), true);
        // p2 has been there since the old store and sat last. Replacing it puts it ahead of
        // fourth, which was added after the newest row had gone.
        server->addBulletin(mine.get(), bulletin("com.example.mine", "p2", "newer again"), true);
        EXPECT_EQ(titles(server->bulletins()), (std::vector<std::string>{"newer again", "fourth", "third"}));
    }
    auto again = bb::BulletinServer::create();
    ASSERT_TRUE(again);
    EXPECT_EQ(titles(again->bulletins()), (std::vector<std::string>{"newer again", "fourth", "third"}));
}

// A provider that answers pulls and clearings and takes action responses.
class Pulling : public Provider, public bb::BBObserverDelegate {
  public:
    Pulling() : Provider("com.example.pull") {}
    // Answers with current whatever is asked for and keeps what the server passed along, so a test
    // can check both the request and what the server does with the answer.
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &p, const std::optional<Value> &lastCleared) override {
        destination = p.publisherDestination;
        seenLastCleared = lastCleared;
        return current;
    }
    // The answer carries the running total, so each clearing gives a different value and a test
    // can tell which one the server kept. After one bulletin it is "cleared-1".
    std::optional<Value> clearedInfoForBulletinsLastClearedInfo(const std::vector<bb::BBBulletinRequest> &b,
                                                                const std::optional<Value> &) override {
        cleared += b.size();
        return Value("cleared-" + std::to_string(cleared));
    }
    // Every response leaves its action ID, the empty one included, but only a response with a
    // context adds to contexts. Its size therefore counts the replies that brought text.
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &r) override {
        actions.push_back(r.actionID);
        if (!r.context.empty()) contexts.push_back(r.context);
    }
    std::vector<Value::Dictionary> contexts;
    void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t o) override { overrides = o; }
    std::vector<bb::BBBulletinRequest> current;
    uint64_t destination = 0;
    std::optional<Value> seenLastCleared;
    size_t cleared = 0;
    std::vector<std::string> actions;
    // Neither of the values the server sends, 0 or 1, so a change that was not told would show.
    int64_t overrides = -1;
};

TEST_F(BulletinServerTest, ModifiesWithdrawsPullsAndClearsForItsProviders) {
    auto server = bb::BulletinServer::create();
    bb::setBulletinSink(server);
    auto p = std::make_shared<Pulling>();
    ASSERT_TRUE(server->addProvider(p));
    auto one = bulletin("com.example.pull", "p1", "one");
    one.setRecordID("R1");
    // The actions come from two places: open and reply from this list, snooze from the context
    // below. respond has to accept an ID found in either.
    one.setSupplementaryActions({{"open", "Open", {}, 0, 0, 0}, {"reply", "Reply", {}, 0, 1, 1}});
    // Some clients read the actions from the context instead.
    one.setContextValueForKey(Value(Value::Array{Value(Value::Dictionary{{"identifier", Value("snooze")}})}),
                              "supplementaryActions");
    auto two = bulletin("com.example.pull", "p2", "two");
    two.setRecordID("R2");
    bb::BBDataProviderAddBulletin(p.get(), one, true);
    bb::BBDataProviderAddBulletin(p.get(), two, true);

    one.setTitle("one, changed");
    bb::BBDataProviderModifyBulletin(p.get(), one);
    // Modifying works only on a stored bulletin. p9 was not added, so this must not bring it into
    // the list.
    bb::BBDataProviderModifyBulletin(p.get(), bulletin("com.example.pull", "p9", "never shown"));
    ASSERT_EQ(server->bulletins().size(), 2u);
    // two was added after one, so finding one at the front shows that a modification also makes a
    // bulletin the newest.
    EXPECT_EQ(server->bulletins()[0].title(), "one, changed");

    bb::BBDataProviderWithdrawBulletinRequestsWithRecordID(p.get(), "R2");
    ASSERT_EQ(server->bulletins().size(), 1u);

    EXPECT_TRUE(server->respond("p1", "open"));
    EXPECT_TRUE(server->respond("p1", "snooze"));
    // An empty action ID stands for no action and is passed on, so it needs no match among the
    // bulletin's actions.
    EXPECT_TRUE(server->respond("p1", ""));
    // An ID no bulletin or none of its actions has reaches no provider, and says which.
    const std::pair<const char *, const char *> refused[] = {
        {"nope", "no bulletin has the publisher ID nope, or its provider is gone"},
        {"p1", "the bulletin p1 has no action Open"},
    };
    // The second pair asks for "Open", which is the title of an action whose ID is "open". It is
    // refused, so IDs are matched exactly and titles do not count.
    for (const auto &[publisher, reason] : refused) {
        std::string why;
        EXPECT_FALSE(server->respond(publisher, "Open", {}, &why)) << publisher;
        EXPECT_EQ(why, reason);
    }
    // Just the three accepted responses are here, so the refused ones stopped in the server.
    EXPECT_EQ(p->actions, (std::vector<std::string>{"open", "snooze", ""}));
    // A typed reply reaches the provider with the response.
    EXPECT_TRUE(server->respond("p1", "reply", {{bb::kBulletinUserResponseInfoKey, Value("On my way")}}));
    ASSERT_EQ(p->contexts.size(), 1u);
    EXPECT_EQ(p->contexts[0].at(bb::kBulletinUserResponseInfoKey).stringValue(), "On my way");

    // Cleared by record ID this time. The provider is told of the one bulletin, and what it
    // returns is kept as the section's last cleared information.
    EXPECT_EQ(server->clear("R1"), 1u);
    EXPECT_TRUE(server->bulletins().empty());
    EXPECT_EQ(p->cleared, 1u);
    EXPECT_EQ(server->lastClearedInfo("com.example.pull"), Value("cleared-1"));

    // Invalidation: the provider's answer replaces what was stored.
    p->current = {bulletin("com.example.pull", "p5", "pulled")};
    bb::BBDataProviderInvalidateBulletins(p.get());
    EXPECT_EQ(p->destination, 2u);
    // What the provider returned at the clearing is handed back to it at the next pull, so it can
    // tell which bulletins the wearer has already dismissed.
    EXPECT_EQ(p->seenLastCleared, Value("cleared-1"));
    ASSERT_EQ(server->bulletins().size(), 1u);
    EXPECT_EQ(server->bulletins()[0].title(), "pulled");

    auto observer = bb::BBObserver::create();
    // This observer sets no feed. The do-not-disturb change reaches it all the same, so the feed
    // mask does not filter that event.
    observer->setDelegate(p);
    server->setDoNotDisturb(true);
    EXPECT_EQ(p->overrides, 1);
    server->setDoNotDisturb(false);
    EXPECT_EQ(p->overrides, 0);
    bb::setBulletinSink(nullptr);
}

// Do not disturb is kept in the store: a server started again turns it on
// for the other processes, whose broker may have started anew without it.
TEST_F(BulletinServerTest, DoNotDisturbStaysOnForTheNextServer) {
    // Reads the state as another process would, by name through the broker. The value starts at 7,
    // so a getState that wrote nothing could not pass for off or on.
    auto state = [] {
        int token = -1;
        EXPECT_EQ(platform::notify::registerCheck(bb::kBBAlertBehaviorOverridesNotification, &token),
                  platform::notify::kStatusOK);
        uint64_t value = 7;
        EXPECT_EQ(platform::notify::getState(token, &value), platform::notify::kStatusOK);
        platform::notify::cancel(token);
        return value;
    };
    // Sets the state to 0, which is what other processes would find after the broker lost it. The
    // store is not touched, so only a server that reads its store can bring the setting back.
    auto forget = [] {
        int token = -1;
        ASSERT_EQ(platform::notify::registerCheck(bb::kBBAlertBehaviorOverridesNotification, &token),
                  platform::notify::kStatusOK);
        ASSERT_EQ(platform::notify::setState(token, 0), platform::notify::kStatusOK);
        platform::notify::cancel(token);
    };
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        ASSERT_TRUE(server->setDoNotDisturb(true));
    }
    forget();
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        // Nothing called setDoNotDisturb on this server, so the 1 was sent by create itself from
        // what the store held.
        EXPECT_EQ(state(), 1u);
        ASSERT_TRUE(server->setDoNotDisturb(false));
    }
    forget();
    ASSERT_TRUE(bb::BulletinServer::create());
    EXPECT_EQ(state(), 0u);
}

// Other processes read do not disturb from the notification's state: a
// change the broker could not take is said to have failed, and the next one
// reaches them once the broker answers.
TEST_F(BulletinServerTest, DoNotDisturbReachesOtherProcessesOnceTheBrokerAnswers) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    const char *built = std::getenv("CORVEL_NOTIFYD");
    ASSERT_TRUE(built);
    // Copied because the pointer from getenv may no longer hold after the setenv calls below, and
    // the value is needed to put the variable back.
    const std::string broker = built;
    // Points the variable at a path where nothing exists, so the broker cannot be reached for the
    // next call.
    setenv("CORVEL_NOTIFYD", (root_.path() + "/no-broker-here").c_str(), 1);
    EXPECT_FALSE(server->setDoNotDisturb(true));
    setenv("CORVEL_NOTIFYD", broker.c_str(), 1);
    // The call that failed also asked for on. Asking for on again must still tell the broker, and
    // not be skipped because the setting looks unchanged.
    for (bool on : {true, false}) {
        EXPECT_TRUE(server->setDoNotDisturb(on));
        int token = -1;
        ASSERT_EQ(platform::notify::registerCheck(bb::kBBAlertBehaviorOverridesNotification, &token),
                  platform::notify::kStatusOK);
        uint64_t state = 7;
        EXPECT_EQ(platform::notify::getState(token, &state), platform::notify::kStatusOK);
        EXPECT_EQ(state, on ? 1u : 0u);
        platform::notify::cancel(token);
    }
}

// A change the broker did not take is still the store's: the next server
// tells the broker what the store holds, off as well as on, so the other
// processes do not keep the value from before the change.
TEST_F(BulletinServerTest, TheNextServerTellsTheBrokerAStoredOffItMissed) {
    // Kept for the whole test. The state belongs to the notification's name, so this token sees
    // what the servers set and can also put back an outdated value.
    int token = -1;
    ASSERT_EQ(platform::notify::registerCheck(bb::kBBAlertBehaviorOverridesNotification, &token),
              platform::notify::kStatusOK);
    auto state = [token] {
        uint64_t value = 7;
        EXPECT_EQ(platform::notify::getState(token, &value), platform::notify::kStatusOK);
        return value;
    };
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        // Turned on and then off, so that the store holds a plain off. A store in which the
        // setting was never kept is a case of its own.
        ASSERT_TRUE(server->setDoNotDisturb(true));
        ASSERT_TRUE(server->setDoNotDisturb(false));
    }
    // The broker still holds the state from before the change, as when the
    // change did not reach it.
    ASSERT_EQ(platform::notify::setState(token, 1), platform::notify::kStatusOK);
    ASSERT_TRUE(bb::BulletinServer::create());
    // The broker said 1 and the store off, and the store wins. A server that spoke up at its start
    // only when the setting is on would leave the 1 in place.
    EXPECT_EQ(state(), 0u);
    platform::notify::cancel(token);
}

TEST(BulletinRequestTest, SectionInfoKeepsItsVersionAndRefusesAWrongOne) {
    auto info = bb::BBSectionInfo::defaultSectionInfoForType(0);
    info.setVersion(1);
    EXPECT_EQ(bb::BBSectionInfo::decode(info.encode())->version(), 1);
    Value v = info.encode();
    // A version in text makes the whole section information unreadable, and does not fall back to
    // some default version.
    v.set("version", "one");
    EXPECT_FALSE(bb::BBSectionInfo::decode(v));
    // The context is shared by the whole process, so the record is marked as not visible again at
    // the end. Left visible, it would hold back changes to any later bulletin with the record ID
    // "R".
    auto &context = bb::BBActivityBulletinContext::sharedContext();
    context.setVisibleForRecordID("R", true);
    EXPECT_TRUE(context.modificationsSuppressedForRecordID("R"));
    context.setVisibleForRecordID("R", false);
    EXPECT_FALSE(context.modificationsSuppressedForRecordID("R"));
}

// What an observer of the server's process heard.
class Hearing : public bb::BBObserverDelegate {
  public:
    void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t) override {}
    // The feed is written down with an add, to check what the server reports there. Changes keep
    // the title and removals just the ID.
    void observerAddBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t feed) override {
        heard.push_back("add " + b.publisherBulletinID() + " " + std::to_string(feed));
    }
    void observerModifyBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
        heard.push_back("modify " + b.publisherBulletinID() + " " + b.title());
    }
    void observerRemoveBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
        heard.push_back("remove " + b.publisherBulletinID());
    }
    std::vector<std::string> heard;
};

TEST_F(BulletinServerTest, ObserversOfTheAlertFeedHearAddsChangesAndEveryWayABulletinGoes) {
    auto server = bb::BulletinServer::create();
    bb::setBulletinSink(server);
    auto p = std::make_shared<Pulling>();
    ASSERT_TRUE(server->addProvider(p));
    auto hearing = std::make_shared<Hearing>();
    auto deaf = std::make_shared<Hearing>();
    auto observer = bb::BBObserver::create();
    // In binary 0x16E is 101101110. Its lowest bit is clear, so it has nothing in common with the
    // 0x1 of the other observer.
    observer->setObserverFeed(0x16E);
    observer->setDelegate(hearing);
    auto other = bb::BBObserver::create();
    other->setObserverFeed(0x1);  // another feed
    other->setDelegate(deaf);

    auto one = bulletin("com.example.pull", "p1", "one");
    one.setRecordID("R1");
    auto two = bulletin("com.example.pull", "p2", "two");
    two.setRecordID("R2");
    bb::BBDataProviderAddBulletin(p.get(), one, true);
    bb::BBDataProviderAddBulletin(p.get(), two, true);
    // Re-adding a publisher ID shown is a change, as is a modification.
    one.setTitle("again");
    bb::BBDataProviderAddBulletin(p.get(), one, true);
    two.setTitle("changed");
    bb::BBDataProviderModifyBulletin(p.get(), two);
    // Nothing is stored under p9, so no event may come of it. The list expected below has none.
    bb::BBDataProviderModifyBulletin(p.get(), bulletin("com.example.pull", "p9", "never shown"));
    bb::BBDataProviderWithdrawBulletinRequestsWithRecordID(p.get(), "R2");
    // Invalidation: kept ones change in place, the rest go.
    p->current = {bulletin("com.example.pull", "p1", "pulled"), bulletin("com.example.pull", "p3", "new")};
    // Only p1 is still stored at this point, as p2 was withdrawn. The pull brings p1 and p3, so p1
    // is told as a change and p3 as an add.
    bb::BBDataProviderInvalidateBulletins(p.get());
    EXPECT_EQ(server->clear("p3"), 1u);
    const std::string feed = std::to_string(bb::kBBObserverFeedAlert);
    // The feed in the adds is kBBObserverFeedAlert, the bulletin's own, and not the wider mask the
    // observer asked for. No removal of p1 is expected, since it is still stored.
    EXPECT_EQ(hearing->heard, (std::vector<std::string>{"add p1 " + feed, "add p2 " + feed, "modify p1 again",
                                                        "modify p2 changed", "remove p2", "modify p1 pulled",
                                                        "add p3 " + feed, "remove p3"}));
    EXPECT_TRUE(deaf->heard.empty());
    // Without the observer entitlement a peer is not served as one; none here.
    EXPECT_EQ(server->remoteObserverCount(), 0u);
    bb::setBulletinSink(nullptr);
}

// A bulletin the store cannot remove stays shown: withdrawing, clearing and
// pulling tell no observer it went, nor count it as cleared.
TEST_F(BulletinServerTest, ABulletinTheStoreCannotRemoveIsNotToldAsGone) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    bb::setBulletinSink(server);
    auto p = std::make_shared<Pulling>();
    ASSERT_TRUE(server->addProvider(p));
    auto hearing = std::make_shared<Hearing>();
    auto observer = bb::BBObserver::create();
    observer->setObserverFeed(bb::kBBObserverFeedAlert);
    observer->setDelegate(hearing);
    auto one = bulletin("com.example.pull", "p1", "one");
    one.setRecordID("R1");
    bb::BBDataProviderAddBulletin(p.get(), one, true);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(bb::kStorePath).c_str(), &db), SQLITE_OK);
    // The trigger belongs to the database file, so it also holds for the server's own connection.
    // ABORT makes each DELETE of a bulletin fail and undoes that statement, while reads and
    // inserts go on working.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER kept BEFORE DELETE ON bulletin BEGIN SELECT RAISE(ABORT, 'kept'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Drops the add that was heard while setting up, so whatever is heard from here on comes from
    // the failed removals.
    hearing->heard.clear();
    bb::BBDataProviderWithdrawBulletinRequestsWithRecordID(p.get(), "R1");
    EXPECT_EQ(server->clear("p1"), 0u);
    // The provider is not told either. If it were, it would mark as cleared a bulletin that the
    // wearer still sees.
    EXPECT_EQ(p->cleared, 0u);
    p->current = {};
    // An empty answer to the pull would normally take p1 away, so this is the third way to remove
    // it that has to fail quietly.
    bb::BBDataProviderInvalidateBulletins(p.get());
    EXPECT_TRUE(hearing->heard.empty()) << ::testing::PrintToString(hearing->heard);
    ASSERT_EQ(server->bulletins().size(), 1u);

    // Once the store lets it go, it goes as ever.
    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER kept", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The earlier failures left nothing behind that blocks a new try, and the removal is told
    // once.
    EXPECT_EQ(server->clear("p1"), 1u);
    EXPECT_EQ(hearing->heard, std::vector<std::string>{"remove p1"});
    EXPECT_TRUE(server->bulletins().empty());
    bb::setBulletinSink(nullptr);
}

// Bulletins the store fails to read to their end (a damaged page, a
// failing disk) are no list: a peer that asks is told of the failure, not
// of fewer bulletins.
TEST_F(BulletinServerTest, BulletinsThatFailToReadAreAFailureNotAShorterList) {
    // The test is both the server and its own client, so its own executable has to be given the
    // control entitlement, or the list request would be refused for that reason.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{corvel::testing::selfPath(), {{bb::kControlEntitlement, platform::Value(true)}}}}));
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    bb::setBulletinSink(server);
    auto mine = std::make_shared<Provider>("com.example.mine");
    ASSERT_TRUE(server->addProvider(mine));
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.mine", "p1", "first"), true);
    bb::BBDataProviderAddBulletin(mine.get(), bulletin("com.example.mine", "p2", "second"), true);
    bb::setBulletinSink(nullptr);

    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.bulletin.server");
    auto listener = platform::ipc::Listener::create(bb::kServiceName, queue);
    ASSERT_TRUE(listener);
    // The listener also reports events that carry no peer, and there is nothing to serve in those.
    listener->setEventHandler([server](const platform::ipc::ListenerEvent &e) {
        if (!e.peer) return;
        // The connection holds its handler, so a handler that held the connection strongly would
        // keep both alive for good. lock() gives nothing once the peer has gone, and the message
        // is then dropped.
        std::weak_ptr<platform::ipc::Connection> weak = e.peer;
        e.peer->setEventHandler([server, weak](const platform::Value &m) {
            if (auto peer = weak.lock()) server->handle(peer, m);
        });
        // Activated after its handler is set, so that no message can arrive with nobody to take
        // it.
        e.peer->activate();
    });
    listener->activate();
    auto listed = bb::listBulletins();
    ASSERT_TRUE(listed);
    // A first list over the same path succeeds, which rules out the entitlement or the connection
    // as the cause of the failure below.
    EXPECT_EQ(listed->size(), 2u);

    // The oldest, read last, no longer reads.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(bb::kStorePath).c_str(), &db), SQLITE_OK);
    // The view takes the table's name and makes one row fail while it is read. SQLite raises an
    // overflow error for abs of the smallest 64-bit integer, as its positive counterpart does not
    // fit. It is written as -9223372036854775807 - 1 because 9223372036854775808 alone would be
    // read as a floating-point number. p2 comes first and reads well, so the error strikes partway
    // through.
    ASSERT_EQ(sqlite3_exec(db,
                           "ALTER TABLE bulletin RENAME TO bulletin_kept;"
                           "CREATE VIEW bulletin AS SELECT row, section_id, publisher_id,"
                           " CASE WHEN publisher_id = 'p1' THEN abs(-9223372036854775807 - 1) ELSE request END"
                           " AS request FROM bulletin_kept",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    // Starts with code 0, so the 4 checked below must have been set by this call.
    platform::Error error("", 0);
    listed = bb::listBulletins(&error);
    EXPECT_FALSE(listed) << "a list read in part was given as whole: " << (listed ? listed->size() : 0);
    EXPECT_EQ(error.code(), 4) << error.description();  // refused, not unreachable
    // In the process itself the failed read gives an empty list, with not even p2, which had been
    // read before the error.
    EXPECT_TRUE(server->bulletins().empty());
    listener->cancel();
}

// Expiry runs on the dispatch clock, here the test clock: hours pass at once.
// Dates are seconds in floating point, so each move goes a second past the
// expiry it is for.
class BulletinExpiryTest : public BulletinServerTest {
  protected:
    // Heard on the server's expiry queue, read on the test's thread.
    class Removals : public bb::BBObserverDelegate {
      public:
        void observerNoteAlertBehaviorOverridesChanged(bb::BBObserver *, int64_t) override {}
        void observerRemoveBulletinForFeed(bb::BBObserver *, const bb::BBBulletinRequest &b, uint64_t) override {
            std::lock_guard lock(mutex_);
            removed_.push_back(b.publisherBulletinID());
        }
        // Returns a copy made under the lock, so the test can compare it while the server's queue
        // goes on adding.
        std::vector<std::string> removed() {
            std::lock_guard lock(mutex_);
            return removed_;
        }

      private:
        std::mutex mutex_;
        std::vector<std::string> removed_;
    };

    void SetUp() override {
        observer_->setObserverFeed(bb::kBBObserverFeedAlert);
        observer_->setDelegate(removals_);
    }
    // A bulletin of the pulling provider's section, expiring that many
    // seconds from now (or never).
    static bb::BBBulletinRequest expiring(const std::string &publisher, std::optional<int> seconds) {
        auto b = bulletin("com.example.pull", publisher, publisher);
        // Counted from the dispatch clock and not from the system's time. The server's expiry
        // timer runs on that clock, so the date moves along with advance().
        if (seconds) b.setExpirationDate(Value::Date{platform::dispatch::currentDateSinceReferenceDate() + *seconds});
        return b;
    }
    static std::vector<std::string> shown(bb::BulletinServer &server) {
        std::vector<std::string> out;
        for (const auto &b : server.bulletins()) out.push_back(b.publisherBulletinID());
        return out;
    }
    bool heard(const std::vector<std::string> &removed) {
        // Removals arrive on another queue, so the test has to wait for them. The whole list must
        // match, in order: a bulletin removed too many makes it differ, and the wait then fails.
        return corvel::testing::waitUntil([&] { return removals_->removed() == removed; });
    }

    // A member, so it is installed before the test body creates a server, and expiry timers run on
    // it from the start. It comes first of these members and so is also the last of them to go.
    std::unique_ptr<platform::dispatch::TestClock> clock_ = platform::dispatch::TestClock::install();
    std::shared_ptr<Removals> removals_ = std::make_shared<Removals>();
    std::shared_ptr<bb::BBObserver> observer_ = bb::BBObserver::create();
};

// Each bulletin goes at its own expiry, one replaced at the expiry its new
// content has, and observers hear it as a withdrawal; its provider is not
// asked a thing and the rest stay as they were.
TEST_F(BulletinExpiryTest, EachBulletinGoesAtItsOwnExpiryAndNothingElseChanges) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    auto p = std::make_shared<Pulling>();
    ASSERT_TRUE(server->addProvider(p));
    // The last one added expires before all the others.
    const std::pair<const char *, std::optional<int>> added[] = {
        {"p1", 600}, {"p2", 3600}, {"p3", std::nullopt}, {"p4", 1800}, {"p4", 7200}, {"p5", 300}};
    // Timer moves are tried in both directions. p1 sets it for 600, the later dates must leave it
    // there, and p5, added last, must bring it forward to 300. p4 is added twice, and the second
    // time its expiry moves from 1800 to 7200.
    for (const auto &[publisher, seconds] : added) server->addBulletin(p.get(), expiring(publisher, seconds), true);
    struct Step {
        // Seconds since the bulletins were added, not since the step before. The loop advances the
        // clock by the difference, for example 2 seconds from 299 to 301.
        int at;
        // removed grows from step to step, since the delegate is not emptied. shown is what is
        // left at that moment, newest first.
        std::vector<std::string> removed, shown;
    } steps[] = {
        {299, {}, {"p5", "p4", "p3", "p2", "p1"}},
        {301, {"p5"}, {"p4", "p3", "p2", "p1"}},
        {601, {"p5", "p1"}, {"p4", "p3", "p2"}},
        // p4's first expiry passes on the way.
        {3601, {"p5", "p1", "p2"}, {"p4", "p3"}},
        {7201, {"p5", "p1", "p2", "p4"}, {"p3"}},
    };
    int now = 0;
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at);
        clock_->advance(std::chrono::seconds(step.at - now));
        now = step.at;
        // Waits for the removals before the list is read, so that the check on shown does not run
        // ahead of the timer.
        EXPECT_TRUE(heard(step.removed)) << ::testing::PrintToString(removals_->removed());
        EXPECT_EQ(shown(*server), step.shown);
    }
    // Expiry is no clearing: the provider is not asked for cleared information, and none is kept
    // for the section.
    EXPECT_EQ(p->cleared, 0u);
    EXPECT_FALSE(server->lastClearedInfo("com.example.pull"));
    EXPECT_TRUE(p->actions.empty());
}

// A bulletin that expired while no server ran is gone from the next one
// before it serves anyone, and the rest go at their time.
TEST_F(BulletinExpiryTest, WhatExpiredWhileNoServerRanIsGoneAtTheStart) {
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        auto p = std::make_shared<Pulling>();
        ASSERT_TRUE(server->addProvider(p));
        for (const auto &[publisher, seconds] :
             {std::pair{"p1", std::optional<int>(600)}, {"p2", 3600}, {"p3", std::nullopt}})
            server->addBulletin(p.get(), expiring(publisher, seconds), true);
    }
    // 1000 seconds takes p1 (600) past its expiry, while p2 (3600) still has 2600 to go.
    clock_->advance(std::chrono::seconds(1000));
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    EXPECT_EQ(shown(*server), (std::vector<std::string>{"p3", "p2"}));
    // Read without waiting, because create takes expired bulletins away before it returns.
    EXPECT_EQ(removals_->removed(), std::vector<std::string>{"p1"});
    // 1000 + 2601 = 3601, one second past p2's expiry. The new server therefore set its timer from
    // the date in the store, as nothing was added to it.
    clock_->advance(std::chrono::seconds(2601));
    EXPECT_TRUE(heard({"p1", "p2"})) << ::testing::PrintToString(removals_->removed());
    EXPECT_EQ(shown(*server), std::vector<std::string>{"p3"});
}

// One the store will not let go at its expiry stays, unheard, and goes at
// a later try once the store lets it.
TEST_F(BulletinExpiryTest, ABulletinTheStoreCannotRemoveAtItsExpiryGoesAtALaterTry) {
    // Catches the log, the one place where a failed removal shows, as neither the observers nor
    // the list change.
    platform::log::MemorySink log;
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    auto p = std::make_shared<Pulling>();
    ASSERT_TRUE(server->addProvider(p));
    server->addBulletin(p.get(), expiring("p1", 600), true);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(bb::kStorePath).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER kept BEFORE DELETE ON bulletin BEGIN SELECT RAISE(ABORT, 'kept'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    clock_->advance(std::chrono::seconds(601));
    // Waiting for the message makes sure that the try has taken place. Without it the two checks
    // below could pass just because the timer had not fired yet.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log.contains("Cannot remove a bulletin"); }));
    EXPECT_TRUE(removals_->removed().empty());
    EXPECT_EQ(shown(*server), std::vector<std::string>{"p1"});

    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER kept", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // kExpiryRetrySeconds is a double, and chrono does not turn floating-point seconds into whole
    // nanoseconds without an explicit cast. With 60 the clock moves 61 seconds, just past the next
    // try.
    clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(bb::kExpiryRetrySeconds + 1)));
    EXPECT_TRUE(heard({"p1"})) << ::testing::PrintToString(removals_->removed());
    EXPECT_TRUE(shown(*server).empty());
}

}  // namespace
