#include "companion/setup/logs/kw_radix_reporter_controller.h"

#include <filesystem>
#include <fstream>

#include "companion/setup/flow/setup_controller.h"
#include "companion/setup/pairing/kw_pairing_registry.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/diagnosis/diagnosis_service.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/paths/paths.h"
#include "platform/pairing/tr_constants.h"
#include "platform/setuplink/setup_link_constants.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The diagnosis service may take long to gather everything.
constexpr auto kTroveshotTimeout = 300s;

std::shared_ptr<KWPairingRegistry> registryOf() {
    auto flow = SetupController::currentSetupController();
    if (flow && flow->registry()) return flow->registry();
    return KWPairingRegistry::system();
}

// Hands the transfer's stages to the screen, which it does not keep alive.
class Forwarder : public KWFileTransferControllerDelegate {
  public:
    explicit Forwarder(std::weak_ptr<runtime::QFObject> screen) : screen_(std::move(screen)) {}
    void gatheringFiles() override { with(&KWRadixReporterController::gatheringFiles); }
    void compressingFiles() override { with(&KWRadixReporterController::compressingFiles); }
    void beganDiscovering() override { with(&KWRadixReporterController::beganDiscovering); }
    void generatedPasskey(int64_t passkey) override {
        if (auto s = runtime::cast<KWRadixReporterController>(screen_.lock())) s->generatedPasskey(passkey);
    }
    void didBeginAdvertisingWithName(const std::string &) override {}
    void pairingFailed() override { with(&KWRadixReporterController::pairingFailed); }
    void retryingPairing() override { with(&KWRadixReporterController::retryingPairing); }
    void didCompletePairing() override { with(&KWRadixReporterController::didCompletePairing); }
    void didUnpair() override { with(&KWRadixReporterController::didUnpair); }
    void cleanup() override { with(&KWRadixReporterController::cleanupStage); }
    void pipeDidDisconnect() override {}
    void transferingFiles() override { with(&KWRadixReporterController::transferingFiles); }
    void transferDone() override { with(&KWRadixReporterController::transferDone); }
    void transferFailed() override { with(&KWRadixReporterController::transferFailed); }

