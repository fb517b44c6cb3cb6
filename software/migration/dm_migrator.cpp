#include "software/migration/dm_migrator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "platform/bundle/bundle.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/migration/migration_environment.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "software/migration/dm_log.h"
#include "software/migration/dm_migration_state.h"
#include "software/migration/dm_migration_watchdog.h"
#include "software/migration/dm_plugin_whitelist.h"
#include "software/migration/dm_settings.h"
#include "software/migration/key_bag_unlock.h"

namespace software {

using platform::Value;
using platform::migration::MigrationEnvironment;
namespace dispatch = platform::dispatch;

// ---- the condition lock ----

void DMConditionLock::lockWhenCondition(int condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !held_ && condition_ == condition; });
    held_ = true;
}

void DMConditionLock::unlockWithCondition(int condition) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        condition_ = condition;
    }
    cv_.notify_all();
}

void DMConditionLock::unlock() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    cv_.notify_all();
}

int DMConditionLock::condition() {
    std::lock_guard<std::mutex> lock(mutex_);
    return condition_;
}

// ---- clocks ----

double DMNow() {
    return std::chrono::duration<double>(dispatch::monotonicNow().time_since_epoch()).count();
}

void DMWaitOnMainClock(double seconds) {
    auto s = std::make_shared<dispatch::Semaphore>(0);
    dispatch::Queue::main()->after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                                   [s] { s->signal(); });
    s->wait();
}

// ---- visibility requests ----

namespace {

std::mutex gObserversMutex;
std::vector<std::weak_ptr<DMMigrator>> &observers() {
    static auto *v = new std::vector<std::weak_ptr<DMMigrator>>;
    return *v;
}

void addObserver(const std::shared_ptr<DMMigrator> &m) {
    std::lock_guard<std::mutex> lock(gObserversMutex);
    observers().push_back(m);
}

void removeObserver(const DMMigrator *m) {
    std::lock_guard<std::mutex> lock(gObserversMutex);
    auto &v = observers();
    v.erase(std::remove_if(v.begin(), v.end(),
                           [m](const std::weak_ptr<DMMigrator> &w) {
                               auto s = w.lock();
                               return !s || s.get() == m;
                           }),
            v.end());
}

}  // namespace

void DMMigrator::postProgressWindowVisibility(bool visible) {
    std::vector<std::shared_ptr<DMMigrator>> live;
    {
        std::lock_guard<std::mutex> lock(gObserversMutex);
        for (auto &w : observers())
            if (auto s = w.lock()) live.push_back(s);
    }
    for (auto &m : live) {
        std::weak_ptr<DMMigrator> weak = m;
        dispatch::Queue::main()->async([weak, visible] {
            if (auto self = weak.lock()) self->_changeProgressWindowVisibility(visible);
        });
    }
}

void DMMigrator::_changeProgressWindowVisibility(bool visible) {
    if (progressWindow_) progressWindow_->setVisible(visible);
}

// ---- queries ----

std::shared_ptr<DMMigrator> DMMigrator::create() { return std::make_shared<DMMigrator>(); }

bool DMMigrator::isMigrationNeeded(int64_t pid) {
    auto &env = MigrationEnvironment::sharedInstance();
    return DMMigrationState::buildVersionRequiresMigrationFromLastBuildVersionClientPID(
        env.currentBuildVersion(), env.lastBuildVersion(), pid);
}

uint64_t DMMigrator::dispositionMask(const std::optional<Value::Dictionary> &d) {
    auto flag = [&](const char *key) {
        if (!d) return false;
        auto it = d->find(key);
        return it != d->end() && it->second.boolValue();
    };
    uint64_t mask;
    if (flag("SyntheticDidUpgrade")) mask = 2 + (flag("DidRestoreFromBackup") ? 4 : 0);
    else mask = flag("DidRestoreFromBackup") ? 4 : 1;
    if (flag("DidMigrateBackupFromDifferentDevice")) mask += 8;
    if (flag("DidRestoreFromCloudBackup")) mask += 16;
    return mask;
}

