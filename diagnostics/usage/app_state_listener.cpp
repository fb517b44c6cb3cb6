#include "diagnostics/usage/app_state_listener.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "diagnostics/shared/analytics_shared.h"
#include "platform/analytics/log_submission.h"
#include "platform/appregistry/app_registry.h"
#include "platform/clock/clock.h"
#include "platform/base/format.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace diagnostics {

using platform::Value;

namespace {

// How long the web-app look-up may hold the monitor's thread.
constexpr auto kWebAppLookUpLimit = std::chrono::seconds(5);

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.osanalytics.dodo_event_listener", "default");
    return h;
}

int64_t intProperty(const AppRecord &record, std::string_view name) {
    auto v = record.valueForProperty(name);
    return v ? v->intValue(v->boolValue(false) ? 1 : 0) : 0;
}

bool boolProperty(const AppRecord &record, std::string_view name) {
    auto v = record.valueForProperty(name);
    return v && (v->boolValue(false) || v->intValue(0) != 0);
}

std::string bundleIdentifierOf(const AppRecord &record) {
    auto v = record.valueForProperty("bundleIdentifier");
    return v ? v->stringValue() : std::string();
}

const char *placeholderMark(const AppRecord &record) {
    return boolProperty(record, "isPlaceholder") ? "(placeholder)" : "";
}

const char *upMark(uint32_t word) { return word & 0x8000 ? "UP" : "  "; }

uint32_t wallClockSeconds() {
    auto since = platform::clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string describe(const ADApplicationStateChangeEventListener::Table &table) {
    std::string text = "{\n";
    for (const auto &[key, session] : table) text += "    " + key + " = " + session->description() + ";\n";
    return text + "}";
}

}  // namespace

ADApplicationStateChangeEventListener::ADApplicationStateChangeEventListener(Private)
    : session_queue_(platform::dispatch::Queue::createSerial("com.ovrin.ADSessionSync")),
      monitor_queue_(platform::dispatch::Queue::createSerial("com.ovrin.ADAppStateMonitor")) {
    struct utsname name {};
    if (uname(&name) == 0) model_ = name.machine;
}

std::shared_ptr<ADApplicationStateChangeEventListener> ADApplicationStateChangeEventListener::create() {
    ADBundleSession::initialize();
    auto listener = std::make_shared<ADApplicationStateChangeEventListener>(Private{});
    listener->start();
    return listener;
}

void ADApplicationStateChangeEventListener::start() {
    std::weak_ptr<ADApplicationStateChangeEventListener> weak = weak_from_this();
    appStateMonitor_ = platform::shell::ApplicationStateMonitor::create();
    auto monitorQueue = monitor_queue_;
    appStateMonitor_->setHandler([weak, monitorQueue](const platform::shell::ApplicationInfo &info) {
        Value dictionary = platform::shell::applicationInfoToValue(info);
        logger().debug("appStateMonitor's handler was called with %@", dictionary);
        // In order, and never on the queue the monitor answers look-ups on.
        monitorQueue->async([weak, dictionary] {
            if (auto self = weak.lock()) self->applicationStateChanged(dictionary);
        });
    });
    using platform::appregistry::WorkspaceObserver;
    workspaceObserver_ = WorkspaceObserver::create(
        [weak](WorkspaceObserver::Event event, const std::vector<platform::appregistry::ApplicationRecord> &records) {
            auto self = weak.lock();
            if (!self) return;
            std::vector<AppRecord> proxies(records.begin(), records.end());
            if (event == WorkspaceObserver::Event::DidInstall) self->applicationsDidInstall(proxies);
            if (event == WorkspaceObserver::Event::DidUninstall) self->applicationsDidUninstall(proxies);
        });
    platform::notify::registerDispatch(kDailyStatsLoggingNotification, &loggingToken_, session_queue_, [weak](int) {
        if (auto self = weak.lock()) {
            logger().notice("gathering app info for dailystatsd");
            self->gatherActivatedInfo();
        }
    });
    platform::notify::registerDispatch(kSessionDumpNotification, &dumpToken_, session_queue_, [weak](int) {
        if (auto self = weak.lock()) self->dump();
    });
}

ADApplicationStateChangeEventListener::~ADApplicationStateChangeEventListener() {
    if (loggingToken_ >= 0) platform::notify::cancel(loggingToken_);
    if (dumpToken_ >= 0) platform::notify::cancel(dumpToken_);
    if (appStateMonitor_) appStateMonitor_->invalidate();
    if (workspaceObserver_) workspaceObserver_->invalidate();
    if (dailyStats_) dailyStats_->cancel();
}

void ADApplicationStateChangeEventListener::dump() const {
    logger().notice("dumping session data:\nActive:\n%@\nVersioned:\n%@", describe(activeBundles_),
                    describe(versedBundles_));
}

