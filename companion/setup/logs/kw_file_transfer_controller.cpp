#include "companion/setup/logs/kw_file_transfer_controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "companion/setup/app/setup_log.h"
#include "platform/archivecopier/zip_writer.h"
#include "platform/dispatch/runloop.h"

namespace companion {

using namespace platform;
namespace bt = platform::bluetooth;

KWFileTransferController::KWFileTransferController(const std::string &serviceUUIDString,
                                                   std::shared_ptr<dispatch::Queue> queue)
    : serviceString_(serviceUUIDString), queue_(std::move(queue)) {
    generateFreshAdvertisingName();
}

KWFileTransferController::~KWFileTransferController() {
    if (fileHandle_ >= 0) close(fileHandle_);
    if (outputStream_) outputStream_->close();
}

void KWFileTransferController::generateFreshAdvertisingName() {
    static constexpr char kAlphabet[] = "1234567890";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 9);
    std::string name;
    for (int i = 0; i < 5; ++i) name.push_back(kAlphabet[pick(device)]);
    advertisingName_ = name;
}

void KWFileTransferController::tell(void (KWFileTransferControllerDelegate::*what)(), bool wait) {
    std::weak_ptr<KWFileTransferControllerDelegate> weak = delegate_;
    auto block = [weak, what] {
        if (auto d = weak.lock()) ((*d).*what)();
    };
    if (!wait) dispatch::Queue::main()->async(block);
    else if (dispatch::Queue::main()->isCurrent())
        block();
    else
        dispatch::Queue::main()->sync(block);
}

void KWFileTransferController::tellWith(std::function<void(KWFileTransferControllerDelegate &)> what) {
    std::weak_ptr<KWFileTransferControllerDelegate> weak = delegate_;
    dispatch::Queue::main()->async([weak, what] {
        if (auto d = weak.lock()) what(*d);
    });
}

void KWFileTransferController::collectFilesAndBeginTransfer() {
    auto self = shared_from_this();
    dispatch::Queue::global()->async([self] {
        if (self->fileCollectionHandler_) {
            self->tell(&KWFileTransferControllerDelegate::gatheringFiles, true);
            self->fileCollectionHandler_();
        }
        self->compressFiles();
        if (self->fileCleanupHandler_) self->fileCleanupHandler_();
        std::weak_ptr<KWFileTransferController> weak = self;
        dispatch::Queue::main()->async([weak] {
            if (auto me = weak.lock()) me->beginBluetoothStage();
        });
    });
}

void KWFileTransferController::compressFiles() {
    tell(&KWFileTransferControllerDelegate::compressingFiles, true);
    auto failed = [this](const char *why) {
        KWSetupLog("%s", why);
        compressionFailed_ = true;
        std::weak_ptr<KWFileTransferController> weak = weak_from_this();
        auto report = [weak] {
            if (auto me = weak.lock()) me->reportError();
        };
        if (dispatch::Queue::main()->isCurrent()) report();
        else
            dispatch::Queue::main()->sync(report);
    };
    const int fd = open(compressedFilePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        failed("Could not create output file");
        return;
    }
    KWSetupLog("Beginning zip");
    archivecopier::ZipWriterOptions options;
    options.compressionOptions = "TryRecompress";
    options.uncompressBloatedFiles = true;
    options.noCache = true;
    options.noCentralDirectory = false;
    Error error;
    if (!archivecopier::writeZipArchive(fd, sourceFilePath_, options, &error)) failed("Could not create zip file");
    else
        KWSetupLog("Created zip file");
    close(fd);
    KWSetupLog("Closed file");
}

