/*
 * Runs the asset daemon: it opens the asset repository, schedules background work and serves two
 * generations of clients. ASDaemon::start brings up the second-generation listener, relocates and
 * opens the repository, installs the request handlers and starts the migration. The migration's
 * callback registers the activities, restarts interrupted downloads and then activates the
 * first-generation listener. From then on the activities scan the installed entries by their
 * __DownloadState and start or reschedule downloads. Replaceable operations go through
 * _ASDaemonSeams, and the repository is created on demand under gRepositoryMutex and shared.
 */
#include "software/assets/daemon.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/base/numeric.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "software/assets/connection_manager.h"
#include "software/assets/garbage_collection.h"
#include "software/assets/preinstalled_assets.h"
#include "software/assets/request_handlers.h"
#include "software/assets/url_session_download.h"
#include "software/assets/settings.h"
#include "software/assets/store_download.h"

namespace software {

namespace fs = std::filesystem;
namespace activity = platform::activity;

namespace {
// Above 0 an extension is held, 0 means none, and below 0 the last attempt to consume one failed.
int64_t gRepoExtensionHandle = 0;
// Held while _ASAssetRepository looks for the shared repository and, if there is none, creates it.
std::mutex gRepositoryMutex;
}  // namespace

ASDaemonSeams &_ASDaemonSeams() {
    // Built on first use and never freed. Callers get a mutable reference, so an entry replaced
    // there is what the rest of the daemon calls from then on.
    static ASDaemonSeams *seams = [] {
        auto *s = new ASDaemonSeams;
        s->migrateAssets = _FetchAssetHandleMigrateAssets;
        // Negative: the enumeration failed (the error says why).
        s->computeReclaimableSpace = [](bool critical, double after, Error *error) -> int64_t {
            // A local error separates a failure from a true result of 0 bytes: 0 with an empty
            // domain returns 0, while any set domain returns -1 and hands the error to the caller.
            Error e;
            const uint64_t n = ASHandleComputeReclaimableSpace(critical, &e, after);
            if (!e.domain().empty()) return setError(error, e), -1;
            return int64_t(n);
        };
        s->computeReclaimableSpaceReturningInfo = [](bool critical, double after, Error *error) {
            return ASHandleComputeReclaimableSpaceReturningInfo(critical, error, after);
        };
        s->collectGarbage = [](bool critical, double after, int64_t bytes, Error *error) -> int64_t {
            Error e;
            // The order of arguments changes here: the seam takes the time before the byte count,
            // while the handler takes the byte count second and the time last.
            const uint64_t n = ASHandleCollectGarbage(critical, bytes, &e, after);
            if (!e.domain().empty()) return setError(error, e), -1;
            return int64_t(n);
        };
        s->updateAllStaleMetadata = [](Error *error) {
            auto repo = _ASAssetRepository();
            if (!repo) {
                // Without a repository the update counts as failed, so updateAssetMetadata takes
                // its error path and schedules by the error.
                setError(error, _FetchAssetCreateError(5, nullptr, "No asset repository"));
                return false;
            }
            return repo->updateAllStaleMetadata(error);
        };
        s->timeUntilNextAutomaticMetadataUpdate = [] {
            // Nothing cached answers "never"; the schedule still looks again
            // after one update interval (and the scheduler keeps no dates
            // that far ahead).
            auto repo = _ASAssetRepository();
            const double interval = ASAssetMetadataUpdatePolicy::kAutomaticUpdateInterval;
            return repo ? std::min(repo->timeUntilNextAutomaticMetadataUpdate(), interval) : interval;
        };
        s->makeURLSessionBackEnd = []() -> std::shared_ptr<ASDownloadDelegate> {
            // The setting is read on each call, so a change applies to the next download that asks
            // for a back end.
            if (ASSettings::current().useStoreDownloadService) return ASStoreServicesDownloadDelegate::init();
            return ASURLSessionDownloadDelegate::initWithSessionManager();
        };
        s->markAssetObsolete = ASMarkAssetObsolete;
        return s;
    }();
    return *seams;
}

// Swaps the held sandbox extension: the old one is released before the new one is consumed, and a
// null argument only releases. At most one extension is held at a time.
void _consumeRepositoryURLSandboxExtension(const std::string *extension) {
    // Only a positive handle stands for something to release; 0 and the negative result of a
    // failed consume are skipped.
    if (gRepoExtensionHandle > 0) platform::sandbox::releaseExtension(gRepoExtensionHandle);
    gRepoExtensionHandle = 0;
    if (!extension) return;
    gRepoExtensionHandle = platform::sandbox::consumeExtension(*extension);
    if (gRepoExtensionHandle < 0) FALOG(kASLogError, "failed to consume repo URL sandbox extension %@", *extension);
}

// Uses the preference only when it is a string that parses as a file URL. With no string, an
// unparsable one or a URL of another scheme, control falls through to the default Assets folder.
std::optional<URL> _ASAssetRepositoryURL() {
    const Value override = _ASCopyPreferenceValue("FetchAssetLocalRepoPath");
    if (override.isString()) {
        auto url = URL::fromString(*override.asString());
        if (!url) {
            FALOG(kASLogWarning, "Could not create URL from string %@", *override.asString());
        } else if (!url->isFileURL()) {
            FALOG(kASLogWarning, "repository (%@) is not a file URL, using default", *url);
        } else {
            const Value extension = _ASCopyPreferenceValue("LocalRepoPathSandboxExtension");
            // Consumed before the URL is returned, so access to the overriding path is in place
            // when the repository is opened there.
            _consumeRepositoryURLSandboxExtension(extension.isString() ? extension.asString() : nullptr);
            // The preference names a device path, like every path here.
            return URL::fileURLWithPath(platform::paths::resolve(url->fileSystemPath()));
        }
    }
    return URL::fileURLWithPath(platform::paths::resolve(std::string(kFetchAssetRootPath) + "/Assets"));
}

// Writes the extension before the path, so whoever reads the new path finds the extension that
// belongs to it. Without an extension a null Value is stored, which _ASAssetRepositoryURL treats
// as none. A shared repository that already exists keeps its URL; the preference matters when the
// next one is created.
void _ASSetRepositoryPath(const URL &url, const std::string *extension) {
    _consumeRepositoryURLSandboxExtension(extension);
    _ASSetPreferenceValue("LocalRepoPathSandboxExtension", extension ? Value(*extension) : Value());
    _ASSetPreferenceValue("FetchAssetLocalRepoPath", Value(url.absoluteString()));
}

namespace {

// False when the move failed and must be tried again at the next start.
bool _relocateRepositoryPath(const std::string &from, const std::string &to) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the old path fails the directory test
    // below and is left where it is.
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            FALOG(kASLogNotice, "No path at %@ to relocate", from);
        } else {
            FALOG(kASLogError, "Could not stat %@.  Skipping.", from);
        }
        // True means that no retry is wanted, not that something moved: a missing path, a
        // non-directory or one not owned by root also ends the relocation for good.
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        FALOG(kASLogWarning, "Path at %@ is not a directory.  Skipping.", from);
        return true;
    }
    if (st.st_uid != 0) {
        FALOG(kASLogWarning, "Path at %@ is not owned by root.  Skipping.", from);
        return true;
    }
    std::error_code ec;
    if (!fs::exists(to, ec)) {
        // Creates the whole path and then removes its last part, which leaves the parents in place
        // and the target name free for rename. For a target a/b/Assets, a and a/b remain and
        // Assets is removed again.
        fs::create_directories(to, ec);
        if (ec) {
            FALOG(kASLogError, "Error creating directory %@: %@", to, ec.message());
            return false;
        }
        fs::remove(to, ec);
        if (ec) {
            FALOG(kASLogError, "Error removing directory %@: %@", to, ec.message());
            return false;
        }
    }
    FALOG(kASLogNotice, "Moving FetchAsset path from %@ to %@", from, to);
    // rename replaces an existing target only if it is an empty directory. A target with contents,
    // or one on another file system, makes it fail; the old folder then stays untouched and the
    // caller does not record the move.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        FALOG(kASLogError, "Error relocating path %@: %@", from, std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

