#pragma once
// The log reporter screen, pushed by the flow for the hidden "submit radix"
// choice: it stops any pairing the registry has under way, gathers the
// pairing logs into one folder (a diagnosis archive, the build string, the
// registry's state file), zips the folder and sends the archive to a phone
// over Bluetooth LE, one status line per stage.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/setup/logs/kw_file_transfer_controller.h"
#include "companion/setup/app/setup_log.h"
#include "companion/setup/views/shared_views.h"
#include "platform/base/format.h"
#include "platform/notify/center.h"

namespace companion {

inline constexpr const char *KWRadixReporterLogFolder = "/var/mobile/Library/Logs/pairingLogs";
inline constexpr const char *KWRadixReporterArchivePath = "/var/mobile/Library/Logs/pairingLogs.zip";
inline constexpr const char *KWRadixReporterRegistryStatePath = "/var/mobile/Library/Logs/Deviceregistry.state";

// "RadixReporter --- <message>" in the setup log.
template <class... A>
void KWRadixReporterLog(std::string_view fmt, const A &...args) {
    KWSetupLog("RadixReporter --- %@", platform::format(fmt, args...));
}

class KWRadixReporterController : public KWCenteredTextViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWRadixReporterController, KWCenteredTextViewController)
    Id init();
    ~KWRadixReporterController() override;
    std::string titleString() { return "Clearing logs"; }
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void cancel(const Id &sender);
    void setCanDismiss(bool canDismiss);
    bool canDismiss() const { return canDismiss_; }
    bool dismissRequested() const { return dismissRequested_; }
    bool unpairFinished() const { return unpairFinished_; }
    void unpairFinishedNotification(const platform::notify::Notification &notification);
    std::shared_ptr<KWFileTransferController> transferController() const { return transferController_; }

    // The collection steps, on the transfer's background queue.
    void clearPairingLogs();
    void createBuildStringFile();
    std::optional<std::string> createTroveshot();
    void unifyPairingLogsFromDirectoriesFiles(const std::vector<std::string> &directories,
                                              const std::vector<std::string> &files);
    void removeBuildStringFile();

    // The transfer's stages (KWFileTransferControllerDelegate, through a forwarder).
    void gatheringFiles();
    void compressingFiles();
    void beganDiscovering();
    void generatedPasskey(int64_t passkey);
    void pairingFailed();
    void retryingPairing();
    void didCompletePairing();
    void didUnpair();
    void cleanupStage();
    void transferingFiles();
    void transferDone();
    void transferFailed();

    // The status line shown now.
    std::string statusText() const;

  private:
    void show(const std::string &text);
    void stopObserving();

    bool unpairFinished_ = false;
    bool canDismiss_ = false;
    bool dismissRequested_ = false;
    std::shared_ptr<KWFileTransferController> transferController_;
    std::shared_ptr<KWFileTransferControllerDelegate> forwarder_;
    std::vector<platform::notify::Center::Token> tokens_;
};

void KWRegisterLogReporterClasses();

}  // namespace companion
