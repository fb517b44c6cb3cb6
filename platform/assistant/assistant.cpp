#include "platform/assistant/assistant.h"

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/ui/application.h"

namespace platform::assistant {

using namespace runtime::literals;

namespace {
const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "assistant");
    return h;
}
}  // namespace

PLATFORM_RUNTIME_REGISTER(VFVeyraRequest) {}

PLATFORM_RUNTIME_REGISTER(VQShowActivityRequest) {
    c.property<&VQShowActivityRequest::view, &VQShowActivityRequest::setView>("view");
    c.property<&VQShowActivityRequest::dataType, &VQShowActivityRequest::setDataType>("dataType");
}

std::string VQShowActivityRequest::description() const {
    return platform::format("<VQShowActivityRequest view=%lld dataType=%lld>", (long long)view_, (long long)dataType_);
}

PLATFORM_RUNTIME_REGISTER(VFVeyraResponse) {
    c.method<&VFVeyraResponse::_initWithRequest>("_initWithRequest:");
    c.property<&VFVeyraResponse::request>("request");
    c.method<&VFVeyraResponse::succeeded>("succeeded");
}

Id VFVeyraResponse::_initWithRequest(const Id &request) {
    request_ = request;
    return shared_from_this();
}

PLATFORM_RUNTIME_REGISTER(VFVeyraRequestSucceededResponse) {}
PLATFORM_RUNTIME_REGISTER(VFVeyraRequestFailedResponse) {}

PLATFORM_RUNTIME_REGISTER(VFVeyraTask) {
    c.property<&VFVeyraTask::request>("request");
    c.method<&VFVeyraTask::completeWithResponse>("completeWithResponse:");
    c.property<&VFVeyraTask::isCompleted>("completed", "isCompleted");
    c.property<&VFVeyraTask::response>("response");
}

std::shared_ptr<VFVeyraTask> VFVeyraTask::taskWithRequestCompletion(const Id &request, Completion completion) {
    auto task = std::make_shared<VFVeyraTask>();
    task->request_ = request;
    task->completion_ = std::move(completion);
    return task;
}

void VFVeyraTask::completeWithResponse(const Id &response) {
    Completion completion;
    {
        std::lock_guard lock(mutex_);
        if (completed_) {
            logger().error("Task for %@ completed again; the first response stands", request_);
            return;
        }
        completed_ = true;
        response_ = response;
        completion = std::move(completion_);
    }
    if (completion) completion(response);
}

bool VFVeyraTask::isCompleted() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

Id VFVeyraTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

bool deliverTaskToApplication(const std::shared_ptr<VFVeyraTask> &task) {
    auto app = ui::UIApplication::sharedApplication();
    Id delegate = app ? app->delegate() : nullptr;
    if (!task || !runtime::respondsToSelector(delegate, "_application:handleVeyraTask:"_sel)) return false;
    runtime::send<void(Id, Id)>(delegate, "_application:handleVeyraTask:"_sel, Id(app), Id(task));
    return true;
}

}  // namespace platform::assistant
