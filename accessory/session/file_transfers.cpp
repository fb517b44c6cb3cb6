/*
 * Sends or receives one file or stream over a connection's buffer session by wrapping a link-level
 * transfer record. Creation checks the session, arms the link callbacks and a timer, and enters
 * the object in the connection's transfer manager under its buffer ID. Incoming datagrams are
 * copied and handed to the link on the connection's main queue; the link calls back there, and
 * results go on to the delegate on its own queue. Once the delegate has returned, cleanup goes
 * back to the main queue. The record is meant for the main queue, while atomics and a mutex cover
 * what other queues touch.
 */
#include "accessory/session/file_transfers.h"

#include <chrono>
#include <utility>

#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/logging.h"
#include "platform/base/assert.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::dispatch::Queue;
using platform::log::Level;

// An idle timer is not cancelled but pushed a year ahead, so that _setTimer can arm it again with
// a plain schedule call.
constexpr auto kDisarmed = std::chrono::hours(24 * 365);
// One value for the transfers of the whole process; atomic because timers and the main queue read
// it while another thread may set it.
std::atomic<uint32_t> gTimeoutMs{kAcp2FileTransferTimeoutMs};

// What the link-level transfer's timing hook carries.
struct TimeoutUserInfo {
    // The two IDs are copies, so the debug line can still name them when the transfer is gone.
    uint32_t connectionID;
    uint8_t bufferID;
    // Weak, so that a record held by the link does not keep the transfer alive.
    std::weak_ptr<Acp2FileTransferBase> transfer;
};

// Passes the link's timing hints on to the transfer, but only while the manager still lists it.
// Hints that come before addTransfer or after cancelHere has removed the entry are dropped, apart
// from Cleanup, which must still free the record.
void timerStatusCB(Acp2FileTransfer_st *xfer, int status, void *userInfo) {
    auto *record = static_cast<TimeoutUserInfo *>(userInfo);
    if (!record || !xfer) return;
    bool forwarded = false;
    auto transfer = record->transfer.lock();
    auto connection = transfer ? transfer->connection() : nullptr;
    if (!connection || connection->ShuttingDown()) {
        Acp2CoreLog(Level::Debug, "%s:%d no connection or shutting down, connectionID=0x%08x buffID=0x%02x\n", __func__,
                    __LINE__, record->connectionID, record->bufferID);
    } else if (auto manager = connection->fileTransferManager()) {
        auto found = manager->findTransferForBuffID(xfer->bufferID);
        // Buffer IDs are reused, so finding an entry is not enough. If 0x85 was released and given
        // to a second transfer, a late hint of the first finds the second one here and must not
        // touch its timer.
        if (found && found == transfer && found->buffID() == xfer->bufferID && found->buffID() == record->bufferID) {
            transfer->handleTimerStatusUserInfo(status, record);
            forwarded = true;
        }
    }
    // The record goes exactly once, with the Cleanup status.
    if (status == kAcp2FileTransferTimerStatusCleanup && !forwarded) delete record;
}

// Covers the sending side only; the end states of a receive are sorted out in _gotDataCB.
bool isEndState(int s) {
    return s == kAcp2FileTransferStateCancelSend || s == kAcp2FileTransferStateFinishSend ||
           s == kAcp2FileTransferStateFailSend;
}

}  // namespace

// --- Delegate defaults: what the transfer does without the method ---

bool Acp2FileTransferSendDelegate::fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    // The false answer keeps _timerExpired from arming the timer again for a transfer that is
    // about to be cleaned up.
    if (transfer) transfer->cleanupAsyncOnMainQueue();
    return false;
}

bool Acp2FileTransferRecvDelegate::fileTransferRecvDidTimeout(const std::shared_ptr<Acp2FileTransferRecv> &transfer) {
    if (transfer) transfer->cleanupAsyncOnMainQueue();
    return false;
}

// --- Base ---

Acp2FileTransferBase::Acp2FileTransferBase(const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID,
                                           uint16_t type)
    : _connection(connection), _buffID(buffID), _type(type) {
    // The connection is held weakly, so its ID and queue are copied here: description() and
    // state() go on working after it is gone.
    if (connection) {
        connectionID_ = connection->ConnectionID();
        recordQueue_ = connection->MainQueue();
    }
}

// Stops just the timer. The link-level record is let go earlier, by the destructors of the derived
// classes.
Acp2FileTransferBase::~Acp2FileTransferBase() {
    if (_timer) _timer->cancel();
}

