#include "deliverables/upgradeshiftd/progress_window.h"

#include <cstdlib>

#include "platform/shell/system_app.h"
#include "platform/ui/inspection.h"
#include "platform/ui/wrist.h"
#include "software/migration/dm_progress_window.h"

namespace upgradeshiftd {

namespace {

using namespace platform::runtime::literals;
using platform::shell::BootProgressWindow;
using platform::ui::make;

bool gWritesScreens = false;

void settle() {
    if (gWritesScreens) platform::ui::flushSettledScreen();
}

class Window : public software::DMProgressWindow {
  public:
    explicit Window(std::shared_ptr<BootProgressWindow> window) : window_(std::move(window)) {}
    ~Window() override { window_->setHidden(true); }
    void setVisible(bool visible) override {
        window_->setHidden(!visible);
        settle();
    }
    void setProgress(float value) override {
        window_->setProgressValue(value);
        settle();
    }

  private:
    std::shared_ptr<BootProgressWindow> window_;
};

}  // namespace

void installBootProgressWindow() {
    if (const char *dir = std::getenv("CORVEL_UI_SCREEN_PNG_DIR"); dir && *dir) {
        platform::ui::setScreenPNGDirectory(dir);
        gWritesScreens = true;
    }
    software::DMProgressWindowFactory factory;
    factory.forMigration = []() -> std::shared_ptr<software::DMProgressWindow> {
        auto w = make<BootProgressWindow>(BootProgressWindow::runtimeClass(), "initWithOptions:contextLevel:appearance:"_sel,
                                          int64_t(5), 0.0, int64_t(0));
        return w ? std::make_shared<Window>(w) : nullptr;
    };
    factory.forTest = [](bool progress, bool inverted) -> std::shared_ptr<software::DMProgressWindow> {
        auto w = make<BootProgressWindow>(BootProgressWindow::runtimeClass(),
                                          "initWithProgressBarVisibility:level:forceInverted:"_sel, progress, 3000.0,
                                          inverted);
        return w ? std::make_shared<Window>(w) : nullptr;
    };
    software::DMSetProgressWindowFactory(std::move(factory));
}

}  // namespace upgradeshiftd
