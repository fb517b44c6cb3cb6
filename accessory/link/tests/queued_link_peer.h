// The accessory-side peer on its own serial queue, for tests that play an
// accessory against a running daemon: its retransmit and acknowledgement
// timers run on the queue, re-armed after everything done to it.
#pragma once

#include <memory>
#include <string>

#include "accessory/link/tests/link_peer.h"
#include "platform/dispatch/queue.h"

namespace accessory::test {

class QueuedLinkPeer {
  public:
    explicit QueuedLinkPeer(const std::string &queueLabel = "com.ovrin.test.accessory");
    ~QueuedLinkPeer();  // drops the peer; a timer still due finds nothing
    QueuedLinkPeer(const QueuedLinkPeer &) = delete;
    QueuedLinkPeer &operator=(const QueuedLinkPeer &) = delete;

    // A new peer, started (the detect frame or the SYN goes out).
    void start(PeerConfig config, LinkPeer::Transmit transmit);
    // Runs f on the queue with the peer (there must be one), then re-arms
    // the timers; f's result is returned.
    template <class F>
    auto with(F f) {
        decltype(f(*peer_)) result{};
        queue_->sync([&] {
            result = f(*peer_);
            reschedule();
        });
        return result;
    }
    // Bytes from the device; dropped when there is no peer.
    void receive(const Bytes &bytes);
    // The same without waiting, for a handler that must not block.
    void receiveLater(Bytes bytes);
    void send(uint8_t session, const Bytes &bytes);
    // The peer goes; the queue stays for a next one.
    void reset();

  private:
    void reschedule();  // on queue_

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::unique_ptr<LinkPeer> peer_;                         // queue_
    uint64_t timerGeneration_ = 0;                           // queue_
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // queue_
};

}  // namespace accessory::test
