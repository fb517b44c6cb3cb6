/*
 * Common ground for the daemon: logging, error creation, preferences, path checks, property-list
 * writes, file hashing, asset path building and shared queues. The file helpers answer with
 * integer codes, where 0 is success and 4, 6 or 10 tells the kind of failure. A property-list
 * write runs through the path check, folder creation, a trial serialisation, the atomic write and
 * the ownership change, and stops at the first failure. State that outlives a call sits in
 * function-local statics, such as the managed preferences, the owner ids and the queues, and in
 * one counter guarded by its serial queue.
 */
#include "software/assets/as_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/numeric.h"
#include "platform/crypto/digest.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

namespace software {
namespace fs = std::filesystem;

namespace {

// Levels other than error and debug share the Notice handle, so warnings (4) and created errors
// (6) go there too. The handles are statics, which keeps the returned reference valid after the
// call.
const platform::log::Handle &category(int level) {
    static const platform::log::Handle notice("com.ovrin.catalogfetchd", "Notice");
    static const platform::log::Handle error("com.ovrin.catalogfetchd", "Error");
    static const platform::log::Handle debug("com.ovrin.catalogfetchd", "Debug");
    return level == kASLogError ? error : level == kASLogDebug ? debug : notice;
}

}  // namespace

// Uses the same three-way split as category(), so handle and level agree. The enabled test comes
// before the strings are joined, to spare that work for a message nobody takes. A null function
// name becomes an empty prefix.
void _FetchAssetLogMessage(int level, const char *function, const std::string &message) {
    using platform::log::Level;
    const Level l = level == kASLogError ? Level::Error : level == kASLogDebug ? Level::Debug : Level::Default;
    const auto &handle = category(level);
    if (!handle.enabled(l)) return;
    handle.write(l, std::string(function ? function : "") + ": " + message);
}

void FetchAssetSetLogLevel(int64_t level) {
    if (level > 7) return;
    _ASSetPreferenceValue("FetchAssetSetLogLevel", Value(level));
}

// Each info key is set just when its part was given, so a reader can tell a missing text from an
// empty one. Creating an error also logs it, and callers need not log it again to leave a trace.
Error _FetchAssetCreateErrorWithText(std::string domain, int64_t code, const Error *underlying,
                                     std::optional<std::string> text, const char *function) {
    Value::Dictionary info;
    if (text) info[Error::kDescriptionKey] = Value(*text);
    if (underlying) info[Error::kUnderlyingKey] = underlying->toValue();
    Error e(std::move(domain), code, std::move(info));
    // The domain is read back from the finished error because the parameter was moved into it
    // above. A null or empty function name falls back to the generic one.
    _FetchAssetLog(kASLogErrorObject, function && *function ? function : "_FetchAssetCreateError", "[%@:%d] %@",
                   e.domain(), e.code(), text.value_or(""));
    return e;
}

namespace {

// The managed file, read once per data root.
Value managedPreferences() {
    static std::mutex mutex;
    static std::map<std::string, Value> byPath;
    // The resolved path is the cache key, so a changed data root gets its own entry instead of the
    // values of the former one.
    const std::string path = platform::paths::resolve(
        platform::format("%@/%@.plist", "/Library/Managed Preferences/mobile", kFetchAssetPreferenceDomain));
    // Held across both lookup and file read, so two first callers cannot read the file twice.
    std::lock_guard lock(mutex);
    auto it = byPath.find(path);
    if (it != byPath.end()) return it->second;
    auto v = platform::plist::readFile(path);
    // A missing file, or one whose top level is not a dictionary, is cached as an empty
    // dictionary. It is therefore not tried again, and a file that appears later goes unseen by
    // this process.
    Value managed = v && v->isDictionary() ? *v : Value::dictionary();
    byPath[path] = managed;
    return managed;
}

}  // namespace

// A managed value just fills a gap: whatever the store holds for the key wins. The managed
// dictionary is a local copy, so the value found in it is returned by copy and not by pointer.
Value _ASCopyPreferenceValue(std::string_view key) {
    Value v = platform::prefs::copyValue(kFetchAssetPreferenceDomain, key);
    if (!v.isNull()) return v;
    const Value managed = managedPreferences();
    if (const Value *m = managed.get(key)) return *m;
    return Value();
}

// Tries the integer form first and falls back to a real. NaN has no integer counterpart and counts
// as not a number. A stored -1 looks the same to the caller as an absent key.
int64_t _ASPreferenceIntegerValue(std::string_view key) {
    const Value v = _ASCopyPreferenceValue(key);
    if (auto i = v.asInt()) return *i;
    auto r = v.asReal();
    if (!r || std::isnan(*r)) return -1;
    return platform::truncatedInt64(*r);  // a figure past the range is held at its end
}

// Synchronises even when the write was refused, but the result speaks for the write alone.
bool _ASSetPreferenceValue(std::string_view key, Value value) {
    Error error;
    const bool ok = platform::prefs::setValue(kFetchAssetPreferenceDomain, key, std::move(value), &error);
    if (!ok) FALOG(kASLogError, "cannot write preference %s: %@", std::string(key), error);
    platform::prefs::synchronize(kFetchAssetPreferenceDomain);
    return ok;
}

// Goes from cheap to costly: the text of the path, then its place relative to the folder, then the
// links on disk. Without a containing folder just the textual tests apply.
int _FetchAssetCheckPathString(const std::string &path, const std::string &within) {
    // An embedded NUL must be refused because the C file calls stop at it: the path tested here
    // would then differ from the path opened later.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
        FALOG(kASLogError, "Path %@ is not an absolute path; not allowing file write", path);
        return 10;
    }
    // Dots are looked for in the path as given. The normalising further down would fold
    // "/a/x/../b" into "/a/b" and hide them.
    for (const auto &part : fs::path(path)) {
        if (part == "." || part == "..") {
            FALOG(kASLogError, "Path %@ contains sneaky dots; not allowing file write", path);
            return 10;
        }
    }
    if (within.empty()) return 0;
    const fs::path base = fs::path(within).lexically_normal();
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(base);
    // With "/a/b" as the folder, "/a/b/c/d" gives "c/d" and passes, while "/a/x" gives "../x" and
    // is refused. Comparing whole components also keeps "/a/bc" out, which a plain prefix test
    // would let in.
    if (rel.empty() || *rel.begin() == "..") {
        FALOG(kASLogError, "Path %@ lies outside %@; not allowing file write", path, within);
        return 10;
    }
    // No link below the containing folder may redirect the write.
    fs::path at = base;
    for (const auto &part : rel) {
        at /= part;
        struct stat st {};
        // The walk ends at the first part that cannot be examined, such as one not created yet:
        // below a missing part there is nothing that could be a link.
        if (::lstat(at.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) {
            FALOG(kASLogError, "Path %@ passes through a link; not allowing file write", path);
            return 10;
        }
    }
    return 0;
}

// Null gives 10 and a URL of another scheme gives 6, so the string check is reached just with a
// real file path.
int _FetchAssetCheckPath(const URL *url, const std::string &within) {
    if (!url) {
        FALOG(kASLogError, "path is NULL?");
        return 10;
    }
    if (!url->isFileURL()) {
        FALOG(kASLogError, "Could not convert URL to string");
        return 6;
    }
    return _FetchAssetCheckPathString(url->fileSystemPath(), within);
}

namespace {
// Looked up once: the user database does not change under a running daemon.
const std::pair<uid_t, gid_t> &mobileOwner() {
    // The initialiser runs once even when several threads come first together. That matters
    // because getpwnam answers in storage shared by the whole process; the ids are copied out of
    // it at once.
    static const std::pair<uid_t, gid_t> owner = [] {
        if (const struct passwd *pw = ::getpwnam("mobile")) return std::pair<uid_t, gid_t>(pw->pw_uid, pw->pw_gid);
        return std::pair<uid_t, gid_t>(::geteuid(), ::getegid());
    }();
    return owner;
}
}  // namespace

uid_t _FetchAssetMobileUID() { return mobileOwner().first; }

gid_t _FetchAssetMobileGID() { return mobileOwner().second; }

namespace {

// Both lstat and lchown act on a link itself and not on its target. An owner that is already right
// needs no change, so a process without the privilege to change owners still succeeds there. After
// a failure errno is left for the caller's message.
bool ownAsMobile(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    const uid_t uid = _FetchAssetMobileUID();
    const gid_t gid = _FetchAssetMobileGID();
    if (st.st_uid == uid && st.st_gid == gid) return true;
    return ::lchown(path.c_str(), uid, gid) == 0;
}

}  // namespace

int _FetchAssetCreateDirectory(const URL &url) {
    const std::string path = url.fileSystemPath();
    std::error_code ec;
    // For a path that is already there the one task left is to put its owner right.
    if (fs::exists(path, ec)) {
        if (!ownAsMobile(path)) {
            FALOG(kASLogError, "Unable to set owner and group for directory '%@': %@", path, std::strerror(errno));
            return 4;
        }
        return 0;
    }
    FALOG(kASLogDebug, "Creating directory at %@", path);
    // Each folder made gets the owner, not only the last.
    std::vector<fs::path> made;
    // The missing folders must be listed before they are made, since afterwards they look like the
    // old ones. If "/a" exists and "/a/b/c" is wanted, the list is "/a/b/c", "/a/b". The test for
    // an empty path ends the climb of a relative path.
    for (fs::path p = path; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) made.push_back(p);
    fs::create_directories(path, ec);
    if (ec) {
        FALOG(kASLogError, "Unable to create directory '%@': %@", path, ec.message());
        return 4;
    }
    for (const auto &p : made) ownAsMobile(p);
    return 0;
}

int _FetchAssetSetFileOwnership(const URL &url) {
    if (!ownAsMobile(url.fileSystemPath())) {
        FALOG(kASLogError, "Failed to set permissions and ownership: %@", url);
        return 4;
    }
    return 0;
}

// A folder that does not exist counts as removed and gives 0, since remove_all reports no error
// for it. A link is removed without touching what it points to.
int _FetchAssetSupportDeleteDirectory(const URL &url) {
    std::error_code ec;
    fs::remove_all(url.fileSystemPath(), ec);
    if (ec) {
        FALOG(kASLogError, "Unable to remove directory '%@': %@", url, ec.message());
        return 4;
    }
    return 0;
}

int _ASWritePropertyListToURL(const Value &plist, const URL &url, bool binary, const std::string &within) {
    // Comes before anything touches the disk, so a refused path leaves no folders behind.
    if (const int code = _FetchAssetCheckPath(&url, within)) {
        FALOG(kASLogError, "Cannot write to path %@: %d", url, code);
        return code;
    }
    const std::string path = url.fileSystemPath();
    const std::string parent = fs::path(path).parent_path().string();
    if (parent.empty()) {
        FALOG(kASLogError, "Could not get directory URL for URL %@", url);
        return 4;
    }
    if (const int code = _FetchAssetCreateDirectory(URL::fileURLWithPath(parent))) {
        FALOG(kASLogNotice, "Could not create directory at URL %@: %d", parent, code);
        return code;
    }
    Error error;
    // A trial run whose bytes are dropped. It separates a value that cannot be expressed in the
    // format (6) from a failure to write the file (4).
    if (!platform::plist::serialize(plist, binary ? platform::plist::Format::Binary : platform::plist::Format::Xml,
                                    &error)) {
        FALOG(kASLogError, "Unable to convert dictionary to data: %@", error);
        return 6;
    }
    if (!platform::plist::writeFileAtomically(path, plist,
                                              binary ? platform::plist::Format::Binary : platform::plist::Format::Xml,
                                              &error, 0644)) {
        FALOG(kASLogError, "Unable to write data to %@", url);
        return 4;
    }
    // Has to follow the write, as it needs the file in place. When it fails the new content is
    // already there, although the caller gets a non-zero code.
    if (const int code = _FetchAssetSetFileOwnership(url)) {
        FALOG(kASLogNotice, "Could not set permissions for dictionary file");
        return code;
    }
    return 0;
}

std::optional<Value> _ASReadPropertyListAtURL(const URL &url) {
    return platform::plist::readFile(url.fileSystemPath());
}

// Matches the whole type exactly, with case. A longer name that merely starts with a listed one
// does not count, nor does the underscore form made by normalizeAssetType.
bool _FetchAssetTypeIsWhitelisted(std::string_view assetType) {
    static const char *const kOpen[] = {
        "com.ovrin.FetchAsset.DictionaryServices.Dictionary",
        "com.ovrin.FetchAsset.DictionaryServices.Dictionary2",
        "com.ovrin.FetchAsset.DictionaryServices.AvailableDictionaries",
        "com.ovrin.FetchAsset.Font",
        "com.ovrin.FetchAsset.Font2",
        "com.ovrin.FetchAsset.SpellChecker",
        "com.ovrin.FetchAsset.TextInput.Dictionary",
        "com.ovrin.FetchAsset.WebContent.Blocklist",
        "com.ovrin.FetchAsset.Voice.Speech",
        "com.ovrin.FetchAsset.Voice.CompactSpeech",
        "com.ovrin.FetchAsset.Voice.Resources",
        "com.ovrin.FetchAsset.Voice.SpeechResources",
        "com.ovrin.FetchAsset.Voice.Neural",
        "com.ovrin.FetchAsset.LinguisticData",
        "com.ovrin.FetchAsset.Avatar",
        "com.ovrin.FetchAsset.Camera.RawFormats",
    };
    for (const char *t : kOpen)
        if (assetType == t) return true;
    return false;
}

// A real boolean is taken as it is and a number counts as true unless it is zero. A missing
// dictionary, a missing key or a value of another kind gives the default.
bool _FetchAssetBoolOption(const Value *dictionary, std::string_view key, bool def) {
    if (!dictionary) return def;
    const Value *v = dictionary->get(key);
    if (!v) return def;
    if (v->isBool()) return v->boolValue();
    if (auto r = v->asReal()) return *r != 0;
    return def;
}

double _FetchAssetEstimateTimeRemaining(std::chrono::steady_clock::time_point start, uint64_t total, uint64_t done) {
    // Nothing done, or no time passed, gives no rate to divide by.
    if (done == 0) return -1.0;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    if (elapsed <= 0) return -1.0;
    // The factor 1e6 turns bytes per microsecond into bytes per second. With 25 of 100 bytes done
    // after 5 seconds the rate is 5 and the answer (100 - 25) / 5 = 15 seconds.
    const double rate = double(done) / double(elapsed) * 1e6;
    // Subtracted as doubles: if more was read than announced the result turns negative instead of
    // wrapping to a huge unsigned number.
    return (double(total) - double(done)) / rate;
}

// Hashes whatever is read up to the end of the file; totalSize just scales the progress figures
// and is not compared with the bytes read.
std::optional<Bytes> _FetchAssetCopyFileDigest(const std::string &path, std::string_view algorithm,
                                               uint64_t totalSize, const DigestProgress &progress) {
    if (algorithm != "SHA-1") {
        platform::log::syslog(platform::log::kPriorityError, "Unknown algorithm");
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        platform::log::syslog(platform::log::kPriorityError, "Can't open read stream %s *** %s", path,
                              std::strerror(errno));
        return std::nullopt;
    }
    // Closes the descriptor on every way out below, the early returns included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The answers to this first call and to the closing one are ignored; a non-zero answer cancels
    // just from inside the loop.
    if (progress) progress(0.0, -1.0);
    platform::crypto::Hasher hasher(platform::crypto::DigestAlgorithm::kSHA1);
    std::vector<uint8_t> buffer(65536);
    uint64_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal that interrupts the read before it delivers data is no failure, so the same
            // read is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span<const uint8_t>(buffer.data(), size_t(n)));
        done += uint64_t(n);
        if (progress) {
            // An unknown size (0) is reported as -1 for both figures. For a size of 131072 read in
            // two full buffers the handler sees 0.5, then 1.0, and 1.0 once more at the end.
            const double fraction = totalSize ? double(done) / double(totalSize) : -1.0;
            const double left = totalSize ? _FetchAssetEstimateTimeRemaining(start, totalSize, done) : -1.0;
            if (const int status = progress(fraction, left)) {
                platform::log::syslog(platform::log::kPriorityError,
                                      "Progress handler returned with status %d; failing verification", status);
                return std::nullopt;
            }
        }
    }
    if (progress) progress(1.0, -1.0);
    return hasher.finish();
}

