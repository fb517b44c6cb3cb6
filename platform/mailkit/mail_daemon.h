#pragma once
// The mail service corvel-maild serves (mail_wire.h): the wrist's mailbox of
// messages, their accounts and the contents that reached the wrist, kept in
// one property list (kMailStoreFile under the root, written whole and
// atomically at each change; a change it cannot take is
// refused and undone), and the clients subscribed to its updates.
// Message texts are logged by identifier only. On the server's queue.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/mailkit/mail_wire.h"
#include "platform/value/error.h"

namespace platform::mailkit {

inline constexpr const char *kMailStoreFile = "/var/mobile/Library/Mail/corvel-maild.plist";

class MailServer {
  public:
    // Reads the store; a store that does not read is kept aside and a new
    // one begun.
    MailServer();
    // A request of the peer, answered on its connection.
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);

  private:
    struct Stored {
        TMKMessage message;
        bool deleted = false;
    };
    void answer(const std::shared_ptr<ipc::Connection> &peer, Value reply, bool ok,
                const std::string &error = {});
    void control(const std::shared_ptr<ipc::Connection> &peer, const std::string &op, const Value &message);
    void client(const std::shared_ptr<ipc::Connection> &peer, const std::string &op, const Value &message);
    void broadcast(const Value &event);
    // False when the store cannot be written; the change is then undone.
    bool save();
    void load();

    struct Snapshot;
    Snapshot snapshot() const;
    void restore(Snapshot snapshot);

    std::map<std::string, Stored> messages_;
    std::map<std::string, TMKAccount> accounts_;
    std::map<std::string, TMKMessageContent> contents_;
    std::map<std::string, bool> failed_;
    std::vector<std::weak_ptr<ipc::Connection>> subscribers_;
};

}  // namespace platform::mailkit
