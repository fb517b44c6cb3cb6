// corvel-phone-sim: a simulated paired phone (platform/phonesim), driven
// through its control service (platform/phonesim/control.h).
//
//   corvel-phone-sim [--store DIR] [--device UUID] [--name NAME] [--build VERSION]
//                    [--control SERVICE] [--out-of-range] [--pair-automatically]
//
// With --pair-automatically, a phone that is not paired asks the wrist to
// advertise and pairs with the key it shows, once the relay can be reached
// and while the wrist has no paired phone, so a fresh system has a phone.

#include <signal.h>

#include <cstring>
#include <future>
#include <thread>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/log/log.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/phonesim/control.h"

namespace {

using namespace platform;
using namespace std::chrono_literals;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-phone-sim", "main");
    return h;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvel-phone-sim [--store DIR] [--device UUID] [--name NAME] [--build VERSION]\n"
                 "                        [--control SERVICE] [--out-of-range] [--pair-automatically]\n");
    return 2;
}

// Pairs a phone that is not paired with a wrist that has none.
void pairAutomatically(std::shared_ptr<phonesim::SimulatedPhone> phone) {
    std::thread([phone] {
        for (int attempt = 0; !phone->isPaired(); ++attempt) {
            if (attempt) std::this_thread::sleep_for(500ms);
            auto registry = pairing::TRPairedDeviceRegistry::create();
            if (registry->status() == pairing::TRStatusUnknown) continue;  // the relay is not up yet
            if (!registry->getPairedDevices().empty()) {
                logger().notice("The wrist has a phone already; not pairing");
                return;
            }
            std::promise<std::optional<Error>> begun;
            registry->beginOutOfBandPairingWithNameCompletion("00000SIM",
                                                              [&](const std::optional<Error> &e) { begun.set_value(e); });
            if (begun.get_future().get()) continue;
            auto key = registry->outOfBandKey();
            Error error;
            if (key && phone->pairWithOutOfBandKey(*key, 10s, &error)) {
                logger().notice("Paired with the wrist %s", phone->wristID());
                return;
            }
            logger().error("Pairing failed: %@", error);
        }
    }).detach();
}

}  // namespace

int main(int argc, char **argv) {
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);

    phonesim::SimulatedPhone::Options options;
    std::string control = phonesim::kPhoneSimControlService;
    bool autoPair = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--store" && (v = next())) options.storeFolder = v;
        else if (a == "--device" && (v = next())) options.identity.device = v;
        else if (a == "--name" && (v = next())) options.identity.name = v;
        else if (a == "--build" && (v = next())) options.identity.buildVersion = v;
        else if (a == "--control" && (v = next())) control = v;
        else if (a == "--out-of-range") options.inRange = false;
        else if (a == "--pair-automatically") autoPair = true;
        else return usage();
    }

    Error error;
    auto phone = phonesim::SimulatedPhone::create(options, &error);
    if (!phone) {
        logger().error("Cannot start the phone: %@", error);
        return 1;
    }
    auto server = phonesim::ControlServer::create(phone, control, &error);
    if (!server) {
        logger().error("Cannot serve %s: %@", control, error);
        return 1;
    }
    logger().notice("Phone %s \"%s\" runs; control service %s", phone->identity().device, phone->identity().name,
                    control);
    if (autoPair && !phone->isPaired()) pairAutomatically(phone);
    dispatch::RunLoop::main().run();
    server->cancel();
    return 0;
}
