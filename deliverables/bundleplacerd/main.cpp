// bundleplacerd: the installation daemon's privileged helper, started on
// demand by the launcher at the first connection and gone once idle.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/containers/containers.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/launch/daemon_frame.h"
#include "platform/log/log.h"
#include "platform/proxy/listener.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"
#include "software/install/bundleplacerd.h"

using namespace software;

int main(int argc, char **argv) {
    // It takes no words: --help shows so, anything else is bad use.
    if (auto status = platform::launch::DaemonFrame("bundleplacerd").refuseArguments(argc, argv)) return *status;
    platform::dispatch::handleStopSignals([](int) { platform::dispatch::RunLoop::main().stop(); });
    platform::ipc::beginTransaction();

    // The helper log folder is a system group container of the container manager.
    BPGlobalConfiguration::setSystemGroupContainerLookup([](const std::string &group, uint64_t *error) {
        namespace containers = platform::containers;
        platform::Value request = platform::Value::dictionary();
        request.set(containers::kKeyCommand, platform::Value(uint64_t{containers::kCommandSystemGroupContainerPath}));
        request.set(containers::kKeyGroupIdentifier, platform::Value(group));
        std::optional<std::string> path;
        auto reply = containers::sendRequest(request, error, std::chrono::seconds(5));
        const platform::Value *code = reply ? reply->get(containers::kReplyError) : nullptr;
        const platform::Value *found = reply ? reply->get(containers::kReplyPath) : nullptr;
        if (code && code->uintValue(containers::kErrorNoService) != containers::kErrorNone) *error = code->uintValue();
        else if (found && found->isString()) path = *found->asString();
        return path;
    });
    auto &config = BPGlobalConfiguration::sharedInstance();
    const unsigned rotations = config.isInternalImageType() ? 4 : 1;
    // No helper log folder (no system group container for it): the log stays
    // in the system log only.
    const auto helperLogs = config.helperLogDirectory();
    if (helperLogs) {
        const std::string logDirectory = config.logDirectory();
        for (unsigned i = 0; i <= rotations; ++i) {
            const std::string name = std::string(kBPHelperLogFileName) + "." + std::to_string(i);
            Error error;
            if (!BPFileManager::defaultManager().moveItemIfExistsAtURLToURLError(logDirectory + "/" + name,
                                                                                 *helperLogs + "/" + name, &error))
                BP_LOG_ERROR("Failed to move helper log from %@ to %@ : %@", logDirectory + "/" + name,
                             *helperLogs + "/" + name, error);
        }
    }
    BPLogOpenHandle(kBundleplacerdServiceName, kBPLogNotice);
    if (helperLogs) BPLogEnableDiskLogging(*helperLogs, rotations, 262144);
    BP_LOG_DEBUG("%@ built at %s %s started", std::string(kBundleplacerdServiceName), std::string(__DATE__),
                 std::string(__TIME__));

    platform::Error error;
    auto source = platform::launch::ServiceListener::create(kBundleplacerdServiceName, nullptr, &error);
    if (!source) {
        BP_LOG_ERROR("Cannot listen on %s: %@", std::string(kBundleplacerdServiceName), error);
        return 1;
    }
    auto listener = platform::proxy::Listener::createWithIpcListener(source->listener());
    auto delegate = std::make_shared<bundleplacerdDelegate>();
    listener->setDelegate(delegate);
    platform::ipc::endTransaction();
    listener->resume();
    platform::launch::exitWhenIdle(std::chrono::seconds(20));
    platform::dispatch::RunLoop::main().run();
    listener->invalidate();
    return 0;
}
