// The mail notification's body: the controller against a mail service, a
// host and a composer of the test's own, on the toolkit's test clock.

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "notifications/mail/tmbc_remote_message_body_server_view_controller.h"
#include "platform/ui/input.h"
#include "platform/ui/tests/ui_fixture.h"

namespace notifications {
namespace {

namespace mk = platform::mailkit;

// Records what is asked and answers nothing. The tests call the controller's delegate methods
// themselves, so they can look at the state between a request and its reply.
struct FakeMailService : mk::TMKMailService {
    std::vector<std::string> requested;
    int accountRequests = 0;
    // Both lists grow over the whole test, so a size counts every message sent so far and not just
    // those of the last call.
    std::vector<mk::TMKMessage> updated, deleted;
    void requestMessageWithId(const std::string &id) override { requested.push_back(id); }
    void requestAccounts() override { ++accountRequests; }
    void updateStatusOfMessages(const std::vector<mk::TMKMessage> &m) override {
        updated.insert(updated.end(), m.begin(), m.end());
    }
    void deleteMessages(const std::vector<mk::TMKMessage> &m) override {
        deleted.insert(deleted.end(), m.begin(), m.end());
    }
};

// Keeps the callbacks in the order they came. Those not overridden here leave no trace, so
// comparing the whole list says nothing about them.
struct RecordingHost : TMBCRemoteMessageBodyHost {
    std::vector<std::string> heard;
    void messageRendered() override { heard.push_back("rendered"); }
    void accountAddressesUpdated(const std::vector<std::string> &a) override {
        heard.push_back("addresses " + std::to_string(a.size()));
    }
    void dismissIfNotYetShowing() override { heard.push_back("dismiss"); }
    void longLookAnimatedIn(bool) override { heard.push_back("long look in"); }
    void longLookDismissed(bool) override { heard.push_back("long look dismissed"); }
    void actionExecuted() override { heard.push_back("executed"); }
    void replyOptionsRequestedForSeveralRecipients() override { heard.push_back("reply options"); }
    void composerCancelled() override { heard.push_back("composer cancelled"); }
    // Ignores order and number. A test that needs a second occurrence clears heard first; one that
    // needs an exact sequence compares the list.
    bool has(const std::string &what) const { return std::find(heard.begin(), heard.end(), what) != heard.end(); }
};

// The defaults matter to the tests: a single recipient lets a reply go straight to the composer,
// and the unread state gives flagging and marking as read something to clear.
mk::TMKMessage messageOf(const std::string &id, std::vector<std::string> to = {"a@example.com"}) {
    mk::TMKMessage m;
    m.messageId = id;
    m.from = "Ann <ann@example.com>";
    m.subject = "Lunch";
    m.accountId = "acct";
    m.to = std::move(to);
    m.status = mk::kTMKMessageStateUnread;
    return m;
}

// The text must be archived, as the controller unarchives it before showing it; raw bytes would
// end in the download failure.
mk::TMKMessageContent contentOf(const std::string &id, const std::string &text) {
    mk::TMKMessageContent c;
    c.messageId = id;
    c.mainAlternativeValid = true;
    c.textData = mk::archiveMessageText(text);
    return c;
}

class MailBodyServiceTest : public UITestCase {
  protected:
    // The store, the usage reporter, the client maker and the composer presenter are shared by the
    // process, so each test starts by clearing or replacing them. The maker is set before the
    // controller is created, so the controller cannot get another client.
    void SetUp() override {
        UITestCase::SetUp();
        // The header asks the app registry for the mail app's icon.
        corvel::testing::processTempRoot();
        mk::TMKContentStore::sharedStore().removeAll();
        mk::TMKUsageReporter::sharedReporter().reset();
        mk::TMKMailService::setClientMaker([this] {
            // service_ is null until the maker is first asked for a client, and would point to the
            // newest one if it were asked again.
            service_ = std::make_shared<FakeMailService>();
            return service_;
        });
        // Finishes inside the call, so no composer is left open when a test goes on to its next
        // reply.
        mk::setComposerPresenter([this](const mk::TMKComposeRequest &r, std::function<void(bool)> done) {
            composed_.push_back(r);
            done(false);
        });
        host_ = std::make_shared<RecordingHost>();
        controller_ = TMBCRemoteMessageBodyServerViewController::createWithHost(host_);
    }
    // The controller goes first, and the work it queued runs while the maker and the presenter are
    // still set. Both capture this, so they must be removed before the fixture is destroyed.
    void TearDown() override {
        controller_.reset();
        platform::ui::input::settle();
        mk::TMKMailService::setClientMaker(nullptr);
        mk::setComposerPresenter(nullptr);
        mk::TMKContentStore::sharedStore().removeAll();
        mk::TMKUsageReporter::sharedReporter().reset();
        UITestCase::TearDown();
    }
    // Sender and subject are filled in whatever the snippet is, so there is something to fall back
    // on; an empty snippet empties the account as well.
    void show(const std::string &id, const std::string &snippet = "See you at noon", bool toBeSynced = false) {
        controller_->showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
            id, "Ann", "Lunch", snippet, snippet.empty() ? "" : "acct", toBeSynced);
    }
    std::shared_ptr<FakeMailService> service_;
    std::vector<mk::TMKComposeRequest> composed_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<TMBCRemoteMessageBodyServerViewController> controller_;
};

TEST_F(MailBodyServiceTest, AMessageGoesFromPreparedThroughLoadedToRenderedAndBack) {
    EXPECT_TRUE(controller_->preparedForBulletin());
    // Holding the first view keeps its address from being used again, so the comparison at the end
    // really tells two views apart.
    auto firstView = controller_->contentView();
    show("m1");
    EXPECT_FALSE(controller_->preparedForBulletin());
    EXPECT_EQ(service_->requested, std::vector<std::string>{"m1"});
    EXPECT_EQ(controller_->messageIdWaitingFor(), "m1");
    // Loaded with no content yet: the fallback shows until it comes.
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    EXPECT_EQ(controller_->messageIdWaitingFor(), "");
    EXPECT_TRUE(controller_->renderingFallbackUI());
    EXPECT_EQ(controller_->contentView()->messageContentText(), "See you at noon");
    platform::ui::input::settle();
    EXPECT_TRUE(host_->has("rendered"));  // no content to come: the fallback counts
    // The fallback has already been reported as rendered; without this the later check would pass
    // on that old entry.
    host_->heard.clear();
    // The content arrives later and replaces it.
    mk::TMKContentStore::sharedStore().setContent(contentOf("m1", "See you at noon, by the fountain."));
    // From the client's own queue: carried onto the main thread, which runs.
    std::atomic<bool> done{false};
    std::thread client([&] {
        controller_->tikoMailServiceDidReceiveContentForMessageWithId(service_.get(), "m1");
        done = true;
    });
    while (!done) platform::ui::input::settle();
    // Joined after the loop has seen done. Joining at once would stop the main thread from
    // running, and the call being carried onto it might never end.
    client.join();
    EXPECT_FALSE(controller_->renderingFallbackUI());
    EXPECT_EQ(controller_->contentView()->messageContentText(), "See you at noon, by the fountain.");
    platform::ui::input::settle();
    EXPECT_TRUE(host_->has("rendered"));
    // The account's addresses reach the host.
    controller_->tikoMailServiceDidReplyWithAccountsError(service_.get(), {{"other", false, {}},
                                                                          {"acct", true, {"me@example.com"}}},
                                                         std::nullopt);
    // One address, not none: the account is picked by the message's accountId "acct", and the
    // other account in the reply has no addresses.
    EXPECT_TRUE(host_->has("addresses 1"));
    EXPECT_EQ(controller_->accountEmailAddresses(), std::vector<std::string>{"me@example.com"});
    controller_->animateDismissLongLook();
    platform::ui::input::settle();
    // Moves the test clock past the dismissal. The settle before it lets the animation start, the
    // one after it lets its end be handled.
    advance(0.5);
    platform::ui::input::settle();
    EXPECT_TRUE(host_->has("long look dismissed"));
    EXPECT_TRUE(controller_->preparedForBulletin());
    EXPECT_NE(controller_->contentView(), firstView);
    EXPECT_FALSE(controller_->message());
}

// The host may hand the next bulletin over while the last one's long look is
// still leaving: the end of that dismissal leaves the new message alone.
TEST_F(MailBodyServiceTest, AMessageShownWhileTheLastLongLookLeavesStaysShown) {
    show("m1");
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    // Started but not finished: the clock stands still until after m2 is shown, so the end of this
    // dismissal falls into the time of the next message.
    controller_->animateDismissLongLook();
    platform::ui::input::settle();
    show("m2");
    // Taken after the show, which brings a new view of its own; being the same after the dismissal
    // ends proves that no second reset took place.
    auto view = controller_->contentView();
    advance(0.5);
    platform::ui::input::settle();
    EXPECT_TRUE(host_->has("long look dismissed"));
    EXPECT_FALSE(controller_->preparedForBulletin());
    EXPECT_EQ(controller_->contentView(), view);
    EXPECT_EQ(controller_->messageIdWaitingFor(), "m2");
    // The message, when it comes, is shown.
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m2"));
    // Stops the test here if there is no message, as the next line dereferences it.
    ASSERT_TRUE(controller_->message());
    EXPECT_EQ(controller_->message()->messageId, "m2");
}

TEST_F(MailBodyServiceTest, ASecondShowResetsFullyAndAnotherMessageIsNotStored) {
    show("m1");
    auto view = controller_->contentView();
    show("m2");
    EXPECT_NE(controller_->contentView(), view);
    EXPECT_EQ(service_->requested, (std::vector<std::string>{"m1", "m2"}));
    // A message it did not ask for: the fallback, a made-up record of m2.
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    // The message is set although m2 has not come: the fallback builds a record under the awaited
    // identifier, and the reply for m1 is not kept.
    ASSERT_TRUE(controller_->message());
    EXPECT_EQ(controller_->message()->messageId, "m2");
    EXPECT_TRUE(controller_->renderingFallbackUI());
    // The fallback does not end the wait, in contrast to a reply that carries the right message.
    EXPECT_EQ(controller_->messageIdWaitingFor(), "m2");
}

TEST_F(MailBodyServiceTest, FallbackWithContentToComeShowsTheSnippetTheBreaksAndTheSpinner) {
    show("m1", "See you", true);
    // Brings up the fallback without any answer from the mail service.
    controller_->notifyForcingDisplay();
    EXPECT_EQ(controller_->contentView()->messageContentText(), "See you\n\n");
    platform::ui::input::settle();
    EXPECT_TRUE(controller_->contentView()->loadingSpinner());
    // With content still to come the fallback does not count as rendered; the first test has the
    // opposite case, where none is to come and it does.
    EXPECT_FALSE(host_->has("rendered"));
}

TEST_F(MailBodyServiceTest, ForcedDisplayWithNothingToShowAsksTheHostToDismiss) {
    // Called directly because show() fills in a sender and a subject, and here every fallback text
    // must be empty.
    controller_->showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
        "m1", "", "", "", "", false);
    controller_->notifyForcingDisplay();
    // The whole list is compared, so this also rules out a rendered event.
    EXPECT_EQ(host_->heard, std::vector<std::string>{"dismiss"});
}