// Zero restores the default. A timer already running keeps its old duration; the new one counts
// from the next arming.
void Acp2FileTransferBase::setTimeoutDuration(uint32_t ms) { gTimeoutMs = ms ? ms : kAcp2FileTransferTimeoutMs; }
uint32_t Acp2FileTransferBase::timeoutDuration() { return gTimeoutMs.load(); }

const char *Acp2FileTransferBase::timerStatusName(int status) {
    static const char *const names[] = {"None", "Cleanup", "SetupSet", "SetupReset", "WaitEndSet", "WaitEndReset"};
    // The bound matches the six names: 3 gives "SetupReset", while 6 or -1 gives "unknown".
    return status >= 0 && status <= 5 ? names[status] : "unknown";
}

// Returns a copy under the lock, because cleanup() may reset the member on another thread.
std::shared_ptr<Acp2FileTransferManager> Acp2FileTransferBase::ftManager() const {
    std::lock_guard lock(mutex_);
    return _ftManager;
}

std::string Acp2FileTransferBase::description() const {
    return platform::format("<%s buffID=0x%02x type=0x%X connectionID=0x%08x enabled=%d>",
                            isSend() ? "Acp2FileTransferSend" : "Acp2FileTransferRecv", _buffID, _type.load(),
                            connectionID_, _enabled.load() ? 1 : 0);
}

// Runs work to its end before returning, so callers may capture locals by reference. On the main
// queue itself it calls work directly, as a sync would wait for itself. False means the connection
// is gone and work did not run.
bool Acp2FileTransferBase::onMainQueue(const std::function<void()> &work) {
    auto connection = _connection.lock();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!queue) return false;
    if (queue->isCurrent()) work();
    else queue->sync(work);
    return true;
}

// The record belongs to the link it was created on. If the connection has dropped or replaced that
// link, the record must not be used with link calls any more. Ask on the main queue, where the
// answer holds for the rest of the block.
bool Acp2FileTransferBase::linkAlive() {
    auto connection = _connection.lock();
    return connection && link_ && connection->Acp2Link() == link_;
}

// Second half of construction. It needs weak_from_this and shared_from_this, which work only once
// a shared_ptr owns the object, so the factories call it after make_shared. On false the factory
// drops the object.
bool Acp2FileTransferBase::setUp(const Acp2FileTransferTypeData_st *typeData, bool stream,
                                 std::shared_ptr<Queue> delegateQueue) {
    auto connection = _connection.lock();
    if (!connection || connection->ShuttingDown()) return false;
    sessionID_ = connection->sessionIDForServiceType(kAcp2ServiceTypeBuffer);
    sessionVersion_ = sessionID_ ? connection->sessionVersionForID(sessionID_) : 0;
    auto manager = connection->fileTransferManager();
    if (!sessionID_ || !manager || manager->isShuttingDown()) return false;
    {
        std::lock_guard lock(mutex_);
        _ftManager = manager;
        _delegateQueue = delegateQueue ? std::move(delegateQueue) : Queue::main();
    }
    // The transfer owns the timer and the timer owns its handler; a strong reference in the
    // handler would keep both alive for good.
    std::weak_ptr<Acp2FileTransferBase> weak = weak_from_this();
    const uint8_t buffID = _buffID;
    const uint32_t connectionID = connectionID_;
    _timer = platform::dispatch::TimerSource::create(Queue::global(), [weak, buffID, connectionID] {
        Acp2CoreLog(Level::Default, "%s:%d fileTranfer timeout! buffID=%d(%x) connectionID=%d", "timer", __LINE__,
                    buffID, buffID, connectionID);
        _timerExpired(weak, buffID, connectionID);
    });
    _timer->resume();
    // The timer starts disarmed; the link's timing hook arms it when a wait begins.
    _setTimer(0);

    bool made = false;
    const bool receives = !isSend();
    onMainQueue([&] {
        Acp2Link_st *link = connection->Acp2Link();
        if (!link) return;
        // The pointer is cast to the base type before it becomes void *, since the callbacks cast
        // it back to exactly that type. A sender passes no data callback here; its callback goes
        // in with the start of the send.
        if (!Acp2FileTransferCreate(link, sessionID_, _buffID,
                                    receives ? &Acp2FileTransferRecv::_gotDataCB : nullptr,
                                    static_cast<Acp2FileTransferBase *>(this), stream, &_fileXfer))
            return;
        // Set only after a successful create, so linkAlive() stays false for a record that was
        // never made.
        link_ = link;
        // The type is handed to the link only from session version 2 on; with version 1 it stays a
        // local value.
        if (sessionVersion_ > 1) Acp2FileTransferSetType(&_fileXfer, _type, typeData);
        // From here the hook owns the new TimeoutUserInfo, until the Cleanup status arrives.
        Acp2FileTransferSetTimerStatusCB(&_fileXfer, &timerStatusCB,
                                         new TimeoutUserInfo{connectionID_, _buffID, weak_from_this()});
        made = true;
    });
    if (!made) return false;
    // Must precede addTransfer: once listed, the transfer can be handed datagrams, and
    // processBufferSessionDataLen refuses them while it is not enabled. The cancel() below also
    // skips the link-level part without this flag.
    _enabled = true;
    if (!manager->addTransfer(shared_from_this())) {
        // The manager shut down meanwhile and cancelled what it held; this
        // one would go on sending on a link about to go.
        cancel();
        return false;
    }
    // Tells cancelHere that there is a manager entry to take out.
    _inServiceBuffers = true;
    Acp2CoreLog(Level::Default, "Created file transfer, %@", *this);
    return true;
}

