#pragma once
// One open link socket: frames in and out (link_frame.h). A reader thread
// cuts the incoming bytes into frames and hands them, in order, to the frame
// handler on the connection's queue, the frames of one read in one block
// (and then what the handlers left on the queue for after them);
// sends write at once when the socket takes the bytes and otherwise leave
// them to a writer thread, so a send never blocks its caller. Messages sent
// several at once are made into frames by that thread, off the caller's
// queue, as many in one as may go together. A peer that
// leaves more than kMaxPendingBytes unread, or sends a broken frame, is cut
// off.
//
// The close handler runs once, on the queue, whichever side closed.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/relay/link/link_frame.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::relay::link {

class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
  public:
    static constexpr size_t kMaxPendingBytes = 64u * 1024 * 1024;

    // The frame, and its property-list bytes as they came.
    using FrameHandler = std::function<void(const Value &frame, const Bytes &body)>;
    using CloseHandler = std::function<void()>;

    // Takes the connected stream socket.
    static std::shared_ptr<LinkConnection> create(int fd, std::shared_ptr<dispatch::Queue> queue, std::string label);
    ~LinkConnection();
    LinkConnection(const LinkConnection &) = delete;
    LinkConnection &operator=(const LinkConnection &) = delete;

    // Set both before start().
    void setFrameHandler(FrameHandler handler);
    void setCloseHandler(CloseHandler handler);
    // Before start(), on a socket that reports each writer's credentials
    // (SO_PASSCRED): bytes any other process writes end the link.
    void setOnlyWriter(pid_t pid);
    void start();

    // Any thread. False when the link is closed or the frame cannot be encoded.
    bool send(const Value &frame, Error *error = nullptr);
    // A frame whose header and property list are made already.
    bool sendBytes(Bytes bytes);
    // Message frames, in order, after what was sent before. A lone one is
    // made here and leaves at once when nothing waits, unless the caller
    // says it may wait (the peer has plenty to read already) and the peer
    // has not read all that was sent before; others are made on the writer
    // thread. False when the link is closed (or the lone
    // frame cannot be made); one the writer cannot make closes the link.
    bool sendMessages(std::vector<LinkMessage> messages, bool mayWait = false);
    // Frames that may wait for the next send, which carries them ahead of
    // its own in one write (acknowledgements), so that the peer is not woken
    // for them alone; flushHeld() sends what still waits. False when the
    // link is closed.
    bool holdBytes(Bytes bytes);
    void flushHeld();
    bool hasHeld() const;
    void close();
    bool isClosed() const;

    // Inside a frame handler: whether more frames of the same read are
    // handled right after this one. False anywhere else.
    static bool moreFramesFollow();

    const std::string &label() const { return label_; }
    std::string description() const { return label_; }

    struct State;

  private:
    LinkConnection(std::shared_ptr<State> state, std::string label);
    // Nothing written on the socket waits for the peer to read it.
    bool peerHasReadAll() const;
    std::shared_ptr<State> s_;
    std::string label_;
};

}  // namespace platform::relay::link
