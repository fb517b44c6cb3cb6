/*
 * Receives one package from a host and stores it beneath the media folder, installing it
 * afterwards if the host asked for that. pp_serve reads the setup message, claims and clears the
 * destination, and then feeds the incoming bytes either to a streaming extractor or, when a length
 * was announced, to a single file. finishTransfer settles the outcome, and release schedules the
 * disconnect. A Context carries the descriptors, the setup values and the claim on the destination
 * through these steps, and lets just one final reply out. The list of claimed destinations is
 * shared by all transfers of the process and guarded by its own lock.
 */
#include "system/services/packagepiped/package_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/appregistry/app_install.h"
#include "platform/base/numeric.h"
#include "platform/archivecopier/sz_extractor.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/file_protection.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/folder_walk.h"
#include "platform/paths/paths.h"
#include "platform/shell/icon_state.h"

namespace sys {

using platform::Value;
namespace sz = platform::archivecopier;

namespace {

// Atomic because a transfer on one thread may read it while another thread switches it.
std::atomic<bool> gDebug{false};

const platform::log::Handle &logger() {
    static const platform::log::Handle h("com.ovrin.packagepiped", "default");
    return h;
}

#define PPLOG(fmt, ...) logger().error("%s:%d: " fmt, std::string(__func__), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The do/while makes it a single statement, so it can follow an if without braces, as in pp_serve.
// The arguments are evaluated only while debugging is on.
#define PPDEBUG(fmt, ...)                                                                            \
    do {                                                                                             \
        if (gDebug) logger().notice("%s:%d: " fmt, std::string(__func__), __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

platform::Error posixError(int code) { return platform::Error(platform::kPOSIXErrorDomain, code); }

// Looks for an errno in three places in turn: the code of a POSIX error, an "errno" entry in the
// user info, and then the same again in the underlying error. 0 means none was found. Callers use
// it to tell a full disk from other failures.
int errnoOf(const platform::Error &e) {
    if (e.domain() == platform::kPOSIXErrorDomain) return static_cast<int>(e.code());
    auto it = e.userInfo().find("errno");
    if (it != e.userInfo().end()) return static_cast<int>(it->second.intValue(0));
    if (auto under = e.underlying()) return errnoOf(*under);
    return 0;
}

// Removes the entry under dirfd, without following links; errors ignored.
void removeAt(int dirfd, const std::string &name, int depth = 0) {
    // Bounds the recursion, which keeps one descriptor open per level. Anything deeper stays, its
    // parents then fail to be removed, and pp_serve notices the leftover with its own check.
    if (depth > 256) return;
    // Removes files and links outright, a link itself and not its target. A folder makes this call
    // fail and goes on to the steps below.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // On success the stream owns fd and closedir closes it; just the failed case has to close fd
    // itself.
    if (DIR *d = ::fdopendir(fd)) {
        // The names are gathered first, because removing entries while readdir is still reading
        // the folder can make it miss some.
        std::vector<std::string> names;
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        for (const auto &n : names) removeAt(::dirfd(d), n, depth + 1);
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// Destinations held by this process's transfers, from before their removal
// to their final reply: a transfer at, above or beneath a held one would
// remove or overwrite what another host is still being told arrived whole.
std::mutex gHeldLock;
std::vector<std::vector<std::string>> gHeld;

// True when one path equals or contains the other. Whole components are compared: {"a"} and
// {"a","b"} overlap, while {"a","b"} and {"a","bc"} do not. An empty list would overlap
// everything, but pp_destination_components does not return one.
bool overlapping(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    const size_t n = std::min(a.size(), b.size());
    return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

// The check and the insertion share one lock, so two connections cannot both claim the same place.
// A clash is refused at once and not waited for.
bool holdDestination(const std::vector<std::string> &parts) {
    std::lock_guard<std::mutex> lock(gHeldLock);
    for (const auto &held : gHeld)
        if (overlapping(held, parts)) return false;
    gHeld.push_back(parts);
    return true;
}

// Overlapping claims are refused on entry, so at most one entry can equal parts.
void letGoDestination(const std::vector<std::string> &parts) {
    std::lock_guard<std::mutex> lock(gHeldLock);
    auto it = std::find(gHeld.begin(), gHeld.end(), parts);
    if (it != gHeld.end()) gHeld.erase(it);
}

// The state of one transfer, shared by pp_serve, finishTransfer and the progress callback of an
// install. The last owner to go closes the descriptors and gives up the claim.
struct Context {
    pp_transport transport;
    Value info;
    std::string clientName;
    std::string destinationDevicePath;
    bool install = false;
    std::optional<platform::Bytes> iconLayout;
    std::optional<Value> installOptions;
    std::optional<int64_t> passThroughLength;
    bool userInitiated = false;
    // Set by the first final reply, status or error; a later one is dropped, so the host sees one
    // outcome.
    std::atomic<bool> finalSent{false};
    // -1 means not open. parentFd is the folder that holds leaf, and the removal of the
    // destination works relative to it.
    int parentFd = -1, destinationFd = -1, fileFd = -1;
    std::string leaf;
    // Set only after holdDestination succeeded. A transfer that was refused the claim therefore
    // cannot release the one another transfer holds when it sends its error.
    std::optional<std::vector<std::string>> held;

    ~Context() {
        for (int fd : {fileFd, destinationFd, parentFd})
            if (fd >= 0) ::close(fd);
        letGo();
    }

    // Before the final reply: a host told its transfer ended may send again at once.
    void letGo() {
        if (held) letGoDestination(*held);
        held.reset();
    }

    void sendMessage(const Value &m) {
        if (!transport.send(m)) PPLOG("Got error %x from hostgate_send_message", 3);
    }
    // Gives up the claim before replying, so a caller that wants the destination gone has to
    // remove it first.
    void sendError(const char *code) {
        letGo();
        if (finalSent.exchange(true)) return;
        Value m = Value::dictionary();
        m.set("Error", Value(code));
        if (!transport.send(m)) PPLOG("Could not send error response to host");
    }
    void sendStatus() {
        letGo();
        if (finalSent.exchange(true)) return;
        Value m = Value::dictionary();
        m.set("Status", Value("DataComplete"));
        if (!transport.send(m)) PPLOG("Could not send error response to host");
    }
    // Does nothing until the parent folder is open and leaf is set. It both clears the place
    // before a transfer and cleans up after a failed one.
    void removeDestination() {
        if (parentFd >= 0 && !leaf.empty()) removeAt(parentFd, leaf);
    }
};

// The pass-through length a host announced, as any number: a real is
// truncated, an unsigned one past the range held at its end, so no bytes the
// host sends are dropped as if none were announced. 0 for anything else.
int64_t announcedLength(const Value &v) {
    // The order matters: an unsigned value that fits is already returned here, so the next test is
    // reached only by one above the signed maximum.
    if (auto i = v.asInt()) return *i;
    if (v.asUInt()) return std::numeric_limits<int64_t>::max();
    if (v.isReal()) return platform::truncatedInt64(v.realValue());
    return 0;
}

// Releasing a context: the connection ends 5 s later on the main queue.
void release(std::shared_ptr<Context> context) {
    // Copied out so that the delayed call does not keep the whole context, with its open
    // descriptors, alive through the delay.
    auto disconnect = context->transport.disconnect;
    context.reset();
    if (!disconnect) return;
    auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(kPackagePipeDisconnectDelaySeconds));
    platform::dispatch::Queue::main()->after(delay, disconnect);
}

// Opens (making what is missing, mode 0755) the parent folders beneath the
// media folder; the parent's descriptor, or -1 with errno.
int openParents(int mediaFd, const std::vector<std::string> &parts) {
    // The last component is left out: for {"a","b","x"} the result is the descriptor of a/b. The
    // caller has to save errno before it makes another call.
    platform::paths::FolderWalk how;
    how.makeMode = 0755;
    return platform::paths::openFolderPathBelow(mediaFd, std::vector<std::string>(parts.begin(), parts.end() - 1), how);
}

// Runs once after the receive loop, whether that ended well or not. The order is fixed: close the
// file, finish the extractor, settle on an error if there is one, and only then reply or install.
void finishTransfer(const std::shared_ptr<Context> &c, const std::shared_ptr<sz::SZExtractor> &extractor,
                    std::optional<platform::Error> stored, uint64_t total,
                    std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PPDEBUG("Transferred %llu archived bytes in %.3f seconds (%.3f MB/sec)", static_cast<unsigned long long>(total),
            seconds, seconds > 0 ? double(total) / 1048576.0 / seconds : 0.0);
    if (c->fileFd >= 0) {
        ::close(c->fileFd);
        // Keeps the destructor from closing the same number again, which may by then belong to
        // another open file.
        c->fileFd = -1;
    }
    if (extractor) {
        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        std::optional<platform::Error> finishError;
        // Turns the callback into a blocking call. The callback writes to locals of this block, so
        // the wait below must not be given up early. Notifying under the lock keeps this thread
        // from leaving, and destroying cv, before notify_all is done.
        extractor->finishStream([&](const std::optional<platform::Error> &e) {
            std::lock_guard<std::mutex> lock(m);
            finishError = e;
            answered = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return answered; });
        if (finishError) {
            PPLOG("Failed to finish extraction: %@", finishError->description());
            // The first error is kept: a failure while receiving says more than the failure to
            // finish that follows from it.
            if (!stored) stored = finishError;
        }
    }
    if (stored) {
        // Removal comes before the reply, because sendError gives up the claim. In the other order
        // a second transfer could claim the same path and have its new files removed here.
        c->removeDestination();
        // Any error other than a full disk is reported as "ExtractionFailed", including one from
        // writing a pass-through file.
        c->sendError(errnoOf(*stored) == ENOSPC ? "NoSpace" : "ExtractionFailed");
        return;
    }
    if (!c->install) {
        c->sendStatus();
        return;
    }
    // Asked only after the bytes are stored, so a host that may not install learns it at the end,
    // and the stored package is removed again.
    if (platform::managedconfig::effectiveBoolValueForSetting(platform::managedconfig::MCFeatureAppInstallationAllowed) ==
        false) {
        c->removeDestination();
        c->sendError("InstallationProhibited");
        return;
    }
    // The layout is handed over before the install starts. A failure is logged and does not stop
    // the install.
    if (c->iconLayout) {
        PPDEBUG("Sending icon state with length %ld", static_cast<long>(c->iconLayout->size()));
        int result = platform::shell::HDSetIconState(platform::shell::HDSHomedeckBlockableServerPort(), *c->iconLayout);
        if (result != 0) PPLOG("HDSetIconState returned 0x%x", result);
    }
    Value options = c->installOptions ? *c->installOptions : Value::dictionary();
    // The package type is filled in only when the host sent no options of its own; the option on
    // the next line is set in either case.
    if (!c->installOptions) options.set("PackageType", Value("Customer"));
    options.set("AllowInstallLocalProvisioned", Value(true));
    platform::Error error;
    auto self = c;
    // The callback owns a reference to the context, so the transport stays usable for as long as
    // the installer keeps the callback. Progress messages are not final replies and leave
    // finalSent alone.
    bool ok = platform::appregistry::installPackageWithOptions(
        c->destinationDevicePath, options,
        [self](const Value &progress) {
            Value m = Value::dictionary();
            m.set("InstallProgressDict", progress);
            if (!self->transport.send(m)) PPLOG("Failed to send install progress");
        },
        &error);
    if (ok) {
        c->sendStatus();
        return;
    }
    PPLOG("Failed to install application at %@ : %@", c->destinationDevicePath, error.description());
    c->removeDestination();
    c->sendError(errnoOf(error) == ENOSPC ? "NoSpace" : "InstallationFailed");
}

}  // namespace

void packagepiped_set_debug(bool debug) {
    gDebug = debug;
    sz::SZExtractor::setDebugLogging(debug);
}

// Splits at slashes and drops empty and "." parts, so "/a//./b/" becomes {"a","b"}. A ".."
// anywhere refuses the whole path, even where it would stay inside, as in "a/../b". A path with
// nothing left, such as "/" or ".", is refused too, since it would name the media folder itself.
std::optional<std::vector<std::string>> pp_destination_components(const std::string &mediaSubdir) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= mediaSubdir.size()) {
        size_t slash = mediaSubdir.find('/', at);
        std::string part = mediaSubdir.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // Without a further slash, at moves one past the size and ends the loop. For "a/" the
        // second turn starts at 2, equal to the size, finds an empty part and then ends.
        at = slash == std::string::npos ? mediaSubdir.size() + 1 : slash + 1;
        if (part.empty() || part == ".") continue;
        // System calls would stop reading at a NUL, so the name used would differ from the one
        // checked here.
        if (part == ".." || part.find('\0') != std::string::npos) return std::nullopt;
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

// Serves one connection from the setup message to the final reply and blocks the calling thread
// throughout, an install included. Each early exit sends its error and then calls release, so the
// host gets an answer before the connection is ended.
void pp_serve(pp_transport transport, const Value &checkinInfo) {
    auto c = std::make_shared<Context>();
    c->transport = std::move(transport);
    c->info = checkinInfo;
    const Value *name = checkinInfo.get(platform::devservices::kHostgateCheckinClientNameKey);
    c->clientName = name ? name->stringValue() : "";
    const auto start = std::chrono::steady_clock::now();

    Value setup;
    int status = c->transport.receiveMessage(&setup);
    if (status != 0) PPLOG("hostgate_receive_message returned error %x", status);
    if (status != 0 || !setup.isDictionary()) {
        PPLOG("Failed to receive initial message from client %@", c->clientName);
        c->sendError("NoInitialMessage");
        return release(c);
    }
    const Value *subdir = setup.get("MediaSubdir");
    if (!subdir || !subdir->isString()) {
        if (!subdir) PPLOG("Failed to get destination directory from client message");
        else PPLOG("Destination directory in client message was not a string");
        c->sendError("MalformedSetupMessage");
        return release(c);
    }
    auto parts = pp_destination_components(*subdir->asString());
    const std::string media = platform::paths::resolve(kPackagePipeMediaFolder);
    std::error_code ec;
    std::filesystem::create_directories(media, ec);
    // All later steps work relative to this descriptor and not by path. It is not part of the
    // context, so it has to be closed by hand on each way out.
    int mediaFd = ::open(media.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!parts || mediaFd < 0) {
        PPLOG("Dest path specified resolved to unpermitted path: %@", *subdir->asString());
        if (mediaFd >= 0) ::close(mediaFd);
        c->sendError("InvalidPath");
        return release(c);
    }
    c->leaf = parts->back();
    // Built from the checked components and not from the host's text, so "a//b" shows up as a/b.
    // It serves the log messages and the installer.
    c->destinationDevicePath = kPackagePipeMediaFolder;
    for (const auto &p : *parts) c->destinationDevicePath += "/" + p;

    if (const Value *v = setup.get("InstallTransferredDirectory")) c->install = v->boolValue(false);
    if (const Value *v = setup.get("UserInitiatedTransfer")) c->userInitiated = v->boolValue(false);
    if (const Value *v = setup.get("HomedeckIconLayoutData")) {
        if (const auto *bytes = v->asData()) c->iconLayout = *bytes;
        else PPLOG("Homedeck icon layout value was not data; ignoring");
    }
    if (const Value *v = setup.get("InstallOptionsDictionary"); v && v->isDictionary()) {
        c->installOptions = *v;
        // Either key is enough; a false here does not undo a true from the setup message. In this
        // code the value only decides on a debug line.
        if (const Value *u = v->get("IsUserInitiated"); u && u->boolValue(false)) c->userInitiated = true;
    }
    // The presence of the key selects the single-file mode, whatever its value. A value that is no
    // number counts as 0 and ends in an empty file.
    if (const Value *v = setup.get("PassThroughFileWithLength")) c->passThroughLength = announcedLength(*v);

    // The parents, by descriptor beneath the media folder.
    c->parentFd = openParents(mediaFd, *parts);
    // Saved at once, because the close that follows may change errno.
    const int parentErrno = errno;
    ::close(mediaFd);
    if (c->parentFd < 0) {
        // A link or a non-folder among the parents makes the path itself unacceptable in both
        // modes. For other failures the reply depends on the mode, with a full disk reported as
        // such in either.
        if (parentErrno == ELOOP || parentErrno == ENOTDIR) {
            PPLOG("Dest path specified resolved to unpermitted path: %@", *subdir->asString());
            c->sendError("InvalidPath");
        } else if (c->passThroughLength) {
            PPLOG("Failed to make parent directory of %@ at %@: %s", c->leaf, c->destinationDevicePath,
                  std::string(strerror(parentErrno)));
            c->sendError(parentErrno == ENOSPC ? "NoSpace" : "SetupFailed");
        } else {
            PPLOG("Failed to create dest path %@ : %s", c->destinationDevicePath, std::string(strerror(parentErrno)));
            c->sendError(parentErrno == ENOSPC ? "NoSpace" : "InvalidPath");
        }
        return release(c);
    }
    // The claim comes before the removal. In the other order, a second transfer to the same path
    // would delete what the first one is still writing.
    if (!holdDestination(*parts)) {
        PPLOG("Item exists at destination path %@", c->destinationDevicePath);
        c->sendError("DestinationExists");
        return release(c);
    }
    c->held = *parts;
    c->removeDestination();
    struct stat st {};
    // The removal reports no errors, so this checks that the place is really free. Links are not
    // followed, so even one that points nowhere counts as an existing item.
    if (::fstatat(c->parentFd, c->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        PPLOG("Item exists at destination path %@", c->destinationDevicePath);
        c->sendError("DestinationExists");
        return release(c);
    }

    std::shared_ptr<sz::SZExtractor> extractor;
    if (!c->passThroughLength) {
        // Fails if something took the name after the check above, so an existing folder is never
        // unpacked into.
        if (::mkdirat(c->parentFd, c->leaf.c_str(), 0755) != 0) {
            int e = errno;
            PPLOG("Failed to create dest path %@ : %s", c->destinationDevicePath, std::string(strerror(e)));
            c->sendError(e == ENOSPC ? "NoSpace" : "InvalidPath");
            return release(c);
        }
        c->destinationFd = platform::paths::openFolderBelow(c->parentFd, c->leaf);
        if (c->destinationFd < 0) {
            PPLOG("Failed to open %s : %s", c->destinationDevicePath, std::string(strerror(errno)));
            PPLOG("Failed to set protection class");
            c->sendError("SetupFailed");
            return release(c);
        }
        // Applied while the folder is still empty. A file system that does not support protection
        // classes answers ENOTSUP and is accepted.
        if (int e = platform::keystore::setProtectionClass(c->destinationFd, 4); e != 0 && e != ENOTSUP) {
            PPLOG("Failed to set protection class on %s to %d: %s", c->destinationDevicePath, 4, std::string(strerror(e)));
            PPLOG("Failed to set protection class");
            c->sendError("SetupFailed");
            return release(c);
        }
        sz::SZExtractor::Options options;
        options.denyInvalidSymlinks = true;
        int64_t offset = 0;
        // Through the folder's descriptor: a link swapped in at its path is never followed.
        extractor = sz::SZExtractor::create("/proc/self/fd/" + std::to_string(c->destinationFd), options, &offset);
        if (!extractor) {
            PPLOG("Failed to set up extractor");
            c->sendError("SetupFailed");
            return release(c);
        }
        // The folder was made just now, so a starting offset other than 0 is taken to mean that
        // something is already there.
        if (offset != 0) {
            PPLOG("Item exists at destination path %@", c->destinationDevicePath);
            c->sendError("DestinationExists");
            return release(c);
        }
    } else {
        // O_EXCL makes the open fail if the name exists in any form, a link included, so the bytes
        // go into a file made by this transfer.
        c->fileFd = platform::paths::openFileBelow(c->parentFd, c->leaf, O_RDWR | O_CREAT | O_EXCL, 0644);
        // The protection step runs only when the open succeeded, because || stops at the first
        // true operand.
        if (c->fileFd < 0 || [&] {
                int e = platform::keystore::setProtectionClass(c->fileFd, 4);
                return e != 0 && e != ENOTSUP;
            }()) {
            PPLOG("Failed to open pass through file at %@ : %s", c->destinationDevicePath, std::string(strerror(errno)));
            c->sendError("SetupFailed");
            return release(c);
        }
    }

    if (!c->transport.socket || c->transport.socket() < 0) {
        PPLOG("Failed to get socket for connection from client %@", c->clientName);
        c->sendError("NoSocket");
        return release(c);
    }
    if (c->userInitiated) PPDEBUG("Receiving transfer as QOS_CLASS_USER_INITIATED");

    std::vector<uint8_t> buffer(kPackagePipeBufferSize);
    std::optional<platform::Error> stored;
    uint64_t total = 0;
    // Means something only in the single-file mode; with an extractor the end comes from the
    // extractor or the host.
    int64_t remaining = c->passThroughLength.value_or(0);
    // An announced length of 0 or less skips the loop: nothing is received, and the empty file
    // goes on to finishTransfer.
    bool more = !(c->passThroughLength && remaining <= 0);
    while (more) {
        ssize_t n = c->transport.receive(buffer.data(), buffer.size());
        if (n < 0) {
            PPLOG("hostgate_recv returned %zd and error %s", n, std::string(strerror(errno)));
            stored = posixError(EIO);
            break;
        }
        if (n == 0) {
            // With an extractor the end of the stream is no error in itself; finishStream gives
            // the verdict later.
            PPDEBUG("hostgate_recv returned 0; canceling");
            // A host that stops short of the announced length sent a short file.
            if (c->passThroughLength && remaining > 0) stored = posixError(EIO);
            break;
        }
        total += static_cast<uint64_t>(n);
        PPDEBUG("hostgate_recv returned %zd", n);
        if (extractor) {
            std::mutex m;
            std::condition_variable cv;
            bool answered = false, done = false;
            std::optional<platform::Error> error;
            // The span points into buffer, which the next receive overwrites, so the loop waits
            // for the answer before going on. As in finishTransfer, the callback writes to locals
            // of this block.
            extractor->supplyBytes(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                                   [&](const std::optional<platform::Error> &e, bool d) {
                                       std::lock_guard<std::mutex> lock(m);
                                       error = e;
                                       done = d;
                                       answered = true;
                                       cv.notify_all();
                                   });
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return answered; });
            if (error) {
                PPLOG("Stream extractor got error: %@", error->description());
                stored = error;
            }
            // A done answer ends the loop without waiting for the host to close its side.
            if (error || done) more = false;
        } else {
            // A chunk that runs past the announced length is refused whole. With 10 announced and
            // 8 received, 2 remain; a chunk of 5 then writes nothing and fails the transfer, and
            // finishTransfer removes the file.
            if (n > remaining) {
                PPLOG("Received %ld bytes but only %lld bytes remain!", static_cast<long>(n), static_cast<long long>(remaining));
                stored = posixError(EIO);
                break;
            }
            remaining -= n;
            ssize_t written = 0;
            // write may take fewer bytes than offered, so the rest is offered again; an
            // interrupted call is simply repeated.
            while (written < n) {
                ssize_t w = ::write(c->fileFd, buffer.data() + written, static_cast<size_t>(n - written));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                written += w;
            }
            if (written != n) {
                // EIO stands in when errno is 0, so the stored error always carries a real code.
                int e = errno ? errno : EIO;
                PPLOG("Failed to write %ld bytes to passthrough file: write returned %ld : %s", static_cast<long>(n),
                      static_cast<long>(written), std::string(strerror(e)));
                stored = posixError(e);
                break;
            }
            // Stops at the last announced byte. Another receive could block, since the host may
            // now be waiting for the reply.
            if (remaining == 0) more = false;
        }
    }
    // Reached after errors too, because the extractor still has to be finished and the partial
    // destination removed.
    finishTransfer(c, extractor, stored, total, start);
    release(c);
}

// Wraps a live connection in the plain functions pp_serve works with. Each one shares ownership of
// the connection, so it outlives this call until the delayed disconnect has run.
void handle_connection(const std::shared_ptr<platform::devservices::Connection> &connection, const Value &info) {
    pp_transport transport;
    transport.receiveMessage = [connection](Value *m) { return connection->receiveMessage(m); };
    transport.receive = [connection](void *b, size_t n) { return connection->receive(b, n); };
    transport.send = [connection](const Value &m) {
        return connection->sendMessage(m) == platform::devservices::kHostgateE_Success;
    };
    transport.socket = [connection] { return connection->socket(); };
    transport.disconnect = [connection] { connection->disconnect(); };
    pp_serve(std::move(transport), info);
}

}  // namespace sys
