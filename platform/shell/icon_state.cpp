/*
 * Keeps the icon layout as opaque data under one key of a property list, replaced whole at each
 * set and read back from the same path.
 */
#include "platform/shell/icon_state.h"

#include <filesystem>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::shell {

uint32_t HDSHomedeckBlockableServerPort() { return 1; }

int HDSetIconState(uint32_t port, const Bytes &layout) {
    if (port == 0) return 0x10000003;  // no such port
    const std::string path = paths::resolve(kIconStateRecord);
    std::error_code ec;
    // The error code goes unread: if the folder could not be made, the write below fails and gives
    // the non-zero status.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    Value record = Value::dictionary();
    record.set("IconState", Value(layout));
    return plist::writeFileAtomically(path, record, plist::Format::Binary) ? 0 : 0x10000002;
}

std::optional<Bytes> recordedIconState() {
    auto record = plist::readFile(paths::resolve(kIconStateRecord));
    const Value *v = record ? record->get("IconState") : nullptr;
    if (!v || !v->asData()) return std::nullopt;
    return *v->asData();
}

}  // namespace platform::shell