// Makes one path component of a type: "com.ovrin.FetchAsset.Font" becomes
// "com_ovrin_FetchAsset_Font".
std::string normalizeAssetType(std::string_view type) {
    std::string s(type);
    for (char &c : s)
        if (c == '.') c = '_';
    return s;
}

// Gives the original back just for types without underscores of their own: "a_b.c" is normalised
// to "a_b_c" and comes back as "a.b.c".
std::string denormalizeAssetType(std::string_view normalized) {
    std::string s(normalized);
    for (char &c : s)
        if (c == '_') c = '.';
    return s;
}

std::string assetBundleName(std::string_view identifier) { return platform::format("%@.%@", identifier, "asset"); }

std::string joinWithDot(std::string_view a, std::string_view b) { return platform::format("%@%@%@", a, ".", b); }

// Builds a plain path without a scheme and does not look at the disk. Type
// "com.ovrin.FetchAsset.Font" with identifier "abc" gives the V2 folder followed by
// "/com_ovrin_FetchAsset_Font/abc.asset/AssetData".
std::optional<std::string> getLocalUrlFromTypeAndId(std::string_view type, std::string_view identifier) {
    if (type.empty() || identifier.empty()) {
        FALOG(kASLogError, "Attempting to get local url with nil asset type or asset id");
        return std::nullopt;
    }
    return std::string(kFetchAssetV2Path) + "/" + normalizeAssetType(type) + "/" + assetBundleName(identifier) +
           "/AssetData";
}

