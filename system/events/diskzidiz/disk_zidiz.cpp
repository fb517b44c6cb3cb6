/*
 * Turns file-system changes under requested paths into fires and states of launch tokens. An add
 * picks the kind from the descriptor's keys, normalises the paths, keeps a record and starts a
 * stream; the stream's handler finds the record again by token and fires, pulses or re-evaluates
 * it. A remove stops the stream and frees the record. The provider and the record list are
 * file-level and have no lock: the streams deliver on the provider's own queue, where adds and
 * removes are expected too. The provider has to be created before a token is added.
 */
#include "system/events/diskzidiz/disk_zidiz.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "platform/fsevents/fsevents.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "system/events/token_actions.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace fsevents = platform::fsevents;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.DiskZidizPlugin", "events");
    return *h;
}

// Device paths of the folders whose direct entries need no watch of their parents.
constexpr const char *kWellKnownDirectories[] = {
    "/var/mobile/Library/", "/var/mobile/Library/Caches/", "/var/mobile/Library/ConfigurationProfiles/",
    "/var/mobile/Library/Logs/", "/var/mobile/Library/Preferences/", "/var/mobile/Library/UserConfigurationProfiles/",
    "/var/root/Library/", "/var/root/Library/Preferences/", "/var/Managed Preferences/mobile/",
    "/Library/Managed Preferences/mobile/", "/var/db/timezone/", "/etc/", "/var/db/", "/var/run/",
};

// Something must follow the folder's trailing slash, with no further slash in it. "/etc/hosts"
// matches "/etc/"; "/var/db/x/y" starts with "/var/db/" but has another slash after "x"; "/var/db"
// is shorter than "/var/db/" and does not match it.
bool directlyInWellKnown(const std::string &devicePath) {
    for (const char *dir : kWellKnownDirectories) {
        const std::string d = dir;
        if (devicePath.size() > d.size() && devicePath.compare(0, d.size(), d) == 0 &&
            devicePath.find('/', d.size()) == std::string::npos)
            return true;
    }
    return false;
}

// One served token. The list owns its records through raw pointers, and remove is what deletes
// them. The stream is null when it could not be made or started.
struct Record {
    Record *next = nullptr;
    uint64_t token = 0;
    Value paths;
    std::shared_ptr<fsevents::FSEventStream> stream;
    int kind = 0;
    bool zidizRoot = false;
};

launch::nbx_event_provider_t provider = nullptr;
Record *records = nullptr;  // newest first, on the provider's queue

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// examined.
bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A directory that is missing or cannot be opened counts as empty. Reading stops at the first real
// entry, so a long queue costs no more than a short one.
bool holdsAnEntry(const std::string &directory) {
    DIR *d = ::opendir(directory.c_str());
    if (!d) return false;
    bool any = false;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            any = true;
            break;
        }
    }
    ::closedir(d);
    return any;
}

// One matching path is enough for true. With {A: true, B: false} and neither file present, A fails
// but B is absent as wanted, so the state is true; with only B present it is false. The state is
// sent on each call, even when it has not changed.
void evaluate(const Record &r) {
    bool state = false;
    if (r.kind == kZidizQueueDirectories && r.paths.isArray()) {
        for (const auto &p : *r.paths.asArray())
            if (p.isString() && holdsAnEntry(p.stringValue())) {
                state = true;
                break;
            }
    } else if (r.kind == kZidizPathState && r.paths.isDictionary()) {
        for (const auto &[path, wanted] : *r.paths.asDictionary())
            if (exists(path) == wanted.boolValue()) {
                state = true;
                break;
            }
    }
    // A queue given as a dictionary, or path states as a list, stays false.
    launch::nbx_event_provider_token_set_state(provider, r.token, state);
}

