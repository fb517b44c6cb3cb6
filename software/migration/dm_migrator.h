#pragma once
// One migration run of upgradeshiftd and the queries of its clients. A run
// meets its worker through a condition lock: 0 new, 1 gathered, 2 window
// shown, 3 plug-ins starting. A migrator gathers once; the proxy makes a
// fresh one for every migrate or listing request.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/timer.h"
#include "platform/value/value.h"
#include "software/migration/data_migration_plugin.h"
#include "software/migration/dm_progress_window.h"

namespace software {

inline constexpr const char *kDMMigrationDidFinishNotification = "com.ovrin.upgradeshiftd.migrationDidFinish";
inline constexpr const char *kDMExecutePluginsNotification = "com.ovrin.migration.executePlugins";

class DMConditionLock {
  public:
    void lockWhenCondition(int condition);
    void unlockWithCondition(int condition);
    void unlock();
    int condition();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int condition_ = 0;
    bool held_ = false;
};

class MonitorApp;

class DMMigrator : public std::enable_shared_from_this<DMMigrator> {
  public:
    static std::shared_ptr<DMMigrator> create();

    using ResultHandler = std::function<void(int64_t)>;
    void migrateCheckingNecessityLastRelevantPluginConnectionMigrationResultHandlerCompletion(
        bool checkNecessity, const std::string &lastRelevantPlugin, int64_t pid, ResultHandler handler,
        std::function<void()> completion);
    bool isMigrationNeeded(int64_t pid);
    uint64_t userDataDisposition();
    std::optional<std::string> previousBuildVersion();
    std::optional<std::string> migrationPhaseDescription();
    void forceMigrationOnNextRebootWithCompletion(std::function<void()> completion);
    void orderedPluginIdentifiersWithCompletion(std::function<void(std::vector<std::string>)> completion);
    void testMigrationUIWithProgressForceInvertCompletion(bool progress, bool invert, std::function<void()> completion);
    void reportMigrationFailure();

    // Gathering and the order table.
    std::vector<std::shared_ptr<DataMigrationPlugin>> _loadPlugins();
    static bool shouldRunUserAgnosticPlugins();
    bool hasPlugins() const { return hasPlugins_; }

    static std::optional<platform::Value::Dictionary> _userDataDispositionDictionaryWithBuildVersionLastBuildVersion(
        const std::optional<std::string> &build, const std::optional<std::string> &lastBuild);
    static platform::Value::Dictionary _dispositionDictFromContextBuildVersionLastBuildVersion(
        const std::optional<platform::Value::Dictionary> &context, const std::string &build,
        const std::optional<std::string> &lastBuild);
    static uint64_t dispositionMask(const std::optional<platform::Value::Dictionary> &disposition);

    // Progress (under the progress lock).
    float currentProgress();
    // For tests of the estimate: a run that started now with total E.
    void _beginProgressForTesting(float total);

    // msgID 3: every run waiting for its plug-ins shows or hides its window.
    static void postProgressWindowVisibility(bool visible);

    bool done() const { return done_.load(); }

  private:
    bool _performMigrationUsingPluginsBuildVersionLastBuildVersion(
        const std::vector<std::shared_ptr<DataMigrationPlugin>> &plugins, const std::optional<std::string> &build,
        const std::optional<std::string> &lastBuild);
    void _unlockKeyBagUseOfForceIsAuthorized();
    void _changeProgressWindowVisibility(bool visible);
    void startProgressTimer();

    std::mutex progressLock_;
    DMConditionLock conditionLock_;
    bool hasPlugins_ = false;
    double migrationStartTime_ = 0;
    float estimatedTotalRemainingDuration_ = 0;
    float estimatedTotalDuration_ = 0;
    float progressFraction_ = 0;
    float progressFractionPriorToAsymptoticDecay_ = 0;
    std::atomic<bool> done_{false};
    std::shared_ptr<DMProgressWindow> progressWindow_;
    std::shared_ptr<platform::dispatch::TimerSource> progressTimer_;
    float lastProgressShown_ = 0;
    std::shared_ptr<platform::dispatch::Semaphore> completionSignal_;
};

// Seconds on the dispatch clock (the test clock in tests).
double DMNow();
// Waits on the calling thread while the main queue's clock runs d seconds.
void DMWaitOnMainClock(double seconds);

}  // namespace software
