#include "platform/medialib/photo_library.h"

#include <string>

#include "platform/base/numeric.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::medialib {

namespace {

Value readLibrary() {
    auto library = plist::readFile(paths::resolve(kPhotoLibraryFile));
    return library && library->isDictionary() ? *library : Value::dictionary();
}

}  // namespace

void requestLibrarySizes(const std::shared_ptr<dispatch::Queue> &queue, uint64_t kinds,
                         std::function<void(uint64_t kind, uint64_t size)> callback) {
    if (!queue || !callback) return;
    queue->async([queue, kinds, callback = std::move(callback)] {
        const Value library = readLibrary();
        const Value *sizes = library.get("Sizes");
        for (uint64_t kind = 1; kind != 0 && kind <= kinds; kind <<= 1) {
            if (!(kinds & kind)) continue;
            const Value *size = sizes ? sizes->get(std::to_string(kind)) : nullptr;
            const uint64_t bytes = size ? size->asUInt().value_or(kPhotoSizeUnknown) : kPhotoSizeUnknown;
            queue->async([callback, kind, bytes] { callback(kind, bytes); });
        }
    });
}

void requestPhotoAndVideoCount(std::function<void(std::optional<uint64_t> count)> callback) {
    if (!callback) return;
    dispatch::Queue::global()->async([callback = std::move(callback)] {
        const Value library = readLibrary();
        const Value *photos = library.get("Photos");
        const Value *videos = library.get("Videos");
        if (!photos && !videos) return callback(std::nullopt);
        const uint64_t photoCount = photos ? photos->uintValue() : 0, videoCount = videos ? videos->uintValue() : 0;
        // A file's counts whose sum passes the range are held at its end.
        callback(saturatingAdd(photoCount, videoCount));
    });
}

}  // namespace platform::medialib
