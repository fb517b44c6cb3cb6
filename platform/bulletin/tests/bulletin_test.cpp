// The notification server in process: providers' sections and their
// information, bulletins added, stored and performed, and what it refuses.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/bulletin/bulletin.h"
#include "platform/bulletin/bulletin_server.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace bb = platform::bulletin;
using platform::Value;

namespace {

class Provider : public bb::BBDataProvider {
  public:
    explicit Provider(std::string section, uint64_t push = 0x36) : section_(std::move(section)), push_(push) {}
    std::string sectionIdentifier() override { return section_; }
    bb::BBSectionInfo defaultSectionInfo() override {
        auto info = BBDataProvider::defaultSectionInfo();
        info.setPushSettings(push_);
        return info;
    }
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
    b.setDefaultAction(bb::BBAction::actionWithLaunchURLCallblock("app://x/" + publisher));
    b.setContextValueForKey("k", "key");
    return b;
}

TEST(BulletinRequestTest, RoundTripsAndRejectsWrongTypes) {
    auto b = bulletin("S", "P", "T");
    b.setSubtitle("sub");
    b.setClearable(false);
    auto back = bb::BBBulletinRequest::decode(b.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);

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
                 {"context", Value::array()}};
    for (const auto &c : cases) {
        Value v = b.encode();
        v.set(c.key, c.value);
        platform::Error error;
        EXPECT_FALSE(bb::BBBulletinRequest::decode(v, &error)) << c.key;
        EXPECT_EQ(error.domain(), bb::kErrorDomain) << c.key;
    }
    EXPECT_FALSE(bb::BBBulletinRequest::decode(Value("x")));
    const uint8_t junk[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff};
    EXPECT_FALSE(bb::decodeStoredBulletin(junk, sizeof junk));
}

class BulletinServerTest : public ::testing::Test {
  protected:
    corvel::testing::TempRoot root_;
};

TEST_F(BulletinServerTest, SectionsGetTheirDefaultThenMigrateOnceFromAnOlderVersion) {
    {
        auto server = bb::BulletinServer::create();
        ASSERT_TRUE(server);
        auto p = std::make_shared<Provider>("com.example.a");
        ASSERT_TRUE(server->addProvider(p));
        EXPECT_FALSE(server->addProvider(std::make_shared<Provider>("com.example.a")));  // taken
        EXPECT_EQ(p->migrations, 0);
        EXPECT_EQ(server->sectionInfo("com.example.a")->pushSettings(), 0x36u);
        EXPECT_EQ(server->sectionInfo("com.example.a")->sectionID(), "com.example.a");
    }
    // Rows an older server wrote: one lacking a bit, one holding a superset.
    const std::string store = root_.resolve(bb::kStorePath);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    for (auto [section, push] : {std::pair{"com.example.a", 0x34}, std::pair{"com.example.b", 0x3f}}) {
        bb::BBSectionInfo old = bb::BBSectionInfo::defaultSectionInfoForType(0);
        old.setSectionID(section);
        old.setPushSettings(push);
        auto bytes = *platform::plist::serialize(old.encode(), platform::plist::Format::Binary);
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO section VALUES (?, 1, ?)", -1, &s, nullptr);
        sqlite3_bind_text(s, 1, section, -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(s, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    for (int run = 0; run < 2; ++run) {
        auto server = bb::BulletinServer::create();
        auto a = std::make_shared<Provider>("com.example.a", 0x36);
        auto b = std::make_shared<Provider>("com.example.b", 0x36);
        ASSERT_TRUE(server->addProvider(a));
        ASSERT_TRUE(server->addProvider(b));
        EXPECT_EQ(a->migrations, run == 0 ? 1 : 0);
        EXPECT_EQ(b->migrations, run == 0 ? 1 : 0);
        EXPECT_EQ(server->sectionInfo("com.example.a")->pushSettings(), 54u);
        EXPECT_EQ(server->sectionInfo("com.example.b")->pushSettings(), 0x3fu);  // left as it was
    }
    struct stat st{};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BulletinServerTest, KeepsOnlyItsProvidersBulletinsAndPerformsTheirActions) {
    auto server = bb::BulletinServer::create();
    ASSERT_TRUE(server);
    std::vector<std::string> opened;
    server->setURLOpener([&](const std::string &url) {
        opened.push_back(url);
        return true;
    });
    bb::setBulletinSink(server);
    auto mine = std::make_shared<Provider>("com.example.mine");
    Provider stranger("com.example.stranger");
    ASSERT_TRUE(server->addProvider(mine));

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
    EXPECT_FALSE(server->perform("p9"));
    EXPECT_EQ(opened, std::vector<std::string>{"app://x/p2"});

    // The store survives the server, and a row that no longer reads is skipped.
    server.reset();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root_.resolve(bb::kStorePath).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO bulletin (section_id, publisher_id, request) VALUES ('x', 'y', x'00ff')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto again = bb::BulletinServer::create();
    EXPECT_EQ(again->bulletins().size(), 2u);
}

}  // namespace
