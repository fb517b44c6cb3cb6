#pragma once
// chatmirrord's daemon: it keeps what the phone's messages app sends for the
// wrist's quick replies, the device salt (in the keychain, the item the
// recipient-name digests read) and the reply-suggestion model (the folder
// "Quillory" in the user's library, swapped in whole from an archive,
// "QuilloryBackup" beside it during the swap), and removes the model on the
// phone's order. Every failure is logged and dropped; the phone hears
// nothing back.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "messaging/mirror/xk_rly_service.h"
#include "platform/dispatch/queue.h"

namespace messaging {

inline constexpr const char *kQuilloryFolderName = "Quillory";
inline constexpr const char *kQuilloryBackupName = "QuilloryBackup";
// The user's library, a device path.
inline constexpr const char *kTikoUserLibraryFolder = "/var/mobile/Library";
// What a model archive may unpack to at most.
inline constexpr uint64_t kQuilloryMaxUnpackedBytes = 256ull * 1024 * 1024;

class XKTikoMessagesDaemon : public XKTikoRLYServiceDelegate,
                             public std::enable_shared_from_this<XKTikoMessagesDaemon> {
  public:
    struct Options {
        // Where the archive's unpacking completes (the main queue by default).
        std::shared_ptr<platform::dispatch::Queue> completionQueue;
        // Without a relay service (tests drive the delegate calls).
        bool withoutRelay = false;
    };

    // Made once; null when the relay refused its services.
    static std::shared_ptr<XKTikoMessagesDaemon> sharedDaemon();
    static std::shared_ptr<XKTikoMessagesDaemon> create(Options options, platform::Error *error = nullptr);

    const std::shared_ptr<XKTikoRLYService> &service() const { return service_; }

    void didReceiveDeviceSalt(const platform::Bytes &salt) override;
    void didReceiveQuilloryDataAtURL(const std::string &path) override;
    void removeDynamicDictionaries() override;

    // The model folder, resolved under the data root.
    static std::string quilloryFolder();

  private:
    XKTikoMessagesDaemon() = default;
    // order: the archive's place among the archives and removals received.
    void swapInModel(const std::string &temporaryFolder, bool unpacked, uint64_t order);

    Options options_;
    std::shared_ptr<XKTikoRLYService> service_;
    // Archives unpack side by side and a small one finishes first: the model
    // is what the phone sent last, so an archive is swapped in only when no
    // later archive or removal has had its effect.
    std::mutex modelMutex_;
    uint64_t received_ = 0;  // archives and removals so far
    uint64_t applied_ = 0;   // the last of them that took effect
};

}  // namespace messaging