// The link changes the state on the main queue, so it is read there, and a caller on another queue
// blocks until its turn. When the connection is gone the queue remembered at construction is used.
int Acp2FileTransferBase::state() const {
    int s = kAcp2FileTransferStateIdle;
    auto connection = _connection.lock();
    auto queue = connection ? connection->MainQueue() : recordQueue_;
    if (!queue) return _fileXfer.state;
    if (queue->isCurrent()) return _fileXfer.state;
    queue->sync([&] { s = _fileXfer.state; });
    return s;
}

// The new type is kept in any case; it reaches the link only while that is alive and the session
// version is above 1.
void Acp2FileTransferBase::setType(uint16_t type) {
    _type = type;
    onMainQueue([&] {
        if (linkAlive() && sessionVersion_ > 1) Acp2FileTransferSetType(&_fileXfer, type, nullptr);
    });
}

// Zero disarms. The duration is remembered because checkTimeout() hands it to the link to judge
// whether the wait really ran out.
void Acp2FileTransferBase::_setTimer(uint32_t ms) {
    _curTimeoutDur = ms;
    if (!_timer) return;
    if (ms == 0) _timer->schedule(kDisarmed);
    else _timer->schedule(std::chrono::milliseconds(ms));
}

// Each Set status starts a full wait and the matching Reset ends it: with a timeout of 5000 ms,
// SetupSet schedules 5000 and SetupReset moves the timer back to kDisarmed. After Cleanup the
// record behind userInfo no longer exists.
void Acp2FileTransferBase::handleTimerStatusUserInfo(int status, void *userInfo) {
    switch (status) {
        case kAcp2FileTransferTimerStatusCleanup:
            _setTimer(0);
            delete static_cast<TimeoutUserInfo *>(userInfo);
            return;
        case kAcp2FileTransferTimerStatusSetupSet:
        case kAcp2FileTransferTimerStatusWaitEndSet: _setTimer(timeoutDuration()); return;
        case kAcp2FileTransferTimerStatusSetupReset:
        case kAcp2FileTransferTimerStatusWaitEndReset: _setTimer(0); return;
        default: return;
    }
}

// The timer firing is only a hint; the link decides, on the main queue, whether the wait has run
// out. A disabled transfer or a lost link counts as no timeout.
bool Acp2FileTransferBase::checkTimeout() {
    bool timedOut = false;
    onMainQueue([&] {
        if (_enabled && linkAlive()) timedOut = Acp2FileTransferCheckTimeout(&_fileXfer, _curTimeoutDur);
    });
    return timedOut;
}

// Runs on the global queue and may come after the transfer has gone, hence a static method with a
// weak reference. The strong reference taken first keeps the object alive through the checks and
// the delegate's answer.
void Acp2FileTransferBase::_timerExpired(const std::weak_ptr<Acp2FileTransferBase> &weak, uint8_t buffID,
                                         uint32_t connectionID) {
    auto self = weak.lock();
    auto connection = self ? self->connection() : nullptr;
    if (!connection || connection->ShuttingDown() || connection->ConnectionID() != connectionID) {
        Acp2CoreLog(Level::Default, "%s:%d fileTranfer timer expired but no connection for, buffID=%d connectionID=%d",
                    __func__, __LINE__, buffID, connectionID);
        return;
    }
    auto manager = connection->fileTransferManager();
    if (!manager || manager->isShuttingDown()) {
        Acp2CoreLog(Level::Default, "%s:%d fileTranfer timer expired but no fileManager for, buffID=%d connectionID=%d",
                    __func__, __LINE__, buffID, connectionID);
        return;
    }
    // Another transfer may hold the same buffer ID by now, so the listed object itself is
    // compared.
    if (manager->findTransferForBuffID(buffID) != self) {
        Acp2CoreLog(Level::Default, "%s:%d fileTranfer timer expired but no fileXfer for, buffID=%d connectionID=%d",
                    __func__, __LINE__, buffID, connectionID);
        return;
    }
    if (!self->checkTimeout()) return;
    Acp2CoreLog(Level::Default, "%s:%d fileTranfer timeout verified, buffID=%d(%x) connectionID=%d fileXfer=%@", __func__,
                __LINE__, buffID, buffID, connectionID, *self);
    // The timer is armed again only if the delegate wants to go on and the transfer still waits
    // for the other side. The state is read after the delegate's answer, because it may have
    // changed meanwhile.
    if (self->askDelegateTimeout() && self->waitingStateForTimeout(self->state()))
        self->_setTimer(timeoutDuration());
}

