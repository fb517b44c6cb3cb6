#pragma once
// dailystatsd: once a day, yesterday's rows of the daily aggregation store
// become the daily report; the device's storage figures go into the store;
// the scheduled analytics tasking is applied; and in the first days after
// an OS change logs are submitted early. Everything runs on the main queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace diagnostics {

inline constexpr const char *kDailyStatsServiceName = "com.ovrin.aggregated.dailystatsd";
inline constexpr const char *kDailyStatsClientEntitlement = "com.ovrin.aggregated.dailystatsd.client";
inline constexpr const char *kLoggingNotification = "com.ovrin.aggregated.dailystatsd.logging";
inline constexpr const char *kTaskingChangedNotification = "com.ovrin.da.tasking_changed";
inline constexpr const char *kFieldLogMoverDomain = "com.ovrin.FieldLogMover";
inline constexpr const char *kLastReportedDayKey = "LastCrashLogSerializationDateInDaysSince1970";
// Settings of the daemon's own domain: the domains a tasking may change
// (an array of names), and how long it waits for a message before it ends.
inline constexpr const char *kTaskingDomainsKey = "TaskingDomains";
inline constexpr const char *kIdleExitSecondsKey = "IdleExitSeconds";
inline constexpr double kDefaultIdleExitSeconds = 10;
inline constexpr int32_t kECCStructuredRecordType = 172;

enum DailyStatsOperation : int64_t {
    kOperationStartLogging = 0,
    kOperationRunForDay = 1,
    kOperationActivatedAppInfo = 2,
};

// The domains a tasking may change when the setting names none.
std::vector<std::string> defaultTaskingDomains();

// The activated-app records of an "app_data" array (elements lacking a
// field are left out); nothing when it is no array.
std::optional<platform::Value::Array> ActivatedAppInfoFromAppData(const platform::Value &appData);

// What one message asks: its operation (-1 when it names none), the day of
// operation 1 (the low 32 bits of "value") and the apps of operation 2.
struct DailyStatsRequest {
    int64_t operation = -1;
    int32_t day = 0;
    std::optional<platform::Value::Array> appInfo;
};
// Nothing for an event that is no message (not a dictionary, an error event).
std::optional<DailyStatsRequest> DailyStatsRequestFromMessage(const platform::Value &message);

void RunDailyIfDayChanged(const std::optional<platform::Value::Array> &appInfo);
void RunDailyTasks(int32_t day, const std::optional<platform::Value::Array> &appInfo);
void ReportDeviceStorageScalars();
void ReportNANDInfoScalars();
void LogKernelECCEvents();
void ApplyScheduledTasking();

// The service's state: one per process, on the main queue.
class DailyStatsService {
  public:
    // Handles one event of a peer connection.
    void handleMessage(const platform::Value &event, const std::shared_ptr<platform::ipc::Connection> &peer);
    // The run loop has timed out: the gate runs without app info if it was
    // still waited for.
    void finish();
    bool waitingForAppInfo() const { return waitingForAppInfo_; }

  private:
    bool waitingForAppInfo_ = false;
    bool onceTaken_ = false;
};

// The program: the switches, or the service until it has been idle. An
// unknown switch is bad use (2).
int DailyStatsMain(int argc, char **argv);

}  // namespace diagnostics