void _ASAssetRepositoryRelocate() {
    const Value override = _ASCopyPreferenceValue("FetchAssetLocalRepoPath");
    // A repository chosen by preference is not at the default location, so nothing is moved.
    // RepositoryRelocated stays unset, and the move can still happen at a later start without the
    // override.
    if (!override.isNull()) {
        FALOG(kASLogNotice, "Skipping relocation.  Non-default repo URL: %@", override);
        return;
    }
    const Value done = _ASCopyPreferenceValue("RepositoryRelocated");
    if (done.isBool() && done.boolValue()) return;
    if (!_relocateRepositoryPath(platform::paths::resolve(kASOldRepositoryPath),
                                 platform::paths::resolve(std::string(kFetchAssetRootPath) + "/Assets")))
        return;
    // Recorded only after _relocateRepositoryPath returned true; later starts then return at the
    // check above without looking at the old path.
    _ASSetPreferenceValue("RepositoryRelocated", Value(true));
}

std::shared_ptr<ASAssetRepository> _ASAssetRepository() {
    // Covers both the lookup and the creation, so two callers at once cannot build two
    // repositories. The mutex is not recursive: nothing called below may call _ASAssetRepository
    // on the same thread.
    std::lock_guard lock(gRepositoryMutex);
    if (auto repo = _ASSharedAssetRepository()) return repo;
    auto url = _ASAssetRepositoryURL();
    if (!url) {
        FALOG(kASLogError, "unable to get asset repository URL\n");
        return nullptr;
    }
    auto repo = ASAssetRepository::initWithRepositoryURL(*url);
    repo->setUpdatePolicy(ASAssetMetadataUpdatePolicy::policy());
    repo->setAssetUpdateAvailableHandler([](const std::string &type, const Value &installed, const Value &newer) {
        FALOG(kASLogDebug, "asset updates available for %@", type);
        FALOG(kASLogNotice, "asset updates available, %@", type);
        auto backEnd = _ASDaemonSeams().makeURLSessionBackEnd();
        // The newer entry is downloaded; the installed one it replaces is retired once it is in place.
        auto asset = FetchAssetCreateForType(Value(type), newer);
        if (!backEnd || !asset) return FALOG(kASLogNotice, "no URL-session back end yet; update of %@ waits", type);
        Value options(Value::Dictionary{{"DownloadOptionPriority", Value("DownloadPriorityBackground")},
                                        {"ObsoletedAsset", installed}});
        // Uses the shared repository directly instead of _ASAssetRepository, so the handler never
        // needs gRepositoryMutex.
        auto d = ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(asset, options, backEnd,
                                                                                            _ASSharedAssetRepository());
        if (!d) return;
        d->setIsAutoUpdate(true);
        d->startDownload(nullptr);
    });
    // Shared only once the policy and the handler are set, so no other caller gets a repository
    // without them.
    _ASSetSharedAssetRepository(repo);
    return repo;
}

