// The radio library: the recent stations, every one again on each pass.

#include "accessory/features/media_library.h"

namespace accessory {

void Acp2MediaLibraryInfo::_beginRadioLibraryUpdates() {}

}  // namespace accessory
