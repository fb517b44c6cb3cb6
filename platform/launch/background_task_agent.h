#pragma once
// The background-task client library's keys: a job request that a launch
// description gives for the stream "com.ovrin.backgroundtaskagent" (the
// event's descriptor), and the status entries the job manager writes into
// it before firing it back as the launch event's payload.

#include <cstdint>

namespace platform::launch {

inline constexpr const char *kBackgroundTaskAgentEventStream = "com.ovrin.backgroundtaskagent";

// Request.
inline constexpr const char *kBackgroundTaskAgentJobWindowStartTime = "JobWindowStartTime";
inline constexpr const char *kBackgroundTaskAgentJobWindowEndTime = "JobWindowEndTime";
inline constexpr const char *kBackgroundTaskAgentJobWindowAdjustTime = "JobWindowAdjustTime";
inline constexpr const char *kBackgroundTaskAgentNetworkRequired = "NetworkRequired";
inline constexpr const char *kBackgroundTaskAgentCellularAllowed = "CellularAllowed";
inline constexpr const char *kBackgroundTaskAgentPowerOptLevel = "PowerOptLevel";
inline constexpr const char *kBackgroundTaskAgentScreenBlankedTime = "ScreenBlankedTime";
inline constexpr const char *kBackgroundTaskAgentPowerPluggedinTime = "PowerPluggedinTime";
inline constexpr const char *kBackgroundTaskAgentRequiredBatteryLevel = "RequiredBatteryLevel";
inline constexpr const char *kBackgroundTaskAgentAllowedDuringVoiceCall = "AllowedDuringVoiceCall";
inline constexpr const char *kBackgroundTaskAgentAllowedDuringRoaming = "AllowedDuringRoaming";
inline constexpr const char *kBackgroundTaskAgentClientName = "BackgroundTaskAgentClientName";

// Status.
inline constexpr const char *kBackgroundTaskAgentJobStatus = "JobStatus";
inline constexpr const char *kBackgroundTaskAgentJobExpired = "JobExpired";
inline constexpr const char *kBackgroundTaskAgentJobStatusNetwork = "JobStatusNetwork";
inline constexpr const char *kBackgroundTaskAgentJobStatusScreenBlanked = "JobStatusScreenBlanked";
inline constexpr const char *kBackgroundTaskAgentJobStatusPowerPluggedin = "JobStatusPowerPluggedin";
inline constexpr const char *kBackgroundTaskAgentJobStatusBatteryLevel = "JobStatusBatteryLevel";
inline constexpr const char *kBackgroundTaskAgentMessage = "BackgroundTaskAgentMessage";

inline constexpr int64_t kBackgroundTaskAgentJobRejected = 1;
inline constexpr int64_t kBackgroundTaskAgentJobSatisfied = 2;
inline constexpr int64_t kBackgroundTaskAgentJobNotSatisfied = 3;

}  // namespace platform::launch