// True means the datagram was queued, not that the link accepted it. The data must hold at least
// one byte, because the first one is compared with the buffer ID.
bool Acp2FileTransferBase::processBufferSessionDataLen(const uint8_t *data, uint32_t len) {
    PLATFORM_ASSERT(data != nullptr && len > 0);
    auto connection = _connection.lock();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!_enabled || !connection || connection->ShuttingDown() || connection->Failed() || !queue) {
        Acp2CoreLog(Level::Default, "%s:%d <WARNING> datagram for buffID=0x%02x not taken, %@", __func__, __LINE__,
                    _buffID, *this);
        return false;
    }
    auto self = shared_from_this();
    // The bytes are copied, as the caller's pointer need not outlive this call.
    queue->async([self, copy = Bytes(data, data + len)] {
        auto c = self->connection();
        // Checked again because the transfer may have been cancelled, or the link lost, between
        // queuing and running.
        if (!self->_enabled || !c || c->ShuttingDown() || c->Failed() || !self->linkAlive()) return;
        // The low four bits of the second byte are logged as the type, so 0x13 shows as 3; a
        // one-byte datagram shows 0.
        Acp2CoreLog(Level::Debug, "%s:%d buffID=0x%02x datagram type=%u len=%zu\n", "processBufferSessionData",
                    __LINE__, self->_buffID, copy.size() > 1 ? copy[1] & 0x0F : 0u, copy.size());
        if (copy[0] != self->_buffID) {
            Acp2CoreLog(Level::Default, "%s:%d <WARNING> datagram for buffID=0x%02x reached buffID=0x%02x, ignored",
                        "processBufferSessionData", __LINE__, copy[0], self->_buffID);
            return;
        }
        Acp2FileTransferHandleRecv(&self->_fileXfer, copy.data(), static_cast<uint32_t>(copy.size()));
    });
    return true;
}

// The one way out for a transfer, which may be called repeatedly. With onMain true the caller
// already runs on the main queue. The manager entry goes before the link calls, so timerStatusCB
// no longer forwards a Cleanup raised by them and frees the record itself.
void Acp2FileTransferBase::cancelHere(bool onMain) {
    if (_timer) _setTimer(0);
    auto manager = ftManager();
    if (_inServiceBuffers.exchange(false) && manager) {
        // Only this transfer: a later one may hold the ID by now.
        if (manager->findTransferForBuffID(_buffID).get() == this) manager->removeTransferForBuffID(_buffID);
    }
    // The exchange lets a single caller through, so the link-level record is given up once even
    // when two threads cancel together.
    if (!_enabled.exchange(false)) return;
    auto work = [&] {
        if (linkAlive()) {
            // While the manager shuts down the cancel call is left out and the record is just
            // deleted.
            if (!manager || !manager->isShuttingDown()) Acp2FileTransferCancel(&_fileXfer);
            Acp2FileTransferDelete(&_fileXfer);
        } else {
            Acp2FileTransferDiscard(&_fileXfer);
        }
    };
    // Without a connection there is no main queue to run on, so the record is discarded on the
    // calling thread.
    if (onMain) work();
    else if (!onMainQueue(work)) Acp2FileTransferDiscard(&_fileXfer);
}

void Acp2FileTransferBase::cancel() { cancelHere(false); }
void Acp2FileTransferBase::cancelOnMainQueue() { cancelHere(true); }

