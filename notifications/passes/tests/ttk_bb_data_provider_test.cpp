// The general pass bulletin provider in process: its bulletins for activated
// payment cards and for the developer's trigger, what posts nothing, its
// section settings and the base's abstract section.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "notifications/passes/ttk_bb_data_provider.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/runloop.h"
#include "tests/support/test_support.h"

namespace bb = platform::bulletin;
using notifications::TTKBBGeneralDataProvider;
using platform::Value;

namespace {

// Stands in for the bulletin server and keeps a copy of each bulletin pushed to it. Bulletins
// arrive on the provider's queue while the test thread reads, so both sides take the lock.
class RecordingSink : public bb::BulletinSink {
  public:
    void addBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &b, bool allowDeferral) override {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(allowDeferral);
        added.push_back(b);
    }
    std::vector<bb::BBBulletinRequest> take() {
        std::lock_guard lock(mutex);
        // Moves the list out and leaves an empty one, so a second take() without a new bulletin
        // returns nothing and each check sees only what came since the last.
        return std::exchange(added, {});
    }
    std::mutex mutex;
    std::vector<bb::BBBulletinRequest> added;
};

// Runs a real provider over a real library and replaces only the sink. The sink and the
// environment variable are process-wide, so TearDown puts both back for the next case.
class GeneralProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        bb::setBulletinSink(sink_);
        library_ = std::make_shared<platform::passes::TTKLibrary>();
        provider_ = std::make_shared<TTKBBGeneralDataProvider>();
        provider_->init();
        provider_->setLibrary(library_);
    }
    void TearDown() override {
        bb::setBulletinSink(nullptr);
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    }
    // Lets the provider's queue, the library's reply and the queue again run out.
    void settle() {
        // Covers one round trip: work on the provider's queue may ask the library, whose answer
        // comes back to the provider's queue. Stopping after the first or second sync could miss a
        // bulletin still on its way.
        provider_->providerQueue()->sync([] {});
        library_->queue()->sync([] {});
        provider_->providerQueue()->sync([] {});
    }
    std::pair<bool, std::string> trigger(const std::string &name, const Value &parameters) {
        // The starting value makes a completion that is never called show up as a readable
        // mismatch. The completion writes to this local by reference, so it has to run before
        // settle() returns.
        std::pair<bool, std::string> answer{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, parameters, 3, [&](bool ok, const std::string &text) { answer = {ok, text}; });
        settle();
        return answer;
    }
    static void expectCommon(const bb::BBBulletinRequest &b) {
        EXPECT_EQ(b.sectionID(), "com.ovrin.TicketFolderApp");
        EXPECT_EQ(b.sectionSubtype(), 2);
        // An ASSERT in a helper leaves only the helper. Here it keeps the next line from
        // dereferencing a missing sound; the calling test goes on.
        ASSERT_TRUE(b.sound());
        EXPECT_EQ(b.sound()->toneAlertType, 20);
        EXPECT_TRUE(b.date());
        EXPECT_FALSE(b.subtitle());
        EXPECT_FALSE(b.clearable());
        EXPECT_TRUE(b.context().empty());
    }

    // Declared first, so it is destroyed last, after the fixture has let go of the provider and
    // the library.
    corvel::testing::TempRoot root_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<platform::passes::TTKLibrary> library_;
    std::shared_ptr<TTKBBGeneralDataProvider> provider_;
};

TEST_F(GeneralProviderTest, TriggerPostsATestBulletinWithOrWithoutACardName) {
    // The third case passes a number where a name belongs: 7 is treated like a missing name and
    // gives the same default title as the empty dictionary.
    const struct {
        Value parameters;
        const char *title;
    } cases[] = {{Value::Dictionary{{"CardName", "Sparrow Credit"}}, "Sparrow Credit"},
                 {Value::dictionary(), "Bank of Zorvath"},
                 {Value::Dictionary{{"CardName", 7}}, "Bank of Zorvath"}};
    for (const auto &c : cases) {
        EXPECT_EQ(trigger(notifications::kPaymentPassActivatedTrigger, c.parameters),
                  (std::pair<bool, std::string>{true, ""}));
        // Emptying the sink in each round is what lets the next line expect exactly one bulletin
        // every time.
        auto added = sink_->take();
        ASSERT_EQ(added.size(), 1u) << c.title;
        expectCommon(added[0]);
        EXPECT_EQ(added[0].title(), c.title);
        EXPECT_EQ(added[0].recordID(), "FAKE-PAYMENT-PASS-0");
        // The publisher's ID is the record ID behind "activated:", so it follows the card and not
        // the title, which differs between the cases.
        EXPECT_EQ(added[0].publisherBulletinID(), "activated:FAKE-PAYMENT-PASS-0");
        EXPECT_EQ(added[0].defaultAction(), bb::BBAction::actionWithLaunchURLCallblock("ticketfolderapp://baltor/"));
    }
    EXPECT_EQ(trigger("com.ovrin.Other", Value::dictionary()),
              (std::pair<bool, std::string>{false, "Didn't understand UI trigger with name: com.ovrin.Other"}));
    // Without the test hooks no one can make it post a fake card.
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    // The provider was built with the hooks on, so a refusal here shows that the variable is read
    // when the trigger arrives, not once at start.
    EXPECT_FALSE(trigger(notifications::kPaymentPassActivatedTrigger, Value::dictionary()).first);
    // Nothing has been taken since the loop, so this covers the unknown trigger above as well as
    // the refused one.
    EXPECT_TRUE(sink_->take().empty());
}