void ADApplicationStateChangeEventListener::applicationStateChanged(const Value &info) {
    namespace shell = platform::shell;
    const double now = ADMachAbsoluteTimeIntervalToCFTimeInterval(platform::clock::machAbsoluteTime());
    const Value *pidValue = info.get(shell::kApplicationInfoPIDKey);
    const pid_t pid = pidValue && pidValue->isNumber() ? static_cast<pid_t>(pidValue->intValue()) : -1;
    const Value *displayValue = info.get(shell::kApplicationInfoDisplayIDKey);
    if (!displayValue || !displayValue->asString()) return;
    std::string displayID = *displayValue->asString();
    if (displayID == kWebAppDisplayIdentifier && pid >= 0) {
        // The answer comes on the monitor's queue; a late one finds nobody waiting.
        struct Answer {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            std::optional<std::string> displayID;
        };
        auto answer = std::make_shared<Answer>();
        if (!appStateMonitor_) return;
        appStateMonitor_->applicationInfoForPID(pid, [answer](std::optional<shell::ApplicationInfo> found) {
            std::lock_guard lock(answer->mutex);
            if (found && !found->bundleID.empty()) answer->displayID = found->bundleID;
            answer->done = true;
            answer->cv.notify_all();
        });
        std::unique_lock lock(answer->mutex);
        if (!answer->cv.wait_for(lock, kWebAppLookUpLimit, [&] { return answer->done; }) || !answer->displayID)
            return;
        displayID = *answer->displayID;
    }
    const Value *stateValue = info.get(shell::kApplicationInfoStateKey);
    if (!stateValue || !stateValue->isNumber()) return;
    uint32_t state = static_cast<uint32_t>(stateValue->uintValue(static_cast<uint64_t>(stateValue->intValue())));
    if (state == kAppStateForegroundRunningObscured) state = kAppStateForegroundRunning;
    const Value *extensionValue = info.get(kApplicationInfoExtensionKey);
    const bool isExtension = extensionValue && extensionValue->isNumber() ? extensionValue->realValue() != 0
                             : extensionValue ? extensionValue->boolValue(false)
                                              : false;
    auto self = shared_from_this();
    session_queue_->async([self, displayID, isExtension, state, now, pid] {
        self->updateSession(displayID, isExtension, state, now, pid);
    });
}

void ADApplicationStateChangeEventListener::updateSession(const std::string &displayID, bool isExtension,
                                                          uint32_t state, double now, pid_t pid) {
    std::shared_ptr<ADBundleSession> session;
    if (auto it = activeBundles_.find(displayID); it != activeBundles_.end()) session = it->second;
    if (!session) {
        session = std::make_shared<ADBundleSession>(displayID, isExtension);
        if (auto versed = versedBundles_.find(session->versionKey()); versed != versedBundles_.end()) {
            session = versed->second;
            versedBundles_.erase(versed);
        }
    }
    activeBundles_[displayID] = session;
    session->updateStateAtFromPid(state, now, pid);
}

void ADApplicationStateChangeEventListener::applicationsDidInstall(const std::vector<AppRecord> &records) {
    const uint32_t now = wallClockSeconds();
    for (const auto &record : records) {
        const int64_t original = intProperty(record, "originalInstallType");
        const bool redownload = boolProperty(record, "isPurchasedReDownload");
        uint32_t word = static_cast<uint32_t>(original) | (boolProperty(record, "isAppUpdate") ? 0x18000u : 0x10000u);
        if (redownload) word |= 0x4000u;
        logger().debug("Session: DidInstall       type %d %s %s %@%@", static_cast<int>(word & 0xFF), upMark(word),
                       redownload || (original & 0x4000) ? "RD" : "  ", bundleIdentifierOf(record),
                       placeholderMark(record));
        addProxyEventAt(record, word, now);
    }
}

void ADApplicationStateChangeEventListener::applicationsDidUninstall(const std::vector<AppRecord> &records) {
    const uint32_t now = wallClockSeconds();
    for (const auto &record : records) {
        const uint32_t word = boolProperty(record, "userInitiatedUninstall") ? 0x22000u : 0x20000u;
        logger().debug("Session: DidUnInstall               %s %@%@", word & 0x2000 ? "UI" : "  ",
                       bundleIdentifierOf(record), placeholderMark(record));
        addProxyEventAt(record, word, now);
    }
}

void ADApplicationStateChangeEventListener::applicationInstallsDidStart(const std::vector<AppRecord> &records) {
    const uint32_t now = wallClockSeconds();
    for (const auto &record : records) {
        uint32_t word = static_cast<uint32_t>(intProperty(record, "installType")) |
                        (boolProperty(record, "isAppUpdate") ? 0x38000u : 0x30000u);
        if (boolProperty(record, "isPurchasedReDownload")) word |= 0x4000u;
        logger().debug("Session: InstallsDidStart type %d %s    %@%@", static_cast<int>(word & 0xFF), upMark(word),
                       bundleIdentifierOf(record), placeholderMark(record));
        addProxyEventAt(record, word, now);
    }
}