void Acp2FileTransferBase::cleanup() {
    if (_enabled) {
        // Leaving the manager may drop the last other reference. The lock() gives null instead of
        // throwing when no shared_ptr owns the object any more.
        auto keep = weak_from_this().lock();  // alive for the call
        Acp2CoreLog(Level::Debug, "%s:%d cleanup %@", __func__, __LINE__, *this);
        cancel();
    }
    // Locked only after cancel() has returned, since cancelHere takes the same mutex through
    // ftManager(). The data goes last, because the link may read it until the cancel is done.
    std::lock_guard lock(mutex_);
    _data.reset();
    _ftManager.reset();
}

void Acp2FileTransferBase::cleanupAsyncOnMainQueue() {
    auto connection = _connection.lock();
    auto queue = connection ? connection->MainQueue() : nullptr;
    auto self = weak_from_this().lock();
    if (!queue || !self) {
        Acp2CoreLog(Level::Default, "%s:%d connection gone, release %@", __func__, __LINE__, *this);
        cleanup();
        return;
    }
    // The captured reference keeps the transfer alive until the queued cleanup has run.
    queue->async([self] { self->cleanup(); });
}

// --- Send ---

Acp2FileTransferSend::Acp2FileTransferSend(Private, const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID,
                                           uint16_t type, std::weak_ptr<Acp2FileTransferSendDelegate> delegate)
    : Acp2FileTransferBase(connection, buffID, type), delegate_(std::move(delegate)) {}

Acp2FileTransferSend::~Acp2FileTransferSend() {
    // While the members are whole: callbacks that run meanwhile find no object.
    if (_enabled) cancel();
}

// Returns null for a missing connection, an invalid ID or a failed setUp, and leaves the buffer ID
// with the caller in each case. The stream flag is false even for streams: a sender chooses that
// when it starts sending.
std::shared_ptr<Acp2FileTransferSend> Acp2FileTransferSend::initWithConnectionBuffIDTypeTypeDataDelegateOnQueue(
    const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint16_t type,
    const Acp2FileTransferTypeData_st *typeData, std::weak_ptr<Acp2FileTransferSendDelegate> delegate,
    std::shared_ptr<Queue> queue) {
    if (!connection || !validBuffID(buffID)) return nullptr;
    auto t = std::make_shared<Acp2FileTransferSend>(Private{}, connection, buffID, type, std::move(delegate));
    if (!t->setUp(typeData, false, std::move(queue))) {
        Acp2CoreLog(Level::Error, "Create Acp2FileTransferSend object failed, buffID=%u(0x%02x) type=0x%X", buffID, buffID,
                    type);
        return nullptr;
    }
    return t;
}

// Blocks the calling thread while it waits for a free buffer ID, then builds the transfer with it.
// Null covers a missing session, a wait without result and a failed setup.
std::shared_ptr<Acp2FileTransferSend> Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
    const std::shared_ptr<Acp2Connection> &connection, uint16_t type, const Acp2FileTransferTypeData_st *typeData,
    std::weak_ptr<Acp2FileTransferSendDelegate> delegate, std::shared_ptr<Queue> queue, uint32_t timeoutMs,
    std::function<bool()> shouldEnd) {
    uint8_t session = connection ? connection->sessionIDForServiceType(kAcp2ServiceTypeBuffer) : 0;
    auto manager = connection ? connection->fileTransferManager() : nullptr;
    if (!session || !manager) {
        Acp2CoreLog(Level::Error, "Retrieve buffer ID failed - invalid session ID, type=0x%X", type);
        return nullptr;
    }
    uint8_t buffID = manager->waitForAvailableBufferIdForSessionTimeoutShouldEnd(session, timeoutMs, shouldEnd);
    if (!validBuffID(buffID)) {
        Acp2CoreLog(Level::Error, "Retrieve buffer ID failed - invalid buffer ID, type=0x%X", type);
        return nullptr;
    }
    auto t = initWithConnectionBuffIDTypeTypeDataDelegateOnQueue(connection, buffID, type, typeData, std::move(delegate),
                                                                 std::move(queue));
    // A transfer that was never made still holds its ID.
    if (!t) manager->releaseBufferIdForSession(buffID, session);
    return t;
}

// Parks data for the sendFile() without arguments. A second buffer is refused while one is parked;
// passing null empties the slot, after which a new one is taken.
bool Acp2FileTransferSend::setupFile(std::shared_ptr<const Bytes> data) {
    std::lock_guard lock(mutex_);
    if (_loadedData && data) {
        Acp2CoreLog(Level::Error, "%s:%d ERROR: There is already _loadedData, nil out or sendFile first, %@", __func__,
                    __LINE__, *this);
        return false;
    }
    _loadedData = std::move(data);
    return true;
}

