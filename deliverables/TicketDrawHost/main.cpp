// TicketDrawHost: draws passes into images for entitled clients, started on
// demand by the launcher at a client's first connection.

#include "notifications/passes/drawhost/ticket_draw_host.h"
#include "platform/launch/daemon_frame.h"
#include "platform/passes/pass_views.h"
#include "platform/proxy/listener.h"

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("TicketDrawHost");
    frame.setLogHandle("com.ovrin.passes", "General");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        // Every render is drawn afresh.
        platform::passes::TTKPassView::setCaching(false);
        auto source = daemon.listen(notifications::kTicketDrawHostServiceName, "com.ovrin.TicketDrawHost.listener",
                                    error);
        if (!source) return false;
        auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
        auto host = notifications::TTKTicketDrawHostImplementation::create({});
        listener->setDelegate(host);
        listener->resume();
        daemon.log().notice("Notice: Pass rendering service listening on %@",
                            std::string(notifications::kTicketDrawHostServiceName));
        daemon.atStop([listener, host] { listener->invalidate(); });
        return true;
    });
}
