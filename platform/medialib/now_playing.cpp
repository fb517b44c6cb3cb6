#include "platform/medialib/now_playing.h"

#include "platform/medialib/media_client.h"
#include "platform/medialib/media_wire.h"

namespace platform::medialib {

using detail::ask;
using detail::askResult;
using detail::request;

std::unique_ptr<NowPlayingStore> NowPlayingStore::open() {
    if (!ask(request("open")).isDictionary()) return nullptr;
    return std::unique_ptr<NowPlayingStore>(new NowPlayingStore());
}

std::optional<Playback> NowPlayingStore::playback() {
    Value reply = ask(request("nowPlaying.playback"));
    const Value *p = reply.isDictionary() ? reply.get("playback") : nullptr;
    return p ? wire::playbackFrom(*p) : std::nullopt;
}

std::vector<Track> NowPlayingStore::queue() {
    Value reply = ask(request("nowPlaying.queue"));
    auto tracks = wire::listFrom(reply.isDictionary() ? reply.get("tracks") : nullptr, wire::trackFrom);
    return tracks ? std::move(*tracks) : std::vector<Track>{};
}

std::optional<Track> NowPlayingStore::trackAt(uint32_t index) {
    Value m = request("nowPlaying.track");
    m.set("index", index);
    Value reply = ask(m);
    const Value *t = reply.isDictionary() ? reply.get("track") : nullptr;
    return t ? wire::trackFrom(*t) : std::nullopt;
}

bool NowPlayingStore::seek(double seconds) {
    Value m = request("nowPlaying.seek");
    m.set("seconds", seconds);
    return askResult(m);
}

bool NowPlayingStore::playIndex(uint32_t index) {
    Value m = request("nowPlaying.playIndex");
    m.set("index", index);
    return askResult(m);
}

std::vector<PlayerRequest> NowPlayingStore::requests() {
    Value reply = ask(request("nowPlaying.requests"));
    auto list = wire::listFrom(reply.isDictionary() ? reply.get("requests") : nullptr, wire::playerRequestFrom);
    return list ? std::move(*list) : std::vector<PlayerRequest>{};
}

bool NowPlayingStore::play(const Playback &playback, const std::vector<Track> &queue) {
    Value m = request("nowPlaying.play");
    m.set("playback", wire::toValue(playback));
    m.set("tracks", wire::listValue(queue));
    return askResult(m);
}

bool NowPlayingStore::setPlaying(bool playing) {
    Value m = request("nowPlaying.setPlaying");
    m.set("playing", playing);
    return askResult(m);
}

bool NowPlayingStore::stop() { return askResult(request("nowPlaying.stop")); }

Value NowPlayingStore::origins() { return ask(request("nowPlaying.origins")); }

Value NowPlayingStore::playbackQueueForOrigin(uint32_t origin, uint64_t location, uint64_t length,
                                             bool includeMetadata) {
    Value r = request("nowPlaying.requestPlaybackQueue");
    r.set("origin", Value(Value::Dictionary{{"identifier", Value(static_cast<uint64_t>(origin))}}));
    r.set("location", Value(location));
    r.set("length", Value(length));
    r.set("includeMetadata", includeMetadata);
    Value answer = ask(r);
    const Value *queue = answer.isDictionary() ? answer.get("queue") : nullptr;
    return queue ? *queue : Value();
}

std::optional<std::vector<uint32_t>> NowPlayingStore::sendCommandToOrigin(uint32_t origin, uint32_t command,
                                                                        const Value &options) {
    Value r = request("nowPlaying.sendCommand");
    r.set("origin", Value(Value::Dictionary{{"identifier", Value(static_cast<uint64_t>(origin))}}));
    r.set("command", Value(static_cast<uint64_t>(command)));
    if (options.isDictionary()) r.set("options", options);
    Value answer = ask(r);
    const Value *list = answer.isDictionary() ? answer.get("statuses") : nullptr;
    if (!list || !list->asArray()) return std::nullopt;
    std::vector<uint32_t> statuses;
    for (const Value &s : *list->asArray()) statuses.push_back(static_cast<uint32_t>(s.uintValue()));
    return statuses;
}

bool NowPlayingStore::failOriginRegistrations(uint32_t count) {
    Value r = request("nowPlaying.failOriginRegistrations");
    r.set("count", Value(static_cast<uint64_t>(count)));
    return askResult(r);
}

bool NowPlayingStore::setTrackAssetAvailability(uint64_t persistentID, int64_t availability) {
    Value r = request("nowPlaying.setTrackAssetAvailability");
    r.set("persistentID", Value(persistentID));
    r.set("availability", Value(availability));
    return askResult(r);
}

}  // namespace platform::medialib
