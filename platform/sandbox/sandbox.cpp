/*
 * Issues, parses and records sandbox tokens, and answers sandbox checks about other processes.
 * Plain tokens go from the issue functions through consumeExtension, which parses them into
 * records held by the process-wide object that recorded() returns; the user state, directory
 * suffix and profile live there too, behind one mutex. Bound tokens instead carry a signature, and
 * boundFileReadExtensionPath checks them without recording anything. Container mappings live in a
 * property list, changed under a file lock and read without one. The checks of other processes
 * combine a policy file with what /proc tells of the process, and sandboxCheckPath asks
 * sandboxCheck first.
 */
#include "platform/sandbox/sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <optional>

#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/crypto/secret_file.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::sandbox {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "sandbox");
    return h;
}

constexpr std::string_view kPrefix = "sbx1;";

// What the process has consumed, sent and applied. Never destroyed: a
// worker may still release an extension while the process exits.
struct Recorded {
    // Guards every field below; the functions that read or change them hold it for the whole
    // access and hand out copies, not references.
    std::mutex mutex;
    // Grows only: releasing marks a record and leaves it in place, so the order of consumption
    // stays readable.
    std::vector<ExtensionRecord> extensions;
    // Starts at 1 so that a handle can never be mistaken for the -1 of a failed consumeExtension.
    int64_t nextHandle = 1;
    std::vector<UserStateItem> userState;
    std::string userDirSuffix;
    // Empty until sandboxInit succeeds; after that the name does not change.
    std::optional<std::string> profile;
};

Recorded &recorded() {
    static auto *r = new Recorded;
    return *r;
}