TEST_F(MailBodyServiceTest, ContentThatDoesNotUnarchiveShowsTheDownloadFailure) {
    show("m1");
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    mk::TMKMessageContent bad = contentOf("m1", "");
    // Begins as a binary property list does but stops one byte later, so unarchiving fails on the
    // data and not on missing content.
    bad.textData = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xff};
    mk::TMKContentStore::sharedStore().setContent(bad);
    host_->heard.clear();
    controller_->tikoMailServiceDidReceiveContentForMessageWithId(service_.get(), "m1");
    EXPECT_TRUE(controller_->contentView()->showsContentDownloadFailure());
    // Showing the failure counts as rendering, so the host does not wait for ever. Called on the
    // main thread, it takes effect at once and needs no settle.
    EXPECT_EQ(host_->heard, std::vector<std::string>{"rendered"});
}

TEST_F(MailBodyServiceTest, ActionsUpdateTheMailServiceAndReportUsage) {
    show("m1");
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    auto *view = controller_->contentView().get();
    // Flag clears unread.
    controller_->notificationContentViewDidFlagMessage(view);
    // Two updates from one flagging, because the message was unread: one state is set and the
    // other cleared. The last one sent carries the flag alone.
    ASSERT_EQ(service_->updated.size(), 2u);
    EXPECT_EQ(service_->updated.back().status, mk::kTMKMessageStateFlagged);
    // Already flagged and read: nothing sent, but executed and reported.
    controller_->notificationContentViewDidFlagMessage(view);
    EXPECT_EQ(service_->updated.size(), 2u);
    controller_->notificationContentViewDidTrashMessage(view);
    ASSERT_EQ(service_->deleted.size(), 1u);
    EXPECT_TRUE(service_->deleted[0].hasState(mk::kTMKMessageDeletionStateTrashed));
    // Three actions and three reports to the host, including the second flagging, which sent
    // nothing to the mail service.
    EXPECT_EQ(std::count(host_->heard.begin(), host_->heard.end(), "executed"), 3);
    EXPECT_EQ(mk::TMKUsageReporter::sharedReporter().actions(),
              (std::vector<int64_t>{kTMBCActionFlagged, kTMBCActionFlagged, kTMBCActionTrashed}));
}

