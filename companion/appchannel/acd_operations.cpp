#include "companion/appchannel/acd_operations.h"

#include <thread>

#include "platform/appregistry/app_registry.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"

namespace companion {

using platform::Error;

namespace {

const platform::log::Handle &opLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.appchanneld", "operations");
    return *h;
}

class RegistrySource : public ACDPairingSource {
  public:
    static ACDPairedDevice convert(const platform::pairing::TRDevice &d) {
        using namespace platform::pairing;
        ACDPairedDevice out;
        out.identifier = d.identifier();
        if (auto p = d.pairingID()) out.pairingID = p->string();
        out.internalInstall = d.valueForProperty(TRDevicePropertyIsInternalInstall).boolValue();
        out.hardwareModel = d.valueForProperty(TRDevicePropertyHardwareModel).stringValue();
        out.productType = d.valueForProperty(TRDevicePropertyProductType).stringValue();
        out.systemName = d.valueForProperty(TRDevicePropertySystemName).stringValue();
        out.systemVersion = d.valueForProperty(TRDevicePropertySystemVersion).stringValue();
        out.systemBuildVersion = d.valueForProperty(TRDevicePropertySystemBuildVersion).stringValue();
        out.name = d.valueForProperty(TRDevicePropertyName).stringValue();
        return out;
    }
    std::optional<ACDPairedDevice> getActivePairedDevice() override {
        auto d = platform::pairing::TRPairedDeviceRegistry::sharedInstance()->getActivePairedDevice();
        if (!d) return std::nullopt;
        return convert(*d);
    }
    std::optional<std::vector<ACDPairedDevice>> getPairedDevices() override {
        std::vector<ACDPairedDevice> out;
        for (auto &d : platform::pairing::TRPairedDeviceRegistry::sharedInstance()->getPairedDevices())
            out.push_back(convert(*d));
        return out;
    }
    std::optional<std::string> pairingIDForBTDeviceID(const std::string &bluetoothID) override {
        auto d = platform::pairing::TRPairedDeviceRegistry::sharedInstance()->deviceForBTDeviceID(bluetoothID);
        if (!d || !d->pairingID()) return std::nullopt;
        return d->pairingID()->string();
    }
};

}  // namespace

std::shared_ptr<ACDPairingSource> ACDRegistryPairingSource() {
    static auto *source = new std::shared_ptr<ACDPairingSource>(std::make_shared<RegistrySource>());
    return *source;
}

