#include "accounts/plugins/prompts/qk_prompt_root_view.h"

namespace accounts {

using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(QKPromptRootView) {
    c.method<&QKPromptRootView::setNeedsUpdateConstraints>("setNeedsUpdateConstraints");
    c.method<&QKPromptRootView::updateConstraintsIfNeeded>("updateConstraintsIfNeeded");
    c.method<&QKPromptRootView::layoutSubviews>("layoutSubviews");
    c.method<&QKPromptRootView::systemLayoutSizeFittingSize>("systemLayoutSizeFittingSize:");
}

void QKPromptRootView::setNeedsUpdateConstraints() {
    needsUpdateConstraints_ = true;
    setNeedsLayout();
}

void QKPromptRootView::updateConstraintsIfNeeded() {
    if (!needsUpdateConstraints_) return;
    needsUpdateConstraints_ = false;
    if (auto controller = _viewDelegate(); controller && platform::runtime::respondsToSelector(controller, "updateViewConstraints"_sel))
        platform::runtime::send<void>(controller, "updateViewConstraints"_sel);
}

void QKPromptRootView::layoutSubviews() {
    updateConstraintsIfNeeded();
    pui::layoutSubviewsWithConstraints(*this);
}

pui::CGSize QKPromptRootView::systemLayoutSizeFittingSize(pui::CGSize target) {
    updateConstraintsIfNeeded();
    return pui::systemLayoutSizeFittingSize(*this, target);
}

}  // namespace accounts
