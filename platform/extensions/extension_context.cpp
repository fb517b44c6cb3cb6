#include "platform/extensions/extension_context.h"

namespace platform::extensions {

namespace {

// Never destroyed: the main loop may still reach it while the process exits.
std::shared_ptr<QFExtensionContext> &store() {
    static auto *context = new std::shared_ptr<QFExtensionContext>();
    return *context;
}

}  // namespace

std::shared_ptr<QFExtensionContext> currentExtensionContext() { return store(); }

void setCurrentExtensionContext(std::shared_ptr<QFExtensionContext> context) { store() = std::move(context); }

}  // namespace platform::extensions
