#pragma once
// The icon renderer: an app bundle's icon PNG scaled to the square size of
// one icon variant, as PNG bytes. Variant numbers are the renderer's own;
// callers pass them through unchanged.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::resources {

// The edge in pixels of a variant, or nothing for a variant the renderer
// does not know.
std::optional<int> iconVariantSize(int32_t variant);

// The icon of the bundle at `bundleFolder` (a file-system path) in the
// variant: the file its Info.plist names under "CFBundleIconFile", else
// "Icon.png". Nothing for an unknown variant, no icon, or a file that is no
// PNG.
std::optional<Value::Bytes> renderIcon(const std::string &bundleFolder, int32_t variant);

}  // namespace platform::resources
