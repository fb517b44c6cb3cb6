#include "notifications/guestapp/gv_bulletin_glovel_app_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>

#include "notifications/guestapp/gv_constants.h"
#include "notifications/guestapp/gv_log.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/appruntime/interface_controller.h"
#include "platform/base/assert.h"

namespace notifications {

namespace reg = platform::appregistry;
using platform::Value;

namespace {

std::mutex sharedMutex;
std::shared_ptr<GVBulletinGlovelAppInfo> &sharedSlot() {
    static auto *slot = new std::shared_ptr<GVBulletinGlovelAppInfo>();
    return *slot;
}

bool isSystemName(const std::string &bundleID) { return bundleID.starts_with("com.ovrin."); }

// A plain file directly in the bundle folder, reached without a link.
bool hasPlainFile(const std::string &folder, const char *name) {
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    struct stat st {};
    const bool found = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    ::close(dir);
    return found;
}

std::string joined(const std::vector<reg::ApplicationRecord> &records) {
    std::string out = "(";
    for (size_t i = 0; i < records.size(); ++i) out += (i ? ", " : "") + records[i].bundleID;
    return out + ")";
}

}  // namespace

bool versionIsAtLeast(const std::string &version, const std::string &minimum) {
    auto parts = [](const std::string &text) -> std::optional<std::vector<uint64_t>> {
        if (text.empty()) return std::nullopt;
        std::vector<uint64_t> out;
        uint64_t n = 0;
        bool digit = false;
        for (char c : text) {
            if (c >= '0' && c <= '9') {
                if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
                n = n * 10 + static_cast<uint64_t>(c - '0');
                digit = true;
            } else if (c == '.' && digit) {
                out.push_back(n);
                n = 0;
                digit = false;
            } else {
                return std::nullopt;
            }
        }
        if (!digit) return std::nullopt;
        out.push_back(n);
        return out;
    };
    auto a = parts(version), b = parts(minimum);
    if (!a || !b) return false;
    const size_t count = std::max(a->size(), b->size());
    for (size_t i = 0; i < count; ++i) {
        const uint64_t x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return true;
}

std::optional<reg::ApplicationRecord> applicationRecordOfAppInfo(const Value &appInfo) {
    const Value *proxy = appInfo.get(GVBulletinAppInfoAppProxy);
    if (!proxy) return std::nullopt;
    return reg::applicationRecordFromValue(*proxy);
}

std::optional<Value> installedAppInfoForLSAppProxy(const reg::ApplicationRecord &record,
                                                   const std::vector<reg::ApplicationRecord> *installed) {
    if (!record.isBandkitApp()) return std::nullopt;
    auto folder = reg::resolveBundleFolder(record.bundleFolder);
    if (!folder || !hasPlainFile(*folder, GVNotificationInterfaceFile)) return std::nullopt;
    if (record.bundleID.empty()) {
        GV_LOG_ERROR("Installed Bandkit app with bundle URL %@ is missing a bundle ID; skipping.",
                     reg::bundleURLOfRecord(record).value_or(record.bundleFolder));
        return std::nullopt;
    }
    std::vector<reg::ApplicationRecord> asked;
    if (!installed) {
        asked = reg::installedApplications();
        installed = &asked;
    }
    const reg::ApplicationRecord *extension = nullptr;
    const reg::ApplicationRecord *phoneApp = nullptr;
    for (const auto &other : *installed) {
        if (other.isExtension() && other.containingAppIdentifier == record.bundleID && !extension) extension = &other;
        if (!record.companionAppIdentifier.empty() && other.bundleID == record.companionAppIdentifier)
            phoneApp = &other;
    }

    Value info = Value::dictionary();
    info.set(GVBulletinAppInfoAppProxy, reg::applicationRecordToValue(record));
    info.set(GVBulletinAppInfoTeamID, record.teamIdentifier == ZeroTeamID ? std::string() : record.teamIdentifier);
    info.set(GVBulletinAppInfoIsNativeBDK, extension != nullptr);
    const std::string &sdk = extension ? extension->sdkVersion : record.sdkVersion;
    info.set(GVBulletinAppInfoSupportsNotificationCoalescing, versionIsAtLeast(sdk, "11.0"));

    platform::Error error;
    auto plist = platform::appruntime::readInterfaceFileInFolder(*folder, "Info.plist", &error);
    const Value *companion = plist ? plist->get(GVInfoPlistCompanionAppBundleIDKey) : nullptr;
    if (companion && companion->asString()) {
        const std::string &named = *companion->asString();
        const bool paired = named == record.companionAppIdentifier;
        const bool sameTeam = !phoneApp || phoneApp->teamIdentifier.empty() ||
                              phoneApp->teamIdentifier == record.teamIdentifier;
        if (paired && sameTeam && !isSystemName(named) && !isSystemName(record.bundleID))
            info.set(GVInfoPlistCompanionAppBundleIDKey, named);
        else
            GV_LOG_ERROR("%@ names %@ as its phone app, which the registry does not pair with it; ignored",
                         record.bundleID, named);
    }
    if (const Value *types = plist ? plist->get(GVInfoPlistUserActivityTypesKey) : nullptr)
        info.set(GVInfoPlistUserActivityTypesKey, *types);
    return info;
}

std::shared_ptr<GVBulletinGlovelAppInfo> GVBulletinGlovelAppInfo::sharedInstance() {
    std::lock_guard lock(sharedMutex);
    auto &slot = sharedSlot();
    if (!slot) {
        slot = std::make_shared<GVBulletinGlovelAppInfo>(Private{});
        slot->init();
    }
    return slot;
}

void GVBulletinGlovelAppInfo::_resetSharedInstance() {
    std::shared_ptr<GVBulletinGlovelAppInfo> old;
    {
        std::lock_guard lock(sharedMutex);
        old = std::move(sharedSlot());
        sharedSlot().reset();
    }
    if (!old) return;
    if (old->observer_) old->observer_->invalidate();
    // A scan under way finishes before the caller goes on (a test's root
    // is about to go).
    old->updateInfoQueue_->sync([] {});
}

GVBulletinGlovelAppInfo::GVBulletinGlovelAppInfo(Private)
    : updateInfoQueue_(platform::dispatch::Queue::createSerial("com.ovrin.bandkit.guestappalertview.updateinfo")) {}

GVBulletinGlovelAppInfo::~GVBulletinGlovelAppInfo() {
    if (observer_) observer_->invalidate();
}

void GVBulletinGlovelAppInfo::init() {
    std::weak_ptr<GVBulletinGlovelAppInfo> weak = weak_from_this();
    observer_ = reg::WorkspaceObserver::create(
        [weak](reg::WorkspaceObserver::Event event, const std::vector<reg::ApplicationRecord> &records) {
            auto self = weak.lock();
            if (!self) return;
            if (event == reg::WorkspaceObserver::Event::DidInstall) self->applicationsDidInstall(records);
            if (event == reg::WorkspaceObserver::Event::DidUninstall) self->applicationsDidUninstall(records);
        });
    if (!observer_) GV_LOG_ERROR("The app registry cannot be watched; installs will not be seen");
}

Value::Dictionary GVBulletinGlovelAppInfo::_updateInstalledGlovelAppsWithCustomLongLook() {
    PLATFORM_ASSERT(updateInfoQueue_->isCurrent());
    GV_LOG("Updating install info for all apps");
    Value::Dictionary apps;
    platform::Error error;
    const auto installed = reg::enumerateBundlesOfType(reg::kBundleTypeInstalled, &error);
    for (const auto &record : installed)
        if (auto info = installedAppInfoForLSAppProxy(record, &installed)) apps[record.bundleID] = std::move(*info);
    return apps;
}

void GVBulletinGlovelAppInfo::storeRegistry(Value::Dictionary registry) {
    registry_ = std::move(registry);
    sectionIDs_.reset();
}

void GVBulletinGlovelAppInfo::prewarm() {
    const auto start = std::chrono::steady_clock::now();
    GV_LOG("prewarming");
    std::weak_ptr<GVBulletinGlovelAppInfo> weak = weak_from_this();
    updateInfoQueue_->async([weak, start] {
        auto self = weak.lock();
        if (!self) return;
        Value::Dictionary apps = self->_updateInstalledGlovelAppsWithCustomLongLook();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        GV_LOG("prewarmed installedGlovelAppsWithCustomLongLook, took %1.3fs", took);
        platform::dispatch::Queue::main()->async([weak, apps = std::move(apps)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->storeRegistry(std::move(apps));
            GV_LOG("will support %lu sectionIDs", static_cast<unsigned long>(self->sectionIDsSupported().size()));
        });
    });
}

const Value::Dictionary &GVBulletinGlovelAppInfo::installedGlovelAppsWithCustomLongLook() {
    if (!registry_) {
        GV_LOG("Asked for installedGlovelAppsWithCustomLongLook and we don't have it, so blocking main queue while "
               "we calculate. This makes saffo-perf sad :-(");
        Value::Dictionary apps;
        updateInfoQueue_->sync([&] { apps = _updateInstalledGlovelAppsWithCustomLongLook(); });
        storeRegistry(std::move(apps));
    }
    return *registry_;
}

const std::vector<std::string> &GVBulletinGlovelAppInfo::sectionIDsSupported() {
    if (!sectionIDs_) {
        std::vector<std::string> list;
        std::set<std::string> claimed;
        for (const auto &[bundleID, record] : installedGlovelAppsWithCustomLongLook()) {
            const Value *companion = record.get(GVInfoPlistCompanionAppBundleIDKey);
            if (!companion || !companion->asString()) {
                GV_LOG_ERROR("No %@ key found for %@. We won't handle custom long looks for this app",
                             std::string(GVInfoPlistCompanionAppBundleIDKey), bundleID);
                continue;
            }
            if (claimed.count(*companion->asString()) || claimed.count(bundleID)) {
                GV_LOG_ERROR("%@ claims a section another app has; it keeps it", bundleID);
                continue;
            }
            claimed.insert(*companion->asString());
            claimed.insert(bundleID);
            list.push_back(*companion->asString());
            list.push_back(bundleID);
            GV_LOG("GVBulletinClientFactory will handle sectionIDs %@,  %@", *companion->asString(), bundleID);
        }
        GV_LOG("%lu sectionIDs", static_cast<unsigned long>(list.size()));
        sectionIDs_ = std::move(list);
    }
    return *sectionIDs_;
}

void GVBulletinGlovelAppInfo::applicationsDidInstall(const std::vector<reg::ApplicationRecord> &records) {
    PLATFORM_ASSERT(!platform::dispatch::Queue::main()->isCurrent());
    std::weak_ptr<GVBulletinGlovelAppInfo> weak = weak_from_this();
    platform::dispatch::Queue::main()->async([weak, records] {
        auto self = weak.lock();
        if (!self) return;
        GV_LOG("apps installed: %@", joined(records));
        const bool full = !self->registry_;
        self->updateInfoQueue_->async([weak, records, full] {
            auto self = weak.lock();
            if (!self) return;
            Value::Dictionary apps;
            if (full) {
                apps = self->_updateInstalledGlovelAppsWithCustomLongLook();
            } else {
                const auto installed = reg::installedApplications();
                for (const auto &record : records)
                    if (auto info = installedAppInfoForLSAppProxy(record, &installed))
                        apps[record.bundleID] = std::move(*info);
            }
            platform::dispatch::Queue::main()->async([weak, apps = std::move(apps), full]() mutable {
                auto self = weak.lock();
                if (!self) return;
                if (full || !self->registry_) {
                    self->storeRegistry(std::move(apps));
                    return;
                }
                for (auto &[id, info] : apps) (*self->registry_)[id] = std::move(info);
                self->sectionIDs_.reset();
            });
        });
    });
}

void GVBulletinGlovelAppInfo::applicationsDidUninstall(const std::vector<reg::ApplicationRecord> &records) {
    PLATFORM_ASSERT(!platform::dispatch::Queue::main()->isCurrent());
    std::weak_ptr<GVBulletinGlovelAppInfo> weak = weak_from_this();
    platform::dispatch::Queue::main()->async([weak, records] {
        auto self = weak.lock();
        if (!self) return;
        GV_LOG("apps uninstalled: %@", joined(records));
        if (!self->registry_) {
            self->updateInfoQueue_->async([weak] {
                auto self = weak.lock();
                if (!self) return;
                Value::Dictionary apps = self->_updateInstalledGlovelAppsWithCustomLongLook();
                platform::dispatch::Queue::main()->async([weak, apps = std::move(apps)]() mutable {
                    if (auto self = weak.lock()) self->storeRegistry(std::move(apps));
                });
            });
            return;
        }
        // Behind the scans already asked for: an install read before the
        // removal must not put the app back after it.
        self->updateInfoQueue_->async([weak, records] {
            platform::dispatch::Queue::main()->async([weak, records] {
                auto self = weak.lock();
                if (!self || !self->registry_) return;
                for (const auto &record : records) self->registry_->erase(record.bundleID);
                self->sectionIDs_.reset();
            });
        });
    });
}

}  // namespace notifications
