// The connection's test sessions and the commands an accessory sends over
// them: frames echoed, the app-protocol session flooded, the link reset,
// files sent and received on the buffer session. They let an accessory
// reset the link and load the device, so they are served only while the
// preference "Acp2TestSessionsEnabled" (domain "com.ovrin.acpd", off when
// absent) is on, and only once the accessory has authenticated. Floods,
// frames and test files are bounded.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accessory/identity/authentication_controller.h"
#include "accessory/link/link.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/test_session.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/features/vehicle_status.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/file_transfer_manager.h"
#include "accessory/session/file_transfers.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/preferences.h"
#include "platform/base/assert.h"
#include "platform/dispatch/queue.h"

namespace accessory {

namespace {

using platform::log::Level;

constexpr uint8_t kFrameData = 0;
constexpr uint8_t kFrameCommand = 1;
constexpr uint8_t kFrameReplyBit = 0x80;
// The most a flood command may ask the device to send.
constexpr uint64_t kMaxFloodBytes = 1024 * 1024;
// The most a send-files command may ask for: the files of one command are
// built and held while they are in flight.
constexpr uint64_t kMaxTestFileSize = 1024 * 1024;
constexpr uint64_t kMaxTestFileCount = 64;
constexpr uint16_t kTestSendFileType = 0xFFFF;
constexpr uint16_t kTestRecvFileType = 0xFFFE;
// How long one try for a buffer ID of a test file waits.
constexpr uint32_t kTestSendBufferIDWaitMs = 200;

uint8_t lowByte(const void *p) { return static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p)); }

template <class... A>
void debugLog(std::string_view fmt, const A &...args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) Acp2CoreLog(Level::Debug, fmt, args...);
}

// One number with base detection, from text[at]; false when none is there.
bool parseNumber(const char *text, size_t &at, uint64_t &out) {
    const char *start = text + at;
    char *end = nullptr;
    out = std::strtoull(start, &end, 0);
    if (end == start) return false;
    at += static_cast<size_t>(end - start);
    return true;
}

void handleFlood(Acp2Link_st *link, const char *text, uint32_t buffLen) {
    const uint8_t eaSession = Acp2LinkGetSessionIDForType(link, kAcp2ServiceTypeEA);
    if (eaSession == 0) {
        debugLog("%s:%d ERROR: no EA session!\n", "_HandleTestCmdEAFlood", __LINE__);
        return;
    }
    if (buffLen < 20) return;
    size_t at = 19;  // after "test eaflood ", in frame offsets
    uint64_t sessionID = 0, total = 0, chunk = 0;
    if (!parseNumber(text, at, sessionID) || !parseNumber(text, at, total) || !parseNumber(text, at, chunk)) return;
    if (total > kMaxFloodBytes) {
        Acp2CoreLog(Level::Error, "%s:%d flood of %llu bytes refused (at most %llu)", "_HandleTestCmdEAFlood",
                    __LINE__, static_cast<unsigned long long>(total), static_cast<unsigned long long>(kMaxFloodBytes));
        return;
    }
    chunk = std::min<uint64_t>(chunk, Acp2LinkGetMaxSendPayloadSize(link, nullptr));
    if (chunk < 2 || total == 0) return;
    std::vector<uint8_t> bytes(chunk);
    for (size_t i = 2; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    bytes[0] = static_cast<uint8_t>(sessionID >> 8);
    bytes[1] = static_cast<uint8_t>(sessionID);
    auto *runLoop = static_cast<Acp2LinkRunLoop_st *>(link->context);
    for (uint64_t sent = 0; sent < total;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - sent));
        if (!Acp2LinkRunLoopQueueSendData(runLoop, bytes.data(), n, eaSession, nullptr, nullptr, nullptr, false))
            break;  // the session's send list is full; the link logged it
        sent += n;
    }
}

}  // namespace

bool Acp2ConnectionImpl::testSessionsEnabled() {
    return Acp2GetPreferenceBool(kAcp2LinkPreferencesDomain, "Acp2TestSessionsEnabled", false);
}