  private:
    void with(void (KWRadixReporterController::*what)()) {
        if (auto s = runtime::cast<KWRadixReporterController>(screen_.lock())) ((*s).*what)();
    }
    std::weak_ptr<runtime::QFObject> screen_;
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(KWRadixReporterController) {
    c.method<&KWRadixReporterController::init>("init");
    c.method<&KWRadixReporterController::titleString>("titleString");
    c.method<&KWRadixReporterController::viewDidLoad>("viewDidLoad");
    c.method<&KWRadixReporterController::viewDidAppear>("viewDidAppear:");
    c.method<&KWRadixReporterController::viewWillDisappear>("viewWillDisappear:");
    c.method<&KWRadixReporterController::cancel>("cancel:");
    c.method<&KWRadixReporterController::setCanDismiss>("setCanDismiss:");
}

Id KWRadixReporterController::init() {
    Id self = runtime::sendSuper<Id()>(KWCenteredTextViewController::runtimeClass(), this, "init"_sel);
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    forwarder_ = std::make_shared<Forwarder>(weak);
    transferController_ = std::make_shared<KWFileTransferController>(setuplink::KWRadixReporterServiceUUIDString, nullptr);
    transferController_->setDelegate(forwarder_);
    transferController_->setSourceFilePath(paths::resolve(KWRadixReporterLogFolder));
    transferController_->setCompressedFilePath(paths::resolve(KWRadixReporterArchivePath));
    transferController_->setFileCollectionHandler([weak] {
        auto screen = runtime::cast<KWRadixReporterController>(weak.lock());
        KWRadixReporterLog("Running File Collection Handler");
        if (!screen) return;
        screen->clearPairingLogs();
        screen->createBuildStringFile();
        std::optional<std::string> troveshot = screen->createTroveshot();
        std::vector<std::string> files;
        if (troveshot) files.push_back(*troveshot);
        files.push_back(paths::resolve(setuplink::KWRadixReporterQuibBuildStringPath));
        screen->unifyPairingLogsFromDirectoriesFiles({paths::resolve(KWRadixReporterRegistryStatePath)}, files);
    });
    transferController_->setFileCleanupHandler([weak] {
        KWRadixReporterLog("Running File Cleanup Handler");
        if (auto screen = runtime::cast<KWRadixReporterController>(weak.lock())) screen->removeBuildStringFile();
    });
    return self;
}

KWRadixReporterController::~KWRadixReporterController() { stopObserving(); }

void KWRadixReporterController::stopObserving() {
    for (auto t : tokens_) notify::Center::defaultCenter().removeObserver(t);
    tokens_.clear();
}

void KWRadixReporterController::show(const std::string &text) {
    if (titleLabel()) titleLabel()->setText(text);
    runtime::send<void>(this, "updateLayout"_sel);
}

std::string KWRadixReporterController::statusText() const { return titleLabel() ? titleLabel()->text() : std::string(); }

void KWRadixReporterController::viewDidLoad() {
    runtime::sendSuper<void()>(KWCenteredTextViewController::runtimeClass(), this, "viewDidLoad"_sel);
    navigationItem()->setLeftBarButtonItem(nullptr);
    KWHideBackButton(selfOf(this));
    navigationItem()->setRightBarButtonItem(make<UIBarButtonItem>(
        UIBarButtonItem::runtimeClass(), "initWithTitle:style:target:action:"_sel, std::string("Cancel"), int64_t(0),
        Id(selfOf(this)), std::string("cancel:")));
    transferController_->collectFilesAndBeginTransfer();
}

void KWRadixReporterController::viewDidAppear(bool animated) {
    runtime::sendSuper<void(bool)>(KWCenteredTextViewController::runtimeClass(), this, "viewDidAppear:"_sel, animated);
    std::weak_ptr<runtime::QFObject> weak = shared_from_this();
    if (tokens_.empty())
        for (const char *name : {pairing::TRPairedDeviceRegistryDeviceDidFailToPairNotification,
                                 pairing::TRPairedDeviceRegistryDeviceDidUnpairNotification})
            tokens_.push_back(notify::Center::defaultCenter().addObserver(
                name, nullptr, nullptr, [weak](const notify::Notification &n) {
                    // The screen's state lives on the main queue.
                    dispatch::Queue::main()->async([weak, n] {
                        if (auto s = runtime::cast<KWRadixReporterController>(weak.lock())) s->unpairFinishedNotification(n);
                    });
                }));
    auto registry = registryOf();
    if (registry && registry->status() == pairing::TRStatusIdle) {
        unpairFinished_ = true;
        return;
    }
    KWRadixReporterLog("Paired device registry was busy. Aborting pairing.");
    if (registry) registry->abortPairingWithReason(pairing::TRPairingAbortReasonUserRequest);
}

void KWRadixReporterController::viewWillDisappear(bool animated) {
    runtime::sendSuper<void(bool)>(KWCenteredTextViewController::runtimeClass(), this, "viewWillDisappear:"_sel, animated);
    stopObserving();
    transferController_->cleanup();
}

void KWRadixReporterController::cancel(const Id &) {
    auto right = navigationItem()->rightBarButtonItem();
    if (right) right->setEnabled(false);
    dismissRequested_ = true;
    if (canDismiss_ && (!transferController_->transferStarted() || unpairFinished_)) {
        KWRadixReporterLog("User requested Cancel. Popping view controller");
        if (auto nav = runtime::cast<UINavigationController>(navigationController())) nav->popViewControllerAnimated(true);
        return;
    }
    show("Disconnecting devices");
    if (transferController_->phoneDidRequestPair() && !transferController_->pairingCompleted()) {
        KWRadixReporterLog("User requested cancel. Trying unpair peer");
        transferController_->cancel();
    } else {
        KWRadixReporterLog("User requested Cancel. Running cleanup");
        transferController_->cleanup();
    }
}

void KWRadixReporterController::setCanDismiss(bool canDismiss) {
    canDismiss_ = canDismiss;
    if (canDismiss && dismissRequested_ && (!transferController_->transferStarted() || unpairFinished_))
        transferController_->cancel();
}

void KWRadixReporterController::unpairFinishedNotification(const notify::Notification &) {
    KWRadixReporterLog("Unpair finished notification received");
    unpairFinished_ = true;
    if (canDismiss_ && (dismissRequested_ || transferController_->didFinishTransfer() || transferController_->didFailTransfer())) {
        KWRadixReporterLog("Cancelling in unpairFinished");
        cancel(nullptr);
    }
}

// --- Collection ---

void KWRadixReporterController::clearPairingLogs() {
    const std::string folder = paths::resolve(KWRadixReporterLogFolder);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        fs::remove_all(folder, ec);
        if (ec) {
            KWRadixReporterLog("File Error (%@) occurred removing item at path (%@)", ec.message(), folder);
            KWRadixReporterLog("Error occurred while removing: %@", ec.message());
        } else {
            KWRadixReporterLog("Successfully removed folder");
        }
    }
    ec.clear();
    fs::create_directories(folder, ec);
    if (ec) KWRadixReporterLog("Error occurred while creating: %@", ec.message());
    else
        KWRadixReporterLog("Successfully created folder");
}

