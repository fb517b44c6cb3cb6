// The long-look content host: which factory takes a bulletin, the wait for
// its first page, coalescing and dismissal.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/shell/long_look.h"

namespace platform::shell {
namespace {

using bulletin::BBBulletinRequest;

// What the test factory did, shared by every instance (reset per case).
struct Record {
    // Factory calls in the order they came. The cases compare the whole list, so an unexpected
    // extra call fails them too.
    std::vector<std::string> calls;
    bool answerAtOnce = false;
    bool takeMore = false;
    double extension = 0;
    // The completion of a first page not answered at once. A case calls it later to play a factory
    // that is slow, or too late.
    WUISPrimaryPageCompletion held;
};
// The host is given a factory class, not an instance, so a case cannot hand its record to the
// factory directly. This points at the running fixture's record between SetUp and TearDown and is
// null outside them.
Record *record = nullptr;

class TestLongLookFactory : public WUISBulletinClientFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TestLongLookFactory, WUISBulletinClientFactory)
    std::vector<std::string> sectionIDsSupported() override { return {"com.example.section"}; }
    void primaryPagePresentationWithCompletion(WUISPrimaryPageCompletion completion) override {
        record->calls.push_back("first page");
        if (record->answerAtOnce) {
            // Starts from the plain page for the first bulletin and changes its kind, so a case
            // can tell the factory's page from the host's own "default" one.
            auto page = WUISDefaultPrimaryPagePresentation(_bulletins.front());
            page->kind = "custom";
            completion(page);
        } else {
            record->held = std::move(completion);
        }
    }
    double extendedPrimaryPagePresentationTimeout() override {
        record->calls.push_back("extend");
        // Gives the extension out once and leaves zero behind, so a second request would get no
        // more time.
        return std::exchange(record->extension, 0);
    }
    void primaryPagePresentationWillExpire() override { record->calls.push_back("expire"); }
    bool addBulletin(const BBBulletinRequest &b) override {
        record->calls.push_back("add " + b.publisherBulletinID());
        return record->takeMore;
    }
    void presentationDismissedForReason(uint64_t reason) override {
        record->calls.push_back("dismissed " + std::to_string(reason));
    }
};
PLATFORM_RUNTIME_REGISTER(TestLongLookFactory) {}

BBBulletinRequest bulletinOf(const std::string &section, const std::string &id) {
    BBBulletinRequest b;
    b.setSectionID(section);
    b.setPublisherBulletinID(id);
    b.setTitle("Title " + id);
    b.setMessage("Message " + id);
    return b;
}

class LongLookHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The record is in place before the factory class is added, and the test clock before the
        // host is made, so neither the factory nor the host's five-second wait starts without
        // them.
        record = &record_;
        clock_ = dispatch::TestClock::install();
        host_ = WUISLongLookContentHost::create({.primaryPageTimeout = 5});
        host_->addFactoryClass(TestLongLookFactory::runtimeClass());
    }
    void TearDown() override {
        // The host goes first, while the clock and the record still stand, so a factory call or a
        // timer change made as it ends finds both.
        host_.reset();
        clock_.reset();
        record = nullptr;
    }
    void advance(double seconds) {
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    }
    Record record_;
    std::unique_ptr<dispatch::TestClock> clock_;
    std::shared_ptr<WUISLongLookContentHost> host_;
};

TEST_F(LongLookHostTest, AnUnlistedSectionGetsThePlainPageAtOnce) {
    // The result tells whether the bulletin was joined to the look already shown. A first bulletin
    // has nothing to join, so it is false although the page does appear.
    EXPECT_FALSE(host_->presentBulletin(bulletinOf("com.example.other", "1")));
    ASSERT_TRUE(host_->currentPage());
    EXPECT_EQ(host_->currentPage()->kind, "default");
    EXPECT_EQ(host_->currentPage()->title, "Title 1");
    EXPECT_EQ(host_->currentFactory(), nullptr);
    EXPECT_TRUE(record_.calls.empty());
}

TEST_F(LongLookHostTest, AListedSectionIsShownByItsFactory) {
    record_.answerAtOnce = true;
    host_->presentBulletin(bulletinOf("com.example.section", "1"));
    ASSERT_TRUE(host_->currentPage());
    EXPECT_EQ(host_->currentPage()->kind, "custom");
    ASSERT_TRUE(host_->currentFactory());
    EXPECT_EQ(host_->currentFactory()->bulletins().size(), 1u);
    host_->dismiss(kWUISDismissalReasonUserDismissed);
    // The number is the dismissal reason the host passed on: a dismissal by the user arrives as 1.
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "dismissed 1"}));
    EXPECT_FALSE(host_->isPresenting());
}