// The gate is built on the client usage queue, the same one on which _FetchAssetUpdateClientUsage
// changes the lists of accessing clients.
std::shared_ptr<ASDelayedSerialQueue> _ASDelayedSerialQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(std::make_shared<ASDelayedSerialQueue>(_ASClientUsageQueue()));
    return *q;
}

namespace {

// Guards gBackgroundActivity, which is stored at check-in and read by
// _ASScheduleBackgroundAssetUpdateWithDelay.
std::mutex gActivityMutex;
std::shared_ptr<activity::Activity> gBackgroundActivity;

using EntryVisitor = std::function<bool(const std::string &type, const Value &entry)>;

// Passes the installed entries to visit, which returns true to go on. The result is false when
// there is no repository, and otherwise whatever the repository's enumeration returns.
bool enumerate(const char *failureLine, const EntryVisitor &visit) {
    auto repo = _ASAssetRepository();
    if (!repo) return false;
    return repo->enumerateInstalledAssetsUsingBlock([&](const std::string *type, const Value *entry, const Error *e) {
        // Tested before type and entry are dereferenced, since a call that reports an error need
        // not carry them.
        if (e) {
            FALOG(kASLogError, "%s: %@", failureLine, *e);
            return false;
        }
        return visit(*type, *entry);
    });
}

// An entry without a state yields an empty string, which matches none of the states compared
// below, so such an entry is passed over.
std::string stateOf(const Value &entry) {
    const Value *s = entry.get("__DownloadState");
    return s ? s->stringValue() : "";
}

// Null when there is no back end or no asset can be made from the entry. Callers skip that entry
// and go on with the next.
std::shared_ptr<ASDownload> downloadFor(const std::string &type, const Value &entry, const Value &options) {
    auto backEnd = _ASDaemonSeams().makeURLSessionBackEnd();
    if (!backEnd) {
        FALOG(kASLogNotice, "no URL-session back end yet; the download of a %@ asset waits", type);
        return nullptr;
    }
    auto asset = FetchAssetCreateForType(Value(type), entry);
    if (!asset) return nullptr;
    return ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(asset, options, backEnd,
                                                                                      _ASAssetRepository());
}

Value criteriaWith(double delay, double grace, bool repeating, const char *priority) {
    Value c = Value::dictionary();
    // Negative values are raised to 0 first, because converting a negative double to an unsigned
    // integer is undefined. Fractions are cut off: -5 becomes 0 and 61.9 becomes 61.
    c.set(activity::kCriteriaDelay, static_cast<uint64_t>(delay < 0 ? 0 : delay));
    c.set(activity::kCriteriaGracePeriod, static_cast<uint64_t>(grace < 0 ? 0 : grace));
    if (repeating) c.set(activity::kCriteriaRepeating, true);
    c.set(activity::kCriteriaPriority, priority);
    return c;
}

int64_t criterion(const Value &criteria, const char *key) {
    const Value *v = criteria.get(key);
    if (!v) return 0;
    const int64_t s = v->intValue(0);
    // The criteria above are stored as unsigned numbers, so a signed reading of 0 is checked again
    // as unsigned. A missing key and a real 0 both give 0.
    return s != 0 ? s : static_cast<int64_t>(v->uintValue(0));
}

// Edits a copy of the current criteria, so that settings other than delay and grace period
// survive. With no criteria to edit, a full repeating set at maintenance priority is built
// instead.
void setAssetMetadataUpdateCriteria(const std::shared_ptr<activity::Activity> &a, double delay, double grace) {
    Value c = a->copyCriteria();
    if (c.isNull()) {
        FALOG(kASLogError, "asset metadata update activity has NULL criteria");
        a->setCriteria(criteriaWith(delay, grace, true, activity::kPriorityMaintenance));
        return;
    }
    c.set(activity::kCriteriaDelay, static_cast<uint64_t>(delay < 0 ? 0 : delay));
    c.set(activity::kCriteriaGracePeriod, static_cast<uint64_t>(grace < 0 ? 0 : grace));
    a->setCriteria(c);
}

void scheduleAssetMetadataUpdate(const std::shared_ptr<activity::Activity> &a) {
    const double until = _ASDaemonSeams().timeUntilNextAutomaticMetadataUpdate();
    FALOG(kASLogDebug, "%f seconds until next automatic metadata update\n", until);
    double delay = 0, grace = 0;
    ASAssetMetadataUpdatePolicy::policy()->getDelayAndGracePeriodForUpdateInterval(&delay, &grace, until);
    // The extra second keeps the run from coming before the update is due, since the conversion to
    // whole seconds cuts off fractions: a delay of 10.6 becomes 11.6 and is stored as 11.
    delay += 1.0;
    FALOG(kASLogNotice, "scheduling update in %llu seconds with %llu second grace period",
          (unsigned long long)delay, (unsigned long long)grace);
    setAssetMetadataUpdateCriteria(a, delay, grace);
}

// Handles both the check-in and the run of the metadata activity. A check-in only makes sure that
// a real schedule exists; in any other state the update is done and the next one scheduled, by the
// normal interval after success and by the error after failure.
void updateAssetMetadata(const std::shared_ptr<activity::Activity> &a) {
    platform::ipc::Transaction transaction;
    if (a->state() == activity::State::kCheckIn) {
        const Value c = a->copyCriteria();
        if (c.isNull()) return scheduleAssetMetadataUpdate(a);
        const int64_t delay = criterion(c, activity::kCriteriaDelay);
        const int64_t grace = criterion(c, activity::kCriteriaGracePeriod);
        // A delay and a grace period of one minute each are the initial criteria from
        // registerActivities, so no real schedule has been set yet. Other values come from an
        // earlier schedule and are kept; recomputing them at each check-in would move the date.
        if (delay == activity::kInterval1Min && grace == delay) scheduleAssetMetadataUpdate(a);
        return;
    }
    FALOG(kASLogNotice, "updating out of date asset metadata\n");
    Error error;
    if (_ASDaemonSeams().updateAllStaleMetadata(&error)) return scheduleAssetMetadataUpdate(a);
    FALOG(kASLogError, "unable to perform asset metadata update: %@", error);
    double delay = 0, grace = 0;
    ASAssetMetadataUpdatePolicy::policy()->getDelayAndGracePeriodForUpdateError(&delay, &grace, error);
    _FetchAssetLog(kASLogNotice, "scheduleAssetMetadataUpdateAfterError",
                   "scheduling update in %llu seconds with %llu second grace period", (unsigned long long)delay,
                   (unsigned long long)grace);
    setAssetMetadataUpdateCriteria(a, delay, grace);
}

// Without an argument the initial criteria are null. The background and queued-download activities
// rely on this: null criteria at their check-in mean that nothing is scheduled yet.
activity::RegisterOptions activityOptions(Value initial = {}) {
    activity::RegisterOptions o;
    o.initialCriteria = std::move(initial);
    o.launchEvent = kASActivityLaunchEvent;
    return o;
}

void registerActivities() {
    activity::registerActivity(
        kASMetadataUpdateActivity, Value(), updateAssetMetadata,
        activityOptions(criteriaWith(double(activity::kInterval1Min), double(activity::kInterval1Min), true,
                                     activity::kPriorityMaintenance)));
    activity::registerActivity(
        kASBackgroundUpdateActivity, Value(),
        [](const std::shared_ptr<activity::Activity> &a) {
            platform::ipc::Transaction transaction;
            if (a->state() == activity::State::kCheckIn) {
                {
                    // The scope ends before the enumeration below, which may call
                    // _ASScheduleBackgroundAssetUpdateWithDelay. That function locks the same
                    // mutex, so holding it until then would deadlock.
                    std::lock_guard lock(gActivityMutex);
                    // Stored before anything else at check-in, because scheduling needs the
                    // activity and otherwise gives up with a warning.
                    gBackgroundActivity = a;
                }
                if (!a->copyCriteria().isNull()) return;
                enumerate("Failed to enumerate assets to re-register background downloads",
                          [](const std::string &, const Value &entry) {
                              if (stateOf(entry) != "Backgrounded") return true;
                              // One scheduled run serves every backgrounded entry, so the search
                              // stops at the first one found.
                              _ASScheduleBackgroundAssetUpdateWithDelay(false);
                              return false;
                          });
                return;
            }
            _ASStartBackgroundDownloads();
        },
        activityOptions());
    activity::registerActivity(
        kASQueuedDownloadActivity, Value(),
        [](const std::shared_ptr<activity::Activity> &a) {
            platform::ipc::Transaction transaction;
            // A run starts only the downloads that are due. A check-in without criteria also
            // schedules those still waiting, since no activity is pending for them.
            if (a->state() == activity::State::kRun) return _ASRetryQueuedAssetDownloads(false);
            if (a->state() == activity::State::kCheckIn && a->copyCriteria().isNull()) _ASRetryQueuedAssetDownloads(true);
        },
        activityOptions());
}

}  // namespace