TEST_F(MailBodyServiceTest, ReplyWithOneAddressComposesAndWithTwoAsksTheHost) {
    show("m1");
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    controller_->notificationContentViewDidRequestReplyActions(controller_->contentView().get());
    ASSERT_EQ(composed_.size(), 1u);
    EXPECT_EQ(composed_[0].sendingType, mk::kTMKSendingTypeReply);
    EXPECT_EQ(composed_[0].reference.messageId, "m1");
    // The composer has already finished, but its result reaches the host only after queued work
    // has run.
    platform::ui::input::settle();
    EXPECT_TRUE(host_->has("executed"));

    show("m2");
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m2", {"a@example.com", "b@example.com"}));
    // Gives the controller the wearer's own address, which the reply to all must leave out of its
    // recipients.
    controller_->tikoMailServiceDidReplyWithAccountsError(service_.get(), {{"acct", false, {"me@example.com"}}},
                                                         std::nullopt);
    controller_->notificationContentViewDidRequestReplyActions(controller_->contentView().get());
    // Still the one from m1: with two recipients nothing is composed until the host has chosen a
    // reply option.
    EXPECT_EQ(composed_.size(), 1u);
    EXPECT_TRUE(host_->has("reply options"));
    controller_->respondWithSelectedReplyOption(mk::kTMKSendingTypeReplyAll);
    ASSERT_EQ(composed_.size(), 2u);
    EXPECT_EQ(composed_[1].replyAllExclusions, std::vector<std::string>{"me@example.com"});
}

