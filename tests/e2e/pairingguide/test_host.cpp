// The setup app's flow as a process, until the app itself exists: the
// setup controller runs on small screens registered under the flow map's
// names (bring-devices-near is done a moment after it shows, as when
// the phone starts setup; the pairing screen shows the movie). It prints
// the advertising controller's notifications ("note <name>") and, once the
// pairing code plays, writes screens as PNGs ("screen <path>") into
// CORVEL_PAIRINGGUIDE_SCREENS. Movies come from the bundle at
// CORVEL_PAIRINGGUIDE_BUNDLE.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "companion/setup/flow/setup_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/notify/center.h"
#include "platform/ui/ui.h"

namespace host {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::Id;

// Flushes after each line because stdout is fully buffered when it is a pipe or a file: without
// the flush, a reader waiting for a line would see it only once the buffer filled or the process
// ended.
void say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Holds the delegate weakly, so a screen never keeps its flow alive, and delegate() gives null
// once the flow is gone. Only the setter is registered as a selector; delegate() is reached from
// C++ after a cast to this type.
class HostScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(HostScreen, UIViewController)
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_.lock(); }

  private:
    std::weak_ptr<runtime::QFObject> delegate_;
};
PLATFORM_RUNTIME_REGISTER(HostScreen) {
    c.conformsTo("WelkoController");
    c.method<&HostScreen::setDelegate>("setDelegate:");
}

class KWPlaceholderViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWPlaceholderViewController, HostScreen)
};
PLATFORM_RUNTIME_REGISTER(KWPlaceholderViewController) {}

// Reports itself done without any input, so the flow moves on by itself.
class KWBringDevicesNearViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWBringDevicesNearViewController, HostScreen)
    void setDelegate(const Id &d) {
        HostScreen::setDelegate(d);
        std::weak_ptr<runtime::QFObject> weak = shared_from_this();
        // The report is queued rather than sent from inside the setter, so whoever sets the
        // delegate gets control back first. The weak capture lets the screen go away during the 50
        // ms; if either it or its delegate is gone by then, nothing is sent.
        dispatch::Queue::main()->after(std::chrono::milliseconds(50), [weak] {
            auto self = weak.lock();
            if (auto flow = self ? runtime::cast<HostScreen>(self)->delegate() : nullptr)
                runtime::send<void(Id)>(flow, "welkoControllerDone:"_sel, self);
        });
    }
};
PLATFORM_RUNTIME_REGISTER(KWBringDevicesNearViewController) {
    // Registers the derived setter under the selector the base class uses, so a message to this
    // class runs the version that also queues the report.
    c.method<&KWBringDevicesNearViewController::setDelegate>("setDelegate:");
}

// Counts attempts, not successes: it goes up before the PNG is written, so a failed write leaves a
// gap in the file numbers.
int written = 0;
// Shared by all pairing screens and never reset: the first one with a folder starts it, and later
// ones find it set and return, so "pairing screen" is printed once.
std::shared_ptr<dispatch::RunLoopTimer> screenTimer;

class KWMagnetViewController : public HostScreen {
  public:
    PLATFORM_RUNTIME_CLASS(KWMagnetViewController, HostScreen)
    void setDelegate(const Id &d) {
        HostScreen::setDelegate(d);
        const char *dir = std::getenv("CORVEL_PAIRINGGUIDE_SCREENS");
        if (!dir || screenTimer) return;
        const std::string folder = dir;
        say("pairing screen");
        screenTimer = dispatch::RunLoop::main().addTimer(std::chrono::milliseconds(150), std::chrono::milliseconds(100), [folder] {
            auto view = companion::SetupController::sharedSetupController()->movieController()->movieView();
            auto layer = view->watermarkLayer();
            // Skips the tick until the watermark layer is attached and the movie view is fully
            // opaque, so no half-faded screen is written. Files run from screen-0.png to
            // screen-39.png; after that the timer still fires but writes nothing.
            if (!layer || !layer->superlayer() || view->alpha() < 1 || written >= 40) return;
            const std::string path = folder + "/screen-" + std::to_string(written++) + ".png";
            if (writeScreenPNG(path)) say("screen " + path);
        });
    }
};
PLATFORM_RUNTIME_REGISTER(KWMagnetViewController) { c.method<&KWMagnetViewController::setDelegate>("setDelegate:"); }

class PairingGuideTestHost : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(PairingGuideTestHost, UIResponder)
    Id init() { return shared_from_this(); }
    bool applicationDidFinishLaunchingWithOptions(const Id &, const Id &) {
        // The observers and the suspend handler are in place before run(), so that whatever the
        // flow posts while starting is printed too.
        for (const char *name :
             {companion::KWAdvertisingControllerGeneratedName, companion::KWAdvertisingControllerPairingStarted,
              companion::KWAdvertisingControllerPairingFailed, companion::KWAdvertisingControllerUnpairingStarted,
              companion::KWAdvertisingControllerUnpairingFinished})
            notify::Center::defaultCenter().addObserver(std::string(name), nullptr, nullptr,
                                                        [](const notify::Notification &n) { say("note " + n.name); });
        auto flow = companion::SetupController::sharedSetupController();
        flow->setSuspendHandler([] {
            say("suspended");
            // Ends the process from inside the handler with status 0, so a suspended flow counts
            // as a normal end.
            std::exit(0);
        });
        flow->run();
        say("running");
        return true;
    }
};
PLATFORM_RUNTIME_REGISTER(PairingGuideTestHost) {
    c.method<&PairingGuideTestHost::init>("init");
    c.method<&PairingGuideTestHost::applicationDidFinishLaunchingWithOptions>("application:didFinishLaunchingWithOptions:");
}

}  // namespace host

int main(int argc, char **argv) {
    // Set before the application starts, since launching already runs the flow; without the
    // variable the default path stays.
    if (const char *bundle = std::getenv("CORVEL_PAIRINGGUIDE_BUNDLE")) platform::ui::setMainBundlePath(bundle);
    (void)host::KWBringDevicesNearViewController::runtimeClass();
    (void)host::KWMagnetViewController::runtimeClass();
    (void)host::KWPlaceholderViewController::runtimeClass();
    (void)host::PairingGuideTestHost::runtimeClass();
    return platform::ui::UIApplicationMain(argc, argv, "", "PairingGuideTestHost");
}