// Asks for one run of the background activity, with no delay or with one day, and a grace period
// of 30 days. Before the activity has checked in, the request is dropped with a warning; the
// check-in itself looks for backgrounded entries and schedules again if its criteria are null.
void _ASScheduleBackgroundAssetUpdateWithDelay(bool delayed) {
    std::shared_ptr<activity::Activity> a;
    {
        std::lock_guard lock(gActivityMutex);
        a = gBackgroundActivity;
    }
    if (!a) {
        FALOG(kASLogWarning, "No background asset update activity registered");
        return;
    }
    Value c = criteriaWith(delayed ? double(activity::kInterval1Day) : 0, 30.0 * double(activity::kInterval1Day),
                           false, activity::kPriorityMaintenance);
    c.set(activity::kCriteriaAllowBattery, false);
    a->setCriteria(c);
}

// Starts a download for each installed entry in the Backgrounded state. Entries are handled
// independently: one that cannot be set up is skipped, and one that fails later asks for another
// run in a day.
void _ASStartBackgroundDownloads() {
    const bool ok = enumerate("Failed to enumerate assets to start backgrounded downloads",
                              [](const std::string &type, const Value &entry) {
                                  if (stateOf(entry) != "Backgrounded") return true;
                                  auto d = downloadFor(type, entry,
                                                       Value(Value::Dictionary{{"DownloadOptionPriority",
                                                                                Value("DownloadPriorityBackground")}}));
                                  if (!d) return true;
                                  d->setIsAutoUpdate(true);
                                  d->startBackgroundedDownload(
                                      [](const std::string *, const Value *, bool, float, const Error *error) {
                                          // The callback also reports progress, without an error;
                                          // only a failure leads to a new run.
                                          if (!error) return;
                                          FALOG(kASLogError, "Error during automatic asset update: %@", *error);
                                          _ASScheduleBackgroundAssetUpdateWithDelay(true);
                                      });
                                  return true;
                              });
    // Covers a missing repository and a failed enumeration, in which case entries may not have
    // been visited at all.
    if (!ok) _ASScheduleBackgroundAssetUpdateWithDelay(true);
}

