#include "platform/extensions/uniform_types.h"

#include <array>
#include <utility>

namespace platform::extensions {

namespace {

// Each type with the types it conforms to directly.
struct TypeEntry {
    std::string_view type;
    std::array<std::string_view, 2> parents;
};

constexpr TypeEntry kTypes[] = {
    {"com.ovrin.data", {"com.ovrin.item", ""}},
    {"com.ovrin.content", {"", ""}},
    {"com.ovrin.image", {"com.ovrin.data", "com.ovrin.content"}},
    {"com.ovrin.jpeg", {"com.ovrin.image", ""}},
    {"com.ovrin.png", {"com.ovrin.image", ""}},
    {"com.ovrin.text", {"com.ovrin.data", "com.ovrin.content"}},
    {"com.ovrin.plain-text", {"com.ovrin.text", ""}},
    {"com.ovrin.utf8-plain-text", {"com.ovrin.plain-text", ""}},
    {"com.ovrin.url", {"com.ovrin.data", ""}},
    {"com.ovrin.file-url", {"com.ovrin.url", ""}},
    {"com.ovrin.audiovisual-content", {"com.ovrin.data", "com.ovrin.content"}},
    {"com.ovrin.movie", {"com.ovrin.audiovisual-content", ""}},
    {"com.ovrin.audio", {"com.ovrin.audiovisual-content", ""}},
    {"com.ovrin.vcard", {"com.ovrin.text", ""}},
};

const TypeEntry *find(std::string_view type) {
    for (const TypeEntry &entry : kTypes)
        if (entry.type == type) return &entry;
    return nullptr;
}

// The table is a small acyclic graph; the depth bound only guards edits.
bool conforms(std::string_view type, std::string_view target, int depth) {
    if (type == target) return true;
    if (depth > 16) return false;
    const TypeEntry *entry = find(type);
    if (!entry) return false;
    for (std::string_view parent : entry->parents)
        if (!parent.empty() && conforms(parent, target, depth + 1)) return true;
    return false;
}

}  // namespace

bool typeConformsTo(std::string_view type, std::string_view conformsTo) {
    if (type.empty() || conformsTo.empty()) return false;
    return conforms(type, conformsTo, 0);
}

}  // namespace platform::extensions