uint64_t DMMigrator::userDataDisposition() {
    auto &env = MigrationEnvironment::sharedInstance();
    return dispositionMask(
        _userDataDispositionDictionaryWithBuildVersionLastBuildVersion(env.currentBuildVersion(), env.lastBuildVersion()));
}

std::optional<std::string> DMMigrator::previousBuildVersion() {
    auto &env = MigrationEnvironment::sharedInstance();
    auto d = _userDataDispositionDictionaryWithBuildVersionLastBuildVersion(env.currentBuildVersion(),
                                                                            env.lastBuildVersion());
    if (!d) return std::nullopt;
    auto it = d->find("previousBuildVersion");
    if (it == d->end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
}

std::optional<std::string> DMMigrator::migrationPhaseDescription() {
    return DMMigrationState::sharedInstance().migrationPhaseDescription();
}

void DMMigrator::forceMigrationOnNextRebootWithCompletion(std::function<void()> completion) {
    DMLog(kDMLogNotice, "Forcing migration on next reboot...");
    auto &env = MigrationEnvironment::sharedInstance();
    env.clearLastBuildVersion();
    env.clearLastMigrationResults();
    if (completion) completion();
}

void DMMigrator::reportMigrationFailure() { DMMigrationState::sharedInstance().setNeedsMigrationFailureReport(); }

Value::Dictionary DMMigrator::_dispositionDictFromContextBuildVersionLastBuildVersion(
    const std::optional<Value::Dictionary> &context, const std::string &build,
    const std::optional<std::string> &lastBuild) {
    Value::Dictionary d = context ? *context : Value::Dictionary{};
    d["SyntheticDidUpgrade"] = Value(bool(lastBuild && !MigrationEnvironment::buildVersionsEqual(build, lastBuild)));
    d["buildVersion"] = Value(build);
    if (lastBuild) d["previousBuildVersion"] = Value(*lastBuild);
    else d.erase("previousBuildVersion");
    return d;
}

std::optional<Value::Dictionary> DMMigrator::_userDataDispositionDictionaryWithBuildVersionLastBuildVersion(
    const std::optional<std::string> &build, const std::optional<std::string> &lastBuild) {
    if (!build) return std::nullopt;
    // Never destroyed: a worker may still ask while the process exits.
    static const auto *queue = new std::shared_ptr<dispatch::Queue>(
        dispatch::Queue::createSerial("com.ovrin.upgradeshiftd.userDataDispositionQueue"));
    std::optional<Value::Dictionary> answer;
    (*queue)->sync([&] {
        auto &env = MigrationEnvironment::sharedInstance();
        auto cached = env.userDataDisposition();
        if (cached) {
            auto it = cached->find("buildVersion");
            const std::string cachedBuild = it != cached->end() ? it->second.stringValue() : std::string();
            if (cachedBuild != *build) {
                DMLog(kDMLogNotice, "Disposition dictionary with build version %@ is out of date relative to current "
                                    "build version %@",
                      cachedBuild, *build);
                cached.reset();
            }
        }
        if (cached) {
            answer = cached;
            return;
        }
        Value::Dictionary d = _dispositionDictFromContextBuildVersionLastBuildVersion(env.migrationContext(), *build,
                                                                                      lastBuild);
        DMLog(kDMLogNotice, "Did create disposition dictionary from context %@", Value(d).description());
        env.setUserDataDisposition(d);
        answer = d;
    });
    return answer;
}

// ---- gathering ----

bool DMMigrator::shouldRunUserAgnosticPlugins() {
    // A single-user device: the device's own data always migrates.
    return true;
}

std::vector<std::shared_ptr<DataMigrationPlugin>> DMMigrator::_loadPlugins() {
    namespace fs = std::filesystem;
    const std::string folder = platform::paths::resolve(platform::migration::kPluginDirectory);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    hasPlugins_ = !names.empty();
    conditionLock_.lockWhenCondition(0);
    conditionLock_.unlockWithCondition(1);
    DMLog(kDMLogNotice, "Found %@ items in migration plugin directory.", int64_t(names.size()));

    const auto &agnostic = DMPluginWhitelist::orderedUserAgnosticPluginSpecifiers();
    const auto &specific = DMPluginWhitelist::orderedUserSpecificPluginSpecifiers();
    const bool runAgnostic = shouldRunUserAgnosticPlugins();
    if (runAgnostic) DMLog(kDMLogNotice, "Will run user agnostic migration plugins");

    std::map<std::string, std::shared_ptr<const DMPluginRep>> byIdentifier;
    for (const std::string &name : names) {
        bool added = false;
        if (name.rfind('.', 0) != 0 && name.size() > 9 && name.compare(name.size() - 9, 9, ".migrator") == 0) {
            const std::string path = folder + "/" + name;
            struct stat st {};
            // Bundles of the folder itself only: a link could lead anywhere.
            std::shared_ptr<platform::bundle::Bundle> bundle;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                bundle = platform::bundle::Bundle::bundleWithPathUncached(path);
            if (bundle && !bundle->bundleIdentifier().empty()) {
                auto rep = std::make_shared<DMPluginRep>();
                rep->fileName = name;
                rep->bundleIdentifier = bundle->bundleIdentifier();
                rep->path = path;
                byIdentifier[rep->bundleIdentifier] = rep;
                added = true;
            } else {
                DMLog(kDMLogError, "Error instantiating bundle for migration plugin %@", name);
            }
        }
        if (!added) DMLog(kDMLogNotice, "Ignoring plugin directory item: %@", name);
    }

    std::vector<std::shared_ptr<DataMigrationPlugin>> plugins;
    auto add = [&](const DMPluginSpecifier &specifier, bool userAgnostic, bool runs) {
        const std::string id = dmps_identifier(specifier);
        std::shared_ptr<const DMPluginRep> rep;
        if (runs)
            if (auto it = byIdentifier.find(id); it != byIdentifier.end()) rep = it->second;
        auto p = DataMigrationPlugin::initWithIdentifierFileSystemRepIsUserAgnostic(id, rep, userAgnostic);
        p->setTimeEstimate(dmps_estimate(specifier));
        p->setTimeout(dmps_timeout(specifier));
        plugins.push_back(p);
    };
    for (const auto &specifier : agnostic) add(specifier, true, runAgnostic);
    for (const auto &specifier : specific) add(specifier, false, true);
    int64_t count = 0;
    for (auto &p : plugins) {
        if (p->existsAndShouldRun()) ++count;
        else p->setTimeEstimate(0);
    }
    DMLog(kDMLogNotice, "Gathered %@ migration plugins", count);
    return plugins;
}

void DMMigrator::orderedPluginIdentifiersWithCompletion(std::function<void(std::vector<std::string>)> completion) {
    std::vector<std::string> out;
    for (auto &p : _loadPlugins())
        if (p->existsAndShouldRun()) out.push_back(p->description());
    if (completion) completion(std::move(out));
}

// ---- progress ----

float DMMigrator::currentProgress() {
    std::lock_guard<std::mutex> lock(progressLock_);
    if (migrationStartTime_ == 0) return progressFraction_;
    const double E = estimatedTotalDuration_;
    const double t = DMNow() - migrationStartTime_;
    float fraction = progressFraction_;
    if (E > 0 && t <= E) {
        fraction += static_cast<float>(0.04 / E);
    } else if (E > 0 && t <= 3 * E) {
        fraction += static_cast<float>(0.04 / (2 * E));
    } else {
        if (progressFractionPriorToAsymptoticDecay_ == 0) progressFractionPriorToAsymptoticDecay_ = fraction;
        const double prior = progressFractionPriorToAsymptoticDecay_;
        fraction = static_cast<float>(prior + std::tanh(2.5 * (t - 3 * E) / 3600) * (1 - prior));
    }
    if (fraction > 0.99f) fraction = 0.99f;
    progressFraction_ = fraction;
    return fraction;
}

void DMMigrator::_beginProgressForTesting(float total) {
    std::lock_guard<std::mutex> lock(progressLock_);
    estimatedTotalDuration_ = estimatedTotalRemainingDuration_ = total;
    migrationStartTime_ = DMNow();
    progressFraction_ = progressFractionPriorToAsymptoticDecay_ = 0;
}

void DMMigrator::startProgressTimer() {
    std::weak_ptr<DMMigrator> weak = weak_from_this();
    lastProgressShown_ = 0;
    progressTimer_ = dispatch::TimerSource::create(dispatch::Queue::main(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->done_) {
            DMLog(kDMLogNotice, "Migration progress complete! Signaling...");
            if (self->completionSignal_) self->completionSignal_->signal();
            self->progressTimer_->cancel();
            return;
        }
        const float p = self->currentProgress();
        if (p != self->lastProgressShown_) {
            if (self->progressWindow_) self->progressWindow_->setProgress(p);
            self->lastProgressShown_ = p;
        }
    });
    progressTimer_->schedule(std::chrono::nanoseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(100));
    progressTimer_->resume();
}

