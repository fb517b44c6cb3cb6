// avchatbroker: the audio and video chat listeners of the wrist and the one
// camera preview they share, admitted through its grant port; started by the
// launcher at a listener's first request, it ends 10 s after the last
// listener leaves.

#include <sys/types.h>

#include "messaging/agent/agent_frame.h"
#include "messaging/avchat/av_daemon.h"
#include "platform/launch/daemon_frame.h"
#include "platform/prefs/duration.h"

namespace {

// How long the camera preview runs on after its last listener lets go.
constexpr const char *kSettingsDomain = "com.ovrin.avchatbroker";
constexpr const char *kPreviewStopDelayKey = "preview-stop-delay";
constexpr double kDefaultPreviewStopDelay = 3;
constexpr double kMaxPreviewStopDelay = 60;

class AVChatBroker : public messaging::IMAgent {
  public:
    explicit AVChatBroker(std::shared_ptr<messaging::IMAVDaemon> daemon) : daemon_(std::move(daemon)) {}
    void shutdown() override { daemon_->shutdown(); }
    void logState() override { daemon_->logState(); }
    void _pidSuspended(pid_t pid) override { daemon_->_pidSuspended(pid); }

  private:
    std::shared_ptr<messaging::IMAVDaemon> daemon_;
};

}  // namespace

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("avchatbroker").refuseArguments(argc, argv)) return *status;
    messaging::IMAgentFrameOptions options;
    options.log = platform::log::Handle("com.ovrin.avchatbroker", "Default");
    options.warningPrefix = "[WARN] ";
    options.exceptionFormat = "[WARN] AvChatBroker exception caught on main thread: %@";
    static std::shared_ptr<void> stateWatch;
    static std::shared_ptr<AVChatBroker> keep;  // lives as long as the process
    return messaging::IMAgentMain(options, [&options]() -> std::shared_ptr<messaging::IMAgent> {
        if (messaging::IMAgentSystemIsShuttingDown(options.log, "[WARN] System is shutting down, not creating daemon", ""))
            return nullptr;
        options.log.notice("Building daemon");
        messaging::IMAVDaemonSettings settings;
        settings.previewStopDelay = platform::prefs::copySecondsValue(kSettingsDomain, kPreviewStopDelayKey,
                                                                      kDefaultPreviewStopDelay, kMaxPreviewStopDelay);
        auto daemon = messaging::IMAVDaemon::create(settings);
        keep = std::make_shared<AVChatBroker>(daemon);
        std::weak_ptr<AVChatBroker> weak = keep;
        stateWatch = messaging::IMAgentWatchApplicationStates(options.log, [weak](pid_t pid) {
            if (auto agent = weak.lock()) agent->_pidSuspended(pid);
        });
        daemon->start();
        return keep;
    });
}