void Acp2ConnectionImpl::createServiceTests() {
    Acp2Link_st *link = Acp2Link();
    if (!link) return;
    if (!testSessionsEnabled()) {
        Acp2CoreLog(Level::Default, "%s:%d test sessions are off: not serving them", __func__, __LINE__);
        return;
    }
    uint32_t maxLen = kAcp2TestSessionDefaultMaxMessageLen;
    if (auto v = Acp2CopyPreferenceValue(kAcp2LinkPreferencesDomain, "Acp2TestSessionMaxMessageLength").asInt();
        v && *v > 0)
        maxLen = static_cast<uint32_t>(std::min<int64_t>(*v, UINT32_MAX - kAcp2TestSessionHeaderLen));
    const Acp2PacketSYNData_st &params = link->negotiatedParams;
    std::lock_guard lock(serviceTestsMutex_);
    for (uint8_t i = 0; i < params.numSessionInfo && i < kAcp2SYNMaxSessions; ++i) {
        const Acp2PacketSessionInfo_st &info = params.sessionInfo[i];
        if (info.serviceType != kAcp2ServiceTypeTest || _serviceTests.count(info.sessionID)) continue;
        auto record = std::make_unique<Acp2TestSession_st>();
        Acp2TestSession_st *made =
            Acp2TestSessionCreate2(link, info.sessionID, kAcp2ServiceTypeTest, &testDataHandler, record.get());
        PLATFORM_ASSERT(made == record.get());
        Acp2TestSessionSetMaxMessageLength(made, maxLen);
        _serviceTests[info.sessionID] = std::move(record);
    }
}

void Acp2ConnectionImpl::releaseServiceTests() {
    {
        std::lock_guard lock(serviceTestsMutex_);
        for (auto &[id, record] : _serviceTests) Acp2TestSessionReset(record.get());
        _serviceTests.clear();
    }
    setTestRecvFile(nullptr);  // the file transfers ended with their manager
}

size_t Acp2ConnectionImpl::serviceTestCount() {
    std::lock_guard lock(serviceTestsMutex_);
    return _serviceTests.size();
}

bool Acp2ConnectionImpl::ProcessTestSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) {
    if (_shuttingDown) return true;
    if (!data || length == 0) return true;
    if (authenticationState() != kAcp2AuthStatePassed) {
        Acp2CoreLog(Level::Default, "%s:%d test session(%d) data before authentication dropped\n", __func__,
                    __LINE__, static_cast<int>(sessionID));
        return true;
    }
    // The record stays while its frames are handled: teardown may come from
    // another queue.
    std::lock_guard lock(serviceTestsMutex_);
    auto it = _serviceTests.find(sessionID);
    if (it == _serviceTests.end()) {
        Acp2CoreLog(Level::Default, "%s:%d No serviceTest for session(%d)\n", __func__, __LINE__,
                    static_cast<int>(sessionID));
        return true;
    }
    Acp2TestSessionHandleRecv(it->second.get(), data, length);
    return true;
}

void Acp2ConnectionImpl::testDataHandler(Acp2TestSession_st *testSession) {
    if (!testSession) return;
    const uint8_t *buff = Acp2TestSessionMessage(testSession);
    const uint32_t buffLen = Acp2TestSessionMessageLen(testSession);
    Acp2Link_st *link = testSession->link;
    if (!buff || buffLen == 0 || !link) return;
    const uint8_t kind = buff[0] & 0x7F;
    if (kind == kFrameData) {
        if (buff[0] & kFrameReplyBit) return;  // an answer to our own data
        std::vector<uint8_t> echo(buff, buff + buffLen);
        echo[0] |= kFrameReplyBit;
        Acp2LinkQueueSendData(link, echo.data(), buffLen, testSession->sessionID, nullptr, nullptr, nullptr, false);
        return;
    }
    if (kind != kFrameCommand || buffLen < kAcp2TestSessionHeaderLen) return;
    // The text runs to the end of the frame; its last byte becomes the end.
    std::vector<char> text(buff, buff + buffLen);
    text.back() = '\0';
    auto at = [&](size_t offset, const char *word) {
        const size_t n = std::strlen(word);
        return offset + n <= text.size() && std::memcmp(text.data() + offset, word, n) == 0;
    };
    if (buffLen >= 8 && at(6, "send ")) {
        auto port = std::dynamic_pointer_cast<Acp2PortImpl>(Acp2Port::portFromLink(link));
        if (!port) return;
        if (at(11, "rst")) {
            std::weak_ptr<Acp2PortImpl> weak = port;
            port->MainQ()->async([weak] {
                auto p = weak.lock();
                if (p && !p->ShuttingDown() && p->Acp2Link()) Acp2LinkResetAndSendRST(p->Acp2Link());
            });
        } else if (buffLen >= 29 && at(11, "StopVehicleStatusUpdates")) {
            auto connection = port->Connection();
            auto vehicle = connection ? connection->MsgVehicleStatus() : nullptr;
            if (vehicle)
                vehicle->sendStopVehicleStatusUpdates();
            else
                Acp2CoreLog(Level::Default, "%s:%d StopVehicleStatusUpdates: no vehicle status updates", __func__,
                            __LINE__);
        }
        return;
    }
    if (!at(6, "test ")) return;
    if (buffLen >= 14 && at(11, "eaflood ")) {
        handleFlood(link, text.data(), buffLen);
    } else if (buffLen >= 9 && (at(11, "rf ") || at(11, "sf "))) {
        auto port = Acp2Port::portFromLink(link);
        auto connection = port ? std::dynamic_pointer_cast<Acp2ConnectionImpl>(port->Connection()) : nullptr;
        const bool receive = at(11, "rf ");
        if (!connection || Acp2LinkGetSessionIDForType(link, kAcp2ServiceTypeBuffer) == 0) {
            debugLog("%s:%d ERROR: no FileTransfer session!\n",
                     receive ? "_HandleTestCmdRecvFile" : "_HandleTestCmdSendFile", __LINE__);
            return;
        }
        if (receive) connection->_HandleTestCmdRecvFile(text.data(), buffLen, testSession->sessionID);
        else connection->_HandleTestCmdSendFile(text.data(), buffLen, testSession->sessionID, buff[1]);
    }
}