// For a dictionary the paths are its keys; the wanted booleans matter only to evaluate.
std::vector<std::string> pathList(const Value &paths) {
    std::vector<std::string> list;
    if (paths.isArray())
        for (const auto &p : *paths.asArray()) list.push_back(p.stringValue());
    else if (paths.isDictionary())
        for (const auto &entry : *paths.asDictionary()) list.push_back(entry.first);
    return list;
}

// Looks the record up by token instead of keeping a pointer to it, so a batch handled after the
// token's removal finds nothing and cannot reach a deleted record.
void changed(uint64_t token, const std::vector<fsevents::FSEvent> &events) {
    // This flag marks the end of the replayed history rather than a change on disk, so a batch
    // that begins with it is ignored.
    if (!events.empty() && (events.front().flags & fsevents::kFSEventStreamEventFlagHistoryDone)) return;
    for (Record *r = records; r; r = r->next) {
        if (r->token != token) continue;
        switch (r->kind) {
        case kZidizPath:
            launch::nbx_event_provider_token_fire(provider, token, Value::dictionary());
            break;
        case kZidizZidizPaths:
            // Going back to false at once lets the next change raise the state again.
            launch::nbx_event_provider_token_set_state(provider, token, true);
            launch::nbx_event_provider_token_set_state(provider, token, false);
            break;
        default:
            // The events say only that something happened; the state is worked out afresh from the
            // disk.
            evaluate(*r);
        }
        return;
    }
}

void add(uint64_t token, const Value &descriptor) {
    // This table's order decides between several keys, not the descriptor's: with both Path and
    // ZidizPaths present, Path wins.
    static const std::pair<const char *, int> kKeys[] = {
        {"Path", kZidizPath}, {"ZidizPaths", kZidizZidizPaths}, {"QueueDirectories", kZidizQueueDirectories},
        {"PathState", kZidizPathState}};
    auto r = std::make_unique<Record>();
    r->token = token;
    const Value *value = nullptr;
    for (const auto &[key, kind] : kKeys)
        if ((value = descriptor.get(key))) {
            r->kind = kind;
            break;
        }
    if (!value) return;
    r->paths = normalizeZidizValue(*value, &r->zidizRoot);
    // Returning here or just above frees the record, so the token stays unserved and a later
    // remove finds nothing.
    if (r->paths.isNull()) return;
    // Taken before the first evaluation. A change made after that evaluation but before the stream
    // starts has a later id, so the stream still reports it; taking the id afterwards would lose
    // it.
    const fsevents::FSEventStreamEventId since = fsevents::FSEventsGetCurrentEventId();
    if (r->kind == kZidizQueueDirectories || r->kind == kZidizPathState) evaluate(*r);
    // The flag covers the whole stream, so a single path that needs its parents watched turns it
    // on for all of them.
    fsevents::FSEventStreamCreateFlags flags = r->zidizRoot ? fsevents::kFSEventStreamCreateFlagWatchRoot : 0;
    // A queue needs only to hear that its directory changed, since its entries are read again; the
    // other kinds ask for events on individual files.
    if (r->kind != kZidizQueueDirectories) flags |= fsevents::kFSEventStreamCreateFlagFileEvents;
    r->stream = fsevents::FSEventStream::create(
        [token](fsevents::FSEventStream &, const std::vector<fsevents::FSEvent> &events) { changed(token, events); },
        pathList(r->paths), since, 0.1, flags);
    if (r->stream) {
        // The stream needs its queue before it is started, and using the provider's queue keeps
        // changed off the list while add or remove works on it.
        r->stream->setDispatchQueue(launch::nbx_event_provider_get_queue(provider));
        if (!r->stream->start()) {
            logger().fault("assumption failed: cannot start the stream of token %llu", static_cast<unsigned long long>(token));
            // Dropping the stream here means remove will not stop one that never started.
            r->stream->invalidate();
            r->stream.reset();
        }
    } else {
        logger().fault("assumption failed: cannot make the stream of token %llu", static_cast<unsigned long long>(token));
    }
    // The record is linked even without a stream, so a state already evaluated stays and the token
    // can still be removed.
    r->next = records;
    records = r.release();
}

