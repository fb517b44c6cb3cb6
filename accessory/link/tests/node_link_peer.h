// The accessory-side peer speaking on a node's far end (a pty's, as a
// serial line or a Bluetooth link hands it out), for end-to-end tests: a
// thread reads the node and feeds the peer; what the peer sends is written
// whole.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "accessory/link/tests/queued_link_peer.h"
#include "platform/value/value.h"

namespace accessory::test {

class NodeLinkPeer {
  public:
    NodeLinkPeer(platform::FileDescriptor node, const std::string &queueLabel);
    ~NodeLinkPeer();  // stops
    NodeLinkPeer(const NodeLinkPeer &) = delete;
    NodeLinkPeer &operator=(const NodeLinkPeer &) = delete;

    // The SYN goes out on the node (one control session).
    void start();
    bool connected();
    int synAcks();
    void stop();

  private:
    platform::FileDescriptor node_;
    QueuedLinkPeer peer_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

}  // namespace accessory::test
