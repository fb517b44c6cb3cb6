#pragma once
// Where the app-connectivity framework keeps an app's content inside its
// data container, per pairing identifier, shared by the daemon that places
// it and the app that consumes it:
//
//   <container>/Library/AppChannel/<pairing>/ApplicationContext/applicationContext.data
//   .../FileTransfers/<transfer>/{transfer.plist, result.archive}   outgoing files
//   .../UserInfoTransfers/<transfer>/{userInfo.archive, result.archive}
//   .../Inbox/Files/<file>/<its own name>                            received files
//   .../Inbox/FileRecords/<file>/file.archive                        their records
//   .../Inbox/UserInfo/<transfer>/userInfo.archive, currentComplication
//
// Folders end in "/". Every folder function answers none without a
// container or pairing identifier, or when the pairing identifier is not a
// single plain name.

#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appconnect {

std::optional<std::string> ACInboxAppContextFolderURLInContainer(const std::optional<std::string> &container,
                                                                 const std::optional<std::string> &pairingID);
std::optional<std::string> ACFileTransfersURLInContainer(const std::optional<std::string> &container,
                                                         const std::optional<std::string> &pairingID);
std::optional<std::string> ACUserInfoTransfersInContainer(const std::optional<std::string> &container,
                                                          const std::optional<std::string> &pairingID);
std::optional<std::string> ACTransferredFilesURLInContainer(const std::optional<std::string> &container,
                                                            const std::optional<std::string> &pairingID);
std::optional<std::string> ACSessionFilesURLInContainer(const std::optional<std::string> &container,
                                                        const std::optional<std::string> &pairingID);
std::optional<std::string> ACTransferredUserInfoInboxURLInContainer(const std::optional<std::string> &container,
                                                                    const std::optional<std::string> &pairingID);

inline constexpr const char *ACApplicationContextFileName = "applicationContext.data";
inline constexpr const char *ACFileTransferDataFileName = "transfer.plist";
inline constexpr const char *ACFileTransferResultsFileName = "result.archive";
inline constexpr const char *ACUserInfoTransferObjectFileName = "userInfo.archive";
inline constexpr const char *ACUserInfoTransferResultsFileName = "result.archive";
inline constexpr const char *ACSessionFilePersistentFileName = "file.archive";
inline constexpr const char *ACComplicationUserInfoIDFileName = "currentComplication";
inline constexpr const char *ACUserInfoTransferWireDataFileName = "userInfo.wire";
inline constexpr const char *ACFileTransferResultErrorKey = "ACFileTransferResultError";
inline constexpr const char *ACUserInfoTransferResultErrorKey = "ACUserInfoTransferResultError";

// A canonical UUID string (what identifiers that name folders must be).
bool ACIsUUIDString(const std::string &text);
// One plain path component: not empty, not "." or "..", no "/" or NUL.
bool ACIsPlainFileName(const std::string &name);
// The last component of a path ("" when it ends in "/").
std::string ACLastPathComponent(const std::string &path);

// Removes a file or a folder with what it holds; reports nothing.
void ACDeleteItemAtURL(const std::string &path);
// Makes the folder and any missing parents.
bool ACCreateDirectoryAtURL(const std::string &path, Error *error = nullptr);
bool ACItemExistsAtURL(const std::string &path);
// Writes the bytes through a fresh file beside it and renames it into place,
// with the protection class that opens after the first unlock since boot.
bool ACWriteDataToURLAtomically(const std::string &path, const Bytes &data, Error *error = nullptr);
// Reads a regular file of at most maxSize bytes.
std::optional<Bytes> ACReadDataAtURL(const std::string &path, size_t maxSize, Error *error = nullptr);
// The same for a name inside the folder open as the descriptor `folder`.
bool ACWriteDataAtomicallyInFolder(int folder, const std::string &name, const Bytes &data, Error *error = nullptr);
std::optional<Bytes> ACReadDataInFolder(int folder, const std::string &name, size_t maxSize, Error *error = nullptr);

}  // namespace platform::appconnect
