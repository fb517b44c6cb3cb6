// Any bytes as one of the photo library's inputs PhotoLibraryMover reads:
// the old camera-roll list (converted), the post-processing token's bytes,
// or a folder name put to the camera folder name test. The first byte
// picks which.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/medialib/photo_files.h"
#include "platform/value/plist.h"
#include "software/migration/plugins/PhotoLibraryMover/photo_library_mover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t *body = data + 1;
    const size_t length = size - 1;
    switch (data[0] % 3) {
        case 0:
            if (auto old = platform::plist::parse({body, length}); old && old->isDictionary())
                (void)platform::medialib::convertedCameraRollList(*old);
            break;
        case 1:
            (void)software::PLMigrationPostProcessingTokenCounterFromBytes(platform::Bytes(body, body + length));
            break;
        default: {
            const std::string name(reinterpret_cast<const char *>(body), length);
            (void)software::PhotoLibraryMoverUpgradeshiftd::_isDCIMAssetsDirectory("/var/mobile/Media/PhotoData/" + name);
            (void)platform::medialib::isDCFFolderName(name);
            break;
        }
    }
    return 0;
}
