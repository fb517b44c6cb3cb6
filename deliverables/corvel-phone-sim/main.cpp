// corvel-phone-sim: a simulated paired phone (platform/phonesim), driven
// through its control service (platform/phonesim/control.h).
//
//   corvel-phone-sim [--store DIR] [--device UUID] [--name NAME] [--build VERSION]
//                    [--control SERVICE] [--out-of-range] [--pair-automatically]
//                    [--commit-delay MS]
//
// With --pair-automatically, a phone that is not paired asks the wrist to
// advertise and pairs with the key it shows, once the relay can be reached
// and while the wrist has no paired phone, so a fresh system has a phone.
// --commit-delay (default 5) is how long its store's writes may wait to
// share a commit; tests lengthen it to kill a phone before what it received
// is written.
//
//   corvel-phone-sim ctl [--control SERVICE] OP [KEY=VALUE ...]
//
// drives a running one by hand: one request of its control service
// (platform/phonesim/control.h), values read as numbers, true/false, hex:…
// for data, or text; the reply is printed.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/ipc/connection.h"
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
                 "                        [--control SERVICE] [--out-of-range] [--pair-automatically]\n"
                 "                        [--commit-delay MS]\n"
                 "       corvel-phone-sim ctl [--control SERVICE] OP [KEY=VALUE ...]\n");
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

Value parseValue(const std::string &text) {
    if (text == "true") return Value(true);
    if (text == "false") return Value(false);
    if (text.rfind("hex:", 0) == 0) {
        Bytes bytes;
        for (size_t i = 4; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        return Value(std::move(bytes));
    }
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0') return Value(static_cast<int64_t>(n));
    return Value(text);
}

int control(int argc, char **argv) {
    std::string service = phonesim::kPhoneSimControlService;
    int i = 2;
    if (i + 1 < argc && std::string(argv[i]) == "--control") {
        service = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return usage();
    Value request = Value::dictionary();
    request.set("op", argv[i++]);
    for (; i < argc; ++i) {
        const std::string kv = argv[i];
        const auto eq = kv.find('=');
        if (eq == std::string::npos) return usage();
        request.set(kv.substr(0, eq), parseValue(kv.substr(eq + 1)));
    }
    auto connection = ipc::Connection::createForService(service, nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value reply = connection->sendWithReplySync(request, 30s);
    connection->cancel();
    std::printf("%s\n", reply.description().c_str());
    return reply.get("ok") && reply.get("ok")->boolValue() ? 0 : 1;
}

int main(int argc, char **argv) {
    if (argc > 1 && std::string(argv[1]) == "ctl") return control(argc, argv);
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
        else if (a == "--commit-delay" && (v = next())) {
            char *end = nullptr;
            const long ms = std::strtol(v, &end, 10);
            if (!end || *end != '\0' || ms < 0 || ms > 3600 * 1000) return usage();
            options.commitDelay = std::chrono::milliseconds(ms);
        }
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
