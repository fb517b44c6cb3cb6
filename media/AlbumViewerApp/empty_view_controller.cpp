/*
 * Builds the placeholder's view on demand and looks its texts up in the main bundle. The title is
 * set at init, but the message view exists only once loadView has run, so its accessor forces the
 * load first.
 */
#include "media/AlbumViewerApp/empty_view_controller.h"

#include "platform/bundle/bundle.h"

namespace media {

using namespace platform::runtime::literals;
using platform::ui::Id;
using platform::ui::KUICContentUnavailableView;
using platform::ui::UIView;

std::string AlbumViewerLocalizedString(const std::string &key) {
    const std::string path = platform::ui::mainBundlePath();
    auto bundle = path.empty() ? nullptr : platform::bundle::Bundle::bundleWithPath(path);
    // The key is passed as the fallback value too, so an untranslated text, like a missing bundle,
    // shows the English key.
    return bundle ? bundle->localizedStringForKeyValueTable(key, key, "Localizable") : key;
}

PLATFORM_RUNTIME_REGISTER(TPTOEmptyViewController) {
    c.method<&TPTOEmptyViewController::init>("init");
    c.method<&TPTOEmptyViewController::loadView>("loadView");
    c.property<&TPTOEmptyViewController::contentUnavailableView>("contentUnavailableView");
}

Id TPTOEmptyViewController::init() {
    Id self = platform::runtime::sendSuper<Id()>(platform::ui::UIViewController::runtimeClass(), this, "init"_sel);
    setTitle(AlbumViewerLocalizedString("Photos"));
    return self;
}

void TPTOEmptyViewController::loadView() {
    const auto bounds = platform::ui::UIScreen::mainScreen()->bounds();
    auto view = platform::ui::make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds);
    unavailable_ = platform::ui::make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(),
                                                                  "initWithFrame:"_sel, view->bounds());
    // Lets the message view follow its parent when that is resized, as its frame is set just once
    // here.
    unavailable_->setAutoresizingMask(platform::ui::UIViewAutoresizingFlexibleWidth |
                                      platform::ui::UIViewAutoresizingFlexibleHeight);
    unavailable_->setTitle(AlbumViewerLocalizedString("No Photos"));
    unavailable_->setMessage(
        AlbumViewerLocalizedString("To sync photos choose an album from the Wristel app on your Fennik."));
    view->addSubview(unavailable_);
    setView(view);
}

std::shared_ptr<KUICContentUnavailableView> TPTOEmptyViewController::contentUnavailableView() {
    // Called for its effect: unavailable_ is null until loadView fills it.
    view();
    return unavailable_;
}

}  // namespace media