void ADApplicationStateChangeEventListener::applicationsDidFailToInstall(const std::vector<AppRecord> &records) {
    const uint32_t now = wallClockSeconds();
    for (const auto &record : records) {
        logger().debug("Session: DidFailToInstall              %@%@", bundleIdentifierOf(record),
                       placeholderMark(record));
        addProxyEventAt(record, 0x40000u, now);
    }
}

void ADApplicationStateChangeEventListener::applicationInstallsDidCancel(const std::vector<AppRecord> &records) {
    const uint32_t now = wallClockSeconds();
    for (const auto &record : records) {
        logger().debug("Session: InstallsDidCancel             %@%@", bundleIdentifierOf(record),
                       placeholderMark(record));
        addProxyEventAt(record, 0x50000u, now);
    }
}

void ADApplicationStateChangeEventListener::addProxyEventAt(const AppRecord &record, uint32_t word, uint32_t time) {
    if (!ADBundleExtension::is3rdParty(record) || boolProperty(record, "isPlaceholder")) return;
    auto self = shared_from_this();
    session_queue_->async([self, record, word, time] {
        Table &active = self->activeBundles_;
        Table &versed = self->versedBundles_;
        const std::string bid = bundleIdentifierOf(record);
        const std::string vk = ADBundleExtension::versionedKey(record);
        auto a = active.find(bid);
        auto v = versed.find(vk);
        std::shared_ptr<ADBundleSession> A = a != active.end() ? a->second : nullptr;
        std::shared_ptr<ADBundleSession> V = v != versed.end() ? v->second : nullptr;
        if (A && V && A->versionKey() == vk) {
            self->dump();
            platform::analytics::simulateCrash(getpid(), kSimCrashDuplicatedMetadata,
                                               platform::format("Session SimCrash -- LS event %X metadata is duplicated: %@",
                                                                word, vk));
        }
        auto fresh = [&] { return std::make_shared<ADBundleSession>(bid, record); };
        std::shared_ptr<ADBundleSession> marked;
        switch (eventKind(word)) {
        case 1:
            if (V) {
                active[bid] = V;
                versed.erase(vk);
                V->refreshWithAppProxy(record);
                marked = V;
            } else if (A && A->versionKey() == vk) {
                marked = A;
            } else {
                if (A) versed[A->versionKey()] = A;
                marked = active[bid] = fresh();
            }
            break;
        case 2:
            if (V) {
                marked = V;
            } else if (A) {
                active.erase(bid);
                marked = versed[vk] = A;
            } else {
                marked = versed[vk] = fresh();
            }
            break;
        case 3:
        case 4:
        case 5:
            if (V) {
                marked = V;
            } else if (A && A->versionKey() == vk) {
                A->refreshWithAppProxy(record);
                active.erase(bid);
                marked = versed[vk] = A;
            } else {
                marked = versed[vk] = fresh();
            }
            break;
        default:
            return;
        }
        marked->addEventDurationAt(word, 0, time);
    });
}

void ADApplicationStateChangeEventListener::gatherActivatedInfo() {
    namespace ipc = platform::ipc;
    auto connection = ipc::Connection::createForService(kDailyStatsService, nullptr);
    if (connection) {
        connection->setEventHandler([](const Value &event) {
            // Invalid is how a connection ends, after its message went out.
            if (ipc::isErrorEvent(event) && !(event == ipc::kErrorConnectionInvalid))
                logger().error("Error connecting to dailystatsd for actived apps: %s", ipc::errorDescription(event));
        });
        connection->activate();
        Value::Array appData;
        const Value tasking = platform::analytics::copyTaskingValue(kActivatedAppInfoTaskingKey);
        if (!tasking.isNull() && !tasking.boolValue(true)) {
            logger().notice("ActivatedApp data disabled via tasking");
        } else {
            for (const Table *table : {&activeBundles_, &versedBundles_})
                for (const auto &[key, session] : *table)
                    if (auto info = session->copyBasicInfoSinceLastCheckAsNbxObject()) appData.push_back(*info);
        }
        logger().notice("sending %ld app infos to dailystatsd", static_cast<long>(appData.size()));
        connection->send(Value(Value::Dictionary{{"operation", Value(int64_t{2})}, {"app_data", Value(std::move(appData))}}));
        // Kept until the next gather, so the message is not dropped with it.
        dailyStats_ = connection;
    }
    for (Table *table : {&activeBundles_, &versedBundles_})
        std::erase_if(*table, [](const auto &entry) { return entry.second->eventCount() == 0; });
}

ADApplicationStateChangeEventListener::Table ADApplicationStateChangeEventListener::activeBundles() const {
    Table copy;
    session_queue_->sync([&] { copy = activeBundles_; });
    return copy;
}

ADApplicationStateChangeEventListener::Table ADApplicationStateChangeEventListener::versedBundles() const {
    Table copy;
    session_queue_->sync([&] { copy = versedBundles_; });
    return copy;
}

}  // namespace diagnostics