// Registers the queued-download activity under its usual name, with criteria for a single run and
// a grace period of one second. Only DownloadPriorityHigh raises it to utility; any other string
// gives maintenance.
void _ASScheduleQueuedAssetDownload(int64_t delaySeconds, const std::string &priority) {
    Value c = criteriaWith(double(delaySeconds), 1, false,
                           priority == "DownloadPriorityHigh" ? activity::kPriorityUtility : activity::kPriorityMaintenance);
    activity::registerActivity(
        kASQueuedDownloadActivity, c,
        [](const std::shared_ptr<activity::Activity> &a) {
            if (a->state() == activity::State::kRun) _ASRetryQueuedAssetDownloads(false);
        },
        activityOptions());
}

// Starts the queued downloads whose retry time has come. Those still waiting get a scheduled run
// only when schedule is true; otherwise they are left as they are.
void _ASRetryQueuedAssetDownloads(bool schedule) {
    enumerate("Failed to enumerate assets to start queued asset downloads",
              [schedule](const std::string &type, const Value &entry) {
                  if (stateOf(entry) != "Queued") return true;
                  const Value *last = entry.get("__LastDownloadAttempt");
                  const Value *interval = entry.get("__DownloadRetryInterval");
                  // A missing attempt date counts as 0, the reference date, so such an entry is
                  // normally due at once. With a last attempt at 1000 and an interval of 300 the
                  // retry time is 1300: at 1300 the download starts, and at 1200.5 it is scheduled
                  // in 100 seconds, 99.5 rounded up.
                  const double retryAt = (last && last->asDate() ? last->asDate()->secondsSinceReference : 0) +
                                         (interval ? interval->realValue() : 0);
                  const double now = Value::Date::now().secondsSinceReference;
                  if (now >= retryAt) {
                      if (auto d = downloadFor(type, entry, Value())) d->startDownload(nullptr);
                  } else if (schedule) {
                      // Rounded up: the activity's run only starts what is due, so
                      // one due a moment early would leave the download queued.
                      _ASScheduleQueuedAssetDownload(platform::truncatedInt64(std::ceil(retryAt - now)),
                                                     "DownloadPriorityLow");
                  }
                  return true;
              });
}

