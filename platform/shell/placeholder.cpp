/*
 * Picks the placeholder item shown for an app launch. Data sources are added to one shared host,
 * which wraps each launch in a context object and asks the sources in the order they were added.
 * Selectors are checked and sent at run time, so a source needs no common C++ base class.
 */
#include "platform/shell/placeholder.h"

namespace platform::shell {

using namespace runtime::literals;

PLATFORM_RUNTIME_REGISTER(WUISApplicationPlaceholderContent) {
    c.classMethod<&WUISApplicationPlaceholderContent::contentWithImage>("contentWithImage:");
    c.property<&WUISApplicationPlaceholderContent::image>("image");
}

std::shared_ptr<WUISApplicationPlaceholderContent> WUISApplicationPlaceholderContent::contentWithImage(
    const std::shared_ptr<ui::UIImage> &image) {
    auto c = std::make_shared<WUISApplicationPlaceholderContent>();
    c->image_ = image;
    return c;
}

PLATFORM_RUNTIME_REGISTER(WUISApplicationPlaceholderItem) {
    c.property<&WUISApplicationPlaceholderItem::content, &WUISApplicationPlaceholderItem::setContent>("content");
}

PLATFORM_RUNTIME_REGISTER(WUISApplicationPlaceholderContext) {
    c.property<&WUISApplicationPlaceholderContext::bundleID>("bundleID");
    c.property<&WUISApplicationPlaceholderContext::isResume>("resume", "isResume");
}

std::shared_ptr<WUISApplicationPlaceholderContext> WUISApplicationPlaceholderContext::contextWithBundleIDResume(
    const std::string &bundleID, bool resume) {
    auto c = std::make_shared<WUISApplicationPlaceholderContext>();
    c->bundleID_ = bundleID;
    c->resume_ = resume;
    return c;
}

PLATFORM_RUNTIME_REGISTER(WUISApplicationPlaceholderHost) {}

std::shared_ptr<WUISApplicationPlaceholderHost> WUISApplicationPlaceholderHost::sharedHost() {
    // The pointer is allocated once and not freed, so the host and its sources are not torn down
    // by static destructors at exit.
    static auto *h = new std::shared_ptr<WUISApplicationPlaceholderHost>(std::make_shared<WUISApplicationPlaceholderHost>());
    return *h;
}

bool WUISApplicationPlaceholderHost::addDataSource(const Id &source) {
    // Only the item selector is required here. The host keeps a strong reference, and a source
    // added twice is held twice.
    if (!source || !runtime::respondsToSelector(source, "placeholderItemForContext:"_sel)) return false;
    sources_.push_back(source);
    return true;
}

std::shared_ptr<WUISApplicationPlaceholderItem> WUISApplicationPlaceholderHost::placeholderItemForLaunch(
    const std::string &bundleID, bool resume) {
    Id context = WUISApplicationPlaceholderContext::contextWithBundleIDResume(bundleID, resume);
    for (const Id &source : sources_) {
        // A source without this selector is taken to support every app. With A listing only "x"
        // and B listing nothing, a launch of "y" skips A and asks B.
        if (runtime::respondsToSelector(source, "supportedBundleIdentifiers"_sel)) {
            bool supported = false;
            for (const Id &s : ui::objectsOf(runtime::send<Id>(source, "supportedBundleIdentifiers"_sel)))
                if (auto text = runtime::cast<runtime::QFString>(s); text && text->string() == bundleID) supported = true;
            if (!supported) continue;
        }
        Id item = runtime::send<Id(Id)>(source, "placeholderItemForContext:"_sel, context);
        // The first source that gets this far decides: if it gives null, the sources after it are
        // not asked.
        return runtime::cast<WUISApplicationPlaceholderItem>(item);
    }
    return nullptr;
}

}  // namespace platform::shell