TEST_F(LongLookHostTest, ALateFirstPageIsWaitedForAsLongAsTheFactoryAsksThenExpires) {
    // The first wait ends at 5 seconds. At 4.9 nothing has happened; at 5.1 the factory has been
    // asked and has granted 20 more, which run out at about 25. At 24.9 there is still no page,
    // and at 25.1 the factory has been told of the expiry.
    record_.extension = 20;
    host_->presentBulletin(bulletinOf("com.example.section", "1"));
    advance(4.9);
    EXPECT_FALSE(host_->currentPage());
    advance(0.2);
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "extend"}));
    advance(19.8);
    EXPECT_FALSE(host_->currentPage());
    advance(0.2);
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "extend", "expire"}));
    // The factory gave nothing when told: the plain page; a late answer is dropped.
    ASSERT_TRUE(host_->currentPage());
    EXPECT_EQ(host_->currentPage()->kind, "default");
    // The held completion is still callable after the expiry, but the look has settled on the
    // plain page, so the late page must not replace it.
    auto late = WUISDefaultPrimaryPagePresentation(bulletinOf("com.example.section", "1"));
    late->kind = "late";
    record_.held(late);
    EXPECT_EQ(host_->currentPage()->kind, "default");
}

TEST_F(LongLookHostTest, AnExtensionPastAnyClockIsWaitedOutNotTakenAsExpiredAtOnce) {
    // A signed 64-bit count of nanoseconds ends near 9.2e9 seconds, about 292 years. Neither value
    // fits, and a plain conversion could give a deadline in the past, which would expire the wait
    // at once.
    for (double extension : {std::numeric_limits<double>::infinity(), 1e300}) {
        record_.calls.clear();
        record_.extension = extension;
        host_->presentBulletin(bulletinOf("com.example.section", "1"));
        advance(5.1);
        ASSERT_EQ(record_.calls, (std::vector<std::string>{"first page", "extend"})) << extension;
        // A whole year passes without "expire" in the calls and without the plain page, so the
        // factory is still being waited for.
        advance(365.0 * 24 * 3600);
        EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "extend"})) << extension;
        EXPECT_FALSE(host_->currentPage()) << extension;
        // Ends the unfinished look, so the next value starts a fresh one. The "dismissed" call
        // this adds is cleared at the top of the next pass.
        host_->dismiss(kWUISDismissalReasonUserDismissed);
    }
}

TEST_F(LongLookHostTest, APageInTimeStopsTheWait) {
    host_->presentBulletin(bulletinOf("com.example.section", "1"));
    auto page = WUISDefaultPrimaryPagePresentation(bulletinOf("com.example.section", "1"));
    page->kind = "custom";
    // No time has passed yet, so this is well inside the first five seconds. The minute that
    // follows would bring "extend" and "expire" if the timer were still running.
    record_.held(page);
    advance(60);
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page"}));
    EXPECT_EQ(host_->currentPage()->kind, "custom");
}

TEST_F(LongLookHostTest, ALaterBulletinIsCoalescedOnlyWhenTheFactoryTakesIt) {
    record_.answerAtOnce = true;
    host_->presentBulletin(bulletinOf("com.example.section", "1"));
    // Bulletin 2 is offered by "add 2", taken, and joins the look, which then holds two. Bulletin
    // 3 is offered by "add 3" and declined, so the old look is dismissed with reason 4 and a new
    // one asks for its first page, holding bulletin 3 alone.
    record_.takeMore = true;
    EXPECT_TRUE(host_->presentBulletin(bulletinOf("com.example.section", "2")));
    EXPECT_EQ(host_->currentBulletins().size(), 2u);
    record_.takeMore = false;
    EXPECT_FALSE(host_->presentBulletin(bulletinOf("com.example.section", "3")));
    EXPECT_EQ(host_->currentBulletins().size(), 1u);
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "add 2", "add 3", "dismissed 4", "first page"}));
    // Another section replaces the look without asking the factory.
    host_->presentBulletin(bulletinOf("com.example.other", "4"));
    // Were the factory asked first, "add 4" would come before this, but the last call alone shows
    // that the old look was dismissed as replaced.
    EXPECT_EQ(record_.calls.back(), "dismissed 4");
    EXPECT_EQ(host_->currentPage()->kind, "default");
}

TEST_F(LongLookHostTest, TheServersBulletinsArePresentedWhenAPlugInTakesThemAndGoWhenWithdrawn) {
    record_.answerAtOnce = true;
    // No plug-in for the section: left alone.
    host_->observerAddBulletinForFeed(nullptr, bulletinOf("com.example.other", "1"), bulletin::kBBObserverFeedAlert);
    EXPECT_FALSE(host_->isPresenting());
    host_->observerAddBulletinForFeed(nullptr, bulletinOf("com.example.section", "2"), bulletin::kBBObserverFeedAlert);
    ASSERT_TRUE(host_->currentPage());
    EXPECT_EQ(host_->currentPage()->kind, "custom");
    // Another bulletin's withdrawal, or one of another section, leaves it.
    host_->observerRemoveBulletinForFeed(nullptr, bulletinOf("com.example.section", "3"), bulletin::kBBObserverFeedAlert);
    host_->observerRemoveBulletinForFeed(nullptr, bulletinOf("com.example.other", "2"), bulletin::kBBObserverFeedAlert);
    EXPECT_TRUE(host_->isPresenting());
    host_->observerRemoveBulletinForFeed(nullptr, bulletinOf("com.example.section", "2"), bulletin::kBBObserverFeedAlert);
    EXPECT_FALSE(host_->isPresenting());
    // The withdrawal reaches the factory as reason 5, apart from the 1 of a user and the 4 of a
    // replacement. The two removals that did not match left no call behind.
    EXPECT_EQ(record_.calls, (std::vector<std::string>{"first page", "dismissed 5"}));
}

}  // namespace
}  // namespace platform::shell