void _ASRestartDownloads() {
    enumerate("Failed to enumerate assets to restart asset downloads", [](const std::string &type, const Value &entry) {
        const std::string s = stateOf(entry);
        // These states mark work that was under way when the last process ended. Queued and
        // backgrounded entries are left to their activities.
        if (s != "Downloading" && s != "Verifying" && s != "Unarchiving") return true;
        Value options;
        // The stored options are used again so that the restarted download keeps them. A value
        // that is not a dictionary is logged, and the download starts with none.
        if (const Value *o = entry.get("__DownloadOptions")) {
            if (o->isDictionary()) options = *o;
            else FALOG(kASLogError, "stored download options for restarting download not a dictionary [%@]: %@", type, *o);
        }
        if (auto d = downloadFor(type, entry, options)) d->startDownload(nullptr);
        return true;
    });
}

// Adds pid to the asset's list of accessing clients or removes it, on the client usage queue. The
// list is written last, so a failure in the steps before it leaves the list as it was.
void _FetchAssetUpdateClientUsage(const FetchAssetRef &asset, pid_t pid, bool adding) {
    // Begun before the block is queued, so the transaction also spans the wait in the queue. The
    // End object closes it on every way out of the block, including the early returns.
    platform::ipc::beginTransaction();
    _ASClientUsageQueue()->async([asset, pid, adding] {
        struct End {
            ~End() { platform::ipc::endTransaction(); }
        } end;
        Value clients;
        if (const int code = _FetchAssetCopyLocalValueForKey(asset, "__AccessingClients", &clients)) {
            FALOG(kASLogError, "Could not get accessing clients: %d", code);
            return;
        }
        if (clients.isNull()) return FALOG(kASLogError, "Could not get accessing clients is nil");
        if (!clients.isArray()) return FALOG(kASLogError, "Invalid type in asset plist for key %@", "__AccessingClients");
        Error error;
        if (adding && !_FetchAssetIncrementAccessCount(asset, &error))
            return FALOG(kASLogError, "Could not increment access count: %@", error);
        // Runs for removals as well, so the date also records when a client stopped using the
        // asset.
        if (!_FetchAssetUpdateLastAccessDate(asset, &error))
            return FALOG(kASLogError, "Could not increment access count: %@", error);
        Value next = Value::array();
        bool present = false;
        for (const auto &c : *clients.asArray()) {
            // An entry that is not a number reads as -1 and so matches no real process.
            const bool same = c.intValue(-1) == pid;
            present = present || same;
            // Adding keeps the whole list, while removing drops every match. From [10, 20],
            // removing 10 writes [20] and adding 30 writes [10, 20, 30].
            if (adding || !same) next.push(c);
        }
        // The client is already listed, so the list needs no write. The access count and the date
        // have been updated by then, so repeated use still counts.
        if (adding && present) return;
        if (adding) next.push(int64_t(pid));
        if (const int code = _FetchAssetSetLocalValueForKey(asset, "__AccessingClients", &next))
            FALOG(kASLogError, "Could not write out list of PIDs using asset: %d", code);
    });
}

