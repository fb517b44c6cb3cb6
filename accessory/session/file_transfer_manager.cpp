#include "accessory/session/file_transfer_manager.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "accessory/link/file_transfer.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/dispatch/clock.h"

namespace accessory {
namespace {

using platform::log::Level;

uint32_t dispatchNowMs() {
    // The dispatch clock follows a test clock, so transfer time-outs can be
    // moved past in tests as their timers are.
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     platform::dispatch::monotonicNow().time_since_epoch())
                                     .count());
}

// Process-wide set-up of the link-level transfers: their clock and the
// largest receive a Setup may announce ("FileTransferMaxReceiveSize").
void setUpLinkTransfers() {
    static std::once_flag once;
    std::call_once(once, [] {
        Acp2FileTransferSetClock(&dispatchNowMs);
        platform::Value v = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "FileTransferMaxReceiveSize");
        if (v.isInt() || v.isUInt()) {
            int64_t n = v.intValue(0);
            if (n > 0) Acp2FileTransferSetMaxRecvSize(static_cast<uint64_t>(n));
        }
    });
}

bool typeIn(uint16_t type, const uint16_t *types, int count) {
    for (int i = 0; i < count; ++i)
        if (types && types[i] == type) return true;
    return false;
}

}  // namespace

std::shared_ptr<Acp2FileTransferManager> Acp2FileTransferManager::initWithConnection(
    const std::shared_ptr<Acp2Connection> &connection) {
    if (!connection) return nullptr;
    setUpLinkTransfers();
    return std::make_shared<Acp2FileTransferManager>(Private{}, connection);
}

Acp2FileTransferManager::Acp2FileTransferManager(Private, const std::shared_ptr<Acp2Connection> &connection)
    : _connection(connection),
      connectionID_(connection->ConnectionID()),
      _serviceBuffersQ(platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.servBuffQ")) {}

Acp2FileTransferManager::~Acp2FileTransferManager() = default;

const char *Acp2FileTransferManager::stateName(int state) { return Acp2FileTransferStateName(state); }

std::string Acp2FileTransferManager::description() const {
    auto connection = this->connection();
    uint8_t session = connection ? connection->sessionIDForServiceType(kAcp2ServiceTypeBuffer) : 0;
    uint8_t version = connection && session ? connection->sessionVersionForID(session) : 0;
    // States are read on the main queue, never from inside the table's queue.
    std::map<uint8_t, std::shared_ptr<Acp2FileTransferBase>> copy;
    _serviceBuffersQ->sync([&] { copy = _serviceBuffers; });
    std::string table;
    for (auto &[id, t] : copy) table += platform::format(" 0x%02x:%s", id, stateName(t->state()));
    return platform::format("<Acp2FileTransferManager connectionID=0x%08x bufferSession=%u version=%u transfers={%s }>",
                            connectionID_, session, version, table);
}

bool Acp2FileTransferManager::onMainQueue(const std::function<void()> &work) {
    auto connection = this->connection();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!queue) return false;
    if (queue->isCurrent()) work();
    else queue->sync(work);
    return true;
}

void Acp2FileTransferManager::shutDown() {
    if (_shuttingDown.exchange(true)) return;
    {
        std::lock_guard lock(waitMutex_);
        ++releases_;
    }
    waitCv_.notify_all();
    std::map<uint8_t, std::shared_ptr<Acp2FileTransferBase>> transfers;
    _serviceBuffersQ->sync([&] { transfers.swap(_serviceBuffers); });
    // The link goes with the connection: no transfer may touch it afterwards.
    for (auto &[id, t] : transfers) t->cancelOnMainQueue();
    transfers.clear();
    std::lock_guard lock(connectionMutex_);
    _connection.reset();
}

uint8_t Acp2FileTransferManager::generateBufferIdForSession(uint8_t sessionID) {
    if (_shuttingDown) return 0;
    auto connection = this->connection();
    if (!connection || connection->ShuttingDown()) return 0;
    uint8_t id = 0;
    onMainQueue([&] {
        if (connection->serviceTypeForSessionID(sessionID) != kAcp2ServiceTypeBuffer) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: sessionID=%u is not the buffer session\n", __func__, __LINE__,
                        sessionID);
            return;
        }
        Acp2Link_st *link = connection->Acp2Link();
        if (!link || !Acp2FileTransferAllocBufferID(link, sessionID, &id)) {
            id = 0;
            Acp2CoreLog(Level::Error, "%s:%d ERROR: Couldn't allocate bufferID for sessionID=%u\n", __func__, __LINE__,
                        sessionID);
        }
    });
    return id;
}

void Acp2FileTransferManager::releaseBufferIdForSession(uint8_t bufferID, uint8_t sessionID) {
    auto connection = this->connection();
    auto queue = connection ? connection->MainQueue() : nullptr;
    if (!queue) return;
    std::weak_ptr<Acp2Connection> weak = connection;
    queue->async([weak, bufferID, sessionID] {
        auto c = weak.lock();
        if (!c) return;
        if (c->serviceTypeForSessionID(sessionID) != kAcp2ServiceTypeBuffer) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: sessionID=%u is not the buffer session\n", "releaseBufferId",
                        __LINE__, sessionID);
            return;
        }
        if (Acp2Link_st *link = c->Acp2Link()) Acp2FileTransferReleaseBufferID(link, sessionID, bufferID);
    });
}

