/*
 * Routes each event of a connection to one of two closures, and keeps a process-wide slot for the
 * single live service. The service's constructor claims the slot and its destructor gives it back,
 * so another service may be built once the first is gone.
 */
#include "media/avhostd/nbx_connection.h"

#include <atomic>
#include <cstdlib>

#include "media/avhostd/avhost_log.h"
#include "platform/ipc/error_event.h"

namespace media {
namespace {

std::atomic<NBX_Service *> theService{nullptr};

}  // namespace

const platform::log::Handle &avhostLog() {
    static const platform::log::Handle handle("com.ovrin.audio", "avhostd");
    return handle;
}

NBX_Connection::NBX_Connection(std::shared_ptr<platform::ipc::Connection> connection, bool owns)
    : mConnection(std::move(connection)), mOwns(owns) {}

NBX_Connection::~NBX_Connection() {
    if (mOwns && mConnection) mConnection->cancel();
}

void NBX_Connection::dispatch(const platform::Value &event) {
    const Closure &closure = platform::ipc::isErrorEvent(event) ? mErrorClosure : mMessageClosure;
    if (closure) closure(event);
}

NBX_Service::NBX_Service() {
    NBX_Service *none = nullptr;
    // The exchange succeeds only while the slot is null, so of two services built at once on
    // different threads one gets it and the other aborts.
    if (!theService.compare_exchange_strong(none, this)) {
        AVHOST_LOG(error, "NBX_Service::NBX_Service: there already exists a service");
        std::abort();
    }
}

NBX_Service::~NBX_Service() {
    NBX_Service *self = this;
    theService.compare_exchange_strong(self, nullptr);
}

NBX_Service *NBX_Service::current() { return theService.load(); }

}  // namespace media
