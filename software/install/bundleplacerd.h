#pragma once
// bundleplacerd, the privileged helper of the installation daemon appwrightd
// (user 33): one exported object per accepted connection on the service
// "com.ovrin.bundleplacerd" with the interface bundleplacerdProtocol, for the
// few jobs that need the superuser. Work done as another user runs on a
// thread of its own that switches only its own ids.
//
// Only peers whose entitlement "com.ovrin.private.bundleplacerd.allowed" is
// boolean true are served. Items are staged only from the directories the
// setting "StagingSourceDirectories" of the installation preferences names
// (default: appwrightd's home and the mobile user's media staging), with no
// link at their end or on the way.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/boxes.h"
#include "software/install/bp_error.h"

namespace software {

inline constexpr const char *kBundleplacerdServiceName = "com.ovrin.bundleplacerd";
inline constexpr const char *kBundleplacerdProtocolName = "bundleplacerdProtocol";
inline constexpr const char *kBundleplacerdEntitlement = "com.ovrin.private.bundleplacerd.allowed";
inline constexpr const char *kBPHelperLogFileName = "bundle_placement_helper.log";
inline constexpr const char *kBPStagingSourcesKey = "StagingSourceDirectories";

std::shared_ptr<platform::proxy::Interface> bundleplacerdInterface();

// Once per process: the user id of the account "mobile" (0 when missing).
uint32_t getCurrentMobileUserId();

class bundleplacerd : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(bundleplacerd, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using Str = std::shared_ptr<platform::runtime::QFString>;
    using ErrorReply = std::function<void(Id)>;
    using URLErrorReply = std::function<void(Id, Id)>;

    std::weak_ptr<platform::proxy::Connection> nbxConnection;

    // The interface, as it crosses (errors as QFError, URLs as path strings).
    void migrateMobileContentWithCompletion(ErrorReply completion);
    void migrateSystemAppDataWithCompletion(ErrorReply completion);
    void wipeStagingRootWithCompletion(ErrorReply completion);
    void stageItemAtURLCompletion(Str url, URLErrorReply completion);
    void createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromCompletion(Str identifier, int64_t containerType,
                                                                                 Str url, ErrorReply completion);
    void createAppSnapshotWithBundleIDSnapshotToURLOnlyV1AppIfPresentPlaceholderOnlyCompletion(
        Str bundleID, Str url, bool onlyV1, bool placeholderOnly, URLErrorReply completion);

    // The same work in plain terms.
    static std::optional<Error> migrateMobileContent();
    static std::optional<Error> migrateSystemAppData();
    static std::optional<Error> wipeStagingRoot();
    static std::optional<Error> stageItem(const std::string *path, std::string *staged);

    // Runs the block on a new thread switched to the user (as user and
    // group); error 108 when the thread cannot start or switch.
    static std::optional<Error> _asUserRunSyncBlock(uint32_t uid, const std::function<void()> &block);
    // Owner (user and group: the id) of every entry, no link followed: the
    // number of failures.
    static uint64_t _changeOwnerToAtURL(uint32_t uid, const std::string &path);
    static bool _moveAndUpdateOwnershipFromURLToURLWithError(const std::string &from, const std::string &to,
                                                             Error *error);
    static void _writeMigrationFileToDiskAtURL(const std::string &path);
    // Where items may be staged from (host paths).
    static std::vector<std::string> stagingSourceDirectories();
};

class bundleplacerdDelegate : public platform::proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;
};

}  // namespace software
