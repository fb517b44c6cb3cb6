#include "accessory/link/tests/queued_link_peer.h"

#include <chrono>

#include "accessory/link/timer.h"

namespace accessory::test {

QueuedLinkPeer::QueuedLinkPeer(const std::string &queueLabel)
    : queue_(platform::dispatch::Queue::createSerial(queueLabel)) {}

QueuedLinkPeer::~QueuedLinkPeer() {
    queue_->sync([this] {
        peer_.reset();
        alive_.reset();
    });
}

void QueuedLinkPeer::start(PeerConfig config, LinkPeer::Transmit transmit) {
    queue_->sync([&] {
        peer_ = std::make_unique<LinkPeer>(std::move(config), std::move(transmit));
        peer_->start();
        reschedule();
    });
}

void QueuedLinkPeer::receive(const Bytes &bytes) {
    queue_->sync([&] {
        if (!peer_) return;
        peer_->receive(bytes);
        reschedule();
    });
}

void QueuedLinkPeer::receiveLater(Bytes bytes) {
    // The destructor's sync runs after this, so this outlives it.
    queue_->async([this, bytes = std::move(bytes)] {
        if (!peer_) return;
        peer_->receive(bytes);
        reschedule();
    });
}

void QueuedLinkPeer::send(uint8_t session, const Bytes &bytes) {
    with([&](LinkPeer &p) {
        p.send(session, bytes);
        return 0;
    });
}

void QueuedLinkPeer::reset() {
    queue_->sync([this] {
        peer_.reset();
        ++timerGeneration_;
    });
}

// One wake-up at the peer's earliest deadline; an older one, or one due
// after the peer went, does nothing.
void QueuedLinkPeer::reschedule() {
    const uint64_t generation = ++timerGeneration_;
    std::optional<uint32_t> at = peer_ ? peer_->deadline() : std::nullopt;
    if (!at) return;
    const int32_t delay = Acp2TimeDiff(*at, Acp2TimeGetCurrentTimeMs());
    std::weak_ptr<int> alive = alive_;
    queue_->after(std::chrono::milliseconds(delay > 0 ? delay : 0), [this, alive, generation, at] {
        if (!alive.lock() || !peer_ || generation != timerGeneration_) return;
        peer_->fire(*at);
        reschedule();
    });
}

}  // namespace accessory::test
