#pragma once
// The retrieve operations of the system monitor: the pairing state and the
// phone apps that have a wrist app, each run on a serial operation queue
// with a fixed retry policy (five attempts, pauses of 1, 2, 3 and 4 s).

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

// A paired phone as the operations need it.
struct ACDPairedDevice {
    std::string identifier;
    std::optional<std::string> pairingID;
    bool internalInstall = false;
    std::string hardwareModel, productType, systemName, systemVersion, systemBuildVersion, name;
};

// Where the pairing state comes from: the paired-device registry, or a
// test's fixture.
class ACDPairingSource {
  public:
    virtual ~ACDPairingSource() = default;
    virtual std::optional<ACDPairedDevice> getActivePairedDevice() = 0;
    virtual std::optional<std::vector<ACDPairedDevice>> getPairedDevices() = 0;
    // The pairing identifier of the device with this Bluetooth identifier.
    virtual std::optional<std::string> pairingIDForBTDeviceID(const std::string &bluetoothID) = 0;
};
// The process's registry.
std::shared_ptr<ACDPairingSource> ACDRegistryPairingSource();

class ACDOperationDelegate {
  public:
    virtual ~ACDOperationDelegate() = default;
    virtual void onqueueRetrievedPairingStateIsPairedPairingIDPairedDeviceInformationPairedDevicesPairingIDs(
        bool paired, const std::optional<std::string> &pairingID, const std::optional<std::string> &information,
        const std::optional<std::set<std::string>> &pairingIDs) = 0;
    virtual void onqueueRetrievedInstalledAppsListCurrentlyInstalledAppsMalvinApplicationsContainingZidizApp(
        const platform::Value &installed, const std::set<std::string> &companions) = 0;
};

// Pauses between attempts; tests record them instead of waiting.
using ACDSleeper = std::function<void(std::chrono::seconds)>;

class ACDAsyncOperation : public std::enable_shared_from_this<ACDAsyncOperation> {
  public:
    virtual ~ACDAsyncOperation();
    // Runs the operation on the calling thread (the queue's) until it finishes.
    void start();
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    bool failed() const { return failed_; }
    bool isFinished() const { return finished_; }
    uint32_t retryCount() const { return retryCount_; }
    // Waits until the operation has finished.
    void waitUntilFinished();
    virtual std::string name() const = 0;

  protected:
    ACDAsyncOperation(std::weak_ptr<ACDOperationDelegate> delegate, ACDSleeper sleeper);
    // One attempt: finish() on success, or the error and its description.
    virtual void doWorkWithCompletionHandler(const std::function<void(const std::optional<platform::Error> &,
                                                                      const std::string &)> &completion) = 0;
    void finish();
    std::weak_ptr<ACDOperationDelegate> delegate_;

  private:
    void doWork();
    ACDSleeper sleeper_;
    std::atomic<bool> cancelled_{false}, failed_{false}, finished_{false}, retry_{false};
    std::atomic<uint32_t> retryCount_{0};
    std::promise<void> done_;
    std::shared_future<void> doneFuture_ = done_.get_future().share();
};

class ACDRetrievePairedListOperation : public ACDAsyncOperation {
  public:
    ACDRetrievePairedListOperation(std::weak_ptr<ACDOperationDelegate> delegate, std::shared_ptr<ACDPairingSource> source,
                                   std::shared_ptr<platform::dispatch::Queue> resultQueue, ACDSleeper sleeper);
    bool paired() const { return paired_; }
    std::string name() const override { return "ACDRetrievePairedListOperation"; }
    static std::string pairedDeviceInformationForDevice(const ACDPairedDevice &device);

  protected:
    void doWorkWithCompletionHandler(
        const std::function<void(const std::optional<platform::Error> &, const std::string &)> &completion) override;

  private:
    std::shared_ptr<ACDPairingSource> source_;
    std::shared_ptr<platform::dispatch::Queue> resultQueue_;
    std::atomic<bool> paired_{false};
};

class ACDRetrieveInstalledAppsListOperation : public ACDAsyncOperation {
  public:
    ACDRetrieveInstalledAppsListOperation(std::weak_ptr<ACDOperationDelegate> delegate, ACDSleeper sleeper);
    std::string name() const override { return "ACDRetrieveInstalledAppsListOperation"; }
    // Phone apps named by an installed wrist app of kit version above 1.
    static std::set<std::string> companionsWithWristApps();

  protected:
    void doWorkWithCompletionHandler(
        const std::function<void(const std::optional<platform::Error> &, const std::string &)> &completion) override;
};

// The pairing state, then, when paired, the app list.
class ACDRetrieveInitialStateOperation {
  public:
    ACDRetrieveInitialStateOperation(std::weak_ptr<ACDOperationDelegate> delegate,
                                     std::shared_ptr<ACDPairingSource> source,
                                     std::shared_ptr<platform::dispatch::Queue> resultQueue, ACDSleeper sleeper);
    void main();
    void cancel();
    bool failed() const { return failed_; }
    bool isCancelled() const { return cancelled_; }

  private:
    std::weak_ptr<ACDOperationDelegate> delegate_;
    std::shared_ptr<ACDPairingSource> source_;
    std::shared_ptr<platform::dispatch::Queue> resultQueue_;
    ACDSleeper sleeper_;
    std::mutex mutex_;
    std::shared_ptr<ACDAsyncOperation> current_;
    std::atomic<bool> failed_{false}, cancelled_{false};
};

}  // namespace companion
