#include "platform/fitness/controls.h"

namespace platform::fitness {

using namespace runtime::literals;

PLATFORM_RUNTIME_REGISTER(VUZODiscreteSizingLabel) {
    c.property<&VUZODiscreteSizingLabel::delegate, &VUZODiscreteSizingLabel::setDelegate>("delegate");
    c.method<&VUZODiscreteSizingLabel::setText>("setText:");
}

void VUZODiscreteSizingLabel::setText(const std::string &text) {
    if (text == UILabel::text()) return;
    UILabel::setText(text);
    Id d = delegate();
    if (runtime::respondsToSelector(d, "discreteSizingLabelDidChangeText:"_sel))
        runtime::send<void(Id)>(d, "discreteSizingLabelDidChangeText:"_sel, shared_from_this());
}

}  // namespace platform::fitness
