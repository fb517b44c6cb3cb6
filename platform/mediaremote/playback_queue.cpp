/*
 * Holds a copy of the phone's playback queue: the items, the current location and the now-playing
 * info. An update arrives as protobuf bytes, is decoded into locals, compared with the stored
 * queue and then stored, and the weakly held delegate is told what changed. The stored state can
 * be encoded again in full or read as a dictionary for a range of items.
 */
#include "platform/mediaremote/playback_queue.h"

#include <algorithm>

#include "platform/protobuf/reader.h"
#include "platform/protobuf/writer.h"

namespace platform::mediaremote {

using protobuf::readFields;
using protobuf::Reader;
using protobuf::WireType;
using protobuf::Writer;

Bytes TMRPlaybackQueue::encode(uint32_t location, const std::vector<TMRContentItem> &items) {
    Writer w;
    w.writeUInt32(1, location);
    for (const auto &item : items) {
        Writer e;
        // The identifier is written even when empty, since updateWithData matches items by it.
        // Empty texts, a zero duration and a zero persistentID count as unset and are left out.
        e.writeString(1, item.identifier);
        if (!item.title.empty()) e.writeString(2, item.title);
        if (!item.artist.empty()) e.writeString(3, item.artist);
        if (!item.album.empty()) e.writeString(4, item.album);
        if (item.duration != 0) e.writeDouble(5, item.duration);
        if (item.persistentID) e.writeUInt64(6, item.persistentID);
        w.writeData(2, e.data());
    }
    return w.takeData();
}

bool TMRPlaybackQueue::updateWithData(const Bytes &data) {
    uint32_t location = 0;
    std::vector<TMRContentItem> items;
    Reader r(data);
    const bool ok = readFields(r, [&](uint32_t field, WireType) {
        switch (field) {
            case 1: location = r.readUInt32(); return true;
            case 2: {
                TMRContentItem item;
                r.readEmbedded([&](Reader &e) {
                    return readFields(e, [&](uint32_t f, WireType) {
                        switch (f) {
                            case 1: item.identifier = e.readString(); return true;
                            case 2: item.title = e.readString(); return true;
                            case 3: item.artist = e.readString(); return true;
                            case 4: item.album = e.readString(); return true;
                            case 5: item.duration = e.readDouble(); return true;
                            case 6: item.persistentID = e.readUInt64(); return true;
                            default: return false;
                        }
                    });
                });
                items.push_back(std::move(item));
                return true;
            }
            default: return false;
        }
    });
    // Nothing has been stored yet, so a failed decode leaves the old queue in place and the
    // delegate unnotified.
    if (!ok || r.hasError()) return false;

    // Items that are new or differ from the item of the same identifier.
    std::vector<TMRContentItem> changed;
    for (const auto &item : items) {
        auto old = std::find_if(items_.begin(), items_.end(),
                                [&](const TMRContentItem &o) { return o.identifier == item.identifier; });
        // With A and B stored, an update to an unchanged B and a new C reports just C. A removed
        // item is not reported here; it shows up through queueChanged.
        if (old == items_.end() || !(*old == item)) changed.push_back(item);
    }
    // Must be computed before the new items are moved in, or the queue would be compared with
    // itself. Changed metadata counts too, so one update can trigger both callbacks.
    const bool queueChanged = location != location_ || items != items_;
    location_ = location;
    items_ = std::move(items);
    if (auto delegate = delegate_.lock()) {
        if (!changed.empty()) delegate->playbackQueueContentItemsDidChange(changed);
        if (queueChanged) delegate->playbackQueueDidChange();
    }
    return true;
}

void TMRPlaybackQueue::setNowPlayingInfo(const Value &info) {
    if (info == nowPlayingInfo_) return;
    nowPlayingInfo_ = info;
    auto delegate = delegate_.lock();
    // The info belongs to the item at location_. When the location lies past the end, the info is
    // kept but there is no item to report.
    if (delegate && location_ < items_.size()) delegate->playbackQueueContentItemsDidChange({items_[location_]});
}

Bytes TMRPlaybackQueue::fullData() const { return encode(location_, items_); }

Value TMRPlaybackQueue::queueForRange(uint64_t location, uint64_t length, bool includeMetadata) const {
    Value::Array out;
    // Subtracting avoids the overflow of location + length with a huge length. With five items,
    // location 3 and length 10 give items 3 and 4; a start past the end gives none.
    for (uint64_t i = location; i < items_.size() && i - location < length; ++i) {
        const auto &item = items_[i];
        Value d = Value::dictionary();
        d.set("identifier", item.identifier);
        if (includeMetadata) {
            if (!item.title.empty()) d.set("title", item.title);
            if (!item.artist.empty()) d.set("artist", item.artist);
            if (!item.album.empty()) d.set("album", item.album);
            if (item.duration != 0) d.set("duration", Value(item.duration));
            if (item.persistentID) d.set("persistentID", Value(item.persistentID));
            if (i == location_ && nowPlayingInfo_.isDictionary()) d.set("nowPlayingInfo", nowPlayingInfo_);
        }
        out.push_back(std::move(d));
    }
    Value q = Value::dictionary();
    // This is the current position in the whole queue, not the start of the range asked for, so it
    // does not index the returned items.
    q.set("location", Value(static_cast<int64_t>(location_)));
    q.set("items", Value(std::move(out)));
    return q;
}

}  // namespace platform::mediaremote