// The normalised type appears twice, as the folder and as the name of the XML file in it.
std::string catalogPathForAssetType(std::string_view type) {
    const std::string n = normalizeAssetType(type);
    return std::string(kFetchAssetV2Path) + "/" + n + "/" + n + ".xml";
}

// Stops at the bundle folder, without the "AssetData" part that getLocalUrlFromTypeAndId adds, and
// takes its parts unchecked.
std::string assetBundleURLInDirectory(std::string_view base, std::string_view type, std::string_view identifier) {
    return std::string(base) + "/" + normalizeAssetType(type) + "/" + assetBundleName(identifier);
}

std::string stagingURLForComponent(std::string_view name) {
    return std::string(kFetchAssetStagingPath) + "/" + std::string(name);
}

// The type ends at the first dot, which works because a normalised type holds none. The extension
// starts after the last dot. "com_x.xml" gives type "com_x" and isXml 1; "com_x.abc" gives the
// same type, isXml 2 and identifier "abc". A name without a dot gives nothing.
std::optional<Value> parseStagedFileName(std::string_view fileName) {
    const size_t dot = fileName.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const size_t last = fileName.rfind('.');
    const std::string_view extension = fileName.substr(last + 1);
    Value v = Value::dictionary();
    if (extension == "xml") {
        v.set("isXml", 1);
    } else {
        v.set("isXml", 2);
        v.set("assetIdentifier", std::string(extension));
    }
    v.set("normalizedAssetType", std::string(fileName.substr(0, dot)));
    return v;
}

