#include "platform/medialib/now_playing_origin_table.h"

#include <algorithm>

namespace platform::medialib {

namespace {
// The content-item changes kept per origin, newest last.
constexpr size_t kKeptContentItemChanges = 32;
}  // namespace

std::optional<Value> NowPlayingOriginTable::registerCustomOrigin(uint32_t identifier, const std::string &displayName) {
    if (failures_ > 0) {
        --failures_;
        return std::nullopt;
    }
    // Registering again (the owner started again) starts the origin afresh.
    Origin &o = origins_[identifier] = Origin{};
    o.displayName = displayName;
    Value v = Value::dictionary();
    v.set("identifier", Value(static_cast<uint64_t>(identifier)));
    v.set("displayName", displayName);
    return v;
}

NowPlayingOriginTable::Origin *NowPlayingOriginTable::find(uint32_t origin) {
    auto it = origins_.find(origin);
    return it == origins_.end() ? nullptr : &it->second;
}

NowPlayingOriginTable::Client &NowPlayingOriginTable::client(Origin &origin, int64_t pid, const std::string &bundleID) {
    Client &c = origin.clients[bundleID];
    c.pid = pid;
    return c;
}

bool NowPlayingOriginTable::setCallback(uint32_t origin, const std::string &callback) {
    Origin *o = find(origin);
    if (!o) return false;
    if (std::find(o->callbacks.begin(), o->callbacks.end(), callback) == o->callbacks.end())
        o->callbacks.push_back(callback);
    return true;
}

bool NowPlayingOriginTable::setClientField(uint32_t origin, int64_t pid, const std::string &bundleID,
                                           const char *field, Value value) {
    Origin *o = find(origin);
    if (!o) return false;
    client(*o, pid, bundleID).fields.set(field, std::move(value));
    return true;
}

bool NowPlayingOriginTable::setNowPlayingClient(uint32_t origin, int64_t pid, const std::string &bundleID) {
    Origin *o = find(origin);
    if (!o) return false;
    client(*o, pid, bundleID);
    o->nowPlayingClient = bundleID;
    return true;
}

bool NowPlayingOriginTable::removeClient(uint32_t origin, const std::string &bundleID) {
    Origin *o = find(origin);
    if (!o) return false;
    o->clients.erase(bundleID);
    if (o->nowPlayingClient == bundleID) o->nowPlayingClient.reset();
    return true;
}

bool NowPlayingOriginTable::setPlaybackQueue(uint32_t origin, const std::string &bundleID, const std::string &player,
                                             Value queue) {
    Origin *o = find(origin);
    if (!o) return false;
    Value q = Value::dictionary();
    q.set("bundleID", bundleID);
    q.set("player", player);
    q.set("queue", std::move(queue));
    o->playbackQueue = std::move(q);
    ++o->queueUpdates;
    return true;
}

bool NowPlayingOriginTable::contentItemsChanged(uint32_t origin, Value items) {
    Origin *o = find(origin);
    if (!o) return false;
    o->contentItemsChanged.push_back(std::move(items));
    if (o->contentItemsChanged.size() > kKeptContentItemChanges)
        o->contentItemsChanged.erase(o->contentItemsChanged.begin());
    return true;
}

bool NowPlayingOriginTable::setActiveOrigin(uint32_t origin) {
    if (!find(origin)) return false;
    active_ = origin;
    return true;
}

Value NowPlayingOriginTable::origins() const {
    Value::Array list;
    for (const auto &[identifier, o] : origins_) {
        Value v = Value::dictionary();
        v.set("identifier", Value(static_cast<uint64_t>(identifier)));
        v.set("displayName", o.displayName);
        if (o.nowPlayingClient) v.set("nowPlayingClient", *o.nowPlayingClient);
        Value::Array callbacks(o.callbacks.begin(), o.callbacks.end());
        v.set("callbacks", Value(std::move(callbacks)));
        Value::Array clients;
        for (const auto &[bundleID, c] : o.clients) {
            Value cv = c.fields;
            cv.set("pid", Value(c.pid));
            cv.set("bundleID", bundleID);
            clients.push_back(std::move(cv));
        }
        v.set("clients", Value(std::move(clients)));
        if (!o.playbackQueue.isNull()) v.set("playbackQueue", o.playbackQueue);
        v.set("queueUpdates", Value(o.queueUpdates));
        v.set("contentItemsChanged", Value(o.contentItemsChanged));
        list.push_back(std::move(v));
    }
    Value out = Value::dictionary();
    out.set("origins", Value(std::move(list)));
    if (active_) out.set("activeOrigin", Value(static_cast<uint64_t>(*active_)));
    return out;
}

void NowPlayingOriginTable::setIcon(const std::string &bundleID, int64_t type, Bytes data, Bytes digest) {
    icons_[{bundleID, type}] = {std::move(data), std::move(digest)};
}

std::optional<std::pair<Bytes, Bytes>> NowPlayingOriginTable::icon(const std::string &bundleID, int64_t type) const {
    auto it = icons_.find({bundleID, type});
    if (it == icons_.end()) return std::nullopt;
    return it->second;
}

int64_t NowPlayingOriginTable::trackAssetAvailability(uint64_t persistentID) const {
    auto it = assets_.find(persistentID);
    return it == assets_.end() ? 0 : it->second;
}

}  // namespace platform::medialib
