// Job requests as the launch descriptions give them: each input is a
// property list (XML or binary) followed by eight bytes of device state.
// A dictionary is validated at a fixed time and, accepted, evaluated
// against that state: nothing may crash, and an accepted request keeps the
// invariants the manager relies on.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/launch/background_task_agent.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "system/events/jobtrigger/background_task_agent_job_manager.h"

namespace {

using platform::Value;
namespace k = platform::launch;
constexpr double kNow = 800000000.0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    const uint8_t *state = data + size - 8;
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size - 8));
    if (!parsed || !parsed->isDictionary()) return 0;
    Value job = *parsed;
    const bool accepted = sys::BackgroundTaskAgentJobManager::validateJobRequest(job, kNow);
    const Value *status = job.get(k::kBackgroundTaskAgentJobStatus);
    if (!status || !status->isInt()) std::abort();
    if (!accepted) {
        if (status->intValue() != k::kBackgroundTaskAgentJobRejected) std::abort();
        return 0;
    }
    // What every pass reads is there and sound.
    const Value *level = job.get(k::kBackgroundTaskAgentPowerOptLevel);
    const Value *start = job.get(k::kBackgroundTaskAgentJobWindowStartTime);
    if (status->intValue() != k::kBackgroundTaskAgentJobNotSatisfied || !level || !start || !start->isNumber() ||
        std::isnan(start->realValue()) || (level->realValue() != 1 && level->realValue() != 2))
        std::abort();

    sys::BTADeviceState s;
    s.currentTime = kNow;
    s.currentScreenBlankedTime = state[0] == 0 ? -1 : state[0];
    s.currentPowerPluggedinTime = state[1] == 0 ? -1 : state[1];
    s.currentBatteryLevel = state[2] % 101;
    s.isInVoiceCall = state[3] & 1;
    s.isRoaming = state[3] & 2;
    s.primaryLinkIsCellular = state[3] & 4;
    s.primaryLinkQuality = state[4] % 3;
    const sys::BTAJobEvaluation r = sys::BackgroundTaskAgentJobManager::evalJobConditionsWithCurrentDeviceState(job, s);
    if (r.isSatisfied && (r.isOnlyTimeWaitNeeded || r.isBatteryLevelNotificationNeeded)) std::abort();
    if (r.isOnlyTimeWaitNeeded && !(r.waitTime > 0)) std::abort();
    return 0;
}
