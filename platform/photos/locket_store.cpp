/*
 * Keeps the synced album in one property list that is read whole and replaced whole. The calls
 * that change the album go through rewrite, which under a mutex reads the file, lets the caller's
 * change edit that copy, raises the revision, writes the file and only then posts, so that whoever
 * wakes on the post finds the new contents. Reading takes no lock and relies on the file being
 * replaced atomically. The sync status does not touch the file: it is held by the notification
 * broker as the state of a named notification.
 */
#include "platform/photos/locket_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::photos {

namespace {

constexpr const char *kErrorDomain = "com.ovrin.photos.locket";

bool fail(Error *error, int64_t code, std::string description) {
    if (error) *error = Error::make(kErrorDomain, code, std::move(description));
    return false;
}

// Parsing the UUID and printing it again gives one canonical spelling, so the code below can
// compare UUIDs as plain strings.
std::optional<LocketPhoto> photoFrom(const Value &entry) {
    const Value *uuid = entry.get("UUID");
    if (!uuid || !uuid->asString()) return std::nullopt;
    auto parsed = Value::Uuid::fromString(*uuid->asString());
    if (!parsed) return std::nullopt;
    LocketPhoto photo;
    photo.uuid = parsed->string();
    auto dimension = [&](const char *key) {
        const Value *v = entry.get(key);
        // A missing size counts as 0 and the rest is held to 0..65536: 1000000 becomes 65536 and
        // -5 becomes 0.
        return std::clamp<int64_t>(v ? v->intValue(0) : 0, 0, kMaxPhotoDimension);
    };
    photo.width = dimension("Width");
    photo.height = dimension("Height");
    return photo;
}

Value toValue(const LocketContents &contents) {
    Value photos = Value::array();
    for (const LocketPhoto &p : contents.photos) {
        Value entry = Value::dictionary();
        entry.set("UUID", Value(p.uuid));
        entry.set("Width", Value(p.width));
        entry.set("Height", Value(p.height));
        photos.push(std::move(entry));
    }
    Value v = Value::dictionary();
    v.set("Revision", Value(contents.revision));
    v.set("Photos", std::move(photos));
    return v;
}

uint32_t post(const char *name) { return notify::post(name); }

// The sync's writes in this process, one at a time.
std::mutex &writeMutex() {
    // Not deleted, so a write during process exit cannot meet a destroyed mutex.
    static std::mutex *m = new std::mutex;
    return *m;
}

// change edits the copy and answers whether to go on. On false nothing is written or posted, and
// change has filled in the error itself.
template <class Change>
bool rewrite(Error *error, Change change) {
    std::lock_guard lock(writeMutex());
    LocketContents contents = readLocket();
    if (!change(contents)) return false;
    // Raised once per write, whatever the change did: revision 7 becomes 8 for one photo, for
    // fifty, or for a removal that matched nothing.
    ++contents.revision;
    if (!paths::makeDirectories(paths::resolve(kLocketFolder), 0755))
        return fail(error, 1, "cannot make the locket folder");
    if (!plist::writeFileAtomically(locketFilePath(), toValue(contents), plist::Format::Binary, error)) return false;
    // The new file is already in place here, so this failure means only that nobody was told of
    // it.
    if (post(kLocketChangedNotification) != notify::kStatusOK) return fail(error, 2, "cannot post the locket change");
    return true;
}

}  // namespace

std::string locketFilePath() { return paths::resolve(std::string(kLocketFolder) + "/" + kLocketFileName); }

LocketContents readLocket() {
    LocketContents contents;
    struct stat st;
    const std::string path = locketFilePath();
    // Checked before parsing, so an oversized file is not loaded into memory.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxLocketFileSize)
        return contents;
    auto v = plist::readFile(path);
    if (!v || !v->isDictionary()) return contents;
    // Read ahead of the photos: a dictionary whose list is missing or malformed still gives its
    // revision, and the next write counts on from it.
    if (const Value *r = v->get("Revision")) contents.revision = r->uintValue(0);
    const Value *photos = v->get("Photos");
    if (!photos || !photos->asArray()) return contents;
    for (const Value &entry : *photos->asArray()) {
        if (contents.photos.size() >= kMaxLocketPhotos) break;
        if (auto photo = photoFrom(entry)) contents.photos.push_back(std::move(*photo));
    }
    return contents;
}

bool addSyncedPhotos(const std::vector<LocketPhoto> &photos, Error *error) {
    // The whole batch is checked before rewrite begins, so one bad UUID refuses it with the file
    // untouched.
    std::vector<LocketPhoto> checked;
    for (const LocketPhoto &p : photos) {
        auto uuid = Value::Uuid::fromString(p.uuid);
        if (!uuid) return fail(error, 3, "not a photo UUID: " + p.uuid);
        checked.push_back({uuid->string(), std::clamp<int64_t>(p.width, 0, kMaxPhotoDimension),
                           std::clamp<int64_t>(p.height, 0, kMaxPhotoDimension)});
    }
    return rewrite(error, [&](LocketContents &contents) {
        for (LocketPhoto &p : checked) {
            auto same = std::find_if(contents.photos.begin(), contents.photos.end(),
                                     [&](const LocketPhoto &q) { return q.uuid == p.uuid; });
            // The search also covers photos this batch has just added, so a UUID given twice ends
            // as one entry with the later size. Replacing comes before the limit check because it
            // needs no room.
            if (same != contents.photos.end()) {
                *same = p;
                continue;
            }
            if (contents.photos.size() >= kMaxLocketPhotos) return fail(error, 4, "the locket is full");
            contents.photos.push_back(p);
        }
        return true;
    });
}

bool removeSyncedPhotos(const std::vector<std::string> &uuids, Error *error) {
    return rewrite(error, [&](LocketContents &contents) {
        std::erase_if(contents.photos, [&](const LocketPhoto &p) {
            return std::any_of(uuids.begin(), uuids.end(), [&](const std::string &u) {
                auto parsed = Value::Uuid::fromString(u);
                return parsed && parsed->string() == p.uuid;
            });
        });
        return true;
    });
}

bool removeAllSyncedPhotos(Error *error) {
    return rewrite(error, [](LocketContents &contents) {
        contents.photos.clear();
        return true;
    });
}

bool setSyncInProgress(bool syncing, Error *error) {
    int token = 0;
    if (notify::registerCheck(kSyncStatusNotification, &token) != notify::kStatusOK)
        return fail(error, 2, "cannot reach the notification broker");
    // The state is set before the post: a process woken by the post asks for the state and must
    // find the new value.
    uint32_t status = notify::setState(token, syncing ? 1 : 0);
    notify::cancel(token);
    if (status != notify::kStatusOK || post(kSyncStatusNotification) != notify::kStatusOK)
        return fail(error, 2, "cannot post the sync status");
    return true;
}

bool isSyncInProgress() {
    int token = 0;
    if (notify::registerCheck(kSyncStatusNotification, &token) != notify::kStatusOK) return false;
    uint64_t state = 0;
    uint32_t status = notify::getState(token, &state);
    notify::cancel(token);
    return status == notify::kStatusOK && state != 0;
}

}  // namespace platform::photos