// On the main queue, once collection and compression are over.
void KWFileTransferController::beginBluetoothStage() {
    if (cleanedUp_ || compressionFailed_) {
        KWSetupLog("Not starting the transfer: %s", cleanedUp_ ? "cleaned up" : "the archive was not made");
        return;
    }
    KWSetupLog("Transferring %@", compressedFilePath_);
    fileHandle_ = open(compressedFilePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    auto self = shared_from_this();
    peripheralManager_ = bt::PeripheralManager::create(std::weak_ptr<bt::PeripheralManagerDelegate>(self), queue_);
    pipeManager_ = bt::PipeManager::create(std::weak_ptr<bt::PipeManagerDelegate>(self), queue_);
}

void KWFileTransferController::cancel() {
    if (!pairingAgent_ || phonePeer_.empty()) return;
    pairingAgent_->respondToPairingRequest(phonePeer_, bt::kPairingTypePasskeyEntry, false, Value());
}

void KWFileTransferController::cleanup() {
    cleanedUp_ = true;
    tell(&KWFileTransferControllerDelegate::cleanup);
    KWSetupLog("Cleaning up");
    KWSetupLog("%s", std::string(30, 'v'));
    if (fileHandle_ >= 0) {
        close(fileHandle_);
        fileHandle_ = -1;
        KWSetupLog("_fileHandle cleanup");
    }
    if (transportPipe_) {
        if (outputStream_) {
            outputStream_->close();
            outputStream_->removeFromRunLoop(dispatch::RunLoop::main());
            outputStream_->setDelegate({});
        }
        outputStream_.reset();
        transportPipe_.reset();
        KWSetupLog("_transportPipe cleanup");
    }
    if (pipeManager_) {
        pipeManager_->setDelegate({});
        pipeManager_->unregisterAllEndpoints();
        pipeManager_.reset();
        KWSetupLog("_pipeManager cleanup");
    }
    if (!phonePeer_.empty() && pairingAgent_) {
        pairingAgent_->unpairPeer(phonePeer_);
        pairingAgent_->setDelegate({});
        pairingAgent_.reset();
        phonePeer_.clear();
        KWSetupLog("_phonePeer cleanup");
    }
    if (peripheralManager_) {
        if (peripheralManager_->isAdvertising()) peripheralManager_->stopAdvertising();
        peripheralManager_->setDelegate({});
        peripheralManager_.reset();
        KWSetupLog("_peripheralManager cleanup");
    }
    unsent_.clear();
    unsentAt_ = 0;
    KWSetupLog("%s", std::string(30, '^'));
    KWSetupLog("Done cleaning up");
}

void KWFileTransferController::reportError() {
    if (didFinishTransfer_ || didFailTransfer_) return;
    KWSetupLog("Report Error");
    transferFailed();
}

void KWFileTransferController::transferDone() {
    didFinishTransfer_ = true;
    tell(&KWFileTransferControllerDelegate::transferDone);
}

void KWFileTransferController::transferFailed() {
    didFailTransfer_ = true;
    tell(&KWFileTransferControllerDelegate::transferFailed);
}

// --- The Bluetooth stage ---

void KWFileTransferController::peripheralManagerDidUpdateState(bt::PeripheralManager &manager) {
    if (manager.state() != bt::kManagerStatePoweredOn) {
        KWSetupLog("Peripheral changed to state: %ld", long(manager.state()));
        reportError();
        return;
    }
    KWSetupLog("Peripheral manager powered on");
    tell(&KWFileTransferControllerDelegate::beganDiscovering);
    pairingAgent_ = manager.sharedPairingAgent();
    if (pairingAgent_) pairingAgent_->setDelegate(std::weak_ptr<bt::PairingAgentDelegate>(shared_from_this()));
    manager.addService(serviceString_);
}

void KWFileTransferController::peripheralManagerDidAddService(bt::PeripheralManager &manager, const std::string &,
                                                              const Error *error) {
    if (error) {
        KWSetupLog("Peripheral manager encountered error addings service: %@", error->localizedDescription());
        reportError();
        return;
    }
    manager.startAdvertising(Value(Value::Dictionary{{"serviceUUIDs", Value(Value::Array{Value(serviceString_)})},
                                                     {"localName", Value(advertisingName_)}}));
}

void KWFileTransferController::peripheralManagerDidStartAdvertising(bt::PeripheralManager &, const Error *error) {
    const std::string name = advertisingName_;
    tellWith([name](KWFileTransferControllerDelegate &d) { d.didBeginAdvertisingWithName(name); });
    if (error) {
        KWSetupLog("Peripheral manager did start advertising failed with error: %@", error->localizedDescription());
        reportError();
    }
}

void KWFileTransferController::pipeManagerDidUpdateState(bt::PipeManager &manager) {
    if (manager.state() != bt::kManagerStatePoweredOn) {
        KWSetupLog("Scalable pipe manager did update state to: %ld", long(manager.state()));
        reportError();
        return;
    }
    manager.registerEndpoint(KWRadixReporterEndpointName, 0, 2);
}

void KWFileTransferController::pipeManagerDidRegisterEndpoint(bt::PipeManager &, const std::string &name,
                                                              const Error *error) {
    if (!error) return;
    KWSetupLog("Scalable pipe manager did fail to register endpoint %@: %@", name, error->localizedDescription());
    reportError();
}

void KWFileTransferController::pipeManagerDidUnregisterEndpoint(bt::PipeManager &, const std::string &name) {
    KWSetupLog("Scalable pipe manager did unregister endpoint %@", name);
    reportError();
}

void KWFileTransferController::pairingAgentPeerDidRequestPairing(bt::PairingAgent &agent, const std::string &peer,
                                                                 int64_t type, uint32_t passkey) {
    phoneDidRequestPair_ = true;
    phonePeer_ = peer;
    // The passkey is shown on the screen, never logged.
    KWSetupLog("Pairing agent peer (%@) requested pairing of type %ld", peer, long(type));
    const int64_t shown = passkey;
    tellWith([shown](KWFileTransferControllerDelegate &d) { d.generatedPasskey(shown); });
    agent.respondToPairingRequest(peer, bt::kPairingTypePasskeyEntry, true,
                                  Value(Value::Dictionary{{bt::kPairingAgentPasskeyKey, Value(shown)}}));
}

void KWFileTransferController::pairingAgentPeerDidCompletePairing(bt::PairingAgent &, const std::string &peer) {
    KWSetupLog("Pairing agent peer (%@) did complete pairing", peer);
    pairingCompleted_ = true;
    tell(&KWFileTransferControllerDelegate::didCompletePairing);
}

void KWFileTransferController::pairingAgentPeerDidFailToCompletePairing(bt::PairingAgent &, const std::string &peer,
                                                                        const Error &error) {
    tell(&KWFileTransferControllerDelegate::pairingFailed);
    const int64_t code = error.code();
    if (code == bt::kPairingErrorConnectionTimeout || code == bt::kPairingErrorPasskeyIncorrect) {
        ++failedAttempts_;
        if (failedAttempts_ <= 2) {
            KWSetupLog("Pairing agent peer (%@) did fail to complete pairing because of error (%@) attempting again", peer,
                       code == bt::kPairingErrorConnectionTimeout ? "Connection Timeout" : "Passcode Incorrect");
            tell(&KWFileTransferControllerDelegate::retryingPairing);
            return;
        }
    }
    KWSetupLog("Pairing agent peer (%@) did fail to complete pairing with error (%ld)", peer, long(code));
    reportError();
}

void KWFileTransferController::pairingAgentPeerDidUnpair(bt::PairingAgent &, const std::string &peer) {
    KWSetupLog("Pairing agent peer (%@) did unpair", peer);
    tell(&KWFileTransferControllerDelegate::didUnpair);
    reportError();
}

void KWFileTransferController::pipeManagerDidConnectPipe(bt::PipeManager &, const std::shared_ptr<bt::Pipe> &pipe) {
    if (transportPipe_) {
        KWSetupLog("Pipe manager connected pipe but transport pipe already exists");
        return;
    }
    if (!pipe) return;
    KWSetupLog("Scalable pipe manager did connect pipe");
    transferStarted_ = true;
    tell(&KWFileTransferControllerDelegate::transferingFiles);
    transportPipe_ = pipe;
    outputStream_ = pipe->output();
    if (outputStream_) {
        outputStream_->setDelegate(std::weak_ptr<bt::StreamDelegate>(shared_from_this()));
        outputStream_->scheduleInRunLoop(dispatch::RunLoop::main());
        outputStream_->open();
    }
    if (peripheralManager_) peripheralManager_->stopAdvertising();
}

void KWFileTransferController::pipeManagerDidDisconnectPipe(bt::PipeManager &, const std::shared_ptr<bt::Pipe> &,
                                                            const Error *) {
    tell(&KWFileTransferControllerDelegate::pipeDidDisconnect);
    if (transportPipe_) reportError();
}

void KWFileTransferController::streamHandleEvent(bt::OutputStream &stream, bt::StreamEvent event) {
    if (event == bt::kStreamEventHasSpaceAvailable) {
        if (&stream == outputStream_.get()) sendNextChunk();
        return;
    }
    if (event == bt::kStreamEventErrorOccurred) {
        KWSetupLog("Handle stream event called with event: %lu", static_cast<unsigned long>(event));
        reportError();
    }
}

// One write per space-available event: what the last write left, or the
// next chunk of the archive.
void KWFileTransferController::sendNextChunk() {
    if (unsentAt_ >= unsent_.size()) {
        unsent_.resize(KWFileTransferChunkSize);
        ssize_t n = fileHandle_ >= 0 ? read(fileHandle_, unsent_.data(), unsent_.size()) : -1;
        while (n < 0 && errno == EINTR) n = read(fileHandle_, unsent_.data(), unsent_.size());
        if (n < 0) {
            unsent_.clear();
            unsentAt_ = 0;
            KWSetupLog("could not read the archive");
            reportError();
            return;
        }
        unsent_.resize(size_t(n));
        unsentAt_ = 0;
        if (n == 0) {
            KWSetupLog("Reached end of file");
            transferDone();
            return;
        }
    }
    const ssize_t written = outputStream_->write(unsent_.data() + unsentAt_, unsent_.size() - unsentAt_);
    if (written < 0) {
        if (outputStream_->streamStatus() == bt::kStreamStatusError) {
            KWSetupLog("could not send data: %@", outputStream_->streamError().localizedDescription());
            reportError();
        }
        return;
    }
    unsentAt_ += size_t(written);
}

}  // namespace companion
