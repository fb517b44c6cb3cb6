// corvel-cablemuxd: the USB multiplexer, simulated (platform/devreg/
// simulated_usb_mux.h). Hosts connect to its relay socket in the runtime
// folder and reach the device's port 62078 (or the port hostgated's IPv4
// socket published); plugging and unplugging the cable are its control.
//
//   corvel-cablemuxd           serves "com.ovrin.corvel-cablemuxd"
//   corvel-cablemuxd plug      attaches the host
//   corvel-cablemuxd unplug    detaches it
//   corvel-cablemuxd state     prints "plugged" or "unplugged"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/devreg/simulated_usb_mux.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"

namespace {

constexpr const char *kServiceName = "com.ovrin.corvel-cablemuxd";
constexpr const char *kControlEntitlement = "com.ovrin.corvel-cablemuxd.control";
constexpr int kDevicePort = 62078;

int control(const char *request) {
    auto conn = platform::ipc::Connection::createForService(kServiceName, nullptr);
    if (!conn) return 1;
    conn->setEventHandler([](const platform::Value &) {});
    conn->activate();
    platform::Value message = platform::Value::dictionary();
    message.set("request", platform::Value(request));
    platform::Value reply = conn->sendWithReplySync(message, std::chrono::seconds(10));
    conn->cancel();
    const platform::Value *state = reply.get("state");
    if (!state) {
        std::fprintf(stderr, "corvel-cablemuxd: no answer%s%s\n", reply.get("error") ? ": " : "",
                     reply.get("error") ? reply.get("error")->stringValue().c_str() : "");
        return 1;
    }
    std::printf("%s\n", state->stringValue().c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-cablemuxd");
    frame.addVerb("plug", "", 0, 0, [](const auto &) { return control("plug"); });
    frame.addVerb("unplug", "", 0, 0, [](const auto &) { return control("unplug"); });
    frame.addVerb("state", "", 0, 0, [](const auto &) { return control("state"); });
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        // The service is taken first: a second multiplexer started beside a
        // running one ends there, before it takes the relay socket's path
        // (and, at its end, removes it) from the one that runs.
        auto mux = std::make_shared<std::shared_ptr<platform::devreg::SimulatedUSBMux>>();
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.corvel-cablemuxd.control");
        // Requests wait until the multiplexer is made (the launcher hands
        // over the one that started it at once).
        queue->suspend();
        bool ok = daemon.serveRequests(
            kServiceName, queue,
            [mux](const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &message) {
                platform::Value reply = platform::ipc::createReply(message);
                if (reply.isNull()) return;
                std::string request = message.get("request") ? message.get("request")->stringValue() : "";
                if ((request == "plug" || request == "unplug") && !peer->hasEntitlement(kControlEntitlement)) {
                    reply.set("error", platform::Value("not entitled"));
                    peer->send(reply);
                    return;
                }
                const auto &m = *mux;
                if (!m) {
                    reply.set("error", platform::Value("not ready"));
                    peer->send(reply);
                    return;
                }
                if (request == "plug") m->plug();
                if (request == "unplug") m->unplug();
                reply.set("state", platform::Value(m->plugged() ? "plugged" : "unplugged"));
                peer->send(reply);
            },
            error);
        std::shared_ptr<platform::devreg::SimulatedUSBMux> made;
        if (ok)
            made = platform::devreg::SimulatedUSBMux::create(
                [] { return platform::launch::publishedPort("MyIPv4Socket").value_or(kDevicePort); }, error);
        if (!made) {
            queue->resume();
            return false;
        }
        platform::devreg::IOReturn status = 0;
        if (!made->publish(&status)) daemon.log().error("cannot publish the multiplexer (0x%08x)", status);
        *mux = made;
        queue->resume();
        // On the control queue: a plug or unplug being served reads what
        // stopping lets go of.
        daemon.atStop([mux, queue] {
            queue->sync([&] {
                if (*mux) (*mux)->stop();
            });
        });
        return true;
    });
}
