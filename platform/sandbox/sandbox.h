#pragma once
// Sandbox extensions: tokens that grant one process access to one path it
// could not otherwise reach. This platform has no sandbox to enforce them,
// so they are recorded: issuing makes a token that names its class and
// path, consuming it gives a handle, releasing ends the handle, and every
// step is logged and kept in the process's record (tests read it). Nothing
// is allowed or denied by them.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

struct ExtensionRecord {
    int64_t handle = 0;
    std::string token;
    std::string extensionClass;
    std::string path;
    bool released = false;
};

// A token granting read access to path under the class; empty for an empty
// path or a path holding a NUL.
std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path);
// Flags of an issued extension. kExtensionCanonical: the path is resolved
// to its canonical form (links followed) before the token is made; a path
// that cannot be resolved gets no token.
inline constexpr uint32_t kExtensionCanonical = 1;
// The class of app-sandbox read access to files.
inline constexpr const char *kAppSandboxReadClass = "com.ovrin.app-sandbox.read";
std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path, uint32_t flags);
// A token granting look-up of the named IPC service under the class (its
// record's path is the service name); empty for an empty name or one
// holding a NUL.
std::string issueMachLookupExtension(std::string_view extensionClass, std::string_view serviceName,
                                     uint32_t flags = 0);
// A handle (above 0), or -1 for text that is not a token this platform makes.
int64_t consumeExtension(std::string_view token);
// False when the handle is unknown or already released.
bool releaseExtension(int64_t handle);

// Tokens bound to the process that issued them, for handing a file to a
// service: the service takes the path only from a token that the peer on
// its connection issued for itself. The issuer must be able to open the
// file for reading when it issues; the token names the file's canonical
// path, the issuer's pid and start time, and carries an HMAC under the data
// root's key (kExtensionKeyFile, owner-only), so it cannot be made or
// altered without that key, and a copy held by another process is refused.
inline constexpr const char *kExtensionKeyFile = "/var/db/sandbox/extension.key";
// Empty when the path cannot be opened for reading by this process or the
// key cannot be had.
std::string issueBoundFileReadExtension(std::string_view extensionClass, std::string_view path);
// The path the token grants when it is genuine, of the class, and issued by
// the process with that pid and start time (clock ticks since boot, as
// /proc/<pid>/stat gives it); empty otherwise.
std::optional<std::string> boundFileReadExtensionPath(std::string_view token, std::string_view extensionClass,
                                                      pid_t issuer, uint64_t issuerStartTime);

// The entitlement that marks a process sandboxed.
inline constexpr const char *kSandboxedEntitlement = "com.ovrin.security.sandboxed";
// Whether a process may read the file at path (a path of this machine, as
// the root resolves it) without an extension: a sandboxed process reads
// only the system's own folders ("/System", "/usr" under the root), any
// other process what its file permissions allow.
bool mayReadPath(bool sandboxed, std::string_view path);

// Every extension this process has consumed, in order.
std::vector<ExtensionRecord> consumedExtensions();

// User state: what the sandbox is told of a user (its home, its tmp
// folder, whether it is the primary user), as typed items gathered in a
// buffer and sent at once. Sent items are logged and recorded in order
// (tests read them); nothing is enforced by them.
struct UserStateItem {
    uint32_t uid = 0;
    uint32_t type = 0;
    std::vector<uint8_t> value;  // empty: an item without a value
};
struct UserStateItemBuffer {
    std::vector<UserStateItem> items;
};
std::unique_ptr<UserStateItemBuffer> userStateItemBufferCreate();
// 0, or EINVAL for a null buffer or a value without its length.
int userStateItemSet(UserStateItemBuffer *buffer, uint32_t uid, uint32_t type, const void *value, size_t length);
// 0, or EINVAL for a null buffer.
int userStateItemBufferSend(const UserStateItemBuffer *buffer);
std::vector<UserStateItem> sentUserStateItems();

// Per-user container mappings: for a user and an item type, the path of
// each identifier's container, as the container manager tells them. They
// are recorded in kContainerMappingsFile under the data root (one property
// list, written whole and atomically, so another process reads them) and
// enforce nothing.
enum ContainerItemType : uint64_t {
    kContainerItemTypeData = 1,
    kContainerItemTypeAppGroup = 2,
    kContainerItemTypeSystem = 4,
    kContainerItemTypeSystemGroup = 8,
};
inline constexpr const char *kContainerMappingsFile = "/var/db/sandbox/container-mappings.plist";
// Sets the identifier's path, or removes it when path is null. 0, EINVAL
// for an item type other than those above or an empty identifier, or the
// errno of a failed write.
int userContainerMappingSet(uint32_t uid, uint64_t itemType, std::string_view identifier, const std::string *path);
// The recorded path, read from the file.
std::optional<std::string> userContainerMapping(uint32_t uid, uint64_t itemType, std::string_view identifier);

// A daemon's own sandbox: the suffix of its per-user directories, its
// per-user temporary directory and its named profile. Recorded in the
// process (tests read them); nothing enforces the profile here.
//
// False (errno EINVAL) for an empty suffix or one holding '/' or NUL; once
// set, the suffix ends every per-user directory of the process.
bool setUserDirSuffix(std::string_view suffix);
// The per-user temporary directory, "/var/folders/<euid>/T/<suffix>/" under
// the root, written with its NUL into buffer. The length it needs with the
// NUL; 0 (errno EINVAL) without a buffer. When size is too small the path
// is cut (still NUL-terminated) and the needed length tells.
size_t userTempDirectory(char *buffer, size_t size);
// Applies the named profile: 0, or -1 with errorText for a name that is
// empty, holds '/' or NUL, or when another profile is applied already.
int sandboxInit(std::string_view profile, std::string *errorText);
// The profile this process applied, if any.
std::optional<std::string> appliedProfile();

// Sandbox checks of another process, from a policy file under the data root
// (kSandboxPolicyFile): a dictionary of executable path (this machine's, as
// /proc shows it) → {"sandboxed": bool, "operations": [allowed operation
// names]}. A process whose executable the file does not name is not
// sandboxed.
inline constexpr const char *kSandboxPolicyFile = "/etc/corvel/sandbox/policy.plist";
// Without operation: 1 when the process is sandboxed, 0 when not. With one:
// 0 when it may (or is not sandboxed), 1 when it may not. -1 (errno ESRCH)
// when there is no such process.
int sandboxCheck(pid_t pid, const char *operation = nullptr);
// The same with a path filter, for "file-read-data" and "file-write-data":
// 1 when the policy refuses the operation or when the process's own
// credentials (its effective uid, gid and groups, from /proc) do not let it
// read (or write) the path's file or folder; 0 when it may. Links in path
// are followed as the process's own open would follow them. -1 with errno
// ESRCH for no such process, ENOENT for a missing path, EINVAL for another
// operation.
int sandboxCheckPath(pid_t pid, const char *operation, const std::string &path);

}  // namespace platform::sandbox
