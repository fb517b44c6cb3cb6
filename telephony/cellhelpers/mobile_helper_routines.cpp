#include "telephony/cellhelpers/mobile_helper_routines.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/archivecopier/archive_copier.h"
#include "platform/coex/radio_manager.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/visualvoicemail/voicemail_store.h"
#include "telephony/cellhelpers/carrier_path_policy.h"
#include "telephony/cellhelpers/file_system_manager.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "telephony/cellhelpers/country_code.h"
#include "telephony/cellhelpers/heartbeat.h"
#include "telephony/cellhelpers/lasd_updater.h"

namespace telephony {

namespace mig = platform::mig;
using mig::Message;
using platform::log::kPriorityError;
using platform::log::kPriorityNotice;

namespace {

constexpr size_t kShortString = 256;
constexpr size_t kLongString = 1024;
constexpr size_t kOOLDescriptorOffset = 28;
// The most an extracted archive may unpack to.
constexpr uint64_t kExtractMaxBytes = 512ull * 1024 * 1024;

const platform::log::Handle &helperLog() {
    static const platform::log::Handle h("com.ovrin.Telvane", "cellsidecar");
    return h;
}

bool isSimpleOfSize(const Message &request, size_t size) { return !request.isComplex() && request.size() == size; }

Message code(const Message &request, KernReturn c) { return mig::makeErrorReply(request, c); }

Message withDone(const Message &request, bool done) {
    Message reply = mig::makeReply(request, 40, mig::kKernSuccess);
    reply.setU32(36, done ? 1 : 0);
    return reply;
}

// A complex reply handing the bytes over in one memory descriptor.
Message valueReply(const Message &request, platform::Bytes bytes) {
    Message reply = mig::makeReply(request, kValueReplySize, mig::kKernSuccess);
    reply.setU32(0, reply.bits() | mig::kMsghBitsComplex);
    std::memset(reply.bytes.data() + 24, 0, kValueReplySize - 24);
    reply.setU32(24, 1);
    reply.setU8(kOOLDescriptorOffset + 11, mig::kMsgOOLDescriptor);
    reply.setU32(kOOLDescriptorOffset + 12, static_cast<uint32_t>(bytes.size()));
    std::memcpy(reply.bytes.data() + 44, mig::kNDRRecord, mig::kNDRSize);
    reply.setU32(52, static_cast<uint32_t>(bytes.size()));
    reply.ool.push_back(std::move(bytes));
    return reply;
}

std::string fdPath(int fd) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string lastComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string withoutLastComponent(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

bool isOneComponent(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The folder the check looked at, opened, and the item's name in it: a link
// swapped into the path afterwards does not redirect the act. -1 when the
// folder is not where the check saw it.
int openCheckedParent(const std::string &devicePath, std::string *name) {
    const std::string path = platform::paths::resolve(devicePath);
    *name = lastComponent(path);
    if (!isOneComponent(*name)) return -1;
    const std::string parent = CanonicalFolderPath(withoutLastComponent(path));
    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    if (fdPath(dir) != parent) {
        ::close(dir);
        return -1;
    }
    return dir;
}

// A file, a link or an empty folder; true when nothing is there afterwards.
bool removeEntry(int dir, const std::string &name) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    if (errno == EISDIR || errno == EPERM) return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    return false;
}

int32_t linkInCheckedParent(const std::string &linkPath, const std::string &target) {
    std::string name;
    int dir = openCheckedParent(linkPath, &name);
    if (dir < 0) return mig::kKernFailure;
    removeEntry(dir, name);
    int r = ::symlinkat(target.c_str(), dir, name.c_str());
    ::close(dir);
    return r == 0 ? mig::kKernSuccess : mig::kKernFailure;
}

void flushDomain(const std::string &domain) {
    if (platform::prefs::isValidDomain(domain)) platform::prefs::synchronize(domain);
}

// --- Voicemail store ---
// Tokens are secrets: they go to the store's keychain items and into no log.

namespace vvm = platform::visualvoicemail;

Message MobileHelperSetVoicemailToken(const Message &request) {
    if (!isSimpleOfSize(request, 288)) return code(request, mig::kMigBadArguments);
    const std::string token = request.string(32, kShortString);
    if (!IsValidUTF8(token)) return code(request, mig::kKernFailure);
    return code(request, vvm::VMStoreSetToken(token) ? mig::kKernSuccess : mig::kKernFailure);
}

Message MobileHelperSetVoicemailTokenForKey(const Message &request) {
    if (!isSimpleOfSize(request, 544)) return code(request, mig::kMigBadArguments);
    const std::string token = request.string(32, kShortString);
    const std::string key = request.string(288, kShortString);
    if (!IsValidUTF8(token) || !IsValidUTF8(key)) return code(request, mig::kKernFailure);
    return code(request, vvm::VMStoreSetTokenForKey(token, key) ? mig::kKernSuccess : mig::kKernFailure);
}

Message MobileHelperClearVoicemailToken(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    return code(request, vvm::VMStoreSetToken(std::nullopt) ? mig::kKernSuccess : mig::kKernFailure);
}

Message MobileHelperResetVoicemailStore(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    const bool cleared = vvm::VMStoreSetToken(std::nullopt);
    const bool removed = vvm::VMStoreRemoveAllRecords();
    return code(request, cleared && removed ? mig::kKernSuccess : mig::kKernFailure);
}

// No token, or one too long for the array, answers the empty string.
Message tokenReply(const Message &request, const std::optional<std::string> &token) {
    Message reply = mig::makeReply(request, 292, mig::kKernSuccess);
    if (token && token->size() < kShortString) reply.setString(36, kShortString, *token);
    return reply;
}

Message MobileHelperCopyVoicemailTokenForKey(const Message &request) {
    if (!isSimpleOfSize(request, 288)) return code(request, mig::kMigBadArguments);
    const std::string key = request.string(32, kShortString);
    if (!IsValidUTF8(key)) return code(request, mig::kKernFailure);
    return tokenReply(request, vvm::VMStoreCopyTokenForKey(key));
}

Message MobileHelperCopyVoicemailToken(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    return tokenReply(request, vvm::VMStoreCopyToken());
}

// --- Preferences ---

Message MobileHelperSetPreferenceValue(const Message &request) {
    if (!request.isComplex() || request.u32(24) != 1 || request.size() != kSetPreferenceValueRequestSize)
        return code(request, mig::kMigBadArguments);
    if (request.u8(kOOLDescriptorOffset + 11) != mig::kMsgOOLDescriptor || request.ool.size() != 1)
        return code(request, mig::kMigTypeError);
    const platform::Bytes &payload = request.ool[0];
    if (request.u32(564) != payload.size() || request.u32(kOOLDescriptorOffset + 12) != payload.size())
        return code(request, mig::kMigTypeError);
    const std::string domain = request.string(52, kShortString);
    const std::string key = request.string(308, kShortString);
    if (!IsValidUTF8(domain) || !IsValidUTF8(key) || !platform::prefs::isValidDomain(domain))
        return code(request, mig::kKernFailure);
    if (payload.size() == 1) {
        if (!platform::prefs::removeValue(domain, key)) return code(request, mig::kKernFailure);
        platform::prefs::synchronize(domain);
        return code(request, mig::kKernSuccess);
    }
    std::optional<platform::Value> value = platform::plist::parse(payload);
    if (!value) return code(request, mig::kKernFailure);
    if (!platform::prefs::setValue(domain, key, std::move(*value))) return code(request, mig::kKernFailure);
    platform::prefs::synchronize(domain);
    return code(request, mig::kKernSuccess);
}

Message copyPreference(const Message &request, const char *allocationLine) {
    if (!isSimpleOfSize(request, 544)) return code(request, mig::kMigBadArguments);
    const std::string domain = request.string(32, kShortString);
    const std::string key = request.string(288, kShortString);
    if (!IsValidUTF8(domain) || !IsValidUTF8(key) || !platform::prefs::isValidDomain(domain))
        return code(request, mig::kKernFailure);
    platform::prefs::synchronize(domain);
    platform::Value value = platform::prefs::copyValue(domain, key);
    if (value.isNull()) return valueReply(request, {});
    std::optional<platform::Bytes> xml = platform::plist::serialize(value, platform::plist::Format::Xml);
    if (!xml) return code(request, mig::kKernFailure);
    if (!xml->empty()) platform::log::syslog(kPriorityError, allocationLine, xml->size());
    return valueReply(request, std::move(*xml));
}

Message MobileHelperCopyPreferenceValue(const Message &request) {
    return copyPreference(request, "VM_ALLOCATE %ul (mhs1)\n");
}

// Applications' preferences live in the same store as the user's.
Message MobileHelperCopyAppPreferenceValue(const Message &request) {
    return copyPreference(request, "VM_ALLOCATE %ul (mhs2)\n");
}

// --- Links and carrier files ---

Message MobileHelperSetPreferenceLink(const Message &request) {
    if (!isSimpleOfSize(request, 3104)) return code(request, mig::kMigBadArguments);
    const std::string target = request.string(32, kLongString);
    const std::string linkPath = request.string(1056, kLongString);
    const std::string domain = request.string(2080, kLongString);
    if (!IsAllowedLinkPath(linkPath)) {
        helperLog().error("Cannot remove symlink: %s", linkPath);
        return code(request, mig::kKernNoAccess);
    }
    if (linkInCheckedParent(linkPath, target) != mig::kKernSuccess) return code(request, mig::kKernFailure);
    helperLog().info("linkpath: %s, domain: %s", linkPath, domain);
    if (!domain.empty()) flushDomain(domain);
    return code(request, mig::kKernSuccess);
}

// Linking any path would let the daemon plant a link anywhere the mobile
// user can write: the link path has to pass the carrier policy.
Message MobileHelperSetLink(const Message &request) {
    if (!isSimpleOfSize(request, 2080)) return code(request, mig::kMigBadArguments);
    const std::string target = request.string(32, kLongString);
    const std::string linkPath = request.string(1056, kLongString);
    return code(request, MobileHelperReplaceWithLink(linkPath, target));
}

Message MobileHelperRemoveCarrierFile(const Message &request) {
    if (!isSimpleOfSize(request, 2080)) return code(request, mig::kMigBadArguments);
    const std::string path = request.string(32, kLongString);
    const std::string domain = request.string(1056, kLongString);
    if (!domain.empty()) {
        platform::log::syslog(kPriorityNotice, "Removing domain: %s\n", domain);
        flushDomain(domain);
    }
    return code(request, MobileHelperRemoveInPolicy(path));
}

// The platform's visual-voicemail library is linked in, so its query is
// always there.
Message MobileHelperIsVisualVoicemailSubscribed(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    Message reply = mig::makeReply(request, 40, mig::kKernSuccess);
    reply.setU32(36, vvm::VMIsVisualVoicemailServiceSubscribed() ? 1 : 0);
    return reply;
}

// The heartbeat runs on behalf of the server whose session this is.
Message MobileHelperSetHeartbeatEnabled(const Message &request) {
    if (!isSimpleOfSize(request, 36)) return code(request, mig::kMigBadArguments);
    HeartbeatSetEnabled(CellHelperServerForPort(request.u32(12)), request.u32(32) != 0);
    return code(request, mig::kKernSuccess);
}

// The check keeps the helper up until it ends.
Message MobileHelperCheckLasdUpdates(const Message &request) {
    if (!isSimpleOfSize(request, 36)) return code(request, mig::kMigBadArguments);
    const uint32_t mask = request.u32(32);
    platform::log::syslog(kPriorityNotice, "Trying to see if update available for mask %x", mask);
    CellHelperServer *server = CellHelperServerForPort(request.u32(12));
    const uint32_t token = server ? CellHelperServerAcquireKeepAlive(server) : 0;
    LASDUpdater::shared()->checkForUpdates(mask, server, token);
    return code(request, mig::kKernSuccess);
}

// --- Country code ---

Message MobileHelperRequestCountryCodeFromLocation(const Message &request) {
    if (!isSimpleOfSize(request, 48)) return code(request, mig::kMigBadArguments);
    double latitude = 0, longitude = 0;
    std::memcpy(&latitude, request.bytes.data() + 32, sizeof latitude);
    std::memcpy(&longitude, request.bytes.data() + 40, sizeof longitude);
    RequestCivicInfoFromLatitudeLongitude(latitude, longitude);
    return code(request, mig::kKernSuccess);
}

Message MobileHelperCopyCountryCode(const Message &request) {
    if (!isSimpleOfSize(request, 24)) return code(request, mig::kMigBadArguments);
    Message reply = mig::makeReply(request, 100, mig::kKernSuccess);
    reply.setString(36, 64, CopyCurrentCountryCode());
    return reply;
}

// --- Copies and moves ---

Message MobileHelperCopyFileToDirectory(const Message &request) {
    if (!isSimpleOfSize(request, 800)) return code(request, mig::kMigBadArguments);
    const std::string sourceDirectory = request.string(32, kShortString);
    const std::string destinationDirectory = request.string(288, kShortString);
    const std::string name = request.string(544, kShortString);
    const std::string destination = destinationDirectory + "/" + name;
    platform::log::syslog(kPriorityNotice, "'%s', '%s', '%s'\n", sourceDirectory, destinationDirectory, name);
    if (!isOneComponent(name) || !IsAllowedCarrierPath(destination)) {
        platform::log::syslog(kPriorityError, "Destination directory %s is not within the allowed directories\n",
                              destination);
        return withDone(request, false);
    }
    FileSystemManager fs;
    const std::string to = platform::paths::resolve(destinationDirectory);
    if (fs.copyFileBetweenDirectories(platform::paths::resolve(sourceDirectory), to, name) != 0) {
        platform::log::syslog(kPriorityError, "Failed to copy the file %s to %s\n", sourceDirectory,
                              destinationDirectory);
        return withDone(request, false);
    }
    return withDone(request, fs.setOwner(to + "/" + name, _GetMobileUserUID(), _GetMobileUserGID(), false) == 0);
}

// Crash logs are read from the wireless account's logs or the carrier trees.
bool isReadableHostPath(const std::string &path) {
    if (IsPathInside(path, _GetWirelessUserDirectory() + "/Library/Logs")) return true;
    for (const std::string &root : CarrierRoots())
        if (IsPathInside(path, root)) return true;
    return false;
}

bool isReadableSource(const std::string &devicePath) { return isReadableHostPath(platform::paths::resolve(devicePath)); }

Message MobileHelperCopyCrashLogs(const Message &request) {
    if (!isSimpleOfSize(request, 288)) return code(request, mig::kMigBadArguments);
    const std::string source = request.string(32, kShortString);
    const std::string destination = _GetMobileUserDirectory() + "/" + kCrashReporterFolder;
    platform::log::syslog(kPriorityNotice, "'%s', '%s'\n", source, destination);
    if (!isReadableSource(source)) {
        platform::log::syslog(kPriorityNotice, "Failed to copy the directory %s to %s. Error: %d\n", source,
                              destination, mig::kKernNoAccess);
        return withDone(request, false);
    }
    FileSystemManager fs;
    // The source goes inside the folder under its own name.
    platform::paths::makeDirectories(destination);
    int r = fs.copyItem(platform::paths::resolve(source), destination);
    if (r != 0) {
        platform::log::syslog(kPriorityNotice, "Failed to copy the directory %s to %s. Error: %d\n", source,
                              destination, r);
        return withDone(request, false);
    }
    return withDone(request, true);
}

Message MobileHelperMoveCarrierBundle(const Message &request) {
    if (!isSimpleOfSize(request, 800)) return code(request, mig::kMigBadArguments);
    const std::string source = request.string(32, kShortString);
    const std::string destinationDirectory = request.string(288, kShortString);
    const std::string name = request.string(544, kShortString);
    platform::log::syslog(kPriorityNotice, "'%s', '%s'\n", source, destinationDirectory);
    const std::string destination = destinationDirectory + "/" + name;
    platform::log::syslog(kPriorityNotice, "'%s', '%s', '%s'\n", source, destinationDirectory, name);
    if (!isOneComponent(name) || !IsAllowedCarrierPath(destination)) {
        platform::log::syslog(kPriorityError, "Destination directory %s is not within the allowed directories\n",
                              destination);
        return withDone(request, false);
    }
    FileSystemManager fs;
    const std::string to = platform::paths::resolve(destinationDirectory);
    if (!fs.fileExists(to)) {
        int r = fs.createDirectory(to, 0755, true);
        if (r != 0) {
            platform::log::syslog(kPriorityNotice, "Failed to create CarrierBundles Dir  to %s. Error: %d\n",
                                  destinationDirectory, r);
            return withDone(request, false);
        }
    }
    int r = fs.moveItemTakingOwnership(platform::paths::resolve(source), to + "/" + name);
    if (r != 0) {
        platform::log::syslog(kPriorityError, "Failed to move the directory %s to %s. Error: %d\n", source,
                              destinationDirectory, r);
        return withDone(request, false);
    }
    return withDone(request, true);
}

Message MobileHelperSetRadioManagerLogging(const Message &request) {
    if (!isSimpleOfSize(request, 36)) return code(request, mig::kMigBadArguments);
    const uint32_t enabled = request.u32(32);
    platform::coex::setFileLoggingEnabled(enabled != 0);
    platform::log::syslog(kPriorityError, "Enabling wireless radio manager logs: %d", enabled);
    return code(request, mig::kKernSuccess);
}

// --- Archives and property lists ---

// Any source the mobile user can read; the destination must pass the
// carrier policy, and the copier refuses absolute, "..", link and device
// entries and stops past the bound.
Message MobileHelperExtractArchive(const Message &request) {
    if (!isSimpleOfSize(request, 544)) return code(request, mig::kMigBadArguments);
    const std::string source = request.string(32, kShortString);
    const std::string destination = request.string(288, kShortString);
    if (!IsAllowedCarrierPath(destination)) return withDone(request, false);
    platform::archivecopier::Options options;
    options.format = platform::archivecopier::Format::kZip;
    options.copyResources = true;
    options.maxUnpackedBytes = kExtractMaxBytes;
    platform::archivecopier::Callbacks callbacks;
    callbacks.fatalFileError = [](const std::string &, int) {
        platform::log::syslog(kPriorityError, "BOMCopier signaled fatal file error");
    };
    const bool done = platform::archivecopier::copy(platform::paths::resolve(source),
                                                    platform::paths::resolve(destination), options, callbacks);
    return withDone(request, done);
}

Message MobileHelperLoadPropertyList(const Message &request) {
    if (!isSimpleOfSize(request, 288)) return code(request, mig::kMigBadArguments);
    const std::string devicePath = request.string(32, kShortString);
    helperLog().info("Loading %s as plist", devicePath);
    if (!isReadableSource(devicePath)) return code(request, mig::kKernNoAccess);
    // The file is read where a link in the last place leads: that place must pass too.
    const std::string path = CanonicalFolderPath(platform::paths::resolve(devicePath));
    if (!isReadableHostPath(path)) return code(request, mig::kKernNoAccess);
    struct stat st;
    std::optional<platform::Bytes> xml;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) <= kLoadPropertyListMaxBytes) {
        FileSystemManager fs;
        if (std::optional<platform::Value> dictionary = fs.readDictionary(path))
            xml = platform::plist::serialize(*dictionary, platform::plist::Format::Xml);
    }
    if (!xml) {
        helperLog().error("Could not create data representation of dictionary");
        return code(request, 9);
    }
    return valueReply(request, std::move(*xml));
}

}  // namespace