// --- File commands ---

std::shared_ptr<Acp2FileTransferRecv> Acp2ConnectionImpl::TestRecvFile() {
    std::lock_guard lock(testRecvFileMutex_);
    return _testRecvFile;
}

void Acp2ConnectionImpl::setTestRecvFile(std::shared_ptr<Acp2FileTransferRecv> transfer) {
    std::lock_guard lock(testRecvFileMutex_);
    std::swap(_testRecvFile, transfer);  // the old one goes after the lock
}

void Acp2ConnectionImpl::dropTestRecvFile(const std::shared_ptr<Acp2FileTransferRecv> &transfer) {
    std::shared_ptr<Acp2FileTransferRecv> dropped;  // let go outside the lock
    std::lock_guard lock(testRecvFileMutex_);
    if (_testRecvFile == transfer) dropped = std::exchange(_testRecvFile, nullptr);
}

void Acp2ConnectionImpl::_HandleTestCmdRecvFile(const char *text, uint32_t buffLen, uint8_t testSessionID) {
    const uint8_t bufferSession = sessionIDForServiceType(kAcp2ServiceTypeBuffer);
    Acp2CoreLog(Level::Default, "%s:%d index=%d buffLen=%d linkSessID=%u", __func__, __LINE__, 14,
                static_cast<int>(buffLen), testSessionID);
    if (buffLen < 15 || bufferSession == 0) return;
    size_t at = 14;  // after "test rf "
    uint64_t id = 0;
    if (!parseNumber(text, at, id)) return;
    const uint8_t buffID = static_cast<uint8_t>(id);
    std::shared_ptr<Acp2FileTransferRecv> previous;
    {
        std::lock_guard lock(testRecvFileMutex_);
        previous = std::exchange(_testRecvFile, nullptr);
    }
    if (previous) {
        previous->cancel();
        previous->cleanupAsyncOnMainQueue();
    }
    auto self = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    // The delegate calls run on the link's queue, as the sends' do.
    auto recv = Acp2FileTransferRecv::allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        self, buffID, true, kTestRecvFileType, nullptr, std::weak_ptr<Acp2FileTransferRecvDelegate>(self), MainQueue());
    setTestRecvFile(std::move(recv));
}