// Token: "sbx1;" class ";" hex(path) ";" random — the path is hex so no
// separator inside it can split the token.
std::optional<std::pair<std::string, std::string>> parse(std::string_view token) {
    // Example: "sbx1;c;2f61;ff" loses its prefix and leaves "c;2f61;ff". The separators are at a =
    // 1 and b = 6, so the class is "c" and the hex is "2f61". The digits 2 and f give 47, which is
    // '/', and 6 and 1 give 97, which is 'a': the path is "/a". What follows the second separator
    // must be there but is not looked at.
    if (token.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    token.remove_prefix(kPrefix.size());
    const size_t a = token.find(';');
    if (a == std::string_view::npos) return std::nullopt;
    const size_t b = token.find(';', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    std::string_view hexPath = token.substr(a + 1, b - a - 1);
    // Each byte takes two digits, so an odd count cannot be decoded, and the loop below may read i
    // + 1 without a check.
    if (hexPath.empty() || hexPath.size() % 2) return std::nullopt;
    std::string path;
    for (size_t i = 0; i < hexPath.size(); i += 2) {
        // Takes lowercase digits only; -1 marks any other character, including 'A' to 'F', and
        // rejects the whole token.
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = digit(hexPath[i]), lo = digit(hexPath[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path.push_back(static_cast<char>(hi * 16 + lo));
    }
    // The issue functions refuse a NUL, and a path holding one would be cut short once passed to a
    // system call as a C string.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return std::make_pair(std::string(token.substr(0, a)), path);
}

}  // namespace

bool mayReadPath(bool sandboxed, std::string_view path) {
    if (!sandboxed) return true;
    // The test below compares text, so parent steps are refused first: "/usr/../etc/x" starts with
    // "/usr" but lies outside it.
    if (path.empty() || path.front() != '/' || path.find("/../") != std::string_view::npos || path.ends_with("/.."))
        return false;
    for (const char *folder : {"/System", "/usr"}) {
        const std::string root = paths::resolve(folder);
        // The slash after the root keeps "/usrlocal" from matching "/usr". The index is in range,
        // because a path that starts with root and is not equal to it is longer than root.
        if (path == root || (path.starts_with(root) && path[root.size()] == '/')) return true;
    }
    return false;
}

std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path) {
    // A ';' in the class would shift the fields: class "a;b" would be parsed as class "a" with "b"
    // in the place of the hex path.
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        extensionClass.find(';') != std::string_view::npos)
        return {};
    const Bytes pathBytes(path.begin(), path.end());
    // The random tail makes two tokens for the same class and path differ.
    std::string token = std::string(kPrefix) + std::string(extensionClass) + ";" + crypto::hex(pathBytes) + ";" +
                        crypto::hex(crypto::randomBytes(8));
    logger().debug("issued a %s extension for %s", std::string(extensionClass), std::string(path));
    return token;
}

namespace {

// The canonical form of an existing path: the kernel's name for the file
// once opened, in one open and one read of its link, where realpath reads
// the link of every component. realpath answers when that name cannot be
// had (no /proc, the file went away meanwhile).
// Of the file open as fd, which path named: realpath's answer only while
// it still names that file.
std::optional<std::string> canonicalPathOf(int fd, const std::string &path) {
    char name[PATH_MAX];
    // Reading the link of the open descriptor names the file actually opened, even if path has
    // been pointed at another file since.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name);
    std::string_view found(name, n > 0 ? static_cast<size_t>(n) : 0);
    // readlink adds no NUL and cuts silently, so a result that fills the buffer may be incomplete
    // and is not used. A name without a leading '/' belongs to something that is not a file in the
    // tree, such as a pipe. The kernel adds " (deleted)" to the name of an unlinked file; a file
    // really named so also goes to the fallback below.
    if (n > 0 && static_cast<size_t>(n) < sizeof name && found.front() == '/' && !found.ends_with(" (deleted)"))
        return std::string(found);
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    struct stat opened {}, named {};
    // realpath looks the name up anew, so its answer counts only if device and inode match those
    // of the open descriptor.
    if (!resolved || ::fstat(fd, &opened) != 0 || ::stat(resolved.get(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> canonicalPath(const std::string &path) {
    // O_PATH only locates the file: it needs no read permission on it, and opening a FIFO or a
    // device this way neither waits nor acts on it.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto found = canonicalPathOf(fd, path);
    ::close(fd);
    return found;
}

}  // namespace

std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path, uint32_t flags) {
    // Without the flag the path goes into the token exactly as given, with links unresolved and
    // existence unchecked.
    if (!(flags & kExtensionCanonical)) return issueFileReadExtension(extensionClass, path);
    if (path.empty() || path.find('\0') != std::string_view::npos) return {};
    auto resolved = canonicalPath(std::string(path));
    if (!resolved) return {};
    return issueFileReadExtension(extensionClass, *resolved);
}

std::string issueMachLookupExtension(std::string_view extensionClass, std::string_view serviceName, uint32_t) {
    if (serviceName.empty() || serviceName.find('\0') != std::string_view::npos ||
        extensionClass.find(';') != std::string_view::npos)
        return {};
    // The service name takes the place of the path, so parse and consumeExtension need no separate
    // case for this kind of token.
    const Bytes nameBytes(serviceName.begin(), serviceName.end());
    std::string token = std::string(kPrefix) + std::string(extensionClass) + ";" + crypto::hex(nameBytes) + ";" +
                        crypto::hex(crypto::randomBytes(8));
    logger().debug("issued a %s extension for service %s", std::string(extensionClass), std::string(serviceName));
    return token;
}

namespace {

// Differs from kPrefix so the two kinds cannot be mixed up: parse refuses a bound token, and
// boundFileReadExtensionPath refuses a plain one.
constexpr std::string_view kBoundPrefix = "sbx2;";

// When this process started, as /proc gives it (field 22 of stat, counted
// after the command name, which may hold spaces and parentheses).
std::optional<uint64_t> selfStartTime() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searches from the end because the command name may itself hold ')'; the fields after it are
    // numbers and a state letter.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first field after the name is number 3, so twenty reads, 3 to 22, leave the start time
    // in field.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return std::nullopt;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
    if (!end || *end) return std::nullopt;
    return v;
}

// The issuer and the checker both get the key here, so a token verifies only when both resolve the
// same data root. The key is made on first use and loaded again on each call.
std::optional<crypto::SecretBytes> extensionKey() {
    const std::string path = paths::resolve(kExtensionKeyFile);
    const std::string folder = std::filesystem::path(path).parent_path().string();
    Error error;
    if (!crypto::prepareSecretFolder(folder, &error)) {
        logger().error("cannot prepare %s: %@", folder, error);
        return std::nullopt;
    }
    auto key = crypto::loadOrCreateRandomSecret(path, 32, &error);
    if (!key) logger().error("cannot read the extension key: %@", error);
    return key;
}

// Signs the text from "sbx2;" up to, but not including, the ';' before the signature. Issuer and
// checker must pass exactly the same bytes.
std::string boundSignature(const crypto::SecretBytes &key, std::string_view body) {
    return crypto::hex(crypto::hmac(crypto::DigestAlgorithm::kSHA256, key.view(),
                                    crypto::ByteView(reinterpret_cast<const uint8_t *>(body.data()), body.size())));
}

}  // namespace

std::string issueBoundFileReadExtension(std::string_view extensionClass, std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos || extensionClass.empty() ||
        extensionClass.find(';') != std::string_view::npos)
        return {};
    // The issuer vouches only for what it can read itself: the name is
    // the one of the file it opened, whatever the path names by now.
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    // Must run before the descriptor is closed, since the name is read through it.
    auto canonical = canonicalPathOf(fd, std::string(path));
    ::close(fd);
    auto started = selfStartTime();
    auto key = extensionKey();
    // All three are required: without the path, the start time or the key the caller gets an empty
    // string, never a partly filled token.
    if (!canonical || !started || !key) return {};
    const Bytes pathBytes(canonical->begin(), canonical->end());
    // The layout is "sbx2;" class ";" hex path ";" pid ";" start time ";" random, and the
    // signature follows after one more ';'. The start time is there because pids are reused: a
    // later process with the same pid has another start time.
    const std::string body = std::string(kBoundPrefix) + std::string(extensionClass) + ";" + crypto::hex(pathBytes) +
                             ";" + std::to_string(::getpid()) + ";" + std::to_string(*started) + ";" +
                             crypto::hex(crypto::randomBytes(8));
    logger().debug("issued a bound %s extension for %s", std::string(extensionClass), *canonical);
    return body + ";" + boundSignature(*key, body);
}

std::optional<std::string> boundFileReadExtensionPath(std::string_view token, std::string_view extensionClass,
                                                      pid_t issuer, uint64_t issuerStartTime) {
    // The length cap bounds the work spent on a token before its signature has been checked.
    if (token.size() > 16384 || !token.starts_with(kBoundPrefix)) return std::nullopt;
    const size_t cut = token.rfind(';');
    // The last ';' may be the one that ends the prefix: in "sbx2;abc" it is at 4, below the prefix
    // length of 5, so there is no signature to split off.
    if (cut < kBoundPrefix.size()) return std::nullopt;
    const std::string_view body = token.substr(0, cut), signature = token.substr(cut + 1);
    std::vector<std::string_view> fields;
    // Splits at each ';' and keeps empty fields, so a missing value still counts and cannot move
    // its neighbours.
    for (std::string_view rest = body.substr(kBoundPrefix.size());;) {
        const size_t at = rest.find(';');
        fields.push_back(rest.substr(0, at));
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    // The five fields are class, hex path, pid, start time and random text. The class is compared
    // before the key is loaded, so a token of another class costs no file access.
    if (fields.size() != 5 || fields[0] != extensionClass) return std::nullopt;
    auto key = extensionKey();
    if (!key) return std::nullopt;
    const std::string expected = boundSignature(*key, body);
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // tell how much of a signature was right.
    if (!crypto::constantTimeEqual(
            crypto::ByteView(reinterpret_cast<const uint8_t *>(expected.data()), expected.size()),
            crypto::ByteView(reinterpret_cast<const uint8_t *>(signature.data()), signature.size())))
        return std::nullopt;
    // Compared as decimal text, the form in which the issuer wrote them. The caller must get pid
    // and start time from the peer itself, not from the token, or the binding means nothing.
    if (fields[2] != std::to_string(issuer) || fields[3] != std::to_string(issuerStartTime)) return std::nullopt;
    // The rest was made by issueBoundFileReadExtension, so it parses.
    auto parsed = parse(std::string(kPrefix) + std::string(fields[0]) + ";" + std::string(fields[1]) + ";x");
    // The fields were rebuilt in the "sbx1;" form so that parse could decode the hex; the trailing
    // "x" fills the last field, which parse requires but does not read.
    if (!parsed) return std::nullopt;
    return parsed->second;
}

int64_t consumeExtension(std::string_view token) {
    auto parsed = parse(token);
    if (!parsed) return -1;
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    // Each call takes a new handle, so consuming one token twice gives two records, for example 1
    // and 2, which are released separately.
    ExtensionRecord record{r.nextHandle++, std::string(token), parsed->first, parsed->second, false};
    r.extensions.push_back(record);
    logger().debug("consumed a %s extension for %s (handle %lld)", record.extensionClass, record.path,
                  static_cast<long long>(record.handle));
    return record.handle;
}

bool releaseExtension(int64_t handle) {
    Recorded &all = recorded();
    std::lock_guard lock(all.mutex);
    for (auto &r : all.extensions) {
        // A record that is already released does not match, so a second release of the same handle
        // answers false.
        if (r.handle == handle && !r.released) {
            r.released = true;
            return true;
        }
    }
    return false;
}

std::vector<ExtensionRecord> consumedExtensions() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    // The copy is made before the lock is let go, so callers may go through it while other threads
    // consume and release.
    return r.extensions;
}

std::unique_ptr<UserStateItemBuffer> userStateItemBufferCreate() { return std::make_unique<UserStateItemBuffer>(); }

int userStateItemSet(UserStateItemBuffer *buffer, uint32_t uid, uint32_t type, const void *value, size_t length) {
    // A null value is accepted only with length 0, and is then stored as an item with an empty
    // value.
    if (!buffer || (!value && length)) return EINVAL;
    const auto *bytes = static_cast<const uint8_t *>(value);
    // Appends without looking for an earlier item: setting the same uid and type twice sends both,
    // in that order.
    buffer->items.push_back({uid, type, bytes ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>{}});
    return 0;
}

int userStateItemBufferSend(const UserStateItemBuffer *buffer) {
    if (!buffer) return EINVAL;
    Recorded &r = recorded();
    // Held over the whole loop so that the items of one buffer stay together in the record. The
    // buffer is not emptied, so sending it again records its items again.
    std::lock_guard lock(r.mutex);
    for (const auto &item : buffer->items) {
        logger().info("user state of %u: item %u (%zu bytes)", item.uid, item.type, item.value.size());
        r.userState.push_back(item);
    }
    return 0;
}

std::vector<UserStateItem> sentUserStateItems() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    return r.userState;
}

namespace {

bool knownItemType(uint64_t type) {
    // Compares whole values, not bits: 3, which would be data and app group together, is refused.
    return type == kContainerItemTypeData || type == kContainerItemTypeAppGroup || type == kContainerItemTypeSystem ||
           type == kContainerItemTypeSystemGroup;
}

std::string mappingKey(uint32_t uid, uint64_t itemType) {
    // User 501 with item type 2 gives "501-2"; the dash keeps pairs such as 50 with 12 and 501
    // with 2 apart.
    return std::to_string(uid) + "-" + std::to_string(itemType);
}

Value readMappings(const std::string &path) {
    auto v = plist::readFile(path);
    // A file that is missing or does not hold a dictionary reads as an empty one, so callers need
    // no separate case for the first use.
    return v && v->isDictionary() ? *v : Value::dictionary();
}

}  // namespace

int userContainerMappingSet(uint32_t uid, uint64_t itemType, std::string_view identifier, const std::string *path) {
    if (!knownItemType(itemType) || identifier.empty()) return EINVAL;
    const std::string file = paths::resolve(kContainerMappingsFile);
    if (!paths::makeDirectories(std::filesystem::path(file).parent_path().string(), 0755)) return errno ? errno : EIO;
    // One writer at a time, across processes too.
    const int lockFd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // The lock is on a file of its own beside the list, because a lock on the list itself would
    // stay with the old file once an atomic write replaced it.
    if (lockFd < 0) return errno;
    ::flock(lockFd, LOCK_EX);
    // Read only after the lock is taken: if two writers read the same old list, the later write
    // would drop the entry the earlier one added.
    Value all = readMappings(file);
    Value &forUser = all[mappingKey(uid, itemType)];
    // Covers a user and type with no entry yet, and an entry of the wrong type.
    if (!forUser.isDictionary()) forUser = Value::dictionary();
    if (path) {
        forUser.set(std::string(identifier), Value(*path));
    } else {
        forUser.remove(identifier);
    }
    Error error;
    const bool written = plist::writeFileAtomically(file, all, plist::Format::Xml, &error);
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    // Checked only after the lock is released and the descriptor closed, so a failed write leaves
    // neither behind.
    if (!written) return EIO;
    logger().info("container mapping of %u, type %llu: %s -> %s", uid, static_cast<unsigned long long>(itemType),
                  std::string(identifier), path ? *path : std::string("(none)"));
    return 0;
}

std::optional<std::string> userContainerMapping(uint32_t uid, uint64_t itemType, std::string_view identifier) {
    // Takes no lock: the list is replaced atomically, so a reader sees the old or the new one
    // whole.
    const Value all = readMappings(paths::resolve(kContainerMappingsFile));
    const Value *forUser = all.get(mappingKey(uid, itemType));
    const Value *path = forUser ? forUser->get(identifier) : nullptr;
    if (!path || !path->isString()) return std::nullopt;
    return *path->asString();
}

namespace {

bool plainName(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

bool setUserDirSuffix(std::string_view suffix) {
    if (!plainName(suffix)) {
        errno = EINVAL;
        return false;
    }
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    // A later call replaces the suffix; userTempDirectory reads it anew each time, so earlier
    // results may differ from later ones.
    r.userDirSuffix = std::string(suffix);
    return true;
}

size_t userTempDirectory(char *buffer, size_t size) {
    if (!buffer || size == 0) {
        errno = EINVAL;
        return 0;
    }
    std::string path = paths::resolve("/var/folders") + "/" + std::to_string(::geteuid()) + "/T/";
    {
        Recorded &r = recorded();
        std::lock_guard lock(r.mutex);
        if (!r.userDirSuffix.empty()) path += r.userDirSuffix + "/";
    }
    // Keeps one byte for the NUL. If the root adds nothing, user 501 with suffix "d" gives
    // "/var/folders/501/T/d/", 21 characters: the answer is 22 whatever the size, and a size of 10
    // receives "/var/fold" and the NUL. The path is only composed; no folder is made here.
    const size_t copied = std::min(path.size(), size - 1);
    path.copy(buffer, copied);
    buffer[copied] = '\0';
    return path.size() + 1;
}

int sandboxInit(std::string_view profile, std::string *errorText) {
    auto fail = [&](const std::string &text) {
        if (errorText) *errorText = text;
        return -1;
    };
    if (!plainName(profile)) return fail("invalid profile name");
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    // Applying the same name again succeeds, so only a change of profile is refused. The test and
    // the store are under one lock, so two threads cannot both apply a first profile.
    if (r.profile && *r.profile != profile) return fail("another profile is applied already: " + *r.profile);
    r.profile = std::string(profile);
    logger().notice("applied the sandbox profile %s (recorded, not enforced)", *r.profile);
    return 0;
}

std::optional<std::string> appliedProfile() {
    Recorded &r = recorded();
    std::lock_guard lock(r.mutex);
    return r.profile;
}

int sandboxCheck(pid_t pid, const char *operation) {
    std::error_code ec;
    std::filesystem::path exe =
        pid > 0 ? std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) : std::filesystem::path();
    // Any failure to read the link counts as no such process, and errno is ESRCH whatever the
    // cause.
    if (pid <= 0 || ec) {
        errno = ESRCH;
        return -1;
    }
    // A program replaced on disk while it runs is still the one its path
    // names; /proc only marks it.
    if (constexpr std::string_view kDeleted = " (deleted)"; exe.native().ends_with(kDeleted))
        exe = exe.native().substr(0, exe.native().size() - kDeleted.size());
    // Read on each call, so a changed policy counts from the next check. Without a readable
    // dictionary entry stays null and the answer is 0.
    const auto policy = plist::readFile(paths::resolve(kSandboxPolicyFile));
    const Value *entry = nullptr;
    if (policy && policy->isDictionary()) {
        entry = policy->get(exe.string());
        if (!entry) {
            // The path as /proc shows it is tried first; only if the policy lacks it is the form
            // with links resolved looked up.
            const auto canonical = std::filesystem::weakly_canonical(exe, ec);
            if (!ec) entry = policy->get(canonical.string());
        }
    }
    const Value *sandboxed = entry && entry->isDictionary() ? entry->get("sandboxed") : nullptr;
    if (!sandboxed || !sandboxed->boolValue()) return 0;
    if (!operation) return 1;
    // Names must match exactly. With ["file-read-data"] listed, that operation gives 0 and
    // "file-write-data" gives 1; an entry without a list refuses every operation.
    const Value *operations = entry->get("operations");
    if (operations && operations->asArray())
        for (const Value &allowed : *operations->asArray())
            if (allowed.isString() && allowed.stringValue() == operation) return 0;
    return 1;
}

namespace {

struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
    // The supplementary groups; the effective group is kept in gid and compared separately.
    std::vector<gid_t> groups;
};

// The effective ids of a live process; none when /proc has no such process.
std::optional<Credentials> credentialsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Credentials out;
    bool haveUid = false, haveGid = false;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        unsigned long real = 0, effective = 0;
        // The line lists the real id first and the effective one second: "Uid: 501 0 0 0" gives 0,
        // the id that file permissions go by.
        if (name == "Uid:" && (fields >> real >> effective)) {
            out.uid = static_cast<uid_t>(effective);
            haveUid = true;
        } else if (name == "Gid:" && (fields >> real >> effective)) {
            out.gid = static_cast<gid_t>(effective);
            haveGid = true;
        } else if (name == "Groups:") {
            unsigned long group = 0;
            while (fields >> group) out.groups.push_back(static_cast<gid_t>(group));
        }
    }
    // A process may end while its file is being read; without both ids the result would carry the
    // default 0, which is root, so nothing is returned.
    if (!haveUid || !haveGid) return std::nullopt;
    return out;
}

}  // namespace