TEST_F(GeneralProviderTest, ItsTriggerIsRegisteredWithTheShellAndDeliveredOnTheMainQueue) {
    auto registration = platform::shell::WHLSUITriggerRegistration::sharedInstance();
    auto registered = [&] {
        auto names = registration->_names();
        return std::find(names.begin(), names.end(), notifications::kPaymentPassActivatedTrigger) != names.end();
    };
    // Registration is left to the main queue, which moves only while its run loop is run. Each
    // poll therefore runs it for 5 ms before looking at the names.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
        return registered();
    }));
    // Empty until the completion runs, which tells "no answer yet" apart from an answer of false.
    std::optional<std::pair<bool, std::string>> answer;
    registration->_deliver(notifications::kPaymentPassActivatedTrigger, Value::Dictionary{{"CardName", "Harbour Card"}}, 0,
                           [&](bool ok, const std::string &text) { answer = {ok, text}; });
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(5));
        return answer.has_value();
    }));
    EXPECT_EQ(*answer, (std::pair<bool, std::string>{true, ""}));
    // The answer says that the trigger was accepted; the bulletin may still be on the provider's
    // queue or waiting for the library.
    settle();
    auto added = sink_->take();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].title(), "Harbour Card");
    // The registration is a shared instance that outlives this fixture, so its state is cleared
    // for the cases that follow.
    registration->_reset();
}

TEST_F(GeneralProviderTest, ActivationOfAPaymentCardPostsItsBulletin) {
    ASSERT_TRUE(library_->addPass({.uniqueID = "CARD-1", .localizedDescription = "Sparrow Credit", .paymentPass = true, .peerPaymentAccount = false}));
    // Differs from the first card in the flag that matters: both are payment passes, but only this
    // one is a peer-payment account.
    ASSERT_TRUE(library_->addPass({.uniqueID = "PEER-1", .localizedDescription = "Cash", .paymentPass = true, .peerPaymentAccount = true}));
    platform::notify::Notification note;
    note.name = platform::passes::TTKPaymentPassActivatedNotification;
    // Called straight from the test thread with the card's ID as the notification's object. The
    // next test makes the same call on the provider's queue.
    provider_->_paymentPassActivated(note, "CARD-1");
    settle();
    auto added = sink_->take();
    ASSERT_EQ(added.size(), 1u);
    expectCommon(added[0]);
    EXPECT_EQ(added[0].title(), "Sparrow Credit");
    EXPECT_EQ(added[0].recordID(), "CARD-1");
    EXPECT_EQ(added[0].publisherBulletinID(), "activated:CARD-1");
    EXPECT_EQ(added[0].defaultAction(), bb::BBAction::actionWithLaunchURLCallblock("ticketfolderapp://baltor/CARD-1"));

    // No object, an unknown pass and a peer-payment card post nothing.
    for (const std::optional<std::string> &object :
         {std::optional<std::string>(), std::optional<std::string>("NOPE"), std::optional<std::string>("PEER-1")}) {
        provider_->_paymentPassActivated(note, object);
        // An empty sink proves something only once the queues have run out; without this the check
        // could pass before the provider had looked at the object.
        settle();
        EXPECT_TRUE(sink_->take().empty()) << object.value_or("(none)");
    }
}

