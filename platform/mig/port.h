#pragma once
// Ports: a receive right is our end of a socket pair of packets, and the one
// send right made for it is the other end; whoever holds a send right can
// send to the port, and a send right's peer closing (the receive right's
// holder gone) is its dead-name notice. Nothing names a port outside the
// process that holds it: a send right reaches another process only inside
// a message, as a passed descriptor.
//
// One message is one packet: the wire frame of platform/ipc (header and
// body) whose body is the message's value form (message.h), the rights'
// descriptors passed with it. A packet that does not decode, or a message
// beyond the limits, is dropped.
//
// Names: every right gets a name unique in the process when it is made or
// received (the port name of message.h's descriptors and header).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/runloop.h"
#include "platform/mig/message.h"

namespace platform::dispatch {
class FdSource;
}

namespace platform::mig {

// A name not used by any right yet.
PortName allocatePortName();

class SendRight : public std::enable_shared_from_this<SendRight> {
  public:
    // Takes the descriptor (one end of a Unix socket pair); null, closing it,
    // when it is no Unix socket.
    static std::shared_ptr<SendRight> adopt(FileDescriptor fd);
    ~SendRight();
    SendRight(const SendRight &) = delete;
    SendRight &operator=(const SendRight &) = delete;

    PortName name() const { return name_; }
    int descriptor() const { return fd_.get(); }
    // A descriptor for passing the right on (close-on-exec, the caller's).
    std::shared_ptr<FileDescriptor> duplicateDescriptor() const;

    // Sends the request and waits for the reply on this right, at most
    // timeout: the reply (normalized, with its trailer), or none with the
    // code in *error (kMachSendInvalidDest: the port is dead;
    // kMachRcvTimedOut; kMachRcvPortDied: it died before answering;
    // kMachSendInvalidData: the message cannot be sent). One call at a time.
    std::optional<Message> call(const Message &request, std::chrono::milliseconds timeout,
                                KernReturn *error = nullptr);
    // One-way.
    KernReturn send(const Message &message);

    // True once the port's receive right is gone.
    bool isDead() const;
    // The death's notice: the handler runs once on the run loop's thread when
    // the port dies (at once, as the loop next turns, when it is dead
    // already). Cancelling or dropping the watch stops it.
    class DeathWatch {
      public:
        ~DeathWatch();
        void cancel();
        bool isValid() const;
        struct State;
        explicit DeathWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

      private:
        std::shared_ptr<State> state_;
    };
    std::unique_ptr<DeathWatch> watchForDeath(dispatch::RunLoop &loop, dispatch::Block handler);

    struct Private {};
    SendRight(Private, FileDescriptor fd);

  private:
    FileDescriptor fd_;
    const PortName name_;
    std::mutex callMutex_;
    uint64_t calls_ = 0;  // the last call's number, under callMutex_
};

// Routine tables: message numbers start to start + routines.size() - 1.
// A routine gets the normalized request and answers the reply (MIG's
// checks are its own).
using Routine = std::function<Message(const Message &request)>;
struct Subsystem {
    uint32_t start = 0;
    std::vector<Routine> routines;
};
// MIG's dispatch: the routine of the request's number, or the standard
// answer for an unknown number (kMigBadId).
Message dispatch(const Subsystem &subsystem, const Message &request);

// Where received messages wait for the run loop, and how each is answered.
struct Pending {
    Message message;
    std::function<void(Message &&reply)> reply;
};
class PortInbox;
class PortReader;

// A MIG run-loop source: the messages of one port, dispatched one at a time
// through a routine table on a run loop's thread, each answered to its
// sender. invalidate() (or dropping it) stops it; what waits is dropped.
class MigSource {
  public:
    ~MigSource();
    MigSource(const MigSource &) = delete;
    MigSource &operator=(const MigSource &) = delete;
    void invalidate();
    bool isValid() const;

    struct Private {};
    MigSource(Private, std::shared_ptr<PortInbox> inbox, std::shared_ptr<dispatch::RunLoopSource> source);

  private:
    std::shared_ptr<PortInbox> inbox_;
    std::shared_ptr<dispatch::RunLoopSource> source_;
    friend class ReceiveRight;
    friend class ServicePort;
};

class ReceiveRight : public std::enable_shared_from_this<ReceiveRight> {
  public:
    // A new port and the send right made for it; null with errno when the
    // socket pair cannot be had.
    static std::shared_ptr<ReceiveRight> allocate();
    ~ReceiveRight();
    ReceiveRight(const ReceiveRight &) = delete;
    ReceiveRight &operator=(const ReceiveRight &) = delete;

    PortName name() const { return name_; }
    // The send right made with the port (the same one every call, until
    // dropSendRight).
    std::shared_ptr<SendRight> sendRight() const;
    void dropSendRight();

    // Serves the port's messages through the table on the loop. Null when
    // the port cannot be watched. One source per port.
    std::unique_ptr<MigSource> createSource(dispatch::RunLoop &loop, Subsystem subsystem);

    // Closes the receive right: holders of send rights see it die.
    void destroy();

    struct Private {};
    ReceiveRight(Private, FileDescriptor fd, std::shared_ptr<SendRight> send);

  private:
    mutable std::mutex mutex_;
    // Shared with the reader, which closes it once it has stopped.
    std::shared_ptr<FileDescriptor> fd_;
    std::shared_ptr<SendRight> send_;
    std::shared_ptr<PortReader> reader_;
    const PortName name_;
};

}  // namespace platform::mig