bool Acp2FileTransferSend::sendFile() {
    std::shared_ptr<const Bytes> data;
    {
        std::lock_guard lock(mutex_);
        // Takes the data out of the slot, so it is empty afterwards even if the send is refused,
        // and a second call returns false.
        data = std::exchange(_loadedData, nullptr);
    }
    return data && _sendFileAsStream(std::move(data), false);
}

bool Acp2FileTransferSend::sendFile(std::shared_ptr<const Bytes> data) { return _sendFileAsStream(std::move(data), false); }

// Sends the opening buffer of a stream; the later ones go through sendFileAsStreamContinueFinal.
bool Acp2FileTransferSend::sendFileAsStream(std::shared_ptr<const Bytes> data) {
    return _sendFileAsStream(std::move(data), true);
}

// Answers the caller from a first check and does the real start on the main queue. True therefore
// means queued: a start that fails later cancels the transfer.
bool Acp2FileTransferSend::_sendFileAsStream(std::shared_ptr<const Bytes> data, bool stream) {
    if (!data) return false;
    if (!_enabled) {
        Acp2CoreLog(Level::Error, "%s:%d ERROR: Not enabled, %s", __func__, __LINE__, description());
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        if (_data) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: There is already _data, %s", __func__, __LINE__, description());
            return false;
        }
    }
    // Asked with mutex_ free: state() may wait for the main queue, where cleanup() locks the same
    // mutex, and holding it here could block both sides.
    if (state() != kAcp2FileTransferStateIdle) {
        Acp2CoreLog(Level::Error, "%s:%d ERROR: Wrong state! %s", __func__, __LINE__, description());
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        // The link gets a raw pointer into these bytes, so this reference has to last until
        // cleanup() has cancelled the transfer.
        _data = data;
    }
    auto connection = this->connection();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!queue) return false;
    auto self = std::static_pointer_cast<Acp2FileTransferSend>(shared_from_this());
    queue->async([self, data, stream] {
        // The earlier checks may be out of date by now, for instance after a cancel or another
        // send queued before this one.
        if (!self->_enabled || !self->linkAlive() || self->_fileXfer.state != kAcp2FileTransferStateIdle) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: File transfer in wrong state, %s", "_sendFile", __LINE__,
                        self->description());
            self->cancelOnMainQueue();
            return;
        }
        Acp2CoreLog(Level::Default, "%s:%d start file transfer, %@ buffLen=%llu", "_sendFile", __LINE__, *self,
                    static_cast<unsigned long long>(data->size()));
        // With a first buffer of 1000 bytes, a plain file starts with length 1000 and total 1000,
        // a stream with length 1000 and total 0.
        auto *bytes = const_cast<uint8_t *>(data->data());
        // A stream's total is known only with its final buffer: announcing
        // the first buffer's length would end the stream with it.
        if (!Acp2FileTransferStart(&self->_fileXfer, bytes, data->size(), stream ? 0 : data->size(),
                                   &__handleFileContentSent, static_cast<Acp2FileTransferBase *>(self.get()), stream,
                                   false)) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: Failed to start file transfer, %s", "_sendFile", __LINE__,
                        self->description());
            self->cancelOnMainQueue();
        }
    });
    return true;
}

// A running stream still holds its first buffer in _data, so _data is no
// reason to refuse a continue: every continue would be refused.
bool Acp2FileTransferSend::sendFileAsStreamContinueFinal(std::shared_ptr<const Bytes> data, bool final) {
    if (!data) return false;
    // A stream can be continued only while sending or paused, so a call made while it is still in
    // Setup returns false and leaves the transfer as it was.
    int s = state();
    if (s != kAcp2FileTransferStateSend && s != kAcp2FileTransferStatePauseSend) {
        Acp2CoreLog(Level::Error, "%s:%d ERROR: Wrong state! %s", __func__, __LINE__, description());
        return false;
    }
    auto connection = this->connection();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!queue) return false;
    auto self = std::static_pointer_cast<Acp2FileTransferSend>(shared_from_this());
    // Buffers go out in the order in which their blocks were queued, so continues from several
    // threads need an order of their own. A state that changed meanwhile cancels the transfer
    // here.
    queue->async([self, data, final] {
        int st = self->_fileXfer.state;
        if (!self->_enabled || !self->linkAlive() ||
            (st != kAcp2FileTransferStateSend && st != kAcp2FileTransferStatePauseSend)) {
            Acp2CoreLog(Level::Error, "%s:%d In wrong state, %s", "sendFileAsStreamContinue", __LINE__,
                        self->description());
            self->cancelOnMainQueue();
            return;
        }
        Acp2CoreLog(Level::Default, "%s:%d continue streaming file transfer, %@", "sendFileAsStreamContinue", __LINE__,
                    *self);
        // The bytes must outlive every packet made of them.
        self->streamData_.push_back(data);
        Acp2FileTransferSendNext(&self->_fileXfer, const_cast<uint8_t *>(data->data()), data->size(), false, final);
    });
    return true;
}

