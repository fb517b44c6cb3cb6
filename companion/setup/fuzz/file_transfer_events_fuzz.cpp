// The log transfer's pairing-agent, pipe and stream events in any order and
// with any values, as a stack could deliver them.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "companion/setup/logs/kw_file_transfer_controller.h"
#include "platform/dispatch/runloop.h"

namespace bt = platform::bluetooth;
using companion::KWFileTransferController;

namespace {

// The members initialise in declaration order, so queue must stay above the two managers that are
// created on it.
struct Managers {
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz.bt");
    std::shared_ptr<bt::PeripheralManager> peripheral = bt::PeripheralManager::create({}, queue);
    std::shared_ptr<bt::PipeManager> pipes = bt::PipeManager::create({}, queue);
};

// Makes at most 64 passes and stops at the first that handles no source, so a handler that keeps
// posting new work cannot hold up an input for ever.
void drainMain() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 64; ++i)
        if (platform::dispatch::RunLoop::main().runFor(0ms, true) != platform::dispatch::RunLoop::RunResult::HandledSource) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 512) return 0;
    // Lives for the whole process and is reused by later inputs, while each input gets a
    // controller of its own.
    static Managers *m = new Managers;
    auto controller = std::make_shared<KWFileTransferController>("5E1A0F3C-7B2D-4C89-A6E4-2F9D8B31C7A5", m->queue);
    bt::PairingAgent &agent = *m->peripheral->sharedPairingAgent();
    std::shared_ptr<bt::Pipe> pipe;
    platform::FileDescriptor central;
    for (size_t i = 0; i + 1 < size; i += 2) {
        // Two bytes make one event and an odd last byte is dropped. Bytes 9 and 4 give op 0 for
        // "peer1" with 0 and 15668 as its last arguments.
        const uint8_t op = data[i] % 9, v = data[i + 1];
        const std::string peer = "peer" + std::to_string(v % 3);
        switch (op) {
        case 0: controller->pairingAgentPeerDidRequestPairing(agent, peer, v % 4, uint32_t(v) * 3917u % 1000000u); break;
        case 1: controller->pairingAgentPeerDidCompletePairing(agent, peer); break;
        case 2: controller->pairingAgentPeerDidFailToCompletePairing(agent, peer, platform::Error::make("fuzz", v % 8, "x")); break;
        case 3: controller->pairingAgentPeerDidUnpair(agent, peer); break;
        case 4: {
            int ends[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) break;
            central.reset(ends[1]);
            // The stream takes one end and central keeps the other, so op 8 can hang up the far
            // side while the pipe is still in use.
            pipe = std::make_shared<bt::Pipe>("pipe" + std::to_string(v), "radixReporterEndpoint", peer,
                                              bt::OutputStream::createWithDescriptor(platform::FileDescriptor(ends[0])));
            controller->pipeManagerDidConnectPipe(*m->pipes, pipe);
            break;
        }
        // The pipe is null until an op 4 succeeds and stays set afterwards, so a null pipe and a
        // repeated disconnect both reach the controller.
        case 5: controller->pipeManagerDidDisconnectPipe(*m->pipes, pipe, nullptr); break;
        case 6:
            if (pipe && pipe->output()) controller->streamHandleEvent(*pipe->output(), static_cast<bt::StreamEvent>(1u << (v % 5)));
            break;
        case 7:
            if (v & 1) controller->cancel();
            else
                controller->cleanup();
            break;
        case 8: central.reset(); break;
        }
    }
    // An op 7 may have cleaned up already, so the controller has to accept a second cleanup.
    controller->cleanup();
    if (pipe && pipe->output()) pipe->output()->close();
    drainMain();
    return 0;
}