uint8_t Acp2FileTransferManager::waitForAvailableBufferIdForSessionTimeoutShouldEnd(
    uint8_t sessionID, uint32_t timeoutMs, const std::function<bool()> &shouldEnd) {
    using Clock = std::chrono::steady_clock;
    if (_shuttingDown) return 0;
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kAcp2FileTransferMaxBufferIDWaitMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard lock(waitMutex_);
            seen = releases_;
        }
        uint8_t id = generateBufferIdForSession(sessionID);
        if (id & 0x80) return id;
        if (shouldEnd && shouldEnd()) return id;
        auto connection = this->connection();
        if (_shuttingDown || !connection || connection->ShuttingDown() || connection->Failed()) return 0;
        connection.reset();
        auto step = timeoutMs == kAcp2FileTransferWaitForever ? std::chrono::milliseconds(kAcp2FileTransferMaxBufferIDWaitMs)
                                                               : std::chrono::milliseconds(timeoutMs);
        auto until = std::min(Clock::now() + step, giveUp);
        bool released;
        {
            std::unique_lock lock(waitMutex_);
            ++waiters_;
            released = waitCv_.wait_until(lock, until, [&] { return releases_ != seen; });
            --waiters_;
        }
        if (!released) {
            Acp2CoreLog(Level::Error, "%s:%d ERROR: No buffer ID freed within %u ms for sessionID=%u\n", __func__,
                        __LINE__, timeoutMs, sessionID);
            if (!shouldEnd || Clock::now() >= giveUp) return 0;
        }
        if (_shuttingDown) return 0;
    }
}

bool Acp2FileTransferManager::addTransfer(const std::shared_ptr<Acp2FileTransferBase> &transfer) {
    if (!transfer) return false;
    // Checked on the table's queue: a shutdown either finds the transfer
    // there and cancels it, or is seen here.
    bool added = false;
    _serviceBuffersQ->sync([&] {
        if (_shuttingDown) return;
        _serviceBuffers[transfer->buffID()] = transfer;
        added = true;
    });
    return added;
}

void Acp2FileTransferManager::removeTransferForBuffID(uint8_t buffID) {
    std::shared_ptr<Acp2FileTransferBase> gone;  // released outside the queue
    _serviceBuffersQ->sync([&] {
        auto it = _serviceBuffers.find(buffID);
        if (it == _serviceBuffers.end()) return;
        gone = std::move(it->second);
        _serviceBuffers.erase(it);
    });
}

std::shared_ptr<Acp2FileTransferBase> Acp2FileTransferManager::findTransferForBuffID(uint8_t buffID) {
    std::shared_ptr<Acp2FileTransferBase> found;
    _serviceBuffersQ->sync([&] {
        auto it = _serviceBuffers.find(buffID);
        if (it != _serviceBuffers.end()) found = it->second;
    });
    return found;
}

uint32_t Acp2FileTransferManager::transferCount() {
    uint32_t n = 0;
    _serviceBuffersQ->sync([&] { n = static_cast<uint32_t>(_serviceBuffers.size()); });
    return n;
}

void Acp2FileTransferManager::iterateAllTransferOfTypesTypeCountSync(const uint16_t *types, int typeCount,
                                                                      const TransferBlock &block) {
    if (!block) return;
    _serviceBuffersQ->sync([&] {
        for (auto &[id, t] : _serviceBuffers)
            if (typeIn(t->type(), types, typeCount)) block(t);
    });
}

void Acp2FileTransferManager::iterateAllTransferOfTypesTypeCountAsync(const uint16_t *types, int typeCount,
                                                                       TransferBlock block) {
    if (!block) return;
    std::vector<uint16_t> copy(types, types + (types && typeCount > 0 ? typeCount : 0));
    auto self = shared_from_this();
    _serviceBuffersQ->async([self, copy = std::move(copy), block = std::move(block)] {
        for (auto &[id, t] : self->_serviceBuffers)
            if (typeIn(t->type(), copy.data(), static_cast<int>(copy.size()))) block(t);
    });
}

uint32_t Acp2FileTransferManager::countOfTransferOfTypesTypeCount(const uint16_t *types, int typeCount) {
    int shown[10];
    for (int i = 0; i < 10; ++i) shown[i] = types && i < typeCount ? types[i] : -1;
    Acp2CoreLog(Level::Debug, "%s:%d typeCount=%d types=%d %d %d %d %d %d %d %d %d %d\n", __func__, __LINE__, typeCount,
                shown[0], shown[1], shown[2], shown[3], shown[4], shown[5], shown[6], shown[7], shown[8], shown[9]);
    uint32_t n = 0;
    iterateAllTransferOfTypesTypeCountSync(types, typeCount, [&](const std::shared_ptr<Acp2FileTransferBase> &) { ++n; });
    return n;
}

int Acp2FileTransferManager::handleLinkEventParam(uint8_t event, void *param) {
    switch (event) {
        case kAcp2LinkEventBufferIDReleased: {
            bool any;
            {
                std::lock_guard lock(waitMutex_);
                ++releases_;
                any = waiters_ > 0;
            }
            waitCv_.notify_all();
            return any ? 1 : 0;
        }
        case kAcp2LinkEventFileTransferStateChanged: {
            auto *x = static_cast<const Acp2FileTransfer_st *>(param);
            if (x)
                Acp2CoreLog(Level::Debug, "%s:%d buffID=0x%02x state=%s\n", __func__, __LINE__, x->bufferID,
                            stateName(x->state));
            return 0;
        }
        default:
            Acp2CoreLog(Level::Error, "%s:%d Invalid link event(%u)\n", __func__, __LINE__, event);
            return 0;
    }
}

}  // namespace accessory