// Called by the link with the base pointer given at start. During destruction lock() yields null
// and the call ends. States other than the three end states are ignored.
void Acp2FileTransferSend::__handleFileContentSent(Acp2FileTransfer_st *xfer, void *userInfo) {
    auto *raw = static_cast<Acp2FileTransferBase *>(userInfo);
    auto self = raw ? std::static_pointer_cast<Acp2FileTransferSend>(raw->weak_from_this().lock()) : nullptr;
    if (!self || !xfer) return;
    if (isEndState(xfer->state)) self->_handleDataSent();
}

void Acp2FileTransferSend::_handleDataSent() {
    // Cancelling a finished transfer may bring the callback again; the exchange keeps it to one
    // report.
    if (reported_.exchange(true)) return;
    auto self = std::static_pointer_cast<Acp2FileTransferSend>(shared_from_this());
    auto delegate = delegate_.lock();
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = _delegateQueue;
    }
    if (!delegate || !queue) {
        Acp2CoreLog(Level::Default, "%s:%d No delegate, just cleanup, %@", __func__, __LINE__, *self);
        cleanupAsyncOnMainQueue();
        return;
    }
    // The delegate gets the same call for a finished, cancelled or failed send, so it has to look
    // at the transfer to tell them apart. Cleanup follows its return, while the object is still
    // intact.
    queue->async([self, delegate] {
        delegate->fileTransferSendDidSend(self);
        self->cleanupAsyncOnMainQueue();
    });
}

// Runs on the timer's queue and calls the delegate right there, not on the delegate queue. Without
// a delegate the transfer is given up.
bool Acp2FileTransferSend::askDelegateTimeout() {
    auto self = std::static_pointer_cast<Acp2FileTransferSend>(shared_from_this());
    auto delegate = delegate_.lock();
    if (!delegate) {
        cleanupAsyncOnMainQueue();
        return false;
    }
    return delegate->fileTransferSendDidTimeout(self);
}

// Tells whether another wait makes sense: PauseSend gives true, while Send gives false, so the
// timer stays off until the link sets it again.
bool Acp2FileTransferSend::waitingStateForTimeout(int s) const {
    return s == kAcp2FileTransferStateSetup || s == kAcp2FileTransferStateWaitStatus ||
           s == kAcp2FileTransferStatePauseSend;
}

// --- Recv ---

Acp2FileTransferRecv::Acp2FileTransferRecv(Private, const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID,
                                           uint16_t type, std::weak_ptr<Acp2FileTransferRecvDelegate> delegate)
    : Acp2FileTransferBase(connection, buffID, type), delegate_(std::move(delegate)) {}

// Cancels here because the base destructor does nothing but stop the timer.
Acp2FileTransferRecv::~Acp2FileTransferRecv() {
    if (_enabled) cancel();
}

// The caller brings the buffer ID, so there is no waiting, and on failure nothing is released
// here. Whether data is received as a stream is fixed at creation.
std::shared_ptr<Acp2FileTransferRecv> Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
    const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, bool recvAsStream, uint16_t type,
    const Acp2FileTransferTypeData_st *typeData, std::weak_ptr<Acp2FileTransferRecvDelegate> delegate,
    std::shared_ptr<Queue> queue) {
    uint8_t session = connection ? connection->sessionIDForServiceType(kAcp2ServiceTypeBuffer) : 0;
    if (!session || !validBuffID(buffID)) {
        Acp2CoreLog(Level::Error, "Create file transfer failed, sessionID=%u bufferID=%u(0x%02x) type=0x%X", session,
                    buffID, buffID, type);
        return nullptr;
    }
    auto t = std::make_shared<Acp2FileTransferRecv>(Private{}, connection, buffID, type, std::move(delegate));
    if (!t->setUp(typeData, recvAsStream, std::move(queue))) {
        Acp2CoreLog(Level::Error, "Create file transfer failed, sessionID=%u bufferID=%u(0x%02x) type=0x%X", session,
                    buffID, buffID, type);
        return nullptr;
    }
    Acp2CoreLog(Level::Default, "Created file transfer, sessionID=%u bufferID=%u(0x%02x) type=0x%X", session, buffID,
                buffID, type);
    return t;
}

