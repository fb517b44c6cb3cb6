#pragma once
// The short description of one media item that goes to an accessory inside
// a group parameter with ID 2: the now-playing queue window describes its
// entries with it, playlist content records have the same shape. The
// children follow the order of the property list asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessory/session/group_param.h"

namespace accessory {

// Media item property numbers a description can hold.
enum : uint16_t {
    kAcp2MediaItemPropertyPersistentID = 0,
    kAcp2MediaItemPropertyTitle = 1,
    kAcp2MediaItemPropertyAlbumTitle = 6,
    kAcp2MediaItemPropertyArtist = 12,
    kAcp2MediaItemPropertyAlbumArtist = 14,
    kAcp2MediaItemPropertyGenre = 16,
    kAcp2MediaItemPropertyComposer = 18,
};

struct Acp2MediaItem {
    uint64_t persistentID = 0;  // 0: none
    bool inLibrary = false;     // the item is in the device library
    std::optional<std::string> title, albumTitle, artist, albumArtist, genre, composer;
};

// A group parameter with ID 2 holding the item's properties in the order of
// propertyList (the persistent ID as 64 bits, left out when 0; strings in
// UTF-8, left out when missing; other numbers give nothing); nothing
// without item or list.
std::shared_ptr<Acp2GroupParam> Acp2MediaLibraryInfoGetMediaItemParamForContentList(const Acp2MediaItem *item,
                                                                                  const std::vector<uint16_t> &propertyList);

}  // namespace accessory