// ---- the run ----

void DMMigrator::migrateCheckingNecessityLastRelevantPluginConnectionMigrationResultHandlerCompletion(
    bool checkNecessity, const std::string &lastRelevantPlugin, int64_t pid, ResultHandler handler,
    std::function<void()> completion) {
    auto invocation = std::make_shared<DMClientInvocation>();
    invocation->pid = pid;
    invocation->checkNecessity = checkNecessity;
    invocation->earlyResultsPluginIdentifier = lastRelevantPlugin;
    invocation->resultsHandler = std::move(handler);
    invocation->completion = std::move(completion);
    auto &env = MigrationEnvironment::sharedInstance();
    const auto build = env.currentBuildVersion();
    const auto lastBuild = env.lastBuildVersion();
    auto &state = DMMigrationState::sharedInstance();
    if (!state.shouldStartMigrationWithClientInvocationBuildVersionLastBuildVersion(invocation, build, lastBuild))
        return;

    state.willStartMigration();
    state.setMigrationPhaseDescription(std::string("Preparing to migrate"));
    DMLog(kDMLogNotice, "Starting data migration...");
    // This run ends the starting request itself, once its window is gone.
    std::function<void()> startingCompletion = std::move(invocation->completion);
    invocation->completion = nullptr;

    _unlockKeyBagUseOfForceIsAuthorized();

    auto success = std::make_shared<std::atomic<bool>>(false);
    auto workerFinished = std::make_shared<dispatch::Semaphore>(0);
    completionSignal_ = std::make_shared<dispatch::Semaphore>(0);
    state.setMigrationPhaseDescription(std::string("Gathering plugins"));
    auto self = shared_from_this();
    dispatch::Queue::global()->async([self, build, lastBuild, success, workerFinished] {
        auto plugins = self->_loadPlugins();
        const bool ok = self->_performMigrationUsingPluginsBuildVersionLastBuildVersion(plugins, build, lastBuild);
        if (self->hasPlugins_) success->store(ok);
        MigrationEnvironment::sharedInstance().clearMigrationContext();
        self->done_ = true;
        workerFinished->signal();
    });

    conditionLock_.lockWhenCondition(1);
    if (hasPlugins_) {
        DMLog(kDMLogNotice, "Showing migration progress window");
        dispatch::Queue::main()->sync([this] {
            const auto &factory = DMProgressWindowFactoryShared();
            progressWindow_ = factory.forMigration ? factory.forMigration() : nullptr;
            if (progressWindow_) {
                progressWindow_->setVisible(true);
                progressWindow_->setProgress(0);
            }
        });
    } else {
        DMLog(kDMLogNotice, "No plugins. Not showing the migration progress window.");
        success->store(true);
    }
    conditionLock_.unlockWithCondition(2);
    conditionLock_.lockWhenCondition(3);
    conditionLock_.unlock();

    if (hasPlugins_ && !done_) {
        addObserver(self);
        std::unique_ptr<MonitorApp> monitor = MonitorApp::initWithMigrator(self);
        monitor->activate();
        dispatch::Queue::main()->sync([this] { startProgressTimer(); });
        DMLog(kDMLogNotice, "Waiting for migration completion signal");
        completionSignal_->wait();
        DMLog(kDMLogNotice, "Received migration completion signal");
        removeObserver(this);
        dispatch::Queue::main()->sync([this] {
            if (progressWindow_) progressWindow_->setVisible(false);
        });
        monitor->terminate();
    }
    // The worker may still be telling the state about entries that do not
    // exist; the results go out only after it.
    workerFinished->wait();
    if (hasPlugins_)
        dispatch::Queue::main()->sync([this] {
            if (progressWindow_) progressWindow_->setProgress(1.0f);
        });
    state.setMigrationPhaseDescription(std::string("Notifying clients of completion"));
    state.sendMigrationResultsToClientInvocationsWithSuccessBuildVersion(success->load(), build);
    platform::notify::post(kDMMigrationDidFinishNotification);
    const double pause = DMSettings::shared().completionPauseSeconds;
    DMLog(kDMLogNotice, "Data migration complete; waiting %g seconds.", pause);
    DMWaitOnMainClock(pause);
    dispatch::Queue::main()->sync([this] {
        if (progressWindow_) progressWindow_->setVisible(false);
        progressWindow_.reset();
    });
    if (startingCompletion) startingCompletion();
    state.setMigrationPhaseDescription(std::nullopt);
}

