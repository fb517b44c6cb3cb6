#include "platform/assistant/call_context.h"

namespace platform::assistant {

PLATFORM_RUNTIME_REGISTER(VQContactAddress) {}
PLATFORM_RUNTIME_REGISTER(VQCallRecord) {}
PLATFORM_RUNTIME_REGISTER(VQVeyraContext) {}

runtime::Id VQContactAddress::initWithStringValue(const std::string &value) {
    stringValue_ = value;
    return shared_from_this();
}

runtime::Id VQVeyraContext::initWithModelObjects(std::vector<runtime::Id> objects) {
    modelObjects_ = std::move(objects);
    return shared_from_this();
}

}  // namespace platform::assistant