void ensureAndIncrementNumberAtKey(Value *dictionary, std::string_view key, std::optional<int64_t> increment) {
    if (!dictionary || key.empty() || !dictionary->isDictionary()) {
        FALOG(kASLogErrorObject, "in ensureAndIncrementNumberAtKey nil dict or key value, skipped");
        return;
    }
    const Value *now = dictionary->get(key);
    // Copied out before the set below, which may replace the value that the pointer refers to. A
    // missing key counts from 0, so without an increment the first call stores 1.
    const int64_t current = now ? now->intValue() : 0;
    // Counts read back from files may sit at the ends of the range.
    dictionary->set(std::string(key), Value(platform::saturatingAdd(current, increment.value_or(1))));
}

// The result is borrowed from the message and must not be used after the message is gone. Null
// means that the key is absent.
const Value *copyCFObjectFromNBXDictionary(const Value &message, std::string_view key) { return message.get(key); }

void sendControlResult(const std::shared_ptr<platform::ipc::Connection> &connection, const Value &request,
                       int64_t code) {
    Value reply = platform::ipc::createReply(request);
    // A request that allows no reply, or a missing connection, is passed over silently.
    if (reply.isNull() || !connection) return;
    reply.set("Result", code);
    connection->send(reply);
}

}  // namespace software

