// corvel-diagnosisd: the diagnosis report service
// ("com.ovrin.troveshot.service.nbx", platform/diagnosis/diagnosis_service.h):
// a ZIP of the data root's logs on request, in its own output folder.
// It stops on SIGTERM or SIGINT.

#include "platform/diagnosis/diagnosis_service.h"
#include "platform/launch/daemon_frame.h"

namespace dx = platform::diagnosis;

int main(int argc, char **argv) {
    platform::launch::DaemonFrame frame("corvel-diagnosisd");
    return frame.serve(argc, argv, [](platform::launch::DaemonFrame &daemon, platform::Error *error) {
        auto listener = daemon.listen(dx::kTroveshotServiceName, "com.ovrin.corvel-diagnosisd", error);
        auto service = listener ? dx::TroveshotService::createWithListener(listener->listener()) : nullptr;
        if (!service) return false;
        daemon.log().notice("Serving %s", dx::kTroveshotServiceName);
        daemon.atStop([service] { service->cancel(); });
        return true;
    });
}