namespace {

std::mutex gExecuteMutex;
std::shared_ptr<dispatch::Semaphore> gExecuteSemaphore;

void waitForExecutePlugins() {
    std::shared_ptr<dispatch::Semaphore> s;
    {
        std::lock_guard<std::mutex> lock(gExecuteMutex);
        if (!gExecuteSemaphore) {
            gExecuteSemaphore = std::make_shared<dispatch::Semaphore>(0);
            int token = -1;
            auto sem = gExecuteSemaphore;
            platform::notify::registerDispatch(kDMExecutePluginsNotification, &token,
                                               dispatch::Queue::createSerial("com.ovrin.upgradeshiftd.execute"),
                                               [sem](int) {
                                                   DMLog(kDMLogNotice, "Received %@", kDMExecutePluginsNotification);
                                                   sem->signal();
                                               });
        }
        s = gExecuteSemaphore;
    }
    DMLog(kDMLogNotice, "Deferring plugin execution until %@ is posted", kDMExecutePluginsNotification);
    s->wait();
}

}  // namespace

bool DMMigrator::_performMigrationUsingPluginsBuildVersionLastBuildVersion(
    const std::vector<std::shared_ptr<DataMigrationPlugin>> &plugins, const std::optional<std::string> &build,
    const std::optional<std::string> &lastBuild) {
    if (plugins.empty()) {
        conditionLock_.lockWhenCondition(2);
        DMLog(kDMLogNotice, "No plugins to run. Unlocking _conditionLock so the caller can carry on.");
        conditionLock_.unlockWithCondition(3);
        return true;
    }
    auto &state = DMMigrationState::sharedInstance();
    auto &env = MigrationEnvironment::sharedInstance();
    const auto disposition = _userDataDispositionDictionaryWithBuildVersionLastBuildVersion(build, lastBuild);
    const Value::Dictionary context = disposition ? *disposition : Value::Dictionary{};
    if (auto it = context.find("Reason"); it != context.end() && it->second.asString())
        DMLog(kDMLogNotice, "%@", *it->second.asString());
    else
        DMLog(kDMLogNotice, "Migrating for unknown reason with %@", build ? *build : std::string("(null)"));
    DMLog(kDMLogNotice, "Plugins to be run:");
    for (auto &p : plugins)
        if (p->existsAndShouldRun()) DMLog(kDMLogNotice, "\t%@", p->description());
    if (env.waitForExecutePlugins()) waitForExecutePlugins();

    float total = 0;
    for (auto &p : plugins) {
        if (!p->existsAndShouldRun()) continue;
        DMLog(kDMLogNotice, "%@ estimates a migration time of %g seconds", p->description(), double(p->timeEstimate()));
        total += p->timeEstimate();
    }
    DMLog(kDMLogNotice, "Total migration estimate is %g seconds", double(total));
    {
        std::lock_guard<std::mutex> lock(progressLock_);
        estimatedTotalRemainingDuration_ = estimatedTotalDuration_ = total;
        migrationStartTime_ = 0;
        progressFraction_ = progressFractionPriorToAsymptoticDecay_ = 0;
    }
    conditionLock_.lockWhenCondition(2);
    conditionLock_.unlockWithCondition(3);
    auto watchdog = DMMigrationWatchdog::initWithEstimatedMigrationTime(total);
    watchdog->resume();

    bool result = true;
    for (auto &p : plugins) {
        if (p->existsAndShouldRun()) {
            state.setMigrationPhaseDescription("Running plugin " + p->description());
            {
                std::lock_guard<std::mutex> lock(progressLock_);
                watchdog->setCurrentMigrationPluginDescription(p->description());
                if (migrationStartTime_ == 0) migrationStartTime_ = DMNow();
                DMLog(kDMLogInfo, "migration start %f; estimate remaining %f; total %f; estimate for next migrator %f",
                      migrationStartTime_, double(estimatedTotalRemainingDuration_), double(estimatedTotalDuration_),
                      double(p->timeEstimate()));
            }
            DMLog(kDMLogNotice, "Beginning migration for %@; estimate is %g seconds", p->description(),
                  double(p->timeEstimate()));
            const double began = DMNow();
            auto incident = p->performMigrationWithContext(context);
            const double took = DMNow() - began;
            DMLog(kDMLogNotice, "... completed migration for %@ (%g s) with success %d", p->description(), took,
                  incident ? 0 : 1);
            if (p->timeout() > 0) state.addFastPluginMigrationDuration(took);
            if (incident) {
                result = false;
                state.addIncident(incident);
            }
            {
                std::lock_guard<std::mutex> lock(progressLock_);
                estimatedTotalRemainingDuration_ -= p->timeEstimate();
            }
            state.setMigrationPhaseDescription("Finished plugin " + p->description());
        }
        state.sendMigrationResultsToClientInvocationsInterestedInEarlyResultsForPluginIdentifier(p->identifier());
    }
    watchdog->cancel();
    double duration;
    {
        std::lock_guard<std::mutex> lock(progressLock_);
        duration = migrationStartTime_ == 0 ? 0 : DMNow() - migrationStartTime_;
    }
    state.reportTelemetryWithMigrationDurationUserDataDisposition(duration, disposition);
    return result;
}

