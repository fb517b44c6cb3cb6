#pragma once
// The mirrored playback queue: the phone's queue as its set-state message
// carries it (a location and content items), with the now-playing info
// handed to the item at the location. Changes reach the delegate: a change
// of the queue, and a change of content items with the items that changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::mediaremote {

struct TMRContentItem {
    std::string identifier;
    std::string title, artist, album;
    double duration = 0;  // seconds
    uint64_t persistentID = 0;
    bool operator==(const TMRContentItem &) const = default;
};

class TMRPlaybackQueueDelegate {
  public:
    virtual ~TMRPlaybackQueueDelegate() = default;
    virtual void playbackQueueDidChange() {}
    virtual void playbackQueueContentItemsDidChange(const std::vector<TMRContentItem> & /*items*/) {}
};

class TMRPlaybackQueue {
  public:
    void setDelegate(std::weak_ptr<TMRPlaybackQueueDelegate> delegate) { delegate_ = std::move(delegate); }

    // False (nothing changed) when the bytes do not decode.
    bool updateWithData(const Bytes &data);
    // The now-playing info of the item at the location; the delegate hears
    // of that item's change (the caller pushes the queue itself).
    void setNowPlayingInfo(const Value &info);

    uint32_t location() const { return location_; }
    const std::vector<TMRContentItem> &contentItems() const { return items_; }
    // The queue encoded whole, as updateWithData reads it.
    Bytes fullData() const;
    // As the now-playing service takes a queue: {"location", "items": [item]},
    // items {"identifier", "title"?, …, "nowPlayingInfo"? with metadata}.
    Value fullQueueWithMetadata() const { return queueForRange(0, items_.size(), true); }
    // The items from location (at most length of them); location counts from
    // the queue's start. Metadata: titles, artists and the now-playing info.
    Value queueForRange(uint64_t location, uint64_t length, bool includeMetadata) const;

    static Bytes encode(uint32_t location, const std::vector<TMRContentItem> &items);

  private:
    std::weak_ptr<TMRPlaybackQueueDelegate> delegate_;
    uint32_t location_ = 0;
    std::vector<TMRContentItem> items_;
    Value nowPlayingInfo_;
};

}  // namespace platform::mediaremote
