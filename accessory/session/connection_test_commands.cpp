// The connection's test sessions and the commands an accessory sends over
// them: frames echoed, the app-protocol session flooded, the link reset.
// They let an accessory reset the link and load the device, so they are
// served only while the preference "Acp2TestSessionsEnabled" (domain
// "com.ovrin.acpd", off when absent) is on, and only once the accessory has
// authenticated. Floods and frames are bounded. The file commands ("rf",
// "sf") are not built yet.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "accessory/identity/authentication_controller.h"
#include "accessory/link/link.h"
#include "accessory/link/run_loop.h"
#include "accessory/link/test_session.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/logging.h"
#include "accessory/session/port_impl.h"
#include "accessory/session/preferences.h"
#include "platform/base/assert.h"

namespace accessory {

namespace {

using platform::log::Level;

constexpr uint8_t kFrameData = 0;
constexpr uint8_t kFrameCommand = 1;
constexpr uint8_t kFrameReplyBit = 0x80;
// The most a flood command may ask the device to send.
constexpr uint64_t kMaxFloodBytes = 1024 * 1024;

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
    std::lock_guard lock(serviceTestsMutex_);
    for (auto &[id, record] : _serviceTests) Acp2TestSessionReset(record.get());
    _serviceTests.clear();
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
            // No vehicle status feature runs on this device: nothing to stop.
            Acp2CoreLog(Level::Default, "%s:%d StopVehicleStatusUpdates: no vehicle status updates", __func__,
                        __LINE__);
        }
        return;
    }
    if (!at(6, "test ")) return;
    if (buffLen >= 14 && at(11, "eaflood ")) {
        handleFlood(link, text.data(), buffLen);
    } else if (buffLen >= 9 && (at(11, "rf ") || at(11, "sf "))) {
        // The file commands are not built on the file transfers yet.
        debugLog("%s:%d ERROR: no FileTransfer session!\n", at(11, "rf ") ? "_HandleTestCmdRecvFile"
                                                                           : "_HandleTestCmdSendFile",
                 __LINE__);
    }
}

}  // namespace accessory