void Acp2ConnectionImpl::_HandleTestCmdSendFile(const char *text, uint32_t buffLen, uint8_t testSessionID,
                                                uint8_t testID) {
    const uint8_t bufferSession = sessionIDForServiceType(kAcp2ServiceTypeBuffer);
    Acp2CoreLog(Level::Default, "%s:%d index=%d testId=%u buffLen=%d linkSessID=%u", __func__, __LINE__, 14, testID,
                static_cast<int>(buffLen), testSessionID);
    if (buffLen < 15 || bufferSession == 0) return;
    size_t at = 14;  // after "test sf "
    uint64_t size = 0, count = 0;
    if (!parseNumber(text, at, size) || !parseNumber(text, at, count)) return;
    if (size < 5) size = 4;
    debugLog("%s:%d session(%u) transferSize=%lu transferCount=%lu\n", __func__, __LINE__, testSessionID,
             static_cast<unsigned long>(size), static_cast<unsigned long>(count));
    if (size > kMaxTestFileSize || count > kMaxTestFileCount) {
        Acp2CoreLog(Level::Error, "%s:%d %llu files of %llu bytes refused (at most %llu of %llu)", __func__, __LINE__,
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(kMaxTestFileCount),
                    static_cast<unsigned long long>(kMaxTestFileSize));
        return;
    }
    std::weak_ptr<Acp2ConnectionImpl> weak = std::static_pointer_cast<Acp2ConnectionImpl>(shared_from_this());
    // Waiting for buffer IDs blocks: not on the link's queue.
    platform::dispatch::Queue::global()->async([weak, testSessionID, testID, size, count] {
        uint32_t started = 0;
        bool gone = false;
        for (uint32_t index = 0; index < count && !gone; ++index) {
            for (;;) {
                auto connection = weak.lock();
                if (!connection || connection->ShuttingDown()) {
                    gone = true;
                    break;
                }
                auto transfer = Acp2FileTransferSend::allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
                    connection, kTestSendFileType, nullptr, std::weak_ptr<Acp2FileTransferSendDelegate>(connection),
                    connection->MainQueue(), kTestSendBufferIDWaitMs, [weak] {
                        auto c = weak.lock();
                        return !c || c->ShuttingDown();
                    });
                const uint8_t buffID = transfer ? transfer->buffID() : 0;
                debugLog("%s:%d got transferID=%d(%xh)\n", "_HandleTestCmdSendFile", __LINE__, buffID, buffID);
                auto queue = connection->MainQueue();
                if (transfer && Acp2FileTransferSend::validBuffID(buffID) && queue && !connection->ShuttingDown()) {
                    queue->async([weak, testSessionID, testID, transfer, size, index] {
                        if (auto c = weak.lock(); c && !c->ShuttingDown())
                            c->startTestSendFile(testSessionID, testID, transfer, static_cast<uint32_t>(size), index);
                        else
                            transfer->cleanup();
                    });
                    break;
                }
                if (transfer) transfer->cleanup();
                debugLog("%s:%d ERROR: Unable to get bufferTransferID for session(%u)!\n", "_HandleTestCmdSendFile",
                         __LINE__, testSessionID);
                connection.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!gone) ++started;
        }
        Acp2CoreLog(Level::Default, "%s:%d Started %u transfers for session(%u)\n", "_HandleTestCmdSendFile", __LINE__,
                    started, testSessionID);
    });
}

namespace {

// What the "sfsetup" frame carries until it has gone out: the transfer to
// start then, and its file's size and index.
struct TestSendFileStart {
    std::shared_ptr<Acp2FileTransferSend> transfer;
    uint32_t size;
    uint32_t index;
    bool started = false;
};

void testSendFileFrameSent(Acp2Link_st *, void *context) {
    auto *start = static_cast<TestSendFileStart *>(context);
    if (!start || start->started) return;
    start->started = true;
    // size bytes counting up, the first four the index, big-endian.
    auto file = std::make_shared<platform::Bytes>(start->size);
    for (uint32_t i = 0; i < start->size; ++i) (*file)[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 4; ++i) (*file)[i] = static_cast<uint8_t>(start->index >> (24 - 8 * i));
    if (!start->transfer->sendFile(std::move(file))) start->transfer->cleanupAsyncOnMainQueue();
}

void testSendFileFrameReleased(Acp2Link_st *, void *context) {
    auto *start = static_cast<TestSendFileStart *>(context);
    if (!start) return;
    // A frame that never went out leaves a transfer that must give its ID back.
    if (!start->started) start->transfer->cleanupAsyncOnMainQueue();
    delete start;
}

}  // namespace

void Acp2ConnectionImpl::startTestSendFile(uint8_t testSessionID, uint8_t testID,
                                           std::shared_ptr<Acp2FileTransferSend> transfer, uint32_t size,
                                           uint32_t index) {
    if (!transfer) return;
    const uint8_t buffID = transfer->buffID();
    char text[20];
    const int n = std::snprintf(text, sizeof text, "sfsetup %u", static_cast<unsigned>(buffID));
    debugLog("%s:%d Start transfer for session(%u), transferID=%u\n", __func__, __LINE__, testSessionID, buffID);
    int sent = 0;
    {
        std::lock_guard lock(serviceTestsMutex_);
        auto it = _serviceTests.find(testSessionID);
        if (it != _serviceTests.end() && Acp2Link() == it->second->link) {
            // The link hands the record to one of the two callbacks, the
            // released one always, also when queueing fails.
            auto *start = new TestSendFileStart{std::move(transfer), size, index};
            sent = Acp2TestSessionSend(it->second.get(), kFrameCommand, testID, reinterpret_cast<uint8_t *>(text),
                                       static_cast<uint32_t>(n + 1), &testSendFileFrameSent, start,
                                       &testSendFileFrameReleased);
        }
    }
    if (!sent) {
        debugLog("%s:%d Failed to start transfer for session(%u), transferID=%u\n", __func__, __LINE__, testSessionID,
                 buffID);
        if (transfer) transfer->cleanupAsyncOnMainQueue();
    }
}

