// peopledbrepair started by the launcher at a client's request: 450 new
// contacts linked in batches, a request in the wait taken by the same
// process, its end once idle; a peer without the entitlement starts no pass.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "platform/contacts/address_book.h"
#include "platform/contacts/contacts_database.h"
#include "platform/contacts/owner_card.h"
#include "platform/contacts/repair.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "system/services/peopledbrepair/people_db_repair.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::LoggedProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using platform::Value;
namespace contacts = platform::contacts;
namespace fs = std::filesystem;

class PeopledbrepairE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        auto db = contacts::ABContactsDatabase::open();
        ASSERT_TRUE(db);
        auto local = db->localSource();
        ASSERT_TRUE(local);
        for (int i = 0; i < 450; ++i) ASSERT_TRUE(db->addPersonToSource(*local, "Given" + std::to_string(i), "Family"));
        ASSERT_TRUE(db->save());
        // The idle window need only outlast the second request, sent as the
        // first pass ends (milliseconds later), and the case waits it out
        // once; the batches follow each other without a pause.
        ASSERT_TRUE(platform::prefs::setValue(contacts::kAddressBookDomain, "ABRepairIdleWindowSeconds", Value(int64_t{1})));
        ASSERT_TRUE(platform::prefs::setValue(contacts::kAddressBookDomain, "ABAutolinkSleepSeconds", Value(int64_t{0})));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(
            root_, "peopledbrepair", std::string(CORVEL_DELIVERABLES_DIR) + "/peopledbrepair/launch.plist",
            PEOPLEDBREPAIR_PATH));
        launcher_ = LoggedProcess::start(root_, "launchd", LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(sys::kPeopleDBRepairServiceName)); },
            20s));
    }
    void TearDown() override {
        if (launcher_.process.running()) {
            launcher_.process.signal(SIGTERM);
            launcher_.process.wait(20s);
        }
    }
    void grant(bool entitled) {
        Value::Dictionary mine;
        if (entitled) mine[sys::kPeopleDBRepairEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{fs::canonical("/proc/self/exe").string(), mine}}));
    }
    static bool request() {
        auto connection = platform::ipc::Connection::createForService(sys::kPeopleDBRepairServiceName, nullptr);
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        const Value reply = connection->sendWithReplySync(Value::dictionary(), 20s);
        connection->cancel();
        return !platform::ipc::isErrorEvent(reply);
    }
    size_t count(const std::string &what) const { return corvel::testing::occurrences(launcher_.text(), what); }
    static bool allLinked() {
        auto book = contacts::AddressBook::createFromDirectory(contacts::databaseDirectory(), false, true, false);
        return book && contacts::ABPersonLinker(*book).linkOfPerson(450).has_value();
    }

    TempRoot root_;
    LoggedProcess launcher_;
};

TEST_F(PeopledbrepairE2E, ARequestLinksInBatchesAndAnotherInTheWaitIsTakenByTheSameProcess) {
    grant(true);
    ASSERT_TRUE(request());
    ASSERT_TRUE(waitUntil([&] { return count("[peopledbrepair] Done autolinking.") == 1; }, 30s)) << launcher_.text();
    EXPECT_TRUE(allLinked());
    EXPECT_EQ(count("[peopledbrepair] Using sleep time from defaults: 0"), 1u);
    EXPECT_EQ(count("[peopledbrepair] Sleeping for 0 seconds..."), 2u);
    EXPECT_EQ(count("[peopledbrepair] Using limit from code: 200"), 1u);
    // In the idle window: a second pass, no second process.
    ASSERT_TRUE(request());
    ASSERT_TRUE(waitUntil([&] { return count("[peopledbrepair] Done autolinking.") == 2; }, 30s)) << launcher_.text();
    ASSERT_TRUE(waitUntil([&] { return count("> exited with status 0") == 1; }, 40s))
        << launcher_.text();
    EXPECT_EQ(count("started <launch com.ovrin.peopledbrepair"), 1u);
}

TEST_F(PeopledbrepairE2E, APeerWithoutTheEntitlementStartsNoPass) {
    grant(false);
    EXPECT_FALSE(request());
    ASSERT_TRUE(waitUntil([&] { return count("> exited with status 0") == 1; }, 40s))
        << launcher_.text();
    EXPECT_EQ(count("[peopledbrepair] Starting autolinking..."), 0u);
    EXPECT_FALSE(allLinked());
}

}  // namespace