bool IsValidUTF8(const std::string &text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

int32_t MobileHelperReplaceWithLink(const std::string &linkPath, const std::string &target) {
    if (!IsAllowedCarrierPath(linkPath)) return mig::kKernNoAccess;
    return linkInCheckedParent(linkPath, target);
}

int32_t MobileHelperRemoveInPolicy(const std::string &path) {
    if (!IsAllowedCarrierPath(path)) return mig::kKernNoAccess;
    std::string name;
    int dir = openCheckedParent(path, &name);
    if (dir < 0) return mig::kKernFailure;
    bool removed = false;
    if (::unlinkat(dir, name.c_str(), 0) == 0)
        removed = true;
    else if (errno == EISDIR || errno == EPERM)
        removed = ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
    ::close(dir);
    return removed ? mig::kKernSuccess : mig::kKernFailure;
}

mig::Subsystem MobileHelperSessionTable() {
    mig::Subsystem s;
    s.start = kMobileHelperFirstRoutine;
    s.routines.resize(kMobileHelperRoutineCount);
    s.routines[0] = MobileHelperSetVoicemailToken;
    s.routines[1] = MobileHelperSetVoicemailTokenForKey;
    s.routines[2] = MobileHelperClearVoicemailToken;
    s.routines[3] = MobileHelperResetVoicemailStore;
    s.routines[4] = MobileHelperCopyVoicemailTokenForKey;
    s.routines[5] = MobileHelperCopyVoicemailToken;
    s.routines[6] = MobileHelperSetPreferenceValue;
    s.routines[7] = MobileHelperCopyPreferenceValue;
    s.routines[8] = MobileHelperCopyAppPreferenceValue;
    s.routines[9] = MobileHelperSetPreferenceLink;
    s.routines[10] = MobileHelperSetLink;
    s.routines[11] = MobileHelperRemoveCarrierFile;
    s.routines[12] = MobileHelperIsVisualVoicemailSubscribed;
    s.routines[13] = MobileHelperSetHeartbeatEnabled;
    s.routines[14] = MobileHelperCheckLasdUpdates;
    s.routines[15] = MobileHelperCopyFileToDirectory;
    s.routines[16] = MobileHelperCopyCrashLogs;
    s.routines[17] = MobileHelperMoveCarrierBundle;
    s.routines[18] = MobileHelperRequestCountryCodeFromLocation;
    s.routines[19] = MobileHelperCopyCountryCode;
    s.routines[20] = MobileHelperSetRadioManagerLogging;
    s.routines[21] = MobileHelperExtractArchive;
    s.routines[22] = MobileHelperLoadPropertyList;
    return s;
}

}  // namespace telephony