// Heard on the provider's queue, as the centre delivers it, an activation is
// built there; still after what was already waiting on that queue.
TEST_F(GeneralProviderTest, AnActivationHeardOnTheProvidersQueueKeepsItsOrderThere) {
    ASSERT_TRUE(library_->addPass({.uniqueID = "CARD-1", .localizedDescription = "Sparrow Credit", .paymentPass = true, .peerPaymentAccount = false}));
    auto queue = provider_->providerQueue();
    platform::notify::Notification note;
    note.name = platform::passes::TTKPaymentPassActivatedNotification;
    // Counted on whichever thread a bulletin arrives and read on the test thread, hence atomic.
    // The sink holds a reference to this local, so no bulletin may still be on its way when the
    // test body ends.
    std::atomic<int> offQueue{0};
    class QueueCheckingSink : public RecordingSink {
      public:
        QueueCheckingSink(std::shared_ptr<platform::dispatch::Queue> q, std::atomic<int> &off) : q_(std::move(q)), off_(off) {}
        void addBulletin(bb::BBDataProvider *p, const bb::BBBulletinRequest &b, bool allowDeferral) override {
            if (!q_->isCurrent()) ++off_;
            RecordingSink::addBulletin(p, b, allowDeferral);
        }
        std::shared_ptr<platform::dispatch::Queue> q_;
        std::atomic<int> &off_;
    };
    auto sink = std::make_shared<QueueCheckingSink>(queue, offQueue);
    // Replaces the fixture's sink, so from here on the bulletins are in the local sink and sink_
    // gets none.
    bb::setBulletinSink(sink);

    // Alone on the queue.
    queue->async([&] { provider_->_paymentPassActivated(note, "CARD-1"); });
    settle();
    auto added = sink->take();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].title(), "Sparrow Credit");

    // With a test bulletin waiting behind it: that one comes first, as before.
    platform::dispatch::Semaphore holding(0), release(0);
    queue->async([&] {
        holding.signal();
        ASSERT_TRUE(release.wait(std::chrono::seconds(10)));
    });
    ASSERT_TRUE(holding.wait(std::chrono::seconds(5)));
    queue->async([&] { provider_->_paymentPassActivated(note, "CARD-1"); });
    // Queued third, behind the block and the activation. After the release the activation runs
    // first but only asks for its card; its bulletin is built behind what already waits, so
    // "Harbour Card" comes out ahead of "Sparrow Credit".
    provider_->_paymentPassActivatedFakeFakeName(std::nullopt, true, "Harbour Card");
    release.signal();
    settle();
    added = sink->take();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].title(), "Harbour Card");
    EXPECT_EQ(added[1].title(), "Sparrow Credit");
    // The counter is not reset between the two parts, so zero covers the bulletins of both.
    EXPECT_EQ(offQueue.load(), 0);
}

TEST_F(GeneralProviderTest, SectionSettingsAndTheirMigration) {
    EXPECT_EQ(provider_->sectionIdentifier(), "com.ovrin.TicketFolderApp");
    EXPECT_EQ(provider_->universalSectionIdentifier(), "com.ovrin.Stubfold");
    auto info = provider_->defaultSectionInfo();
    EXPECT_EQ(info.sectionID(), "com.ovrin.TicketFolderApp");
    EXPECT_EQ(info.sectionType(), 0);
    // 54 is 0x36, the value the migration below is measured against.
    EXPECT_EQ(info.pushSettings(), 54u);
    EXPECT_EQ(provider_->sortDescriptors(), (std::vector<bb::BBSortDescriptor>{{"date", false}}));
    // The three old values left alone contain all the bits of 0x36. The two that are migrated,
    // 0x34 and 0x00, both lack 0x02.
    const struct {
        uint64_t old;
        bool migrated;
    } cases[] = {{0x34, true}, {0x00, true}, {0x36, false}, {0x3f, false}, {0x37, false}};
    for (const auto &c : cases) {
        bb::BBSectionInfo old = bb::BBSectionInfo::defaultSectionInfoForType(0);
        old.setPushSettings(c.old);
        bb::BBSectionInfo fresh = bb::BBSectionInfo::defaultSectionInfoForType(0);
        // Starts at 0 so that a write can be seen: a migration leaves 54 in the fresh settings, a
        // refusal leaves the 0 as it was.
        fresh.setPushSettings(0);
        EXPECT_EQ(provider_->migrateSectionInfoOldSectionInfo(fresh, old), c.migrated) << c.old;
        EXPECT_EQ(fresh.pushSettings(), c.migrated ? 54u : 0u) << c.old;
    }
}

TEST(TTKBBDataProviderDeathTest, ASubclassWithoutItsSectionStops) {
    // This style runs the test binary anew for the dying statement instead of only forking, which
    // matters in a process that may already have queue threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The base can be constructed; it stops at the first call for its section. The expected text
    // is a regular expression matched against standard error, so its stars, brackets and
    // parentheses are escaped.
    EXPECT_DEATH(
        {
            notifications::TTKBBDataProvider base;
            base.sectionIdentifier();
        },
        "Error: \\*\\*\\* TTKAssertion failure in -\\[TTKBBDataProvider sectionIdentifier\\], TTKBBDataProvider:34 "
        "\\(reason: Subclasses must override -sectionIdentifier and return a unique value\\)");
}

}  // namespace
