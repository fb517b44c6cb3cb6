#pragma once
// The placeholder screen while no photos are synced: the wrist framework's
// content-unavailable view over the whole screen, with the status bar.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace media {

// The app's strings table, keyed by the English text.
std::string AlbumViewerLocalizedString(const std::string &key);

class TPTOEmptyViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOEmptyViewController, platform::ui::UIViewController)
    platform::ui::Id init();
    void loadView();
    std::shared_ptr<platform::ui::KUICContentUnavailableView> contentUnavailableView();

  private:
    std::shared_ptr<platform::ui::KUICContentUnavailableView> unavailable_;
};

}  // namespace media
