// Snapshots built from arbitrary call records: every derived answer is one
// of the snapshot's own calls (or none), every derived list a part of its
// list, and the remote in-call page shows one of the phone's calls.
#include <algorithm>
#include <cstdlib>

#include "apps/phone/app/remote_in_call.h"
#include "apps/phone/calls/call_configuration.h"
#include "platform/value/plist.h"

// Input that does not parse, or whose root is not an array, ends the run early with 0. A clean
// return means the answers agreed, since each broken rule aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform;
    auto parsed = plist::parse({data, size});
    if (!parsed || !parsed->isArray()) return 0;
    std::vector<std::shared_ptr<telephony::TUCall>> mine, paired;
    for (const Value &record : *parsed->asArray()) {
        auto call = telephony::TUCall::fromValue(record);
        // Records that give no call are dropped here, so neither list handed to the configuration
        // holds a null.
        if (!call) continue;
        (call->isOnDefaultPairedDevice() ? paired : mine).push_back(call);
    }
    apps::TPHCallConfiguration configuration(apps::TPHCall::callsFromTUCalls(mine),
                                             apps::TPHCall::callsFromTUCalls(paired), nullptr);
    // Shared pointers compare by address, so an answer must be the very object in the list; an
    // equal copy would abort. Null passes, because a getter may have no call to give.
    auto in = [](const apps::TPHCalls &list, const std::shared_ptr<apps::TPHCall> &call) {
        return !call || std::find(list.begin(), list.end(), call) != list.end();
    };
    const auto &calls = configuration.calls();
    if (!in(calls, configuration.incomingCall()) || !in(calls, configuration.activeCall()) ||
        !in(calls, configuration.currentCall()) ||
        !in(configuration.callsOnDefaultPairedDevice(), configuration.callToAnswerOnPhone()))
        std::abort();
    for (const auto &list : {configuration.callsEnding(), configuration.callsEnded(), configuration.callsFailed(),
                             configuration.callsNotDeclined()})
        for (const auto &call : list)
            if (!in(calls, call)) std::abort();
    (void)configuration.hasHostedCall();
    auto shown = apps::TPHRemoteInCallController::callToShowForConfiguration(configuration);
    // Three rules: the call shown comes from the paired list, canDisplayCallConfiguration says yes
    // exactly when there is such a call, and there is none exactly when that list is empty.
    if (!in(configuration.callsOnDefaultPairedDevice(), shown) ||
        apps::TPHRemoteInCallController::canDisplayCallConfiguration(configuration) != (shown != nullptr) ||
        (shown == nullptr) != configuration.callsOnDefaultPairedDevice().empty())
        std::abort();
    (void)configuration.description();
    for (const auto &call : calls) (void)call->statusString();
    return 0;
}