// --- The test transfers' delegate operations ---

namespace {

const char *sentWord(int state) {
    switch (state) {
        case kAcp2FileTransferStateSetup: return "SETUP";
        case kAcp2FileTransferStatePauseSend: return "PAUSE";
        case kAcp2FileTransferStateCancelSend: return "CANCEL";
        case kAcp2FileTransferStateWaitStatus: return "WAIT STATUS";
        case kAcp2FileTransferStateFinishSend: return "SUCCESS";
        case kAcp2FileTransferStateFailSend: return "FAIL";
        default: return nullptr;
    }
}

const char *recvWord(int state) {
    switch (state) {
        case kAcp2FileTransferStateSetup: return "SETUP";
        case kAcp2FileTransferStatePauseRecv: return "PAUSE";
        case kAcp2FileTransferStateCancelRecv: return "CANCEL";
        case kAcp2FileTransferStateFinishRecv: return "SUCCESS";
        case kAcp2FileTransferStateFailRecv: return "FAIL";
        default: return nullptr;
    }
}

}  // namespace

void Acp2ConnectionImpl::fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (!transfer || _shuttingDown) return;
    const int state = transfer->state();
    if (const char *word = sentWord(state))
        Acp2CoreLog(Level::Default, "%s:%d %s servBuffer=%hhx buffID=%d state=%d userInfo=%hhx\n", "__testSentFileCB",
                    __LINE__, word, lowByte(transfer.get()), transfer->buffID(), state, lowByte(this));
    if (state != kAcp2FileTransferStateCancelSend && state != kAcp2FileTransferStateFinishSend &&
        state != kAcp2FileTransferStateFailSend)
        return;
    // Ended: out of the manager now; the transfer cleans itself up after this call.
    auto manager = fileTransferManager();
    if (manager && manager->findTransferForBuffID(transfer->buffID()) == transfer) transfer->cancel();
    transfer->cleanupAsyncOnMainQueue();
}

bool Acp2ConnectionImpl::fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) {
    if (!transfer) return false;
    Acp2CoreLog(Level::Default, "%s:%d fileSend=%hhx buffID=%d state=%d\n", __func__, __LINE__,
                lowByte(transfer.get()), transfer->buffID(), transfer->state());
    if (auto queue = MainQueue()) queue->async([transfer] { transfer->cancel(); });
    return false;
}

void Acp2ConnectionImpl::fileTransferRecvDidGetBuffSoFarOutOf(const std::shared_ptr<Acp2FileTransferRecv> &transfer,
                                                              const platform::Bytes &buff, uint64_t soFar,
                                                              uint64_t outOf) {
    if (!transfer || _shuttingDown) return;
    const int state = transfer->state();
    Acp2CoreLog(Level::Debug, "%s:%d buffID=%d state=%d got %zu bytes, %llu of %llu\n", "__testRecvFileCB", __LINE__,
                transfer->buffID(), state, buff.size(), static_cast<unsigned long long>(soFar),
                static_cast<unsigned long long>(outOf));
}

void Acp2ConnectionImpl::fileTransferRecvDidFinish(const std::shared_ptr<Acp2FileTransferRecv> &transfer, bool) {
    if (!transfer || _shuttingDown) return;
    const int state = transfer->state();
    if (const char *word = recvWord(state))
        Acp2CoreLog(Level::Default, "%s:%d %s servBuffer=%hhx buffID=%d state=%d userInfo=%hhx\n", "__testRecvFileCB",
                    __LINE__, word, lowByte(transfer.get()), transfer->buffID(), state, lowByte(this));
    if (state != kAcp2FileTransferStateCancelRecv && state != kAcp2FileTransferStateFinishRecv &&
        state != kAcp2FileTransferStateFailRecv)
        return;
    // Only this receive: a later "rf" may have replaced it already. The
    // transfer answers the accessory and cleans itself up after this call.
    dropTestRecvFile(transfer);
}

bool Acp2ConnectionImpl::fileTransferRecvDidTimeout(const std::shared_ptr<Acp2FileTransferRecv> &transfer) {
    if (!transfer) return false;
    Acp2CoreLog(Level::Default, "%s:%d fileSend=%hhx buffID=%d state=%d\n", __func__, __LINE__,
                lowByte(transfer.get()), transfer->buffID(), transfer->state());
    dropTestRecvFile(transfer);
    if (auto queue = MainQueue()) queue->async([transfer] { transfer->cleanup(); });
    return true;
}

}  // namespace accessory