namespace software {

std::shared_ptr<platform::dispatch::Queue> _ASWorkQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.workQueue"));
    return *q;
}

// Created with the work queue as its target, so client-usage work is serialised with the work
// queue's own.
std::shared_ptr<platform::dispatch::Queue> _ASClientUsageQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.clientUsageQueue", _ASWorkQueue()));
    return *q;
}

namespace {
std::shared_ptr<platform::dispatch::Queue> cpuQueue() {
    // Never destroyed: queued work may still reach it while the process exits.
    static const auto *q = new auto(platform::dispatch::Queue::createSerial("com.ovrin.FetchAsset.CPUMonitoring"));
    return *q;
}
// Read and changed just inside blocks on cpuQueue(), which is why it needs neither a lock nor an
// atomic type.
uint32_t gCPUDisableCount = 0;
}  // namespace

void _ASDisableCPUMonitoring() {
    cpuQueue()->sync([] {
        // One more step would wrap the count to 0 and make a monitor disabled many times look
        // enabled.
        if (gCPUDisableCount == UINT32_MAX) {
            FALOG(kASLogError, "Disabling CPU monitoring when disable count is UINT_MAX");
            return;
        }
        ++gCPUDisableCount;
    });
}

void _ASEnableCPUMonitoring() {
    cpuQueue()->sync([] {
        // An enable without a matching disable leaves the count at 0; decrementing would wrap it
        // to the largest value.
        if (gCPUDisableCount == 0) {
            FALOG(kASLogError, "Enabling CPU monitoring when disable count is 0");
            return;
        }
        --gCPUDisableCount;
    });
}

// The count is a snapshot: another thread may change it as soon as the block has run.
uint32_t _ASCPUMonitoringDisableCount() {
    uint32_t n = 0;
    cpuQueue()->sync([&] { n = gCPUDisableCount; });
    return n;
}

}  // namespace software