// Returns true once the transfer has ended in any way, and false for stream packets and for states
// that need no handling.
bool Acp2FileTransferRecv::_gotDataCB(Acp2FileTransfer_st *xfer, void *userInfo) {
    auto *raw = static_cast<Acp2FileTransferBase *>(userInfo);
    auto self = raw ? std::static_pointer_cast<Acp2FileTransferRecv>(raw->weak_from_this().lock()) : nullptr;
    if (!self || !xfer) return false;
    switch (xfer->state) {
        case kAcp2FileTransferStateCancelRecv:
        case kAcp2FileTransferStateFinishRecv:
        case kAcp2FileTransferStateFailRecv: self->_handleReceivedData(); return true;
        case kAcp2FileTransferStateRecv:
        case kAcp2FileTransferStatePauseRecv:
            // A stream's packet: its bytes go to the delegate before the
            // buffer is replaced.
            self->_handleReceivedData();
            return false;
        default: return false;
    }
}

void Acp2FileTransferRecv::_handleReceivedData() {
    const Acp2FileTransfer_st &x = _fileXfer;
    // Relies on the order of the state values: those below Recv are not receiving states.
    if (x.state < kAcp2FileTransferStateRecv) {
        Acp2CoreLog(Level::Error, "%s:%d Invalid state! %s\n", __func__, __LINE__, description());
        return;
    }
    auto self = std::static_pointer_cast<Acp2FileTransferRecv>(shared_from_this());
    auto delegate = delegate_.lock();
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = _delegateQueue;
    }
    const bool finished = x.state == kAcp2FileTransferStateFinishRecv;
    const bool ended = finished || x.state == kAcp2FileTransferStateCancelRecv || x.state == kAcp2FileTransferStateFailRecv;
    // The bytes are copied now: the link-level transfer frees its buffer as
    // soon as this returns.
    std::shared_ptr<Bytes> bytes;
    // A cancelled or failed transfer delivers no bytes. If a stream's buffer holds 500 bytes and
    // 1500 have come in altogether, the delegate gets those 500 with soFar 1500.
    if ((finished || !ended) && x.pBuffer) bytes = std::make_shared<Bytes>(x.pBuffer, x.pBuffer + x.buffSentSize);
    const uint64_t soFar = x.sentSize, outOf = x.totalSize;
    // A stream packet is passed on and leaves the transfer running; without a delegate it is
    // dropped.
    if (!ended) {
        if (delegate && queue && bytes)
            queue->async([self, delegate, bytes, soFar, outOf] {
                delegate->fileTransferRecvDidGetBuffSoFarOutOf(self, *bytes, soFar, outOf);
            });
        return;
    }
    if (reported_.exchange(true)) return;
    // Runs after the delegate has had the data. Success must come before cleanup(), which cancels
    // a transfer that is still enabled.
    auto finish = [self, finished] {
        auto c = self->connection();
        auto q = c ? c->MainQueue() : nullptr;
        if (!q) {
            self->cleanup();
            return;
        }
        q->async([self, finished] {
            if (finished && self->_enabled && self->linkAlive()) Acp2FileTransferSuccess(&self->_fileXfer);
            self->cleanup();
        });
    };
    if (!delegate || !queue) {
        finish();
        return;
    }
    // The order on the delegate queue is data, result, then finish. A finished transfer without a
    // buffer still delivers an empty Bytes; an unsuccessful one reports only the result.
    queue->async([self, delegate, bytes, soFar, outOf, finished, finish] {
        if (finished) delegate->fileTransferRecvDidGetBuffSoFarOutOf(self, bytes ? *bytes : Bytes{}, soFar, outOf);
        delegate->fileTransferRecvDidFinish(self, finished);
        finish();
    });
}

// As on the sending side, the answer is asked for on the timer's queue, and a missing delegate
// ends the transfer.
bool Acp2FileTransferRecv::askDelegateTimeout() {
    auto self = std::static_pointer_cast<Acp2FileTransferRecv>(shared_from_this());
    auto delegate = delegate_.lock();
    if (!delegate) {
        cleanupAsyncOnMainQueue();
        return false;
    }
    return delegate->fileTransferRecvDidTimeout(self);
}

// PauseRecv, WaitStatus and Setup are the waits worth timing again; in Recv the answer is false.
bool Acp2FileTransferRecv::waitingStateForTimeout(int s) const {
    return s == kAcp2FileTransferStatePauseRecv || s == kAcp2FileTransferStateWaitStatus ||
           s == kAcp2FileTransferStateSetup;
}

}  // namespace accessory
