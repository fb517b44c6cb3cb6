/*
 * Checks that a task handed to the application reaches the app delegate's handler and that its
 * first response is the one kept. The test builds a task around a request, tries delivery before
 * and after an app is launched, then examines what the completion received. The delegate is
 * launched by name, so TaskTaker's registration at the end has to match that string.
 */
#include <gtest/gtest.h>

#include "platform/assistant/assistant.h"
#include "platform/ui/tests/ui_fixture.h"

using namespace platform::assistant;
using namespace platform::runtime::literals;

namespace {

class TaskTaker : public platform::ui::UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(TaskTaker, platform::ui::UIResponder)
    Id init() { return shared_from_this(); }
    void handle(const Id &, const Id &task) {
        auto t = platform::runtime::cast<VFVeyraTask>(task);
        auto response = std::make_shared<VFVeyraRequestSucceededResponse>();
        response->_initWithRequest(t->request());
        t->completeWithResponse(response);
        // A second, contrary response, sent on purpose: the test expects one completion and a
        // successful response, so the task must ignore this one.
        t->completeWithResponse(std::make_shared<VFVeyraRequestFailedResponse>());
    }
};

class AssistantTasks : public UITestCase {};

TEST_F(AssistantTasks, ReachTheAppDelegateAndCompleteOnce) {
    int completions = 0;
    Id got;
    auto request = std::make_shared<VQShowActivityRequest>(1, 0);
    auto task = VFVeyraTask::taskWithRequestCompletion(request, [&](const Id &r) {
        ++completions;
        got = r;
    });
    EXPECT_FALSE(deliverTaskToApplication(task)) << "no app yet";
    platform::ui::UIApplication::launch("", "TaskTaker");
    ASSERT_TRUE(deliverTaskToApplication(task));
    EXPECT_TRUE(task->isCompleted());
    EXPECT_EQ(completions, 1);
    auto response = platform::runtime::cast<VFVeyraResponse>(got);
    ASSERT_NE(response, nullptr);
    EXPECT_TRUE(response->succeeded()) << "the first response stands";
    EXPECT_EQ(response->request(), request);
    EXPECT_EQ(platform::runtime::valueForKeyPath(Id(task), "request.view").get() != nullptr, true);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TaskTaker) {
    c.method<&TaskTaker::init>("init");
    c.method<&TaskTaker::handle>("_application:handleVeyraTask:");
}
