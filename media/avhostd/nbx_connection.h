#pragma once
// The host's IPC objects: the one service of the process and the wrapper of
// one connection, which hands each event to its message or error closure.

#include <functional>
#include <memory>

#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace media {

class NBX_Connection {
  public:
    using Closure = std::function<void(const platform::Value &event)>;

    // owns: whether the wrapper cancels the connection when destroyed.
    NBX_Connection(std::shared_ptr<platform::ipc::Connection> connection, bool owns);
    NBX_Connection(const NBX_Connection &) = delete;
    NBX_Connection &operator=(const NBX_Connection &) = delete;
    virtual ~NBX_Connection();

    // Error events go to the error closure, everything else to the message
    // closure; a missing closure drops the event.
    virtual void dispatch(const platform::Value &event);

    void setMessageClosure(Closure closure) { mMessageClosure = std::move(closure); }
    void setErrorClosure(Closure closure) { mErrorClosure = std::move(closure); }
    const std::shared_ptr<platform::ipc::Connection> &connection() const { return mConnection; }

  private:
    std::shared_ptr<platform::ipc::Connection> mConnection;
    bool mOwns;
    Closure mMessageClosure;
    Closure mErrorClosure;
};

// The process's one service; a second one stops the process.
class NBX_Service {
  public:
    NBX_Service();
    NBX_Service(const NBX_Service &) = delete;
    NBX_Service &operator=(const NBX_Service &) = delete;
    virtual ~NBX_Service();

    virtual void newConnection(const std::shared_ptr<platform::ipc::Connection> &peer) = 0;

    static NBX_Service *current();
};

}  // namespace media
