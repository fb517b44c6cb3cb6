#pragma once
// Sends one file, the pairing-log archive, to a phone that is not paired
// with the device: the device takes the LE peripheral role, advertises a
// service under a random five-digit name, pairs with the phone by a shown
// passkey and streams the archive down the pipe the phone opens. It also
// runs the collection and compression that make the archive. The pairing
// is for this transfer only and is undone at clean-up; the paired-device
// registry is never touched.
//
// Wire format on the pipe: the archive's bytes, first to last, in writes of
// at most 1024 bytes, nothing around them. A write the stream takes only
// part of keeps the rest for the next space-available event.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bluetooth/le_peripheral.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace companion {

// Each stage, on the main queue.
class KWFileTransferControllerDelegate {
  public:
    virtual ~KWFileTransferControllerDelegate() = default;
    virtual void gatheringFiles() = 0;
    virtual void compressingFiles() = 0;
    virtual void beganDiscovering() = 0;
    virtual void generatedPasskey(int64_t passkey) = 0;
    virtual void didBeginAdvertisingWithName(const std::string &name) = 0;
    virtual void pairingFailed() = 0;
    virtual void retryingPairing() = 0;
    virtual void didCompletePairing() = 0;
    virtual void didUnpair() = 0;
    virtual void cleanup() = 0;
    virtual void pipeDidDisconnect() = 0;
    virtual void transferingFiles() = 0;
    virtual void transferDone() = 0;
    virtual void transferFailed() = 0;
};

inline constexpr const char *KWRadixReporterEndpointName = "radixReporterEndpoint";
inline constexpr size_t KWFileTransferChunkSize = 1024;

class KWFileTransferController : public std::enable_shared_from_this<KWFileTransferController>,
                                 public platform::bluetooth::PeripheralManagerDelegate,
                                 public platform::bluetooth::PairingAgentDelegate,
                                 public platform::bluetooth::PipeManagerDelegate,
                                 public platform::bluetooth::StreamDelegate {
  public:
    // The Bluetooth managers deliver on queue (the main queue when null).
    KWFileTransferController(const std::string &serviceUUIDString, std::shared_ptr<platform::dispatch::Queue> queue);
    ~KWFileTransferController() override;

    void generateFreshAdvertisingName();
    // Collects, compresses, then starts the Bluetooth stage; returns at once.
    void collectFilesAndBeginTransfer();
    // On the background queue.
    void compressFiles();
    // Refuses the phone's pairing request.
    void cancel();
    void cleanup();
    void reportError();
    void transferDone();
    void transferFailed();

    bool didFinishTransfer() const { return didFinishTransfer_; }
    bool didFailTransfer() const { return didFailTransfer_; }
    bool phoneDidRequestPair() const { return phoneDidRequestPair_; }
    bool pairingCompleted() const { return pairingCompleted_; }
    bool transferStarted() const { return transferStarted_; }
    const std::string &advertisingName() const { return advertisingName_; }
    const std::string &serviceString() const { return serviceString_; }
    int32_t failedAttempts() const { return failedAttempts_; }
    std::shared_ptr<KWFileTransferControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<KWFileTransferControllerDelegate> d) { delegate_ = std::move(d); }
    void setFileCollectionHandler(std::function<void()> h) { fileCollectionHandler_ = std::move(h); }
    void setFileCleanupHandler(std::function<void()> h) { fileCleanupHandler_ = std::move(h); }
    const std::string &sourceFilePath() const { return sourceFilePath_; }
    void setSourceFilePath(const std::string &p) { sourceFilePath_ = p; }
    const std::string &compressedFilePath() const { return compressedFilePath_; }
    void setCompressedFilePath(const std::string &p) { compressedFilePath_ = p; }

    // The Bluetooth stack's events.
    void peripheralManagerDidUpdateState(platform::bluetooth::PeripheralManager &manager) override;
    void peripheralManagerDidAddService(platform::bluetooth::PeripheralManager &manager, const std::string &uuid,
                                        const platform::Error *error) override;
    void peripheralManagerDidStartAdvertising(platform::bluetooth::PeripheralManager &manager,
                                              const platform::Error *error) override;
    void pairingAgentPeerDidRequestPairing(platform::bluetooth::PairingAgent &agent, const std::string &peer,
                                           int64_t type, uint32_t passkey) override;
    void pairingAgentPeerDidCompletePairing(platform::bluetooth::PairingAgent &agent, const std::string &peer) override;
    void pairingAgentPeerDidFailToCompletePairing(platform::bluetooth::PairingAgent &agent, const std::string &peer,
                                                  const platform::Error &error) override;
    void pairingAgentPeerDidUnpair(platform::bluetooth::PairingAgent &agent, const std::string &peer) override;
    void pipeManagerDidUpdateState(platform::bluetooth::PipeManager &manager) override;
    void pipeManagerDidRegisterEndpoint(platform::bluetooth::PipeManager &manager, const std::string &name,
                                        const platform::Error *error) override;
    void pipeManagerDidUnregisterEndpoint(platform::bluetooth::PipeManager &manager, const std::string &name) override;
    void pipeManagerDidConnectPipe(platform::bluetooth::PipeManager &manager,
                                   const std::shared_ptr<platform::bluetooth::Pipe> &pipe) override;
    void pipeManagerDidDisconnectPipe(platform::bluetooth::PipeManager &manager,
                                      const std::shared_ptr<platform::bluetooth::Pipe> &pipe,
                                      const platform::Error *error) override;
    void streamHandleEvent(platform::bluetooth::OutputStream &stream, platform::bluetooth::StreamEvent event) override;

  private:
    void beginBluetoothStage();
    void sendNextChunk();
    // Queues the notification to the delegate on the main queue (waiting for it when asked).
    void tell(void (KWFileTransferControllerDelegate::*what)(), bool wait = false);
    void tellWith(std::function<void(KWFileTransferControllerDelegate &)> what);

    std::atomic<bool> didFinishTransfer_{false}, didFailTransfer_{false};
    bool phoneDidRequestPair_ = false, pairingCompleted_ = false, transferStarted_ = false;
    // Once either is set, the Bluetooth stage never starts.
    std::atomic<bool> cleanedUp_{false}, compressionFailed_{false};
    std::weak_ptr<KWFileTransferControllerDelegate> delegate_;
    std::function<void()> fileCollectionHandler_, fileCleanupHandler_;
    std::string sourceFilePath_, compressedFilePath_, advertisingName_, serviceString_;
    std::shared_ptr<platform::bluetooth::PeripheralManager> peripheralManager_;
    std::shared_ptr<platform::bluetooth::PairingAgent> pairingAgent_;
    std::string phonePeer_;
    std::shared_ptr<platform::bluetooth::PipeManager> pipeManager_;
    std::shared_ptr<platform::bluetooth::Pipe> transportPipe_;
    std::shared_ptr<platform::bluetooth::OutputStream> outputStream_;
    int fileHandle_ = -1;
    // Bytes read but not yet taken by the stream.
    std::vector<uint8_t> unsent_;
    size_t unsentAt_ = 0;
    int32_t failedAttempts_ = 0;
    std::shared_ptr<platform::dispatch::Queue> queue_;
};

}  // namespace companion
