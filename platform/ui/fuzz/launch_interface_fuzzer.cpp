// What an app's bundle and a launch-image client hand the toolkit: the
// first byte picks a nib, a storyboard, archived launch compatibility
// information or an archived launch state request; the rest is the file or
// the encoding. Loading may fail only with the toolkit's own exception.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/log/log.h"
#include "platform/ui/launch_interface.h"
#include "platform/ui/nib.h"

namespace ui = platform::ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (platform::log::setStderrEnabled(false), true);
    (void)quiet;
    if (size < 1) return 0;
    std::vector<uint8_t> body(data + 1, data + size);
    try {
        switch (data[0] % 4) {
            case 0:
                (void)ui::UINib::nibWithData(std::move(body))->instantiateWithOwnerOptions(nullptr, nullptr);
                break;
            case 1:
                (void)ui::UIStoryboard::storyboardWithData(std::move(body))->instantiateInitialViewController();
                break;
            case 2: {
                auto info = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<
                    ui::UIApplicationLaunchCompatibilityInfo>(body);
                if (info && info->launchInterfaces_.size() > ui::kMaxLaunchInterfaces) __builtin_trap();
                break;
            }
            default: {
                auto request =
                    platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ui::UILaunchStateRequest>(body);
                if (request && (request->naturalSize_.width > ui::kMaxLaunchImageSide ||
                                request->naturalSize_.height > ui::kMaxLaunchImageSide))
                    __builtin_trap();
                break;
            }
        }
    } catch (const ui::QFException &) {
    }
    return 0;
}
