// The reminder's long look in process: its buttons by subtype and actions,
// the hand-off, and the responses its buttons send.

#include <gtest/gtest.h>

#include "notifications/alerts/trem_bulletin_client_factory.h"
#include "platform/ui/tests/ui_fixture.h"

namespace notifications {
namespace {

class RecordingDelegate : public platform::shell::WUISBulletinClientFactoryDelegate {
  public:
    void bulletinClientFactoryRequestsDismissal(platform::runtime::QFObject *) override {}
    void bulletinClientFactoryPerformedAction(platform::runtime::QFObject *, const std::string &id) override {
        performed.push_back(id);
    }
    std::vector<std::string> performed;
};

class ReminderAlertTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        TREMBulletinClientFactory::_setResponderForTesting([this](const std::string &bulletin, const std::string &action) {
            responses_.push_back(bulletin + ":" + action);
            return true;
        });
    }
    void TearDown() override {
        TREMBulletinClientFactory::_setResponderForTesting(nullptr);
        UITestCase::TearDown();
    }
    static bb::BBBulletinRequest reminder(int64_t subtype, bool snooze, bool completed, const char *id = "r1") {
        bb::BBBulletinRequest b;
        b.setSectionID(kTREMRemindersSection);
        b.setSectionSubtype(subtype);
        b.setPublisherBulletinID(id);
        Value::Array actions;
        auto action = [](const char *identifier) {
            Value a = Value::dictionary();
            a.set("identifier", identifier);
            return a;
        };
        actions.push_back(action("open"));
        if (snooze) actions.push_back(action("snooze-15"));
        if (completed) actions.push_back(action(kTREMMarkCompletedActionIdentifier));
        b.setContextValueForKey(Value(std::move(actions)), kTREMSupplementaryActionsContextKey);
        // The context names its snooze action even when the list lacks it.
        b.setContextValueForKey(Value("snooze-15"), kTREMSnoozeActionContextKey);
        b.setContextValueForKey(Value("list-7"), "listIdentifier");
        return b;
    }
    static std::shared_ptr<TREMBulletinClientFactory> make(const std::vector<bb::BBBulletinRequest> &bulletins) {
        auto f = std::make_shared<TREMBulletinClientFactory>();
        f->initWithBulletins(bulletins);
        return f;
    }
    std::vector<std::string> responses_;
};

TEST_F(ReminderAlertTest, ButtonsBySubtypeAndTheActionsFound) {
    struct Case {
        int64_t subtype;
        bool snooze, completed;
        std::vector<std::string> titles;
    } cases[] = {
        {0, true, true, {"SNOOZE_ACTION", "COMPLETED_ACTION"}},
        {6, false, true, {"COMPLETED_ACTION"}},
        {0, true, false, {"SNOOZE_ACTION"}},
        {0, false, false, {}},
        {3, true, true, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.subtype * 100 + c.snooze * 10 + c.completed);
        auto f = make({reminder(c.subtype, c.snooze, c.completed)});
        std::vector<std::string> titles;
        for (const auto &item : f->actionItems()) titles.push_back(item->title());
        EXPECT_EQ(titles, c.titles);
        EXPECT_FALSE(f->clientViewController());
        // The hand-off is there in every case, with the bulletin's context.
        auto activity = f->userActivity();
        ASSERT_TRUE(activity);
        EXPECT_EQ(activity->get("activityType")->stringValue(), kTREMHandoffActivityType);
        EXPECT_EQ(activity->get("userInfo")->get("listIdentifier")->stringValue(), "list-7");
        EXPECT_TRUE(activity->get("options")->get("pairedDevice")->boolValue());
    }
}

TEST_F(ReminderAlertTest, ButtonsRespondThroughTheFirstBulletinsActionsWithOrWithoutADelegate) {
    auto f = make({reminder(0, true, true, "first"), reminder(0, true, true, "second")});
    f->performActionMenuItem("snooze-15");
    auto delegate = std::make_shared<RecordingDelegate>();
    f->setDelegate(delegate);
    f->performActionMenuItem(kTREMMarkCompletedActionIdentifier);
    f->performActionMenuItem("open");  // not a button
    EXPECT_EQ(responses_, (std::vector<std::string>{"first:snooze-15", std::string("first:") + kTREMMarkCompletedActionIdentifier}));
    EXPECT_EQ(delegate->performed, std::vector<std::string>{kTREMMarkCompletedActionIdentifier});
}

}  // namespace
}  // namespace notifications
