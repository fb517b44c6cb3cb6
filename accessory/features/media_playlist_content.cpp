// A playlist's members, sent as a file transfer that its record names.

#include "accessory/features/media_library.h"

namespace accessory {

Acp2MediaLibraryInfo::PlaylistContentChild Acp2MediaLibraryInfo::_playlistContentChild(
    const platform::medialib::Playlist &, bool, std::shared_ptr<Acp2MediaSignal> *) {
    return {};
}

}  // namespace accessory
