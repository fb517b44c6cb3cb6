#include "system/events/profilepolicy/profile_policy_plugin.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/event_agent_plugin.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/managedconfig/profiles.h"
#include "platform/managedconfig/restriction_manager.h"
#include "platform/notify/named.h"
#include "platform/telephony/notification_center.h"
#include "platform/telephony/sim_status.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace mc = platform::managedconfig;
namespace telephony = platform::telephony;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.ProfilePolicyPlugin", "policy");
    return *h;
}

constexpr const char *kGlobalPreferences = "/private/var/mobile/Library/Preferences/.GlobalPreferences.plist";
constexpr const char *kManagedPreferences = "/private/var/Managed Preferences/mobile";
constexpr const char *kDiagnosticLogs = "/private/var/mobile/Library/Logs/CrashReporter/DiagnosticLogs";

void giveToMobile(const char *path) {
    platform::Error error;
    if (!mc::setOwnerToMobile(path, &error)) logger().info("Cannot give %s to mobile: %@", path, error);
}

void giveContentsToMobile(const char *path) {
    platform::Error error;
    if (mc::setOwnerOfContentsToMobile(path, &error) < 0) logger().info("Cannot give the contents of %s to mobile: %@", path, error);
}

}  // namespace

// What the observers reach; they hold it weakly, so a released plug-in is
// told nothing.
struct MCUEAPlugin::Observers {
    MCUEAPlugin *owner = nullptr;
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("com.ovrin.ProfilePolicyPlugin");
    int carrierToken = -1, lockToken = -1;
    bool sim = false;
};

MCUEAPlugin::MCUEAPlugin() : observers_(std::make_shared<Observers>()), lockState_([] { return platform::keystore::deviceLockState(); }) {
    observers_->owner = this;
    logger().notice("MCUEAPlugin initialized.");
}

MCUEAPlugin::~MCUEAPlugin() {
    auto o = observers_;
    o->queue->sync([o] {
        if (o->carrierToken >= 0) platform::notify::cancel(o->carrierToken);
        if (o->lockToken >= 0) platform::notify::cancel(o->lockToken);
        if (o->sim) telephony::NotificationCenter::defaultCenter().removeObservers(o.get());
        o->owner = nullptr;
    });
}

void MCUEAPlugin::setLockStateQuery(std::function<int()> query) { lockState_ = std::move(query); }

void MCUEAPlugin::install() {
    for (const char *path : {kGlobalPreferences, kManagedPreferences, kDiagnosticLogs}) giveToMobile(path);
    platform::dispatch::Queue::global()->async([] {
        giveContentsToMobile(kManagedPreferences);
        giveContentsToMobile(kDiagnosticLogs);
    });
    auto o = observers_;
    std::weak_ptr<Observers> weak = o;
    // Each handler runs on the observers' queue, where the plug-in's end
    // waits for it.
    auto reach = [weak](void (*call)(MCUEAPlugin &, const Value &)) {
        return [weak, call](const Value &info) {
            auto s = weak.lock();
            if (s && s->owner) call(*s->owner, info);
        };
    };
    auto sim = reach([](MCUEAPlugin &p, const Value &info) { p.simStatusChanged(info); });
    auto carrier = reach([](MCUEAPlugin &p, const Value &) { p.newCarrier(); });
    auto lock = reach([](MCUEAPlugin &p, const Value &) { p.lockStatusChanged(); });
    o->queue->sync([&] {
        telephony::followSIMNotifications();
        telephony::NotificationCenter::defaultCenter().addObserver(
            std::string(telephony::kCTSIMSupportSIMStatusChangeNotification),
            [sim](const platform::notify::Notification &n) { sim(n.userInfo); }, o.get(), o->queue);
        o->sim = true;
        platform::notify::registerDispatch(telephony::kCTNewCarrierNotification, &o->carrierToken, o->queue,
                                           [carrier](int) { carrier(Value()); });
        platform::notify::registerDispatch(platform::keystore::kLockStatusNotification, &o->lockToken, o->queue,
                                           [lock](int) { lock(Value()); });
    });
    mc::MCProfileConnection::sharedConnection().performBootTimeChecks();
}

void MCUEAPlugin::simStatusChanged(const Value &userInfo) {
    const Value *status = userInfo.get(telephony::kCTSIMSupportSIMStatus);
    const std::string *text = status ? status->asString() : nullptr;
    if (text && *text == telephony::kCTSIMSupportSIMStatusReady) {
        logger().notice("SIM is now ready.");
    } else if (text && *text == telephony::kCTSIMSupportSIMStatusNotInserted) {
        logger().notice("SIM has been removed.");
    } else {
        logger().debug("Ignoring SIM notification with user info: %@", userInfo);
        return;
    }
    mc::MCProfileConnection::sharedConnection().checkCarrierProfile();
}

void MCUEAPlugin::newCarrier() {
    logger().notice("New carrier detected.");
    mc::MCProfileConnection::sharedConnection().checkCarrierProfile();
}

void MCUEAPlugin::lockStatusChanged() {
    logger().notice("Lock status changed.");
    const int state = lockState_();
    if (state != platform::keystore::kDeviceLockStateUnlocked && state != platform::keystore::kDeviceLockStateNoPasscode) return;
    if (mc::MCRestrictionManager::sharedManager().effectiveRestrictedBoolForSetting(mc::MCFeaturePasscodeRequired) !=
        mc::MCRestrictedBoolExplicitYes)
        return;
    platform::dispatch::Queue::main()->after(kUnlockNoticeDelay,
                                             [] { mc::MCProfileConnection::sharedConnection().ravavuDeviceUnlocked(); });
}

// The instance record the agent's plug-in interface reads.

namespace {

std::atomic<int> &instances() {
    static std::atomic<int> n{0};
    return n;
}

struct Instance {
    launch::EventAgentPlugInInterface *table;
    std::string factoryID;
    std::atomic<uint32_t> references{1};
    MCUEAPlugin *plugIn;
};

uint32_t addRef(void *self) { return ++static_cast<Instance *>(self)->references; }

uint32_t release(void *self) {
    auto *instance = static_cast<Instance *>(self);
    const uint32_t left = --instance->references;
    if (left == 0) {
        delete instance->plugIn;
        delete instance;
        --instances();
    }
    return left;
}

int32_t queryInterface(void *self, const char *interfaceID, void **out) {
    logger().info("Querying interface");
    if (interfaceID && (std::strcmp(interfaceID, launch::kEventAgentPlugInInterfaceID) == 0 ||
                        std::strcmp(interfaceID, launch::kPlugInBaseInterfaceID) == 0)) {
        addRef(self);
        *out = self;
        return launch::kPlugInResultOK;
    }
    *out = nullptr;
    return launch::kPlugInResultNoInterface;
}

void install(void *self) { static_cast<Instance *>(self)->plugIn->install(); }

launch::EventAgentPlugInInterface kTable{nullptr, queryInterface, addRef, release, install};

}  // namespace

void *ZuzuDudovIzeruFactory(void *, const char *typeUUID) {
    logger().info("Factory called");
    if (!typeUUID || std::strcmp(typeUUID, launch::kEventAgentPlugInType) != 0) return nullptr;
    auto *instance = new Instance{&kTable, kProfilePolicyFactoryID, {1}, new MCUEAPlugin};
    ++instances();
    return instance;
}

int profilePolicyInstanceCount() { return instances().load(); }

MCUEAPlugin *profilePolicyPlugInOf(void *instance) { return instance ? static_cast<Instance *>(instance)->plugIn : nullptr; }

}  // namespace sys