int sandboxCheckPath(pid_t pid, const char *operation, const std::string &path) {
    const std::string_view op = operation ? operation : "";
    mode_t ownerBit = 0, groupBit = 0, otherBit = 0;
    if (op == "file-read-data") {
        ownerBit = S_IRUSR, groupBit = S_IRGRP, otherBit = S_IROTH;
    } else if (op == "file-write-data") {
        ownerBit = S_IWUSR, groupBit = S_IWGRP, otherBit = S_IWOTH;
    } else {
        errno = EINVAL;
        return -1;
    }
    const int policy = sandboxCheck(pid, operation);
    // Passes on both a refusal (1) and a failure (-1, with the errno already set); file
    // permissions matter only once the policy allows the operation.
    if (policy != 0) return policy;
    const auto credentials = pid > 0 ? credentialsOf(pid) : std::nullopt;
    if (!credentials) {
        errno = ESRCH;
        return -1;
    }
    struct stat st {};
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved || ::stat(resolved.get(), &st) != 0) {
        errno = ENOENT;
        return -1;
    }
    // Root is not held to the permission bits. This comes after the path lookup, so a missing path
    // is ENOENT for root as well.
    if (credentials->uid == 0) return 0;
    auto allows = [&](const struct stat &item, mode_t owner, mode_t group, mode_t other) {
        // Exactly one class of bits decides, as in the kernel: owner, else group, else other. With
        // mode 0047 the owner is refused even though others may read, because a match on the owner
        // does not fall through.
        if (item.st_uid == credentials->uid) return (item.st_mode & owner) != 0;
        bool inGroup = item.st_gid == credentials->gid;
        for (const gid_t g : credentials->groups) inGroup = inGroup || g == item.st_gid;
        return (item.st_mode & (inGroup ? group : other)) != 0;
    };
    // The file is reached only through folders the process may search.
    const std::string_view canonical = resolved.get();
    // For "/a/b/c" the slashes are at 4, 2 and 0, so "/a/b" and then "/a" are tested; the loop
    // stops at 0, where the prefix would be empty. The resolved path is used so that the folders
    // tested are the real ones, not those of a link.
    for (size_t end = canonical.rfind('/'); end != std::string_view::npos && end > 0; end = canonical.rfind('/', end - 1)) {
        struct stat folder {};
        // A folder that this process cannot look up counts as a refusal, not as an error.
        if (::stat(std::string(canonical.substr(0, end)).c_str(), &folder) != 0 ||
            !allows(folder, S_IXUSR, S_IXGRP, S_IXOTH))
            return 1;
    }
    // The root folder is tested here because the loop above never reaches it.
    struct stat top {};
    if (::stat("/", &top) != 0 || !allows(top, S_IXUSR, S_IXGRP, S_IXOTH)) return 1;
    return allows(st, ownerBit, groupBit, otherBit) ? 0 : 1;
}

}  // namespace platform::sandbox
