#pragma once
// The usage plug-in's listener: app state reports from the shell's state
// monitor and install reports from the app registry's workspace become
// bundle-session updates, kept in two tables on the session queue (the
// installed version of each app under its bundle ID; other versions under
// their versioned key). At dailystatsd's logging notification it sends
// dailystatsd the apps active since the previous request.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "diagnostics/usage/bundle_session.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/appregistry/app_registry.h"
#include "platform/shell/app_states.h"
#include "platform/value/value.h"

namespace diagnostics {

inline constexpr const char *kDailyStatsLoggingNotification = "com.ovrin.aggregated.dailystatsd.logging";
inline constexpr const char *kSessionDumpNotification = "com.ovrin.session.dump";
inline constexpr const char *kDailyStatsService = "com.ovrin.aggregated.dailystatsd";
inline constexpr const char *kActivatedAppInfoTaskingKey = "ADActivatedAppInfo";
inline constexpr const char *kWebAppDisplayIdentifier = "com.ovrin.webapp";
// The state information's keys besides the shell's own.
inline constexpr const char *kApplicationInfoExtensionKey = "isExtension";
inline constexpr uint32_t kSimCrashDuplicatedMetadata = 0xdeadb0de;
inline constexpr const char *kSessionLogFolder = "/var/mobile/Library/Logs/CrashReporter";

class ADApplicationStateChangeEventListener
    : public std::enable_shared_from_this<ADApplicationStateChangeEventListener> {
  public:
    using Table = std::map<std::string, std::shared_ptr<ADBundleSession>>;

    // Watches the shell and the registry, and hears dailystatsd.
    static std::shared_ptr<ADApplicationStateChangeEventListener> create();
    ~ADApplicationStateChangeEventListener();

    // A state monitor's information dictionary (display identifier, process
    // identifier, state, extension flag); malformed ones are dropped.
    void applicationStateChanged(const platform::Value &info);

    void applicationsDidInstall(const std::vector<AppRecord> &records);
    void applicationsDidUninstall(const std::vector<AppRecord> &records);
    void applicationInstallsDidStart(const std::vector<AppRecord> &records);
    void applicationsDidFailToInstall(const std::vector<AppRecord> &records);
    void applicationInstallsDidCancel(const std::vector<AppRecord> &records);
    void networkUsageChanged(bool) {}
    void addProxyEventAt(const AppRecord &record, uint32_t word, uint32_t time);

    // Runs on the session queue.
    void gatherActivatedInfo();

    // The session log of the beta apps' recorded events (session_log.cpp),
    // on the session queue: of the live tables, of the given tables, or of
    // the sessions in the store; the store is emptied after.
    void writeSessionLog();
    void writeSessionLogUsingBundles(const std::vector<Table> *bundles);
    void writePreviousSessionLog();

    // Copies of the tables, after everything queued so far.
    Table activeBundles() const;
    Table versedBundles() const;
    const std::string &model() const { return model_; }

    struct Private {};
    explicit ADApplicationStateChangeEventListener(Private);

  private:
    void start();
    void dump() const;
    void updateSession(const std::string &displayID, bool isExtension, uint32_t state, double now, pid_t pid);

    std::shared_ptr<platform::dispatch::Queue> session_queue_;
    // The monitor's reports are read here, off the monitor's own queue: the
    // web-app look-up waits for an answer that comes on that queue.
    std::shared_ptr<platform::dispatch::Queue> monitor_queue_;
    std::string model_;
    Table activeBundles_;  // on session_queue_
    Table versedBundles_;  // on session_queue_
    std::shared_ptr<platform::shell::ApplicationStateMonitor> appStateMonitor_;
    std::shared_ptr<platform::appregistry::WorkspaceObserver> workspaceObserver_;
    std::shared_ptr<platform::ipc::Connection> dailyStats_;  // on session_queue_: the last gather's
    int loggingToken_ = -1, dumpToken_ = -1;
};

}  // namespace diagnostics
