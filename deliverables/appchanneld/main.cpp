// appchanneld: carries messages between wrist apps and their companion
// apps on the paired phone. Started on demand by the service launcher at
// the first connection to its services; runs directly too.

#include <cstdlib>

#include "companion/appchannel/acd_daemon.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/launch/event_stream.h"
#include "platform/log/log.h"
#include "platform/statedump/statedump.h"
#include "platform/value/plist.h"

using namespace platform;

int main() {
    static const auto *log = new log::Handle("com.ovrin.appchanneld", "main");
    dispatch::handleStopSignals([](int) {
        log->notice("SIGTERM received, shutting down.");
        std::_Exit(0);
    });
    log->notice("Starting up");
    if (devicefacts::boolAnswer("InternalBuild").value_or(false))
        log->notice("Daemon Build Time: %s", __DATE__ " " __TIME__);
    launch::setEventStreamHandler("com.ovrin.ravavud.matching", dispatch::Queue::main(), [](const Value &event) {
        if (const Value *name = event.get("Name"); name && name->asString())
            log->notice("launched for event: %s", *name->asString());
    });
    auto monitor = companion::ACDSystemMonitor::sharedSystemMonitor();
    auto daemon = companion::AppChannelDaemon::sharedDaemon();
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
