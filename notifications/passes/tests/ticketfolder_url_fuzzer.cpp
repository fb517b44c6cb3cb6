// The passes app's URL handler: URLs come from other apps and from
// bulletins, so any text may arrive.
#include <cstddef>
#include <cstdint>
#include <string>

#include "notifications/passes/app/ttk_app_delegate.h"

using namespace platform::runtime::literals;

namespace {

std::shared_ptr<notifications::TTKAppDelegate> &delegate() {
    static auto d = [] {
        notifications::registerTicketFolderAppClasses();
        auto made = std::make_shared<notifications::TTKAppDelegate>();
        made->setPassListViewController(platform::ui::make<platform::passes::TTKPassListViewController>(
            platform::passes::TTKPassListViewController::runtimeClass(), "init"_sel));
        return made;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (auto url = platform::ui::QFURL::URLWithString(text))
        delegate()->applicationOpenURLSourceApplicationAnnotation(nullptr, url, "", nullptr);
    return 0;
}
