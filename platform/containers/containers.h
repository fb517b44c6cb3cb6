#pragma once
// The container library: how programs reach the container manager
// ("com.ovrin.homesilod"), which makes, finds and removes the per-app and
// per-service data containers. A request is a dictionary holding "Command"
// and the command's keys; the answer holds "ReplyError" (1 is success) and
// the command's reply keys. The library also owns the standard
// sub-directories each container class is given.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::containers {

inline constexpr const char *kServiceName = "com.ovrin.homesilod";

// Container classes.
enum ContainerClass : uint64_t {
    kClassAppBundle = 1,
    kClassAppData = 2,
    kClassPluginBundle = 3,
    kClassPluginData = 4,
    kClassVPNPluginBundle = 5,
    kClassVPNPluginData = 6,
    kClassAppGroup = 7,
    kClassFrameworkBundle = 8,
    kClassServiceData = 9,
    kClassInternalDaemonData = 10,
    kClassTempDirData = 11,
    kClassSystemData = 12,
    kClassSystemGroup = 13,
};

// Commands.
enum Command : uint64_t {
    kCommandCreateOrLookup = 0,
    kCommandListContainers = 1,
    kCommandSystemContainerPath = 15,
    kCommandSystemGroupContainerPath = 17,
    kCommandProcessCodeSigningInfo = 18,
    kCommandGetCodeSigningInfo = 19,
};

// Answers.
inline constexpr uint64_t kErrorNone = 1;
inline constexpr uint64_t kErrorInvalidArgument = 11;
inline constexpr uint64_t kErrorNotFound = 21;
inline constexpr uint64_t kErrorNoService = 49;  // also: no such command
inline constexpr uint64_t kErrorNotEntitled = 55;

// "UserID" 1: the caller's own user.
inline constexpr uint64_t kCallerUserId = 1;

// Request keys.
inline constexpr const char *kKeyCommand = "Command";
inline constexpr const char *kKeyContainerClass = "ContainerClass";
inline constexpr const char *kKeyUserID = "UserID";
inline constexpr const char *kKeyIdentifier = "Identifier";
inline constexpr const char *kKeyCreateIfNecessary = "CreateIfNecessary";
inline constexpr const char *kKeyTransient = "Transient";
inline constexpr const char *kKeyUUID = "UUID";
inline constexpr const char *kKeyKey = "Key";
inline constexpr const char *kKeyValue = "Value";
inline constexpr const char *kKeyInfoDictRequested = "InfoDictRequested";
inline constexpr const char *kKeyOldContainerUUID = "OldContainerUUID";
inline constexpr const char *kKeyNewContainerUUID = "NewContainerUUID";
inline constexpr const char *kKeyOldContainerClass = "OldContainerClass";
inline constexpr const char *kKeyNewContainerClass = "NewContainerClass";
inline constexpr const char *kKeyOldContainerUserID = "OldContainerUserID";
inline constexpr const char *kKeyNewContainerUserID = "NewContainerUserID";
inline constexpr const char *kKeyOldIdentifier = "OldIdentifier";
inline constexpr const char *kKeyNewIdentifier = "NewIdentifier";
inline constexpr const char *kKeyContainerClassesArray = "ContainerClassesArray";
inline constexpr const char *kKeyUUIDsArray = "UUIDsArray";
inline constexpr const char *kKeyUserIDsArray = "UserIDsArray";
inline constexpr const char *kKeyIdentifiersArray = "IdentifiersArray";
inline constexpr const char *kKeyGroupIdentifier = "GroupIdentifier";
inline constexpr const char *kKeyCodeSigningInfo = "CodeSigningInfo";
inline constexpr const char *kKeyOptionsDictionary = "OptionsDictionary";
inline constexpr const char *kKeyDataProtectionClass = "DataProtectionClass";
inline constexpr const char *kKeyIsThirdParty = "IsThirdParty";
inline constexpr const char *kKeyRetryIfLocked = "RetryIfLocked";
inline constexpr const char *kKeyNumRetryCrashes = "NumRetryCrashes";
inline constexpr const char *kKeySourcePath = "SourcePath";
inline constexpr const char *kKeyDestPath = "DestPath";
inline constexpr const char *kKeyIsRelative = "IsRelative";

// Reply keys.
inline constexpr const char *kReplyError = "ReplyError";
inline constexpr const char *kReplyUUID = "ReplyUUID";
inline constexpr const char *kReplyExisted = "ReplyExisted";
inline constexpr const char *kReplyPath = "ReplyPath";
inline constexpr const char *kReplyIdentifier = "ReplyIdentifier";
inline constexpr const char *kReplyIdsArray = "ReplyIdsArray";
inline constexpr const char *kReplyUUIDsArray = "ReplyUUIDsArray";
inline constexpr const char *kReplyInfoValue = "ReplyInfoValue";
inline constexpr const char *kReplyTransient = "ReplyTransient";
inline constexpr const char *kReplyInfoDictionary = "ReplyInfoDictionary";
inline constexpr const char *kReplyGroupContainerDict = "ReplyGroupContainerDict";
inline constexpr const char *kReplyGroupIdentifiersArray = "ReplyGroupIdentifiersArray";
inline constexpr const char *kReplyDiskUsage = "ReplyDiskUsage";

// The standard sub-directories of a container of the class, in the order
// they are made (none for a bundle class); nothing, with kErrorInvalidArgument
// in error, for a number that is no class.
std::optional<std::vector<std::string>> standardSubdirectoryNames(uint64_t containerClass, uint64_t *error = nullptr);

// The top-level data items of an app's data container whose protection
// class follows the app's ("Documents", "Library", "tmp" and the
// in-app-purchase data folder).
const std::vector<std::string> &appUserDataItemNames();

// Sends one request and waits for its answer (at most timeout). The reply
// dictionary; on a transport failure nothing, with kErrorNoService.
std::optional<Value> sendRequest(const Value &request, uint64_t *error,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// What command 0 answers.
struct ContainerResult {
    std::string path;
    Value::Uuid uuid;
    bool existed = false;
    std::string identifier;
};

// Creates (when create is set) or looks up the container of the class and
// identifier for user (kCallerUserId: the caller's own user).
std::optional<ContainerResult> createOrLookupContainer(uint64_t containerClass, const std::string &identifier,
                                                       bool create, bool transient, uint64_t user,
                                                       uint64_t *error);
// The path of the current user's container of the class and identifier,
// created when create is set and it does not exist; nothing with the
// manager's code otherwise.
std::optional<std::string> createOrLookupContainerPathForCurrentUser(uint64_t containerClass,
                                                                     const std::string &identifier, bool create,
                                                                     uint64_t *error);

// The path of the system group container of the identifier (no user);
// none, with the manager's error (kErrorNoService without one), when it
// gives none.
std::optional<std::string> systemGroupContainerPathForIdentifier(const std::string &groupIdentifier,
                                                                 uint64_t *error = nullptr);

}  // namespace platform::containers
