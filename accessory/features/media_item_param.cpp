#include "accessory/features/media_item_param.h"

namespace accessory {

std::shared_ptr<Acp2GroupParam> Acp2MediaLibraryInfoGetMediaItemParamForContentList(
    const Acp2MediaItem *item, const std::vector<uint16_t> &propertyList) {
    if (!item || propertyList.empty()) return nullptr;
    auto group = Acp2GroupParam::allocGroupParamID(2);
    auto text = [&](uint16_t id, const std::optional<std::string> &value) {
        if (value) group->allocAndAddParamIDWithQFString(id, *value);
    };
    for (uint16_t id : propertyList) {
        switch (id) {
            case kAcp2MediaItemPropertyPersistentID:
                if (item->persistentID != 0) group->allocAndAddParamIDWithU64Data(id, item->persistentID);
                break;
            case kAcp2MediaItemPropertyTitle: text(id, item->title); break;
            case kAcp2MediaItemPropertyAlbumTitle: text(id, item->albumTitle); break;
            case kAcp2MediaItemPropertyArtist: text(id, item->artist); break;
            case kAcp2MediaItemPropertyAlbumArtist: text(id, item->albumArtist); break;
            case kAcp2MediaItemPropertyGenre: text(id, item->genre); break;
            case kAcp2MediaItemPropertyComposer: text(id, item->composer); break;
            default: break;
        }
    }
    return group;
}

}  // namespace accessory
