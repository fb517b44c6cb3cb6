/*
 * Runs a link peer over a file descriptor. start() gives the peer a callback that writes outgoing
 * bytes to the descriptor, while a reader thread polls the same descriptor and passes what arrives
 * to receiveLater(). State queries go through with(). stop() ends the thread before it resets the
 * peer the thread feeds.
 */
#include "accessory/link/tests/node_link_peer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "accessory/link/packet.h"

namespace accessory::test {

NodeLinkPeer::NodeLinkPeer(platform::FileDescriptor node, const std::string &queueLabel)
    : node_(std::move(node)), peer_(queueLabel) {}

NodeLinkPeer::~NodeLinkPeer() { stop(); }

void NodeLinkPeer::start() {
    PeerConfig config;
    config.sendDetect = false;
    config.sessions = {{1, kAcp2ServiceTypeControl, 1, false}};
    peer_.start(config, [this](const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(node_.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    });
    reader_ = std::thread([this] {
        uint8_t buf[4096];
        while (!stop_) {
            pollfd p{node_.get(), POLLIN, 0};
            // The 20 ms limit lets the loop notice stop_ even when no bytes arrive.
            if (poll(&p, 1, 20) != 1) continue;
            const ssize_t n = read(node_.get(), buf, sizeof buf);
            if (n > 0)
                peer_.receiveLater(Bytes(buf, buf + n));
            else if (n < 0 && errno == EIO)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no one on the node
        }
    });
}

bool NodeLinkPeer::connected() {
    return peer_.with([](LinkPeer &a) { return a.connected(); });
}

int NodeLinkPeer::synAcks() {
    return peer_.with([](LinkPeer &a) { return a.synAcks; });
}

void NodeLinkPeer::stop() {
    stop_ = true;
    // joinable() is false before start() and after a join, so a repeated stop() skips this step.
    if (reader_.joinable()) reader_.join();
    peer_.reset();
}

}  // namespace accessory::test