ACDAsyncOperation::ACDAsyncOperation(std::weak_ptr<ACDOperationDelegate> delegate, ACDSleeper sleeper)
    : delegate_(std::move(delegate)), sleeper_(std::move(sleeper)) {
    if (!sleeper_) sleeper_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

ACDAsyncOperation::~ACDAsyncOperation() { finish(); }

void ACDAsyncOperation::start() {
    if (isCancelled()) return finish();
    doWork();
}

// Attempts run in a loop on this thread rather than by recursion, so the
// retry policy never deepens the stack.
void ACDAsyncOperation::doWork() {
    for (;;) {
        if (isCancelled()) return finish();
        retry_ = false;
        doWorkWithCompletionHandler([this](const std::optional<Error> &error, const std::string &description) {
            if (isCancelled()) return finish();
            if (!error) return;
            opLog().error("%s due to %@", description, *error);
            if (retryCount_ != 4) {
                ++retryCount_;
                sleeper_(std::chrono::seconds(retryCount_.load()));
                retry_ = true;
                return;
            }
            opLog().error("error %s. Already retried max times", description);
            failed_ = true;
            finish();
        });
        if (!retry_) return;
    }
}

void ACDAsyncOperation::finish() {
    if (finished_.exchange(true)) return;
    done_.set_value();
}

void ACDAsyncOperation::waitUntilFinished() { doneFuture_.wait(); }

ACDRetrievePairedListOperation::ACDRetrievePairedListOperation(std::weak_ptr<ACDOperationDelegate> delegate,
                                                               std::shared_ptr<ACDPairingSource> source,
                                                               std::shared_ptr<platform::dispatch::Queue> resultQueue,
                                                               ACDSleeper sleeper)
    : ACDAsyncOperation(std::move(delegate), std::move(sleeper)), source_(std::move(source)),
      resultQueue_(std::move(resultQueue)) {}

std::string ACDRetrievePairedListOperation::pairedDeviceInformationForDevice(const ACDPairedDevice &d) {
    return platform::format("%s: %s, %s, \"%s\"", d.internalInstall ? "Internal" : "Production",
                            platform::format("%s (%s)", d.hardwareModel, d.productType),
                            platform::format("%s %s (%s)", d.systemName, d.systemVersion, d.systemBuildVersion),
                            d.name);
}

void ACDRetrievePairedListOperation::doWorkWithCompletionHandler(
    const std::function<void(const std::optional<Error> &, const std::string &)> &completion) {
    opLog().debug("%s", "-[ACDRetrievePairedListOperation doWorkWithCompletionHandler:]");
    if (isCancelled()) return finish();
    auto active = source_->getActivePairedDevice();
    auto list = source_->getPairedDevices();
    std::optional<std::string> pairingID, information;
    std::optional<std::set<std::string>> pairingIDs;
    if (active && list) {
        bool contains = false;
        for (auto &d : *list) contains = contains || d.identifier == active->identifier;
        if (!contains) {
            if (isCancelled()) return finish();
            return completion(Error::make(platform::kPOSIXErrorDomain, 35,
                                          "getPairedDevices does not contain getActivePairedDevice"),
                              "getPairedDevices does not contain getActivePairedDevice");
        }
        if (isCancelled()) return finish();
        std::set<std::string> ids;
        bool missing = !active->pairingID;
        for (auto &d : *list) {
            if (isCancelled()) return finish();
            if (d.pairingID) ids.insert(*d.pairingID);
            else missing = true;
        }
        // A device without a pairing identifier is the registry's fault, not
        // ours: it counts as a failed attempt instead of ending the daemon.
        if (missing) {
            const std::string text = platform::format("%s: %s cannot be nil.", name(), "pairingID");
            opLog().fault("EXCEPTION: %s", text);
            return completion(Error::make(platform::kPOSIXErrorDomain, 22, text), text);
        }
        paired_ = true;
        pairingID = active->pairingID;
        information = pairedDeviceInformationForDevice(*active);
        pairingIDs = std::move(ids);
    }
    std::weak_ptr<ACDAsyncOperation> weak = shared_from_this();
    const bool paired = paired_;
    resultQueue_->async([weak, paired, pairingID, information, pairingIDs] {
        auto self = std::static_pointer_cast<ACDRetrievePairedListOperation>(weak.lock());
        if (!self) return;
        if (!self->isCancelled())
            if (auto d = self->delegate_.lock())
                d->onqueueRetrievedPairingStateIsPairedPairingIDPairedDeviceInformationPairedDevicesPairingIDs(
                    paired, pairingID, information, pairingIDs);
        self->finish();
    });
}

ACDRetrieveInstalledAppsListOperation::ACDRetrieveInstalledAppsListOperation(std::weak_ptr<ACDOperationDelegate> delegate,
                                                                             ACDSleeper sleeper)
    : ACDAsyncOperation(std::move(delegate), std::move(sleeper)) {}

std::set<std::string> ACDRetrieveInstalledAppsListOperation::companionsWithWristApps() {
    std::set<std::string> out;
    for (auto &r : platform::appregistry::enumerateBundlesOfType(platform::appregistry::kBundleTypeInstalled))
        if (r.isApplication() && r.wristKitVersion > 1 && !r.companionAppIdentifier.empty())
            out.insert(r.companionAppIdentifier);
    return out;
}

void ACDRetrieveInstalledAppsListOperation::doWorkWithCompletionHandler(
    const std::function<void(const std::optional<Error> &, const std::string &)> &) {
    opLog().debug("%s", "-[ACDRetrieveInstalledAppsListOperation doWorkWithCompletionHandler:]");
    if (isCancelled()) return finish();
    auto set = companionsWithWristApps();
    if (auto d = delegate_.lock())
        d->onqueueRetrievedInstalledAppsListCurrentlyInstalledAppsMalvinApplicationsContainingZidizApp(platform::Value(),
                                                                                                       set);
    finish();
}

ACDRetrieveInitialStateOperation::ACDRetrieveInitialStateOperation(std::weak_ptr<ACDOperationDelegate> delegate,
                                                                   std::shared_ptr<ACDPairingSource> source,
                                                                   std::shared_ptr<platform::dispatch::Queue> resultQueue,
                                                                   ACDSleeper sleeper)
    : delegate_(std::move(delegate)), source_(std::move(source)), resultQueue_(std::move(resultQueue)),
      sleeper_(std::move(sleeper)) {}

void ACDRetrieveInitialStateOperation::cancel() {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    if (current_) current_->cancel();
}

void ACDRetrieveInitialStateOperation::main() {
    opLog().debug("%s", "-[ACDRetrieveInitialStateOperation main]");
    auto run = [&](const std::shared_ptr<ACDAsyncOperation> &op) {
        {
            std::lock_guard lock(mutex_);
            current_ = op;
            if (cancelled_) op->cancel();
        }
        op->start();
        op->waitUntilFinished();
    };
    auto paired = std::make_shared<ACDRetrievePairedListOperation>(delegate_, source_, resultQueue_, sleeper_);
    run(paired);
    std::shared_ptr<ACDRetrieveInstalledAppsListOperation> apps;
    if (paired->paired() && !cancelled_) {
        apps = std::make_shared<ACDRetrieveInstalledAppsListOperation>(delegate_, sleeper_);
        run(apps);
    }
    opLog().notice("pairedListOperation: %s", paired->name());
    opLog().notice("installedAppsListOperation: %s", apps ? apps->name() : std::string("(null)"));
    failed_ = paired->failed() || (apps && apps->failed()) || paired->isCancelled();
    std::lock_guard lock(mutex_);
    current_.reset();
}

}  // namespace companion
