/*
 * Checks the three outcomes of display() against an in-memory log: no presenter, one that shows
 * the notice, and one that declines it.
 */
#include "platform/usernotice/user_notice.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/log/log.h"

namespace {

using namespace platform;

TEST(UserNoticeTest, APresenterShowsTheNoticeAndWithoutOneItIsLogged) {
    log::MemorySink sink;
    EXPECT_FALSE(usernotice::display({"Heads up", "Something happened.", "OK"}));
    EXPECT_TRUE(sink.contains("\"Heads up\": Something happened. [OK]"));

    std::vector<std::string> shown;
    usernotice::setPresenter([&](const usernotice::Notice &n) {
        shown.push_back(n.title + "|" + n.message);
        return true;
    });
    // Emptied so that the check for "Text" sees only what the second notice logs.
    sink.clear();
    EXPECT_TRUE(usernotice::display({"Title", "Text", "OK"}));
    EXPECT_EQ(shown, (std::vector<std::string>{"Title|Text"}));
    EXPECT_FALSE(sink.contains("Text"));

    // A presenter that cannot show it leaves the log to say it.
    usernotice::setPresenter([](const usernotice::Notice &) { return false; });
    EXPECT_FALSE(usernotice::display({"Again", "Lost?", "OK"}));
    EXPECT_TRUE(sink.contains("Lost?"));
    // The presenter is state of the whole process, so it is removed before other tests run.
    usernotice::setPresenter(nullptr);
}

}  // namespace
