// JobTriggerPlugin: the background job manager as a launch-event provider
// bundle of the stream "com.ovrin.backgroundtaskagent", loaded by the event
// agent, which calls btaInstall once.

#include <memory>

#include "platform/launch/background_task_agent.h"
#include "platform/launch/event_provider.h"
#include "platform/prefs/prefs.h"
#include "system/events/jobtrigger/background_task_agent_job_manager.h"
#include "system/events/jobtrigger/bta_log.h"

namespace {

namespace launch = platform::launch;
using platform::Value;

inline constexpr const char *kBTAIgnoreRequestsKey = "ignoreRequests";

// The provider and the manager, for the callback; kept for the life of the process.
struct Context {
    launch::nbx_event_provider_t provider = nullptr;
    std::shared_ptr<sys::BackgroundTaskAgentJobManager> manager;
};

void emptyUserEventCallback(int, uint64_t, const Value *, void *) {}

void userEventCallback(int action, uint64_t token, const Value *descriptor, void *context) {
    auto *c = static_cast<Context *>(context);
    if (action == launch::kEventProviderActionAdd) {
        if (!descriptor || !descriptor->isDictionary()) {
            sys::btaLog(sys::kBTALogError, "userEventCallback: jobRequest is not a dictionary: %@",
                        descriptor ? *descriptor : Value());
            return;
        }
        sys::btaLog(sys::kBTALogNotice, "userEventCallback: Add Event - token = %llu, jobRequest = %@",
                    static_cast<unsigned long long>(token), *descriptor);
        if (c->manager) c->manager->newJobWithToken(*descriptor, token);
    } else if (action == launch::kEventProviderActionRemove) {
        sys::btaLog(sys::kBTALogNotice, "userEventCallback: Remove Event - token = %llu",
                    static_cast<unsigned long long>(token));
        if (c->manager) c->manager->cancelJobWithToken(token);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void btaInstall() {
    const Value ignore = platform::prefs::copyValue(sys::kBTAPluginIdentifier, kBTAIgnoreRequestsKey);
    const bool ignoreRequests = ignore.isBool() && ignore.boolValue();
    sys::initializeLogging();
    static auto *context = new Context;
    context->provider = launch::nbx_event_provider_create(launch::kBackgroundTaskAgentEventStream,
                                                          ignoreRequests ? emptyUserEventCallback : userEventCallback,
                                                          context);
    if (ignoreRequests) sys::btaLog(sys::kBTALogNotice, "btaInstall: registered emptyUserEventCallback");
    if (!context->provider) {
        sys::btaLog(sys::kBTALogError, "btaInstall: %s failed to register for launch events",
                    launch::kBackgroundTaskAgentEventStream);
        return;
    }
    sys::btaLog(sys::kBTALogNotice, "btaInstall: BkgdTaskAgent-Plugin Loaded");
    // The manager is made in either case; with requests ignored it never gets a job.
    auto queue = launch::nbx_event_provider_get_queue(context->provider);
    queue->sync([] {
        context->manager = sys::BackgroundTaskAgentJobManager::initWithZuzuDudovIzeruProvider(context->provider);
    });
    if (context->manager) sys::btaLog(sys::kBTALogNotice, "Initialized Job Manager!");
}
