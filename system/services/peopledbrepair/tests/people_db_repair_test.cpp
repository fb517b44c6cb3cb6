// peopledbrepair's passes in this process, on the test clock: batches by the
// limit in the defaults, one pass then the idle end, a request in the wait
// (from an entitled peer only) for another, nothing before the first unlock.

#include "system/services/peopledbrepair/people_db_repair.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/address_book.h"
#include "platform/contacts/contacts_database.h"
#include "platform/contacts/owner_card.h"
#include "platform/contacts/repair.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace contacts = platform::contacts;
namespace fs = std::filesystem;
using platform::Value;

class PeopleDBRepair : public ::testing::Test {
  protected:
    void SetUp() override {
        (void)corvel::testing::processTempRoot();
        std::error_code ec;
        fs::remove_all(contacts::databaseDirectory(), ec);
        platform::prefs::setValue(contacts::kAddressBookDomain, "ABAutolinkLimit", Value());
        grant(true);
    }
    void TearDown() override {
        for (const char *key : {"ABAutolinkLimit", "ABRepairIdleWindowSeconds"})
            platform::prefs::setValue(contacts::kAddressBookDomain, key, Value());
    }

    static void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[sys::kPeopleDBRepairEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(corvel::testing::processTempRoot(),
                                                            {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    // count people, the last 50 named as the first 50.
    static void addPeople(int count) {
        auto db = contacts::ABContactsDatabase::open();
        ASSERT_TRUE(db);
        auto local = db->localSource();
        ASSERT_TRUE(local);
        for (int i = 0; i < count; ++i) {
            const int n = i < count - 50 ? i : i - (count - 50);
            ASSERT_TRUE(db->addPersonToSource(*local, "Given" + std::to_string(n), "Family"));
        }
        ASSERT_TRUE(db->save());
    }
    // A request as a client sends it: whether it was answered.
    static bool request() {
        auto connection = platform::ipc::Connection::createForService(sys::kPeopleDBRepairServiceName, nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        const Value reply = connection->sendWithReplySync(Value::dictionary(), 20s);
        connection->cancel();
        return !platform::ipc::isErrorEvent(reply);
    }

    struct Run {
        int status = -1;
        int passes = 0;
        std::vector<std::chrono::seconds> sleeps;
        std::chrono::nanoseconds took{};
    };
    static Run run(std::function<void(int)> afterPass = nullptr, bool isProtected = false) {
        Run r;
        auto clock = platform::dispatch::TestClock::install();
        const auto start = clock->now();
        sys::PeopleDBRepairOptions options;
        options.dataProtected = [isProtected] { return isProtected; };
        options.sleep = [&r](std::chrono::seconds s) { r.sleeps.push_back(s); };
        options.afterPass = [&](int passes) {
            r.passes = passes;
            if (afterPass) afterPass(passes);
        };
        r.status = sys::peopleDBRepairMain(options);
        r.took = clock->now() - start;
        return r;
    }
};

TEST_F(PeopleDBRepair, LinksInBatchesOfTheLimitThenEndsAfterOneIdleWindow) {
    struct Case {
        std::optional<int> limit;
        const char *logged;
        size_t sleeps;
    };
    for (const Case &c : {Case{std::nullopt, "[peopledbrepair] Using limit from code: 200", 2},
                          Case{50, "[peopledbrepair] Using limit from defaults: 50", 8}}) {
        SCOPED_TRACE(c.logged);
        SetUp();
        addPeople(450);
        if (c.limit) platform::prefs::setValue(contacts::kAddressBookDomain, "ABAutolinkLimit", Value(int64_t{*c.limit}));
        platform::log::MemorySink sink;
        const Run r = run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.passes, 1);
        EXPECT_GE(r.took, sys::kIdleWindow);
        EXPECT_TRUE(sink.contains(c.logged));
        EXPECT_TRUE(sink.contains("[peopledbrepair] Using sleep time from code: 1"));
        EXPECT_EQ(sink.count("[peopledbrepair] Sleeping for 1 seconds..."), c.sleeps);
        EXPECT_EQ(r.sleeps, std::vector<std::chrono::seconds>(c.sleeps, 1s));
        EXPECT_TRUE(sink.contains("[peopledbrepair] Starting autolinking..."));
        EXPECT_TRUE(sink.contains("[peopledbrepair] Done autolinking."));
        auto book = contacts::AddressBook::createFromDirectory(contacts::databaseDirectory(), false, true, false);
        ASSERT_TRUE(book);
        contacts::ABPersonLinker linker(*book);
        // Everyone linked; the last 50 with the first 50 of their names.
        EXPECT_EQ(linker.linkOfPerson(1), 1);
        EXPECT_EQ(linker.linkOfPerson(400), 400);
        EXPECT_EQ(linker.linkOfPerson(401), 1);
        EXPECT_EQ(linker.linkOfPerson(450), 50);
        EXPECT_FALSE(linker.linkRecentlyAddedPeopleWithLimit(200));
    }
}

// After the second at the start that takes the launching message, one
// idle window, as long as the setting says where it is set.
TEST_F(PeopleDBRepair, TheIdleWindowSettingIsTheWaitBeforeTheEnd) {
    struct Case {
        std::optional<int> seconds;
        std::chrono::seconds window;
        const char *logged;
    };
    for (const Case &c : {Case{std::nullopt, sys::kIdleWindow, "[peopledbrepair] Using idle window from code: 10"},
                          Case{3, 3s, "[peopledbrepair] Using idle window from defaults: 3"}}) {
        SCOPED_TRACE(c.logged);
        SetUp();
        addPeople(60);
        platform::prefs::setValue(contacts::kAddressBookDomain, "ABRepairIdleWindowSeconds",
                                  c.seconds ? Value(int64_t{*c.seconds}) : Value());
        platform::log::MemorySink sink;
        const Run r = run();
        EXPECT_EQ(r.passes, 1);
        EXPECT_EQ(r.took, 1s + c.window);
        EXPECT_TRUE(sink.contains(c.logged));
    }
}

TEST_F(PeopleDBRepair, ARequestInTheWaitStartsAnotherPassOnlyFromAnEntitledPeer) {
    addPeople(60);
    for (bool entitled : {true, false}) {
        SCOPED_TRACE(entitled);
        grant(entitled);
        bool answered = false;
        const Run r = run([&](int passes) {
            if (passes == 1) answered = request();
        });
        EXPECT_EQ(answered, entitled);
        EXPECT_EQ(r.passes, entitled ? 2 : 1);
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(PeopleDBRepair, BeforeTheFirstUnlockNothingIsDone) {
    addPeople(60);
    platform::log::MemorySink sink;
    const Run r = run(nullptr, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.passes, 0);
    EXPECT_FALSE(sink.contains("[peopledbrepair]"));
    auto book = contacts::AddressBook::createFromDirectory(contacts::databaseDirectory(), false, true, false);
    ASSERT_TRUE(book);
    EXPECT_FALSE(contacts::ABPersonLinker(*book).linkOfPerson(1));
}

TEST_F(PeopleDBRepair, WithoutADatabaseFolderItEndsAtOnce) {
    const Run r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.passes, 0);
}

}  // namespace
