#pragma once
// The media service's records as IPC values, both ways. Reading checks
// every field a peer sent: a missing required field, a wrong type or a
// number out of its field's range gives nothing, never a guess.

#include <optional>
#include <vector>

#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing.h"
#include "platform/value/value.h"

namespace platform::medialib::wire {

Value toValue(const Library &library);
Value toValue(const Item &item);
Value toValue(const Playlist &playlist);
Value toValue(const Change &change);
Value toValue(const StationGroup &group);
Value toValue(const PlayRequest &request);
Value toValue(const Track &track);
Value toValue(const Playback &playback);
Value toValue(const PlayerRequest &request);

std::optional<Library> libraryFrom(const Value &value);
std::optional<Item> itemFrom(const Value &value);
std::optional<Playlist> playlistFrom(const Value &value);
std::optional<Change> changeFrom(const Value &value);
std::optional<StationGroup> stationGroupFrom(const Value &value);
std::optional<PlayRequest> playRequestFrom(const Value &value);
std::optional<Track> trackFrom(const Value &value);
std::optional<Playback> playbackFrom(const Value &value);
std::optional<PlayerRequest> playerRequestFrom(const Value &value);

template <class T>
Value listValue(const std::vector<T> &list) {
    Value::Array out;
    out.reserve(list.size());
    for (const T &e : list) out.push_back(toValue(e));
    return Value(std::move(out));
}

// Every element read by from; nothing when the value is no array or one
// element does not read.
template <class T>
std::optional<std::vector<T>> listFrom(const Value *value, std::optional<T> (*from)(const Value &)) {
    const Value::Array *array = value ? value->asArray() : nullptr;
    if (!array) return std::nullopt;
    std::vector<T> out;
    out.reserve(array->size());
    for (const Value &e : *array) {
        auto one = from(e);
        if (!one) return std::nullopt;
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace platform::medialib::wire