void KWRadixReporterController::createBuildStringFile() {
    auto build = devicefacts::stringAnswer("BuildVersion");
    if (!build) {
        KWRadixReporterLog("Could not fetch build string");
        return;
    }
    const std::string path = paths::resolve(setuplink::KWRadixReporterQuibBuildStringPath);
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    fs::remove(path, ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *build;
    out.close();
    if (!out) {
        KWRadixReporterLog("Could not write the build string file (%@)", path);
        return;
    }
    KWRadixReporterLog("Successfully created file (%@) with build string (%@)", path, *build);
}

std::optional<std::string> KWRadixReporterController::createTroveshot() {
    KWRadixReporterLog("Generating a troveshot report");
    std::optional<std::string> result;
    auto connection = ipc::Connection::createForService(diagnosis::kTroveshotServiceName, nullptr);
    if (connection) {
        connection->setEventHandler([](const Value &) {});
        connection->activate();
        Value request = Value::dictionary();
        request.set("run", "troveshot");
        request.set("compress", true);
        KWRadixReporterLog("Sending NBX message to troveshot NBX port.");
        Value reply = connection->sendWithReplySync(request, kTroveshotTimeout);
        KWRadixReporterLog("Reply received from troveshot!");
        // Only the diagnosis service's own answer names a file to send.
        const bool fromService = reply.isDictionary() && connection->hasEntitlement(diagnosis::kServerEntitlement);
        connection->cancel();
        const Value *success = reply.isDictionary() ? reply.get("success") : nullptr;
        if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        } else if (!fromService) {
            KWRadixReporterLog("the reply did not come from the troveshot service; ignored");
        } else if (success && success->boolValue()) {
            KWRadixReporterLog("troveshot finished successfully");
            const Value *path = reply.get("path");
            if (!path || !path->asString()) {
                KWRadixReporterLog("reply from troveshot does not have a path to the file");
            } else if ((result = diagnosis::troveshotPathFromReply(reply))) {
                KWRadixReporterLog("troveshot results are located at %s", *path->asString());
            } else {
                KWRadixReporterLog("troveshot named a file outside its output folder (%s); ignored", *path->asString());
            }
        } else {
            KWRadixReporterLog("troveshot failed");
        }
    }
    KWRadixReporterLog("returning from createTroveshot");
    return result;
}

void KWRadixReporterController::unifyPairingLogsFromDirectoriesFiles(const std::vector<std::string> &directories,
                                                                     const std::vector<std::string> &files) {
    std::vector<std::string> items = directories;
    items.insert(items.end(), files.begin(), files.end());
    const std::string folder = paths::resolve(KWRadixReporterLogFolder);
    for (const std::string &item : items) {
        std::error_code ec;
        const fs::path to = fs::path(folder) / fs::path(item).filename();
        // Links are copied as links, never followed.
        fs::copy(item, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            KWRadixReporterLog("File Error (%@) occurred copying item at path (%@)", ec.message(), item);
            KWRadixReporterLog("Error occurred while copying file (%@) in filePath (%@)", ec.message(), item);
            continue;
        }
        KWRadixReporterLog("Successfully copied file: %@", item);
    }
}

void KWRadixReporterController::removeBuildStringFile() {
    const std::string path = paths::resolve(setuplink::KWRadixReporterQuibBuildStringPath);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    fs::remove(path, ec);
    if (ec) KWRadixReporterLog("Error occurred while removing: %@", ec.message());
    else
        KWRadixReporterLog("Successfully removed file (%@)", path);
}

// --- The transfer's stages ---

void KWRadixReporterController::gatheringFiles() { show("Gathering logs"); }
void KWRadixReporterController::compressingFiles() { show("Zipping logs"); }
void KWRadixReporterController::beganDiscovering() { show("BT Discovery"); }
void KWRadixReporterController::generatedPasskey(int64_t passkey) {
    canDismiss_ = false;
    show(platform::format("BT code: %06ld", long(passkey)));
}
void KWRadixReporterController::pairingFailed() { setCanDismiss(true); }
void KWRadixReporterController::retryingPairing() { show("Attempting repair"); }
void KWRadixReporterController::didCompletePairing() { setCanDismiss(true); }
void KWRadixReporterController::didUnpair() { setCanDismiss(true); }
void KWRadixReporterController::cleanupStage() { canDismiss_ = true; }
void KWRadixReporterController::transferingFiles() {
    canDismiss_ = true;
    show("Transferring Logs");
}
void KWRadixReporterController::transferDone() {
    show("Done transferring");
    navigationItem()->setRightBarButtonItem(make<UIBarButtonItem>(
        UIBarButtonItem::runtimeClass(), "initWithTitle:style:target:action:"_sel, std::string("Done"), int64_t(0),
        Id(selfOf(this)), std::string("cancel:")));
}
void KWRadixReporterController::transferFailed() { show("Transfer failed"); }

void KWRegisterLogReporterClasses() { (void)KWRadixReporterController::runtimeClass(); }

}  // namespace companion
