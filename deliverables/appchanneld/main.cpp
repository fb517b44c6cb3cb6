// appchanneld: carries messages between wrist apps and their companion
// apps on the paired phone. Started on demand by the service launcher at
// the first connection to its services; runs directly too.

#include <cstdlib>

#include "companion/appchannel/acd_daemon.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/keystore/keystore.h"
#include "platform/launch/daemon_frame.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"

using namespace platform;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("appchanneld").refuseArguments(argc, argv)) return *status;
    static const auto *log = new log::Handle("com.ovrin.appchanneld", "main");
    dispatch::handleStopSignals([](int) {
        log->notice("SIGTERM received, shutting down.");
        std::_Exit(0);
    });
    log->notice("Starting up");
    if (devicefacts::boolAnswer("InternalBuild").value_or(false))
        log->notice("Daemon Build Time: %s", __DATE__ " " __TIME__);
    auto monitor = companion::ACDSystemMonitor::sharedSystemMonitor();
    auto daemon = companion::AppChannelDaemon::sharedDaemon();
    launch::setEventStreamHandler(launch::kNotificationEventStream, dispatch::Queue::main(), [daemon](const Value &event) {
        const Value *name = event.get("name");
        if (!name || !name->asString()) return;
        log->notice("launched for event: %s", *name->asString());
        // This device's first unlock since boot: the phone hears of it.
        if (*name->asString() == keystore::kFirstUnlockNotification && daemon->firstUnlockManager())
            daemon->firstUnlockManager()->handlLocalFirstUnlockStateChanged();
    });
    statedump::addHandler(dispatch::Queue::main(), [monitor, daemon]() -> std::optional<Bytes> {
        log->notice("Dumping state");
        std::string text = "\n" + monitor->state() + "\n" + daemon->state() + "\nAppChannel State End\n";
        auto data = plist::serialize(Value(text), plist::Format::Binary);
        if (!data) return std::nullopt;
        statedump::StateRecord record;
        record.title = "AppChannel State";
        record.data = *data;
        auto bytes = statedump::makeRecord(record);
        if (bytes.empty()) return std::nullopt;
        return bytes;
    });
    dispatch::RunLoop::main().run();
    return 0;
}
