// A daemon for the relay's end-to-end tests: it opens a relay service,
// appends every protobuf it receives (type and payload as hex) to a file,
// answers requests of type 1 with type 2 and the same payload, and
// acknowledges each message once it is written.
//
//   relay_e2e_daemon SERVICE FILE

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/dispatch/runloop.h"
#include "platform/dispatch/stop_signals.h"
#include "platform/relay/rly_service.h"

using namespace platform;
using namespace platform::relay;

namespace {

class Writer : public RLYServiceDelegate {
  public:
    explicit Writer(std::string file) : file_(std::move(file)) {}
    void serviceAccountIncomingUnhandledProtobufFromIDContext(const Service &service, const Account &,
                                                             const std::shared_ptr<RLYProtobuf> &pb,
                                                             const std::string &, const Context &context) override {
        {
            std::ofstream out(file_, std::ios::app);
            out << pb->type() << " ";
            for (uint8_t b : pb->data()) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
            out << "\n";
        }
        if (pb->type() == 1) {
            std::string id;
            Error error;
            service->sendProtobufToDestinationsPriorityOptionsIdentifierError(
                RLYProtobuf(pb->data(), 2, false), {RLYDefaultPairedDevice}, RLYMessagePriorityHigh,
                {{RLYSendMessageOptionPeerResponseIdentifierKey, Value(context->outgoingResponseIdentifier())}}, &id,
                &error);
        }
        service->sendAckForMessageWithContext(context);
    }

  private:
    std::string file_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    dispatch::handleStopSignals([](int) { dispatch::RunLoop::main().stop(); });
    signal(SIGPIPE, SIG_IGN);
    Error error;
    auto service = RLYService::createWithServiceManuallyAckMessages(argv[1], true, &error);
    if (!service) {
        std::fprintf(stderr, "relay_e2e_daemon: %s\n", error.description().c_str());
        return error.code() == kRLYErrorNotEntitled ? 3 : 1;
    }
    auto writer = std::make_shared<Writer>(argv[2]);
    service->addDelegateQueue(writer, dispatch::Queue::createSerial("relay_e2e_daemon"));
    dispatch::RunLoop::main().run();
    return 0;
}