TEST_F(MailBodyServiceTest, OnlyARealMessageIsReportedAfterTheLongLookEntry) {
    controller_->showFakeMessageWithIDFromSubjectMessageBody("fake", "Ann", "Demo", "A made-up body");
    controller_->animateInLongLookWithDuration(0.3);
    // Checked while the entry is still running; the count of reports further down also covers the
    // time after it.
    EXPECT_TRUE(mk::TMKUsageReporter::sharedReporter().renderedReports().empty());
    advance(1.1);
    platform::ui::input::settle();
    EXPECT_EQ(controller_->contentView()->messageContentText(), "A made-up body");

    show("m1", "Snippet", true);
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    controller_->animateInLongLookWithDuration(0.3);
    // 0.5 is past the 0.3 of the entry, so the report that waits for its end has been made.
    advance(0.5);
    auto reports = mk::TMKUsageReporter::sharedReporter().renderedReports();
    // Exactly one in total, so the fake message added none although its own entry had run to the
    // end.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].localContent);  // the fallback is shown
    EXPECT_TRUE(reports[0].mailboxSynced);
    EXPECT_TRUE(reports[0].messageSynced);
    EXPECT_TRUE(reports[0].contentDownloaded);
}

TEST_F(MailBodyServiceTest, MarkAsReadWaitsForTheRealContent) {
    show("m1");
    controller_->markMessageAsRead();
    // There is no message to update yet, so the request is kept as a flag and carried out on
    // loading.
    EXPECT_TRUE(controller_->shouldMarkMessageAsReadUponLoad());
    // Stored before the reply, so the message loads with its real body; a fallback would leave the
    // message unread.
    mk::TMKContentStore::sharedStore().setContent(contentOf("m1", "Body"));
    controller_->tikoMailServiceDidReplyWithMessage(service_.get(), messageOf("m1"));
    platform::ui::input::settle();
    ASSERT_EQ(service_->updated.size(), 1u);
    EXPECT_FALSE(service_->updated[0].hasState(mk::kTMKMessageStateUnread));
    // Read elsewhere: the host dismisses if not yet showing.
    auto read = messageOf("m1");
    // No state bits at all, so the unread one is gone, as when the message has been read on
    // another device.
    read.status = 0;
    controller_->tikoMailServiceDidUpdateMessage(service_.get(), read);
    EXPECT_TRUE(host_->has("dismiss"));
}

}  // namespace
}  // namespace notifications