void remove(uint64_t token) {
    // Walking the links rather than the records lets the head and a middle record be unlinked in
    // the same way.
    for (Record **at = &records; *at; at = &(*at)->next) {
        if ((*at)->token != token) continue;
        Record *r = *at;
        *at = r->next;
        // Stopped, then invalidated, and only then released along with the record.
        if (r->stream) {
            r->stream->stop();
            r->stream->invalidate();
        }
        delete r;
        return;
    }
}

}  // namespace

std::optional<std::string> normalizeZidizPath(const std::string &path, bool *needsRootZidiz) {
    // An embedded NUL is refused because C path calls would stop there and see a different,
    // shorter path.
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
        path.size() > platform::fsevents::kMaxPathLength) {
        logger().info("Ignoring path: %s", path);
        return std::nullopt;
    }
    // Lexically, so ".." never climbs above the device's root.
    std::string device = std::filesystem::path(platform::paths::withoutPrivatePrefix(path)).lexically_normal().string();
    if (device.empty() || device[0] != '/') {
        logger().info("Ignoring path: %s", path);
        return std::nullopt;
    }
    // "/var/db/" becomes "/var/db", while "/" alone is kept.
    if (device.size() > 1 && device.back() == '/') device.pop_back();
    // Decided on the device path, before resolve moves it under the data root, because the table
    // lists device paths.
    if (needsRootZidiz) *needsRootZidiz = !directlyInWellKnown(device);
    return platform::paths::resolve(device);
}

// *zidizRoot is written only when a usable value is returned; on a null result the caller's flag
// keeps its old value.
Value normalizeZidizValue(const Value &value, bool *zidizRoot) {
    bool root = false;
    if (value.isString()) {
        auto p = normalizeZidizPath(value.stringValue(), &root);
        if (!p) return Value();
        if (root) logger().info("use_watchroot(%s)", *p);
        if (zidizRoot) *zidizRoot = root;
        return Value(Value::Array{Value(*p)});
    }
    if (value.isArray()) {
        Value::Array out;
        bool any = false;
        for (const auto &element : *value.asArray()) {
            if (!element.isString()) continue;
            bool needs = false;
            auto p = normalizeZidizPath(element.stringValue(), &needs);
            if (!p) continue;
            // One such path settles the flag for the whole list, so only the first is logged.
            if (needs && !any) {
                any = true;
                logger().info("use_watchroot[%s]", *p);
            }
            out.emplace_back(*p);
        }
        if (out.empty()) return Value();
        if (zidizRoot) *zidizRoot = any;
        return Value(std::move(out));
    }
    if (value.isDictionary()) {
        Value::Dictionary out;
        bool any = false;
        for (const auto &[key, wanted] : *value.asDictionary()) {
            if (!wanted.isBool()) {
                logger().info("Ignoring path: %s", key);
                continue;
            }
            bool needs = false;
            auto p = normalizeZidizPath(key, &needs);
            if (!p) continue;
            if (needs && !any) {
                any = true;
                logger().info("use_watchroot{%s}", *p);
            }
            // Two keys can normalise to one path, as "/etc/hosts" and "/private/etc/hosts" do; the
            // one visited last decides the wanted value.
            out.insert_or_assign(*p, wanted);
        }
        if (out.empty()) return Value();
        if (zidizRoot) *zidizRoot = any;
        return Value(std::move(out));
    }
    return Value();
}

// The context is unused because the state is file-level.
void DiskZidizPlugin_callback(int action, uint64_t token, const Value *descriptor, void *) {
    applyTokenAction(logger(), action, token, descriptor, add, remove);
}

void init_DiskZidizPlugin() {
    provider = launch::nbx_event_provider_create(kDiskZidizStream, DiskZidizPlugin_callback, nullptr);
    if (!provider) logger().fault("assumption failed: %s cannot be served", kDiskZidizStream);
}

}  // namespace sys