// ---- the window test (msgID 2) ----

void DMMigrator::testMigrationUIWithProgressForceInvertCompletion(bool progress, bool invert,
                                                                  std::function<void()> completion) {
    DMLog(kDMLogNotice, "Testing migration UI...");
    std::shared_ptr<DMProgressWindow> window;
    const auto &factory = DMProgressWindowFactoryShared();
    if (factory.forTest) {
        dispatch::Queue::main()->sync([&] {
            window = factory.forTest(progress, invert);
            if (window) {
                window->setVisible(true);
                window->setProgress(0);
            }
        });
    }
    const double fill = DMSettings::shared().windowTestSeconds;
    const double start = DMNow();
    float last = 0;
    for (;;) {
        DMWaitOnMainClock(std::min(0.1, fill));
        const double elapsed = DMNow() - start;
        const float f = static_cast<float>(std::min(elapsed, fill) / fill);
        if (f != last && window) dispatch::Queue::main()->sync([&] { window->setProgress(f); });
        last = f;
        if (elapsed >= fill) break;
    }
    if (window) dispatch::Queue::main()->sync([&] { window->setProgress(1.0f); });
    DMWaitOnMainClock(std::min(3.0, fill));
    if (window) window->setVisible(false);
    if (completion) completion();
}

}  // namespace software
