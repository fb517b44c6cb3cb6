#pragma once
// The boot progress window as a run and the window test use it. The daemon
// installs the platform's window; without one the calls are skipped and
// the timing stays.

#include <functional>
#include <memory>

namespace software {

class DMProgressWindow {
  public:
    virtual ~DMProgressWindow() = default;
    virtual void setVisible(bool visible) = 0;
    virtual void setProgress(float value) = 0;
};

struct DMProgressWindowFactory {
    // For a run: options 5, the default context level, appearance 0.
    std::function<std::shared_ptr<DMProgressWindow>()> forMigration;
    // For the test: bar shown or not, level 3000, colours inverted or not.
    std::function<std::shared_ptr<DMProgressWindow>(bool showsProgress, bool inverted)> forTest;
};

void DMSetProgressWindowFactory(DMProgressWindowFactory factory);
const DMProgressWindowFactory &DMProgressWindowFactoryShared();

}  // namespace software
