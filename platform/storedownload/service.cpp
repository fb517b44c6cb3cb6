/*
 * Keeps a persistent queue of downloads and carries them out one at a time for clients that ask
 * over IPC. handle() checks the peer's entitlement and turns each message into a change of State's
 * entries, which are saved to SQLite and told to observers. schedule() then starts the first
 * waiting entry whose policy is met; the URL session's delegate passes response, data and
 * completion back to State, which checks hashes, writes or unpacks, and schedules again. State has
 * no lock, so its work belongs on the service's queue. create() loads the store before anything
 * can start, and stop() ends the work for good.
 */
#include "platform/storedownload/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/archivecopier/sz_extractor.h"
#include "platform/crypto/digest.h"
#include "platform/dispatch/clock.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"
#include "platform/storedownload/store_download.h"
#include "platform/urlload/network_conditions.h"
#include "platform/urlload/session.h"
#include "platform/value/plist.h"

namespace platform::storedownload {

namespace fs = std::filesystem;
namespace ul = platform::urlload;

namespace {

const log::Handle &serviceLog() {
    static const log::Handle h("com.ovrin.storedownload", "service");
    return h;
}

// The body holds the whole download as a binary property list; pid and position stand beside it so
// that rows can be replaced, deleted and read back in queue order without parsing a body.
const std::vector<const char *> kSchema = {
    "CREATE TABLE IF NOT EXISTS downloads (pid INTEGER PRIMARY KEY, position INTEGER NOT NULL, "
    "body BLOB NOT NULL)",
};

// The underlying error travels inside userInfo as a plain value, so it survives being sent to a
// client or stored with a failed download.
Error ssError(int64_t code, const std::string &text, const std::optional<Error> &underlying = std::nullopt) {
    Error e = Error::make(kSSErrorDomain, code, text);
    if (underlying) e.userInfo()[Error::kUnderlyingKey] = underlying->toValue();
    return e;
}

// Steady time, so a change of the wall clock cannot bend elapsed times or the spacing of reports.
// Only differences between two readings mean anything.
double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Looks at whole path components: "a/../b" is caught, while a file named "a..b" is not.
// destinationPath compares text, and without this "/root/../etc" would pass as lying under
// "/root".
bool hasDotDot(const fs::path &p) {
    for (const auto &part : p)
        if (part == "..") return true;
    return false;
}

// The host path of a destination URL, when it is one the service writes.
std::optional<std::string> destinationPath(const std::string &url) {
    auto parsed = ul::URL::fromString(url);
    if (!parsed || !parsed->isFileURL()) return std::nullopt;
    const std::string path = parsed->fileSystemPath();
    const std::string root = paths::root();
    if (path.empty() || path[0] != '/' || hasDotDot(path) || root.empty()) return std::nullopt;
    // The closing slash makes the prefix end at a folder boundary. With a root of "/data",
    // "/data/a" is accepted, "/database/a" is not, and "/data/" is refused because it names the
    // root itself.
    const std::string prefix = root.back() == '/' ? root : root + "/";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) return std::nullopt;
    return path;
}

// Whether a folder on the way from the data root to the destination is a
// link: what goes there would land wherever the link leads. The destination
// itself is replaced, never written through.
bool linkOnTheWay(const std::string &destination) {
    const std::string root = paths::root();
    // Only the folders below the root are looked at, not the root itself: for root "/r" and
    // destination "/r/a/b/f" these are "/r/a" and "/r/a/b".
    const fs::path parent = fs::path(destination).parent_path();
    fs::path at(root);
    // The min keeps substr within the string. When the root is written "/r/" and the destination
    // is "/r/f", the parent "/r" is shorter than the root, and nothing is left to check.
    for (const auto &part : fs::path(parent.string().substr(std::min(root.size(), parent.string().size())))) {
        if (part.empty() || part == "/" || part == ".") continue;
        at /= part;
        // lstat reports on the link itself; stat would follow it and never show one.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return false;  // made below as a folder
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

// The digests a hashes list holds (lowercase hexadecimal SHA-1, as they are
// compared), or nothing when it is not one.
std::optional<std::vector<std::string>> digestsOf(const Bytes &hashes) {
    auto v = plist::parse(hashes);
    // Property lists of another shape give nothing, but an empty array gives an empty list of
    // digests, which is a different answer to the callers.
    if (!v || !v->asArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value &h : *v->asArray()) {
        const std::string *digest = h.asString();
        if (!digest || digest->size() != 40 ||
            !std::all_of(digest->begin(), digest->end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        out.push_back(*h.asString());
    }
    return out;
}

// Why a download description is refused, or nothing.
std::optional<std::string> refusal(const SSDownload &d) {
    // Entries come into the queue only through add and load, and both ask here first. startAsset,
    // prepareOutput and checkChunks rely on it: they dereference destinationPath and digestsOf
    // without a check and take the chunk size to be at least 1. A field that replace may change
    // must not be one of those tested here, or it has to be tested there as well.
    if (d.kind.empty()) return "no kind";
    if (d.assets.empty()) return "no media asset";
    for (const auto &a : d.assets) {
        if (!destinationPath(a.destinationURL)) return "destination outside the data root: " + a.destinationURL;
        const std::string scheme = a.request.url().scheme();
        if (scheme != "http" && scheme != "https") return "not an HTTP request: " + a.request.url().absoluteString();
        if (a.hashType != kSSHashTypeNone && a.hashType != kSSHashTypeSHA1) return "unknown hash type";
        if (a.hashType == kSSHashTypeSHA1 && (a.numberOfBytesToHash < 1 || !digestsOf(a.hashes)))
            return "hashing without digests or chunk size";
        if (a.totalBytes && *a.totalBytes < 0) return "negative total bytes";
    }
    return std::nullopt;
}

// Waits for a zip extractor's answers, bounded.
struct Answers {
    // Guards the count and the first error, since answers may arrive on another thread than the
    // one that waits.
    std::mutex m;
    std::condition_variable cv;
    int outstanding = 0;
    std::optional<Error> error;
    // To be called before the request is handed to the extractor. Counted afterwards, a quick
    // answer would take the count to -1 and the wait could see 0 at the wrong moment.
    void expect() {
        std::lock_guard<std::mutex> g(m);
        ++outstanding;
    }
    void answered(const std::optional<Error> &e) {
        std::lock_guard<std::mutex> g(m);
        // The first error is kept, as later ones may merely follow from it. It is never cleared,
        // so one failed answer fails the rest of the stream too.
        if (e && !error) error = e;
        --outstanding;
        cv.notify_all();
    }
    // False when the time ran out with answers still owed. Answers are held by shared pointer in
    // each callback, so one that comes late still finds a live object to report to.
    bool wait(double seconds) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, dispatch::waitOfSeconds(seconds), [&] { return outstanding == 0; });
    }
};

}  // namespace

// All that the service knows, held by shared pointer so that the delegate, the network observer
// and queued blocks can keep weak references and find it gone instead of keeping it alive.
struct StoreDownloadService::State : std::enable_shared_from_this<State> {
    struct Entry {
        SSDownload d;
    };
    // The one transfer under way. It names its download by pid and not by pointer, because entries
    // move in memory whenever the queue is added to, reordered or shortened. The same object
    // serves the download's assets one after another, with startAsset resetting the figures of
    // each.
    struct Transfer {
        int64_t pid = 0;
        size_t asset = 0;
        std::shared_ptr<ul::URLSessionDataTask> task;
        std::optional<Error> failure;  // decided before the task ended
        int fd = -1;
        std::string partialPath, destination;
        std::shared_ptr<archivecopier::SZExtractor> extractor;
        std::shared_ptr<Answers> answers;
        std::unique_ptr<crypto::Hasher> hasher;
        std::vector<std::string> digests;
        // The index of the chunk now being hashed, which is also the index of the digest it must
        // match; chunkFill counts the bytes of it hashed so far.
        size_t chunk = 0;
        int64_t chunkFill = 0;
        double started = 0, lastReport = 0;
        double lastPercent = -1;
        // Closes the descriptor only. Removing a partial file or a half unpacked folder is
        // discardOutput's work, to be done before the transfer is dropped.
        ~Transfer() {
            if (fd >= 0) ::close(fd);
        }
    };
    // The peer is weak, so an observation does not keep a client's connection alive; notify and
    // the next observe request drop those that are gone. An empty set of kinds stands for every
    // kind.
    struct Observer {
        std::weak_ptr<ipc::Connection> peer;
        std::set<std::string> kinds;
    };

    std::shared_ptr<dispatch::Queue> queue;
    Options options;
    sqlite::Db db;
    // The vector's order is the queue's order, and save derives each row's position from it.
    std::vector<Entry> entries;
    std::vector<Observer> observers;
    // Null when nothing is being transferred, which is the condition schedule tests before it
    // starts another.
    std::unique_ptr<Transfer> transfer;
    std::shared_ptr<ul::URLSession> session;
    // Zero while no observer is registered; the service's destructor removes it otherwise.
    uint64_t networkObserver = 0;
    // While set, schedule starts nothing new; a transfer already under way runs to its end.
    bool held = false;
    bool stopped = false;

    // Queue and store.
    Entry *find(int64_t pid) {
        // The pointer is good only until entries is next inserted into or erased from.
        for (auto &e : entries)
            if (e.d.persistentIdentifier == pid) return &e;
        return nullptr;
    }
    size_t indexOf(int64_t pid) const {
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].d.persistentIdentifier == pid) return i;
        // One past the end means "not in the queue", and add compares against it to refuse an
        // unknown download to insert before.
        return entries.size();
    }
    // Writes the entry's row with its present place in the queue, so the entry must already be in
    // entries. Its neighbours' rows are not touched; a change that shifts them needs saveAll.
    bool save(const Entry &e) {
        SSDownload stored = e.d;
        auto body = plist::serialize(stored.toValue(), plist::Format::Binary);
        if (!body) {
            serviceLog().error("Cannot store download %lld", (long long)e.d.persistentIdentifier);
            return false;
        }
        sqlite::Statement st(db.db, "INSERT OR REPLACE INTO downloads (pid, position, body) VALUES (?, ?, ?)");
        if (!st) return false;
        sqlite3_bind_int64(st.stmt, 1, e.d.persistentIdentifier);
        sqlite3_bind_int64(st.stmt, 2, int64_t(indexOf(e.d.persistentIdentifier)));
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so the binding does not
        // depend on how long body lives.
        sqlite3_bind_blob(st.stmt, 3, body->data(), int(body->size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st.stmt) != SQLITE_DONE) {
            serviceLog().error("Cannot store download %lld: %s", (long long)e.d.persistentIdentifier,
                               sqlite3_errmsg(db.db));
            return false;
        }
        return true;
    }
    // The whole queue, written together or not at all.
    bool saveAll() {
        // The savepoint is released only after each row has been written. A half written queue
        // would mix old and new positions, and the next load would sort by them.
        sqlite::Savepoint together(db.db, "queue");
        if (!together.isOpen()) return false;
        for (const auto &e : entries)
            if (!save(e)) return false;
        return together.release();
    }
    void forget(int64_t pid) {
        sqlite::Statement st(db.db, "DELETE FROM downloads WHERE pid = ?");
        if (!st) return;
        sqlite3_bind_int64(st.stmt, 1, pid);
        sqlite3_step(st.stmt);
    }
    bool load(Error *error) {
        // The pid settles the order of rows with equal positions, so each run reads the same
        // queue.
        sqlite::Statement st(db.db, "SELECT pid, body FROM downloads ORDER BY position, pid");
        if (!st) return setError(error, ssError(kSSErrorDestination, sqlite3_errmsg(db.db))), false;
        int rc;
        while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
            const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(st.stmt, 1));
            const int n = sqlite3_column_bytes(st.stmt, 1);
            auto v = blob ? plist::parse(std::span<const uint8_t>(blob, size_t(n))) : std::nullopt;
            auto d = v ? SSDownload::fromValue(*v) : std::nullopt;
            // The pid is stored twice, in its column and within the body. A row where they differ
            // is dropped, since forget and save would work on one row and clients name another.
            if (!d || d->persistentIdentifier != sqlite3_column_int64(st.stmt, 0)) {
                serviceLog().error("Dropping unreadable download %lld", (long long)sqlite3_column_int64(st.stmt, 0));
                continue;
            }
            // The file may have changed behind the service (or come from a
            // run under another root): what "add" refuses is never started.
            if (auto why = refusal(*d)) {
                serviceLog().error("Dropping download %lld: %s", (long long)d->persistentIdentifier, why->c_str());
                continue;
            }
            // A transfer the last run left under way starts again.
            if (!SSDownloadPhaseIsFinal(d->phase) && d->phase != kSSDownloadPhasePaused) {
                d->phase = kSSDownloadPhaseWaiting;
                d->bytesDownloaded = 0;
                d->percentComplete = 0;
                d->estimatedTimeRemaining = -1;
            }
            entries.push_back(Entry{std::move(*d)});
        }
        // The downloads read so far are no queue: the rest would be unknown
        // to clients, and their rows written over.
        if (rc != SQLITE_DONE) return setError(error, ssError(kSSErrorDestination, sqlite3_errmsg(db.db))), false;
        return true;
    }

    // Policy.
    bool policyMet(const SSDownload &d) const {
        // A download without a rule gets the limits of a default-constructed one.
        const SSDownloadPolicyRule rule = d.policyRule.value_or(SSDownloadPolicyRule{});
        if (!ul::NetworkConditions::reachable()) return false;
        // Two types of network are told apart here: anything reachable that is not Wi-Fi counts as
        // 4G.
        const int64_t network = ul::NetworkConditions::interface() == ul::NetworkConditions::Interface::WiFi
                                    ? kSSNetworkTypeWiFi
                                    : kSSNetworkType4G;
        if (!rule.networkTypes.count(network)) return false;
        const int64_t power = ul::NetworkConditions::onExternalPower() ? kSSPowerStateExternal : kSSPowerStateBattery;
        if (!(rule.powerStates & power)) return false;
        return (rule.registrationStates & kSSRegistrationStateHome) != 0;
    }
    // A copy for clients, with the size limit worked out at the moment of asking. An unmet policy
    // shows as the blocked limit, so the same download can be reported differently after a network
    // or power change though nothing in its entry has changed.
    SSDownload reported(const Entry &e) const {
        SSDownload d = e.d;
        int64_t limit = INT64_MAX;
        if (d.policyRule && d.policyRule->downloadSizeLimit) limit = *d.policyRule->downloadSizeLimit;
        d.currentSizeLimit = policyMet(d) ? limit : kSSDownloadSizeLimitBlocked;
        return d;
    }

    // Observers.
    void notify(const std::vector<int64_t> &pids) {
        // Grouped by kind so that each download is turned into a value once, however many
        // observers there are. An event therefore lists downloads kind by kind and not in queue
        // order. Identifiers no longer in the queue are passed over, and with none left no event
        // goes out.
        std::map<std::string, Value::Array> byKind;
        for (int64_t pid : pids)
            if (const Entry *e = find(pid)) byKind[e->d.kind].push_back(reported(*e).toValue());
        if (byKind.empty()) return;
        for (auto it = observers.begin(); it != observers.end();) {
            auto peer = it->peer.lock();
            if (!peer) {
                it = observers.erase(it);
                continue;
            }
            Value::Array list;
            for (const auto &[kind, downloads] : byKind)
                if (it->kinds.empty() || it->kinds.count(kind))
                    list.insert(list.end(), downloads.begin(), downloads.end());
            if (!list.empty())
                peer->send(Value(Value::Dictionary{{"event", Value("changed")}, {"downloads", Value(std::move(list))}}));
            ++it;
        }
    }
    // Saves before it notifies, so clients hear of a phase after the attempt to store it. Set
    // other fields that belong to the change, such as failureError or percentComplete, before the
    // call, so that they go into the same row and the same event.
    void setPhase(Entry &e, const char *phase) {
        e.d.phase = phase;
        if (SSDownloadPhaseIsFinal(phase) || e.d.phase == kSSDownloadPhasePaused || phase == std::string(kSSDownloadPhaseWaiting))
            e.d.estimatedTimeRemaining = -1;
        save(e);
        notify({e.d.persistentIdentifier});
    }

    // Transfers.
    void schedule() {
        // Safe to call after any change: it does nothing while a transfer runs, so callers need
        // not know whether one does. Those that end a transfer must reset it first, or the queue
        // stands still.
        if (stopped || held || transfer) return;
        for (auto &e : entries) {
            // An entry whose policy is not met is stepped over and does not block those behind it.
            // With the first waiting for Wi-Fi and the second allowed on 4G, the second starts on
            // 4G.
            if (e.d.phase != kSSDownloadPhaseWaiting || !policyMet(e.d)) continue;
            return start(e);
        }
    }
    void start(Entry &e) {
        // Made before the phase changes and before startAsset, which works on the current transfer
        // throughout.
        transfer = std::make_unique<Transfer>();
        transfer->pid = e.d.persistentIdentifier;
        e.d.bytesDownloaded = 0;
        e.d.percentComplete = 0;
        e.d.failureError.reset();
        setPhase(e, kSSDownloadPhasePreflight);
        startAsset(e, 0);
    }
    // Called for the first asset by start and for later ones by assetFailed. Once the new task is
    // in place, late calls from the previous asset's task no longer match it and are ignored.
    void startAsset(Entry &e, size_t index) {
        auto &t = *transfer;
        t.asset = index;
        t.failure.reset();
        const SSDownloadAsset &a = e.d.assets[index];
        t.destination = *destinationPath(a.destinationURL);
        t.started = nowSeconds();
        t.lastReport = 0;
        // Below any real fraction, so the first data received is reported at once: 0 - (-1) is
        // already more than 0.01.
        t.lastPercent = -1;
        t.chunk = 0;
        t.chunkFill = 0;
        e.d.bytesDownloaded = 0;
        std::optional<Error> failure = prepareOutput(a);
        if (!failure) {
            t.task = session ? session->dataTaskWithRequest(a.request) : nullptr;
            if (!t.task) failure = ssError(kSSErrorNetwork, "no transfer could be made");
        }
        // The error handed on is a local copy. assetFailed may come back into startAsset, which
        // clears the transfer's own failure, or may destroy the transfer altogether.
        if (failure) return assetFailed(e, *failure);
        t.task->setTaskDescription(std::to_string(e.d.persistentIdentifier));
        t.task->resume();
        serviceLog().info("Transfer of %lld from %s", (long long)e.d.persistentIdentifier,
                          a.request.url().absoluteString().c_str());
    }
    // Makes ready either an extractor, for a streamable zip, or an open partial file, and returns
    // why it could not. Whatever it leaves behind on failure is cleared by discardOutput, which
    // assetFailed calls.
    std::optional<Error> prepareOutput(const SSDownloadAsset &a) {
        auto &t = *transfer;
        std::error_code ec;
        const fs::path dest(t.destination);
        // Checked at the start of each asset and not only when the download was added, because
        // folders on the way may have changed while it waited.
        if (linkOnTheWay(t.destination))
            return ssError(kSSErrorDestination, "a link on the way to " + t.destination);
        paths::makeDirectories(dest.parent_path().string());
        if (a.zipStreamable) {
            // A fresh stream: what an earlier run unpacked goes.
            struct stat st {};
            // A file or link at the destination is removed by itself; only a real folder is
            // removed with its contents.
            if (::lstat(t.destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) fs::remove(dest, ec);
            else fs::remove_all(dest, ec);
            archivecopier::SZExtractor::Options o;
            if (a.hashType == kSSHashTypeSHA1) {
                o.hashType = archivecopier::SZExtractor::HashType::kSHA1;
                // The extractor compares the chunks itself in this mode, so the transfer's own
                // hasher stays unset and checkChunks is not used.
                o.expectedHashes = *digestsOf(a.hashes);
                o.hashedChunkSize = a.numberOfBytesToHash;
            }
            int64_t offset = 0;
            Error e;
            t.extractor = archivecopier::SZExtractor::create(t.destination, o, &offset, &e);
            if (!t.extractor) return ssError(kSSErrorDestination, "cannot unpack into " + t.destination, e);
            t.answers = std::make_shared<Answers>();
            return std::nullopt;
        }
        if (a.hashType == kSSHashTypeSHA1) {
            t.digests = *digestsOf(a.hashes);
            t.hasher = std::make_unique<crypto::Hasher>(crypto::DigestAlgorithm::kSHA1);
        }
        // Written beside the destination, in the same folder, so the final rename stays within one
        // file system. The destination's old file remains untouched until the new one is complete.
        t.partialPath = t.destination + ".partial";
        ::unlink(t.partialPath.c_str());
        // With O_EXCL the open succeeds only if it creates the file. Should something appear under
        // that name after the unlink, a link included, the transfer fails instead of writing into
        // it.
        t.fd = ::open(t.partialPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (t.fd < 0)
            return ssError(errno == ENOSPC ? kSSErrorOutOfSpace : kSSErrorDestination,
                           "cannot write " + t.partialPath + ": " + std::strerror(errno));
        return std::nullopt;
    }
    // Clears what the current asset has produced so far. finishOutput drops the extractor and
    // clears partialPath once the output is complete, so finished work is not deleted here.
    void discardOutput() {
        auto &t = *transfer;
        if (t.extractor) {
            // Answers still owed go nowhere; what it unpacked goes.
            t.extractor.reset();
            std::error_code ec;
            fs::remove_all(t.destination, ec);
        }
        if (t.fd >= 0) {
            ::close(t.fd);
            t.fd = -1;
        }
        if (!t.partialPath.empty()) ::unlink(t.partialPath.c_str());
        t.partialPath.clear();
        t.hasher.reset();
    }
    // Ends the transfer under way without a word to its task's delegate.
    void abandonTransfer() {
        if (!transfer) return;
        // Held separately because the task is canceled after the transfer is gone. In that order a
        // completion caused by the cancel finds no matching transfer and is ignored. The
        // download's phase and the next start are left to the caller, which is why control and
        // stop can use it differently.
        auto task = transfer->task;
        discardOutput();
        transfer.reset();
        if (task) task->cancel();
    }

    // Hashes the stream chunk by chunk across calls, whatever the size of the pieces received.
    // With a chunk size of 4 and 10 bytes in all, digests 0 and 1 are checked as the bytes arrive;
    // the last call, with no bytes, checks the remaining 2 against digest 2. The list must then
    // hold exactly 3 digests.
    std::optional<Error> checkChunks(std::span<const uint8_t> bytes, bool last) {
        auto &t = *transfer;
        while (!bytes.empty() || last) {
            const int64_t size = entries[indexOf(t.pid)].d.assets[t.asset].numberOfBytesToHash;
            // No more than what the current chunk still lacks: with size 4 and chunkFill 3, five
            // new bytes are taken as 1 and then 4.
            const size_t take = size_t(std::min<int64_t>(int64_t(bytes.size()), size - t.chunkFill));
            t.hasher->update(bytes.first(take));
            t.chunkFill += int64_t(take);
            bytes = bytes.subspan(take);
            // A short chunk is allowed only at the very end. When the data ended exactly on a
            // chunk boundary, chunkFill is 0 and no empty chunk is hashed.
            if (t.chunkFill == size || (last && bytes.empty() && t.chunkFill > 0)) {
                const std::string got = crypto::hex(t.hasher->finish());
                // Data beyond the last digest fails just as a wrong digest does, and the test of
                // the index comes first so that digests is not read past its end.
                if (t.chunk >= t.digests.size() || got != t.digests[t.chunk])
                    return ssError(kSSErrorHashMismatch, "chunk " + std::to_string(t.chunk) + " does not match");
                ++t.chunk;
                t.chunkFill = 0;
            }
            if (last && bytes.empty()) {
                if (t.chunk != t.digests.size()) return ssError(kSSErrorHashMismatch, "fewer chunks than digests");
                break;
            }
        }
        return std::nullopt;
    }

    void didReceiveResponse(const std::shared_ptr<ul::URLSessionTask> &task, const ul::URLResponse &response,
                            std::function<void(ul::URLSessionResponseDisposition)> handler) {
        // The handler is answered on each path, here too, where a late response belongs to a task
        // already abandoned or replaced.
        if (!transfer || transfer->task != task) return handler(ul::URLSessionResponseDisposition::Cancel);
        const int status = response.statusCode();
        // Only 200 will do. Each transfer starts with an empty output and asks for the whole, so
        // another success status, such as 206 for a part, counts as a failure.
        if (status == 200) {
            if (Entry *e = find(transfer->pid)) setPhase(*e, kSSDownloadPhaseDownloading);
            return handler(ul::URLSessionResponseDisposition::Allow);
        }
        Error e = ssError(status == 503 ? kSSErrorServerBusy : kSSErrorHTTPStatus,
                          "server answered " + std::to_string(status));
        e.userInfo()[kSSErrorHTTPStatusKey] = Value(int64_t(status));
        if (auto retry = response.valueForHTTPHeaderField("Retry-After")) {
            char *end = nullptr;
            const long long seconds = std::strtoll(retry->c_str(), &end, 10);
            // Only a whole positive number of seconds is passed on: "120" gives 120, while "0" and
            // the header's date form are left out.
            if (end && *end == '\0' && seconds > 0) e.userInfo()[kSSErrorRetryIntervalKey] = Value(int64_t(seconds));
        }
        if (auto token = response.valueForHTTPHeaderField(kDownloadQueueTokenHeader))
            e.userInfo()[kSSErrorDownloadQueueTokenKey] = Value(*token);
        // Recorded before the cancel, so that didComplete reports the server's answer and not the
        // cancellation that follows from it.
        transfer->failure = e;
        handler(ul::URLSessionResponseDisposition::Cancel);
    }

    void didReceiveData(const std::shared_ptr<ul::URLSessionTask> &task, const Bytes &data) {
        // Data that still arrives after a failure was recorded is dropped, so nothing more is
        // written while the cancel takes effect.
        if (!transfer || transfer->task != task || transfer->failure) return;
        auto &t = *transfer;
        Entry *e = find(t.pid);
        if (!e) return;
        std::optional<Error> failure;
        if (t.extractor) {
            // One piece is unpacked at a time: the service's queue waits here until the extractor
            // has answered, up to the time-out. The extractor must therefore answer from elsewhere
            // than this queue. The wait also keeps pieces from piling up in memory when unpacking
            // is slower than the network.
            t.answers->expect();
            auto answers = t.answers;
            t.extractor->supplyBytes(data, [answers](const std::optional<Error> &err, bool) { answers->answered(err); });
            if (!answers->wait(options.extractorWaitSeconds)) failure = ssError(kSSErrorUnpackFailed, "unpacking stalled");
            else if (answers->error) failure = unpackError(*answers->error);
        } else {
            // Hashed before it is written, so bytes that complete a wrong chunk do not reach the
            // file.
            if (t.hasher) failure = checkChunks(data, false);
            size_t done = 0;
            while (!failure && done < data.size()) {
                // write may take fewer bytes than offered, so the loop goes on from where it
                // stopped; an interrupted call is simply repeated.
                const ssize_t n = ::write(t.fd, data.data() + done, data.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    failure = ssError(errno == ENOSPC ? kSSErrorOutOfSpace : kSSErrorDestination,
                                      std::string("cannot write: ") + std::strerror(errno));
                else done += size_t(n);
            }
        }
        if (failure) {
            t.failure = failure;
            // Only cancels: cleaning up and choosing what comes next happen in didComplete, which
            // finds the recorded failure.
            return task->cancel();
        }
        e->d.bytesDownloaded += int64_t(data.size());
        const SSDownloadAsset &a = e->d.assets[t.asset];
        // The size the client gave goes before the one the server announced. With neither above
        // zero, the fraction and the remaining time stay as they were.
        const int64_t total = a.totalBytes.value_or(t.task->countOfBytesExpectedToReceive());
        if (total > 0) e->d.percentComplete = std::min(1.0, double(e->d.bytesDownloaded) / double(total));
        const double elapsed = nowSeconds() - t.started;
        // Assumes the average speed so far holds: 250 of 1000 bytes after 5 seconds leaves 750 * 5
        // / 250 = 15 seconds. The max keeps it from going negative when more arrives than was
        // announced.
        if (total > 0 && e->d.bytesDownloaded > 0)
            e->d.estimatedTimeRemaining =
                std::max(0.0, double(total - e->d.bytesDownloaded) * elapsed / double(e->d.bytesDownloaded));
        // Observers hear of each percent or, at least, twice a second.
        const double now = nowSeconds();
        // Progress is told but not saved, since load sets the figures of an unfinished transfer
        // back to zero anyway.
        if (e->d.percentComplete - t.lastPercent >= 0.01 || now - t.lastReport >= 0.5) {
            t.lastPercent = e->d.percentComplete;
            t.lastReport = now;
            notify({t.pid});
        }
    }

    // Keeps a hash mismatch found by the extractor under the same code as one found by
    // checkChunks, so clients need not know which way the asset was stored.
    static Error unpackError(const Error &e) {
        if (e.domain() == archivecopier::kErrorDomain && e.code() == archivecopier::kErrorHashMismatch)
            return ssError(kSSErrorHashMismatch, "a chunk does not match", e);
        return ssError(kSSErrorUnpackFailed, "cannot unpack", e);
    }

    // The end of each task that was not abandoned. A failure recorded earlier goes before the
    // session's error, and the output is finished only when there is neither. One asset that
    // succeeds finishes the whole download; the others are not fetched.
    void didComplete(const std::shared_ptr<ul::URLSessionTask> &task, const std::optional<Error> &error) {
        if (!transfer || transfer->task != task) return;
        Entry *e = find(transfer->pid);
        if (!e) return abandonTransfer();
        std::optional<Error> failure = transfer->failure;
        if (!failure && error) failure = ssError(kSSErrorNetwork, "transfer failed", error);
        if (!failure) failure = finishOutput();
        if (failure) return assetFailed(*e, *failure);
        // Reset before schedule, which would otherwise still see a transfer under way and start
        // nothing.
        transfer.reset();
        e->d.percentComplete = 1;
        setPhase(*e, kSSDownloadPhaseFinished);
        serviceLog().info("Download %lld finished", (long long)e->d.persistentIdentifier);
        schedule();
    }

    std::optional<Error> finishOutput() {
        auto &t = *transfer;
        if (t.extractor) {
            if (Entry *e = find(t.pid)) setPhase(*e, kSSDownloadPhaseProcessing);
            // The count is back at 0 here, since didReceiveData waited for each piece and a stall
            // there ended the transfer; this wait is for the finishing answer alone.
            t.answers->expect();
            auto answers = t.answers;
            t.extractor->finishStream([answers](const std::optional<Error> &err) { answers->answered(err); });
            if (!answers->wait(options.extractorWaitSeconds)) return ssError(kSSErrorUnpackFailed, "unpacking stalled");
            if (answers->error) return unpackError(*answers->error);
            // Dropped on success so that nothing later takes the unpacked folder for unfinished
            // output.
            t.extractor.reset();
            return std::nullopt;
        }
        if (t.hasher)
            if (auto f = checkChunks({}, true)) return f;
        // Closed whatever the sync says; the first failure is the one told.
        int failure = ::fsync(t.fd) == 0 ? 0 : errno;
        if (::close(t.fd) != 0 && failure == 0) failure = errno;
        // Marked closed even when close failed; a second close could hit a descriptor that has
        // been given out again in the meantime.
        t.fd = -1;
        if (failure != 0)
            return ssError(failure == ENOSPC ? kSSErrorOutOfSpace : kSSErrorDestination, "cannot write the file");
        // Replaces an existing file in one step, so readers see the old one or the new one and
        // never a part. A link at the destination is itself replaced. On failure partialPath is
        // still set, and discardOutput removes the file.
        if (::rename(t.partialPath.c_str(), t.destination.c_str()) != 0)
            return ssError(kSSErrorDestination, "cannot put the file in place: " + std::string(std::strerror(errno)));
        t.partialPath.clear();
        return std::nullopt;
    }

    // Cleans up, then either goes on to the next asset or fails the download and starts another.
    // With three assets, a 404 on the first leads to the second; a hash mismatch there ends the
    // download with the third untried. The error must not be a reference into the transfer, which
    // is reset here before the error is stored.
    void assetFailed(Entry &e, const Error &failure) {
        serviceLog().error("Transfer of %lld failed: %s", (long long)e.d.persistentIdentifier,
                           failure.description().c_str());
        discardOutput();
        const size_t next = transfer->asset + 1;
        // A server or network failure of one asset leaves the others to try;
        // a download whose own data is wrong fails at once.
        const bool tryNext = failure.code() == kSSErrorNetwork || failure.code() == kSSErrorHTTPStatus ||
                             failure.code() == kSSErrorServerBusy;
        if (tryNext && next < e.d.assets.size()) return startAsset(e, next);
        transfer.reset();
        e.d.failureError = failure;
        setPhase(e, kSSDownloadPhaseFailed);
        schedule();
    }

    // Requests.
    // Each named once, in the order first named: a request acts on a
    // download once, however often a peer repeats it.
    static std::vector<int64_t> idsOf(const Value &m) {
        // Entries that are not integers are passed over: [7, "x", 3, 7] gives 7 and 3.
        std::vector<int64_t> out;
        std::set<int64_t> seen;
        if (const Value *list = m.get("persistentIdentifiers"); list && list->asArray())
            for (const Value &v : *list->asArray())
                if (v.asInt() && seen.insert(*v.asInt()).second) out.push_back(*v.asInt());
        return out;
    }
    static std::set<std::string> kindsOf(const Value &m) {
        // An empty result, be it from a missing list or an empty one, is read by notify and list
        // as every kind.
        std::set<std::string> out;
        if (const Value *list = m.get("kinds"); list && list->asArray())
            for (const Value &v : *list->asArray())
                if (v.asString()) out.insert(*v.asString());
        return out;
    }

    // The whole request is checked before the queue is touched, so one bad download refuses them
    // all and no earlier one is left behind.
    std::optional<Error> add(const Value &m) {
        const Value *list = m.get("downloads");
        if (!list || !list->asArray() || list->asArray()->empty())
            return ssError(kSSErrorInvalidDownload, "no downloads");
        std::vector<SSDownload> downloads;
        std::set<int64_t> ids;
        for (const Value &v : *list->asArray()) {
            auto d = SSDownload::fromValue(v);
            if (!d) return ssError(kSSErrorInvalidDownload, "malformed download");
            if (auto why = refusal(*d)) return ssError(kSSErrorInvalidDownload, *why);
            // Catches both a download already in the queue and one named twice in the same
            // request. The queue is searched by this number everywhere, so it has to be unique.
            if (find(d->persistentIdentifier) || !ids.insert(d->persistentIdentifier).second)
                return ssError(kSSErrorInvalidDownload, "persistent identifier in use");
            // What the client says of its phase and progress is the service's to say.
            d->phase = kSSDownloadPhaseWaiting;
            d->percentComplete = 0;
            d->bytesDownloaded = 0;
            d->estimatedTimeRemaining = -1;
            d->failureError.reset();
            downloads.push_back(std::move(*d));
        }
        size_t at = entries.size();
        if (const Value *before = m.get("before")) {
            // A value that is not an integer is treated like an unknown download, not like a
            // request without "before".
            at = before->asInt() ? indexOf(*before->asInt()) : entries.size();
            if (at == entries.size()) return ssError(kSSErrorNoSuchDownload, "no such download to insert before");
        }
        // Kept to restore the queue in memory if it cannot be stored.
        std::vector<Entry> before = entries;
        std::vector<int64_t> added;
        for (auto &d : downloads) {
            size_t where = at;
            if (!m.get("before")) {
                // After every download of a higher or equal priority.
                where = entries.size();
                while (where > 0 && entries[where - 1].d.priority < d.priority) --where;
            } else {
                // Steps past the one just placed, which keeps the request's order: A and B
                // inserted before index 2 land at 2 and 3, and the named download moves to 4.
                ++at;
            }
            // Noted before the download is moved into its entry, after which d must not be read.
            added.push_back(d.persistentIdentifier);
            entries.insert(entries.begin() + ptrdiff_t(where), Entry{std::move(d)});
        }
        // A download the queue cannot keep is not taken: a restart would lose it.
        if (!saveAll()) {
            entries = std::move(before);
            return ssError(kSSErrorDestination, "cannot keep the downloads in the queue");
        }
        notify(added);
        schedule();
        return std::nullopt;
    }

    // Takes the named downloads out and puts them back as a block, in the order of the request.
    // Moving 4 and 1 before 3 in the queue 1 2 3 4 leaves 2 3 and then gives 2 4 1 3. A transfer
    // under way is not disturbed, as it finds its entry by pid.
    std::optional<Error> move(const Value &m) {
        const Value *before = m.get("before");
        const auto ids = idsOf(m);
        if (!before || !before->asInt() || ids.empty()) return ssError(kSSErrorInvalidDownload, "nothing to move");
        for (int64_t id : ids)
            if (!find(id)) return ssError(kSSErrorNoSuchDownload, "no such download");
        if (!find(*before->asInt())) return ssError(kSSErrorNoSuchDownload, "no such download to move before");
        std::vector<Entry> unmoved = entries;
        std::vector<Entry> moved;
        for (int64_t id : ids) {
            // A download cannot go before itself; it stays where it is and serves as the mark for
            // the others.
            if (id == *before->asInt()) continue;
            const size_t i = indexOf(id);
            moved.push_back(std::move(entries[i]));
            entries.erase(entries.begin() + ptrdiff_t(i));
        }
        // Looked up only now, because taking entries out has shifted the ones behind them.
        const size_t at = indexOf(*before->asInt());
        entries.insert(entries.begin() + ptrdiff_t(at), std::make_move_iterator(moved.begin()),
                       std::make_move_iterator(moved.end()));
        // The order kept is the order told: a move the queue cannot keep is undone.
        if (!saveAll()) {
            entries = std::move(unmoved);
            return ssError(kSSErrorDestination, "cannot keep the queue's order");
        }
        schedule();
        return std::nullopt;
    }

    std::optional<Error> replace(const Value &m) {
        const Value *v = m.get("download");
        auto d = v ? SSDownload::fromValue(*v) : std::nullopt;
        if (!d) return ssError(kSSErrorInvalidDownload, "malformed download");
        Entry *e = find(d->persistentIdentifier);
        if (!e) return ssError(kSSErrorNoSuchDownload, "no such download");
        // Only these fields are taken over. Source, destination and hashes in the message are
        // ignored, which keeps the entry as refusal passed it and leaves a transfer under way with
        // the asset it started on.
        e->d.priority = d->priority;
        e->d.policyRule = d->policyRule;
        // Assets are paired by position, and any surplus on either side is left alone.
        for (size_t i = 0; i < e->d.assets.size() && i < d->assets.size(); ++i)
            e->d.assets[i].discretionary = d->assets[i].discretionary;
        save(*e);
        notify({e->d.persistentIdentifier});
        // The new policy rule may allow a waiting download that the old one held back.
        schedule();
        return std::nullopt;
    }

    // Carries out finish, cancel, pause and resume. One unknown identifier refuses the request
    // before anything has changed. After that each download is handled on its own: one that has
    // already ended makes cancel return an error, yet the others are still canceled.
    std::optional<Error> control(const std::string &what, const Value &m) {
        const auto ids = idsOf(m);
        if (ids.empty()) return ssError(kSSErrorInvalidDownload, "no downloads named");
        for (int64_t id : ids)
            if (!find(id)) return ssError(kSSErrorNoSuchDownload, "no such download");
        std::optional<Error> failure;
        for (int64_t id : ids) {
            Entry &e = *find(id);
            const bool active = transfer && transfer->pid == id;
            if (what == "finish") {
                if (active) abandonTransfer();
                forget(id);
                // The reference e is no longer valid after this, so the loop must go on to the
                // next identifier at once.
                entries.erase(entries.begin() + ptrdiff_t(indexOf(id)));
                continue;
            }
            if (what == "cancel") {
                if (SSDownloadPhaseIsFinal(e.d.phase)) {
                    failure = ssError(kSSErrorInvalidDownload, "download already ended");
                    continue;
                }
                if (active) abandonTransfer();
                setPhase(e, kSSDownloadPhaseCanceled);
            } else if (what == "pause") {
                if (SSDownloadPhaseIsFinal(e.d.phase) || e.d.phase == kSSDownloadPhasePaused) continue;
                if (active) abandonTransfer();
                // The partial output has been discarded, so a resumed download begins again from
                // its first byte.
                e.d.bytesDownloaded = 0;
                setPhase(e, kSSDownloadPhasePaused);
            } else if (what == "resume") {
                if (e.d.phase != kSSDownloadPhasePaused) continue;
                setPhase(e, kSSDownloadPhaseWaiting);
            }
        }
        // The rows themselves are already deleted; this renumbers the positions of those that
        // remain.
        if (what == "finish") saveAll();
        // Left until the loop is done. Canceling 1 and 2 while 1 is being transferred would
        // otherwise start 2 only to cancel it a moment later.
        schedule();
        return failure;
    }

    Value list(const Value &m) const {
        const auto kinds = kindsOf(m);
        Value::Array out;
        for (const auto &e : entries)
            if (kinds.empty() || kinds.count(e.d.kind)) out.push_back(reported(e).toValue());
        return Value(std::move(out));
    }
};

namespace {

// The session's delegate: every call on the service's queue.
class TransferDelegate : public ul::URLSessionDelegate {
  public:
    // Takes the state weakly because the state owns the session that is given this delegate; a
    // strong pointer back could keep both alive for good.
    explicit TransferDelegate(std::weak_ptr<StoreDownloadService::State> s) : s_(std::move(s)) {}
    void URLSessionDataTaskDidReceiveResponseCompletionHandler(
        const std::shared_ptr<ul::URLSession> &, const std::shared_ptr<ul::URLSessionDataTask> &task,
        const ul::URLResponse &response, std::function<void(ul::URLSessionResponseDisposition)> handler) override {
        if (auto s = s_.lock()) return s->didReceiveResponse(task, response, std::move(handler));
        // With the state gone the task still waits for a decision, so it is told to cancel.
        handler(ul::URLSessionResponseDisposition::Cancel);
    }
    void URLSessionDataTaskDidReceiveData(const std::shared_ptr<ul::URLSession> &,
                                          const std::shared_ptr<ul::URLSessionDataTask> &task,
                                          const Bytes &data) override {
        if (auto s = s_.lock()) s->didReceiveData(task, data);
    }
    void URLSessionTaskDidCompleteWithError(const std::shared_ptr<ul::URLSession> &,
                                            const std::shared_ptr<ul::URLSessionTask> &task,
                                            const std::optional<Error> &error) override {
        if (auto s = s_.lock()) s->didComplete(task, error);
    }

  private:
    std::weak_ptr<StoreDownloadService::State> s_;
};

}  // namespace

StoreDownloadService::StoreDownloadService(std::shared_ptr<State> state) : s_(std::move(state)) {}

StoreDownloadService::~StoreDownloadService() {
    if (s_->networkObserver) ul::NetworkConditions::removeObserver(s_->networkObserver);
}

// Opens the store and reads the queue first; if either fails it returns null with the error
// filled, before a session or a network observer exists that would have to be undone.
std::shared_ptr<StoreDownloadService> StoreDownloadService::create(std::shared_ptr<dispatch::Queue> queue,
                                                                   Options options, Error *error) {
    auto s = std::make_shared<State>();
    s->queue = std::move(queue);
    s->options = options;
    const std::string path = options.queuePath.empty() ? paths::resolve(kQueuePath) : options.queuePath;
    sqlite::Options o;
    o.folderMode = 0700;
    o.fileMode = 0600;
    o.schema = kSchema;
    if (auto why = sqlite::open(s->db, path, o)) {
        setError(error, ssError(kSSErrorDestination, "cannot open the download queue: " + *why));
        return nullptr;
    }
    if (!s->load(error)) return nullptr;
    auto configuration = ul::URLSessionConfiguration::defaultSessionConfiguration();
    // Only one transfer runs at a time, so a task that sat waiting for a connection would hold up
    // the whole queue. policyMet decides instead when the network will do.
    configuration.waitsForConnectivity = false;
    s->session = ul::URLSession::sessionWithConfigurationDelegateDelegateQueue(
        configuration, std::make_shared<TransferDelegate>(s), s->queue);
    std::weak_ptr<State> weak = s;
    s->networkObserver = ul::NetworkConditions::addObserver([weak](ul::NetworkConditions::Change, bool) {
        auto state = weak.lock();
        if (!state) return;
        // The change may be announced on any thread, so the work moves to the service's queue. The
        // block takes the weak pointer and locks it again, as the service may be gone or stopped
        // by the time it runs.
        state->queue->async([weak] {
            auto st = weak.lock();
            if (!st || st->stopped) return;
            std::vector<int64_t> waiting;
            for (const auto &e : st->entries)
                if (e.d.phase == kSSDownloadPhaseWaiting) waiting.push_back(e.d.persistentIdentifier);
            // Nothing in these entries has changed, but the size limit worked out by reported
            // depends on network and power, so clients are told even if nothing can start.
            st->notify(waiting);
            st->schedule();
        });
    });
    // The first start also goes through the queue, as the delegate's calls do, so that it cannot
    // run alongside them.
    s->queue->async([weak] {
        if (auto st = weak.lock()) st->schedule();
    });
    return std::make_shared<StoreDownloadService>(s);
}

// Sets the flag first, so nothing that follows can start another transfer. The interrupted
// download keeps its stored phase, which load turns back into waiting on the next run. Like
// handle, it touches the state without a lock and belongs on the service's queue.
void StoreDownloadService::stop() {
    s_->stopped = true;
    s_->abandonTransfer();
    s_->observers.clear();
    if (s_->session) s_->session->invalidateAndCancel();
}

void StoreDownloadService::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &m) {
    if (ipc::isErrorEvent(m) || s_->stopped) return;
    // Null when the message asks for no reply; the request is still carried out, and answer then
    // sends nothing.
    Value reply = ipc::createReply(m);
    auto answer = [&](const std::optional<Error> &error, Value fields = Value()) {
        if (reply.isNull()) return;
        if (auto *d = fields.asDictionary())
            for (auto &[k, v] : *d) reply.set(k, v);
        if (error) reply.set("error", error->toValue());
        peer->send(reply);
    };
    const std::string what = m.get("request") ? m.get("request")->stringValue() : std::string();
    // Comes before any request is looked at, so a peer without the entitlement can neither read
    // nor change the queue.
    if (!peer->hasEntitlement(kClientEntitlement)) {
        if (peer->mayLogRefusal()) serviceLog().error("Refusing %s: not entitled", peer->description().c_str());
        return answer(ssError(kSSErrorInvalidDownload, "not entitled"));
    }
    if (what == "list") return answer(std::nullopt, Value(Value::Dictionary{{"downloads", s_->list(m)}}));
    if (what == "add") return answer(s_->add(m));
    if (what == "move") return answer(s_->move(m));
    if (what == "replace") return answer(s_->replace(m));
    if (what == "cancel" || what == "pause" || what == "resume" || what == "finish") return answer(s_->control(what, m));
    if (what == "observe") {
        auto &obs = s_->observers;
        // A peer has one observation at most: observing again replaces the kinds it named before,
        // so it does not get each event twice. Observers whose connection is gone are cleared in
        // the same pass.
        obs.erase(std::remove_if(obs.begin(), obs.end(),
                                 [&](const State::Observer &o) {
                                     auto p = o.peer.lock();
                                     return !p || p == peer;
                                 }),
                  obs.end());
        obs.push_back(State::Observer{peer, State::kindsOf(m)});
        // The reply goes out before the first event, so the client knows that it is observing when
        // the present state arrives.
        answer(std::nullopt);
        // Where its downloads stand now: an observer of a restarted service
        // hears what happened while it was away.
        Value current = s_->list(m);
        if (!current.empty())
            peer->send(Value(Value::Dictionary{{"event", Value("changed")}, {"downloads", std::move(current)}}));
        return;
    }
    if (what == "hold") {
        // Holding affects every client's downloads, so it takes a second entitlement on top of the
        // one checked above.
        if (!peer->hasEntitlement(kControlEntitlement)) return answer(ssError(kSSErrorInvalidDownload, "not entitled"));
        // A missing "on" counts as a release. The call to schedule below serves both cases, as it
        // returns at once while transfers are held.
        s_->held = m.get("on") && m.get("on")->boolValue();
        serviceLog().notice("Transfers %s", s_->held ? "held" : "released");
        s_->schedule();
        return answer(std::nullopt);
    }
    answer(ssError(kSSErrorInvalidDownload, "unknown request " + what));
}

}  // namespace platform::storedownload