namespace {

// Runs work on the work queue after the gate drains and waits for it, no
// longer than the setting allows.
int64_t drainAndWait(const std::function<int64_t()> &work, const char *what) {
    platform::ipc::Transaction transaction;
    struct Result {
        std::atomic<int64_t> bytes{0};
        platform::dispatch::Semaphore done{0};
    };
    // Shared with the block, which may still run after the wait has timed out and this function
    // has returned; a result on the stack would be gone by then.
    auto result = std::make_shared<Result>();
    _ASDelayedSerialQueue()->drainAndExecuteOnQueueBlock(_ASWorkQueue(), [result, work] {
        // Stored before the signal, so a waiter that wakes in time reads the final number.
        result->bytes = work();
        result->done.signal();
    });
    const auto wait = platform::dispatch::waitOfSeconds(ASSettings::current().platformWaitSeconds);
    if (!result->done.wait(wait)) {
        FALOG(kASLogError, "%s did not finish in time", what);
        // A timeout does not cancel the work. It may finish later, but its result is dropped and
        // the caller is told 0 bytes.
        return 0;
    }
    return result->bytes;
}

}  // namespace

// Returns null when either listener cannot be created. Other trouble, such as a missing
// repository, a failed migration or a failed cache-delete registration, is logged and the daemon
// still starts, so judge success by the pointer and not by *error.
std::unique_ptr<ASDaemon> ASDaemon::start(Error *error) {
    // Owned from the beginning, so an early return destroys the daemon, and its destructor cancels
    // a listener that is already active.
    std::unique_ptr<ASDaemon> d(new ASDaemon);
    FALOG(kASLogNotice, "Launching");

    // Second generation first: its requests may run from here on.
    d->downloadManager_ = DownloadManager::create();
    auto v2Queue = platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.asynchandler");
    auto connectionQueue = platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.daemon.connection.asynchandler");
    d->v2Listener_ = platform::launch::ServiceListener::create(kASServiceNameV2, v2Queue, error);
    if (!d->v2Listener_) return nullptr;
    d->controlManager_ = ControlManager::initWithDownloadManager(d->downloadManager_);
    d->downloadManager_->setControlManager(d->controlManager_);
    d->downloadManager_->initializeSessionsAsync();
    // The handler holds only a weak reference, so the listener does not keep the control manager
    // alive; a peer that arrives after it is gone is ignored.
    std::weak_ptr<ControlManager> weakControl = d->controlManager_;
    d->v2Listener_->setEventHandler([connectionQueue, weakControl](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        if (auto control = weakControl.lock()) control->handleClientConnectionOn(event.peer, connectionQueue);
    });
    d->v2Listener_->activate();

    // Comes before the repository is opened, because the default repository lives at the path to
    // which the old folder is moved.
    _ASAssetRepositoryRelocate();
    if (!_ASAssetRepository()) FALOG(kASLogError, "no asset repository");

    d->dispatcher_ = std::make_shared<ASRequestDispatcher>(_ASDelayedSerialQueue(), _ASWorkQueue());
    // The handlers are in the dispatcher before the listener that feeds it exists, so no request
    // can arrive ahead of them.
    ASInstallRequestHandlers(*d->dispatcher_, d->downloadManager_);
    d->listener_ = platform::launch::ServiceListener::create(kASServiceName, nullptr, error);
    if (!d->listener_) return nullptr;
    std::weak_ptr<ASRequestDispatcher> weakDispatcher = d->dispatcher_;
    d->listener_->setEventHandler([weakDispatcher](const platform::ipc::ListenerEvent &event) {
        if (event.peer) {
            if (auto dispatcher = weakDispatcher.lock()) dispatcher->handleListenerConnection(event.peer);
            return;
        }
        if (event.error == platform::ipc::kErrorConnectionInvalid) return;  // the listener's end
        if (event.error == platform::ipc::kErrorTerminationImminent) {
            FALOG(kASLogNotice, "Termination imminent: %s", platform::ipc::errorDescription(event.error));
        } else {
            FALOG(kASLogError, "Server listener connection error: %s", platform::ipc::errorDescription(event.error));
        }
    });

    platform::ipc::beginTransaction();
    ASSetGarbageCollectionRepository(_ASAssetRepository());
    // Queued behind the gate rather than run here, so start does not wait for it.
    _ASDelayedSerialQueue()->drainAndExecuteOnQueueBlock(_ASWorkQueue(), [] { ASRemoveDanglingAccess(); });

    // The migration callback takes its own references to the listener and the flag instead of the
    // daemon pointer, so it stays valid even if the daemon is destroyed first.
    auto listener = d->listener_;
    auto serving = d->serving_;
    _ASDaemonSeams().migrateAssets(true, false, [listener, serving](const Error *e) {
        // A failed migration is only logged; the activities, the restarts and the listener follow
        // in either case.
        if (e) FALOG(kASLogError, "Failed to preinstall assets: %@", *e);
        registerActivities();
        _ASRestartDownloads();
        // Only now are first-generation requests served.
        listener->activate();
        *serving = true;
    });
    platform::ipc::endTransaction();

    d->cacheDelete_ = platform::cachedelete::registerService(
        kASCacheDeleteName,
        [](int urgency) {
            const int64_t bytes = drainAndWait(
                [urgency] {
                    Error e;
                    // Urgency 3 is the critical case; every other level is computed as not
                    // critical.
                    const int64_t n = _ASDaemonSeams().computeReclaimableSpace(urgency == 3, 0, &e);
                    if (n < 0) FALOG(kASLogError, "Could not compute reclaimable space: %@", e);
                    // The seam reports failure as a negative number, but the service is given a
                    // byte count, so a failure becomes 0.
                    return n < 0 ? int64_t(0) : n;
                },
                "computing reclaimable space");
            FALOG(kASLogNotice, "%lld bytes reclaimable (urgency=%d)", (long long)bytes, urgency);
            return bytes;
        },
        [](int64_t wanted, int urgency) {
            const int64_t bytes = drainAndWait(
                [wanted, urgency] {
                    Error e;
                    // The seam takes the number of bytes wanted after the time, which is 0 here.
                    const int64_t n = _ASDaemonSeams().collectGarbage(urgency == 3, 0, wanted, &e);
                    if (n < 0) FALOG(kASLogError, "Could not collect garbage: %@", e);
                    return n < 0 ? int64_t(0) : n;
                },
                "collecting garbage");
            FALOG(kASLogNotice, "%lld bytes reclaimed (urgency=%d)", (long long)bytes, urgency);
            return bytes;
        },
        error);
    if (!d->cacheDelete_) FALOG(kASLogError, "cannot register with the cache-delete service: %@", error ? *error : Error());
    return d;
}

// Turns true in the migration callback, right after the first-generation listener is activated; a
// successful start alone does not mean that those clients are served.
bool ASDaemon::serving() const { return *serving_; }

ASDaemon::~ASDaemon() { stop(); }

// Can be called more than once: the pointers are cleared at the end, so a second call, such as the
// destructor's, finds nothing to cancel. Cancelling comes before the reset because the migration
// callback may hold its own reference to the listener, and dropping ours would not end it.
void ASDaemon::stop() {
    if (listener_) listener_->cancel();
    if (v2Listener_) v2Listener_->cancel();
    if (cacheDelete_) cacheDelete_->cancel();
    listener_.reset();
    v2Listener_.reset();
    cacheDelete_.reset();
}

}  // namespace software
