// chatmirrord: keeps what the phone's messages app sends for the wrist's
// quick replies (the device salt and the reply-suggestion model) and
// removes the model on the phone's order (messaging/mirror). Started by the
// launcher at the first message on either of its relay services; it has
// no idle exit.

#include "messaging/mirror/mirror_log.h"
#include "messaging/mirror/xk_tiko_messages_daemon.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("chatmirrord");
    frame.setLogHandle("com.ovrin.chatmirrord", "chatmirrord");
    frame.setExitAtOnceWhenStopped();
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &, platform::Error *error) {
        messaging::chatmirrord_log().notice("Starting up…");
        platform::launch::setEventStreamHandler(platform::launch::kNotificationEventStream,
                                                platform::dispatch::Queue::main(), [](const platform::Value &) {});
        auto daemon = messaging::XKTikoMessagesDaemon::sharedDaemon();
        if (!daemon) {
            *error = platform::Error::make("com.ovrin.chatmirrord", 1, "the relay services cannot be opened");
            return false;
        }
        return true;
    });
}
