/*
 * Keeps the books of an app-protocol session: its ID, its client's session count, the count of
 * wired sessions and the one sleep assertion these share. Construction enters a session in those
 * books and shuttingDownSession takes it out again; the destructor only closes descriptors, so a
 * constructed session has to be shut down as well. Requests to open a pipe before the app's socket
 * exists are remembered and replayed by appConnected. The session list finds sessions by ID,
 * client or protocol, and the status handler and the identification check act on what the
 * accessory sends. ProcessState has its own mutex, while pipeMutex_ guards each session's sockets
 * and pending flags.
 */
#include "accessory/identity/ea_session.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "accessory/identity/ea_client.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/identification_info.h"
#include "accessory/identity/identification_verdicts.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "accessory/session/message.h"
#include "accessory/session/param.h"
#include "accessory/session/port.h"
#include "accessory/session/session.h"
#include "platform/accessoryfw/accessory_framework.h"
#include "platform/devreg/power.h"

namespace accessory {
namespace {

using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

// The session-ID counter, the wired count and the sleep assertion are one
// process-wide state, changed from IPC queues, connection teardown and the
// status handler alike.
struct ProcessState {
    std::mutex mutex;
    // Last ID handed out; it starts at 0, so the first session of the process gets 1.
    uint32_t counter = 0;
    uint32_t wired = 0;
    // Kept apart from the wired count because creating or releasing the assertion can fail, which
    // leaves the two out of step.
    bool assertionHeld = false;
    platform::devreg::IOPMAssertionID assertionID = 0;
};
// Allocated once and never deleted, so a session that ends while the process is exiting still
// finds a live mutex.
ProcessState &state() {
    static auto *s = new ProcessState;
    return *s;
}

bool portIsWireless(int32_t type) {
    return type == kAcp2PortTypeBluetooth || type == kAcp2PortTypeBluetoothLE || type == kAcp2PortTypeClientPort;
}

}  // namespace

Acp2EASession::Acp2EASession(std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                             uint8_t protocolID)
    : client_(std::move(client)), connection_(std::move(connection)), protocolID_(protocolID) {
    connectionID_ = connection_ ? connection_->ConnectionID() : 0;
    auto port = connection_ ? connection_->port() : nullptr;
    // -1 matches none of the wireless types, so a session without a connection or port is counted
    // as wired.
    const int32_t portType = port ? port->PortType() : -1;
    isWirelessSession_ = portIsWireless(portType);
    bool takeAssertion = false;
    {
        auto &s = state();
        std::lock_guard lock(s.mutex);
        // IDs travel as 16 bits and wrap through 0: after 0xFFFE comes 0xFFFF, then 0x10000
        // exceeds the limit and the counter restarts at 0.
        s.counter = s.counter + 1 > 0xFFFF ? 0 : s.counter + 1;
        sessionID_ = static_cast<uint16_t>(s.counter);
        if (!isWirelessSession_) {
            ++s.wired;
            // Only the step from no wired session to one asks for the assertion. If an earlier
            // release failed, assertionHeld is still set and the old assertion serves again
            // instead of a second one being created.
            if (s.wired == 1 && !s.assertionHeld) {
                platform::devreg::IOPMAssertionID id = 0;
                if (platform::devreg::IOPMAssertionCreateWithName(platform::devreg::kIOPMAssertionTypeNoIdleSleep,
                                                                  platform::devreg::kIOPMAssertionLevelOn,
                                                                  kEASessionAssertionName, &id) == 0) {
                    s.assertionHeld = true;
                    s.assertionID = id;
                    takeAssertion = true;
                } else {
                    fail("ERROR - %s:%s - %d couldn't take sleep assertion", "Acp2EASession", __func__, __LINE__);
                }
            }
        }
    }
    note("%s:%s client=%@ connection=%hhx protocolID=%d sessionID=%d", "Acp2EASession", "initWithClient",
         client_ ? client_->description() : std::string("(null)"), static_cast<unsigned>(connectionID_ & 0xFF),
         protocolID_, sessionID_);
    // A missing accessory is only logged; the session is built and counted all the same.
    if (!Acp2EAManager::sharedManager().accessoryForConnection(connection_))
        fail("ERROR - %s:%s - %d couldn't find accessory for connectionID=0x%x", "Acp2EASession", "initWithClient",
             __LINE__, connectionID_);
    // Paired with the decrease in shuttingDownSession, not with the destructor.
    if (client_) client_->increaseSessionRefCount();
    if (takeAssertion) note("ea session power assertion (%u) taken", state().assertionID);
}

// Closes what is still open but leaves the socket's path in place; closeDataPipes is the call that
// also unlinks it.
Acp2EASession::~Acp2EASession() {
    std::lock_guard lock(pipeMutex_);
    if (_listenSock >= 0) ::close(_listenSock);
    if (_sock >= 0) ::close(_sock);
}

void Acp2EASession::shuttingDownSession() {
    {
        std::lock_guard lock(pipeMutex_);
        // The flag is tested and set under one lock, so of two concurrent callers just one goes on
        // and the client and wired counts drop once per session.
        if (shutDown_) return;
        shutDown_ = true;
    }
    if (client_) client_->decreaseSessionRefCount();
    note("%s:%s clientID=%@ connectionID=0x%x protocolID=%d sessionID=%d", "Acp2EASession", __func__,
         client_ ? Acp2EAManager::stringForClientID(client_->clientID()) : std::string("(null)"), connectionID_,
         protocolID_, sessionID_);
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (!isWirelessSession_ && s.wired > 0) --s.wired;
    // The last wired session out releases the assertion. With two wired sessions the first
    // shutdown leaves 1 and returns here, and the second reaches 0 and goes on.
    if (s.wired != 0) return;
    if (s.assertionHeld) {
        if (platform::devreg::IOPMAssertionRelease(s.assertionID) == 0) {
            // Cleared only after a successful release. On failure the flag and ID stay, so a later
            // shutdown that finds no wired session tries again.
            s.assertionHeld = false;
            note("ea session power assertion released");
        } else {
            fail("ERROR - %s:%s - %d couldn't release sleep assertion", "Acp2EASession", __func__, __LINE__);
        }
    }
}

bool Acp2EASession::openPipeToApp() {
    {
        std::lock_guard lock(pipeMutex_);
        // No app has been accepted yet, so the wish is only noted and appConnected carries it out.
        // True therefore means opened or pending.
        if (_sock == -1) {
            _openPipeToAppAfterAccept = true;
            return true;
        }
    }
    // The hook is called with pipeMutex_ released, since that mutex is not recursive and an
    // override may need it.
    _openPipeToApp();
    return true;
}

bool Acp2EASession::openPipeFromApp() {
    {
        std::lock_guard lock(pipeMutex_);
        if (_sock == -1) {
            _openPipeFromAppAfterAccept = true;
            return true;
        }
    }
    _openPipeFromApp();
    return true;
}

void Acp2EASession::appConnected() {
    bool to = false, from = false;
    {
        std::lock_guard lock(pipeMutex_);
        // Reading and clearing in one step under the lock means a pending request is replayed
        // once, even if appConnected were called again.
        to = std::exchange(_openPipeToAppAfterAccept, false);
        from = std::exchange(_openPipeFromAppAfterAccept, false);
    }
    if (to) _openPipeToApp();
    if (from) _openPipeFromApp();
}

bool Acp2EASession::closeDataPipes() {
    std::lock_guard lock(pipeMutex_);
    // A listening descriptor means the path still belongs to this session. Once it is closed the
    // field is -1, so a second call neither closes a reused descriptor number nor unlinks
    // anything.
    if (_listenSock >= 0) {
        ::close(std::exchange(_listenSock, -1));
        ::unlink(platform::accessoryfw::AppToAppSocketPath(connectionID_, sessionID_).c_str());
    }
    if (_sock >= 0) ::close(std::exchange(_sock, -1));
    return true;
}

int Acp2EASession::_createListenSocket() {
    if (!platform::accessoryfw::PrepareAppProtocolPipeDirectory()) {
        fail("can't bind to ea address");
        return -1;
    }
    // The path is derived from the connection and session IDs, so closeDataPipes can rebuild it. A
    // leftover file of that name would make bind fail, hence the unlink before it.
    const std::string path = platform::accessoryfw::AppToAppSocketPath(connectionID_, sessionID_);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is kept back, so the name is always terminated. A name that had
    // to be cut is refused by the size test that follows: with the 108 bytes Linux gives sun_path,
    // 107 characters fit and 108 do not.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A socket that does not listen reports a hang-up at once, every time
    // it is waited on: it is no socket for the app, and none is kept.
    if (path.size() >= sizeof addr.sun_path || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        fail("can't bind to ea address");
        ::close(fd);
        return -1;
    }
    // bind has already created the file, so from here on a failure has to unlink it as well as
    // close the descriptor.
    if (::listen(fd, 5) != 0) {
        fail("can't listen to socket");
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

std::string Acp2EASession::description() const {
    return platform::format("<Acp2EASession %p> client=%s connectionID=%d protocolID=%d sessionID=%d",
                            static_cast<const void *>(this), client_ ? client_->description() : std::string("(null)"),
                            connectionID_, protocolID_, sessionID_);
}

uint32_t Acp2EASession::wiredSessionCount() {
    std::lock_guard lock(state().mutex);
    return state().wired;
}
bool Acp2EASession::sleepAssertionHeld() {
    std::lock_guard lock(state().mutex);
    return state().assertionHeld;
}
// Setting 0xFFFF makes the next session wrap to ID 0.
void Acp2EASession::_setSessionIDCounter(uint32_t value) {
    std::lock_guard lock(state().mutex);
    state().counter = value;
}

// --- The session list ---

void Acp2EASessionList::addSessionWithSessionID(std::shared_ptr<Acp2EASession> session, uint16_t sessionID) {
    // The list has no lock of its own, so its callers must keep changes and lookups apart.
    // Replacing an entry only drops the list's reference; it does not shut the old session down.
    if (_acp2SessionMap.count(sessionID)) {
        note("%s::%s %d - replacing a session (sessionID=%d) in the session list", "Acp2EASessionList", __func__,
             __LINE__, sessionID);
        _acp2SessionMap.erase(sessionID);
    }
    _acp2SessionMap[sessionID] = std::move(session);
}

void Acp2EASessionList::removeSessionWithSessionID(uint16_t sessionID) {
    if (_acp2SessionMap.erase(sessionID) == 0)
        note("%s::%s %d - session (sessionID=%d) was not found in the session list", "Acp2EASessionList", __func__,
             __LINE__, sessionID);
}

std::shared_ptr<Acp2EASession> Acp2EASessionList::sessionWithSessionID(uint16_t sessionID) const {
    auto it = _acp2SessionMap.find(sessionID);
    if (it != _acp2SessionMap.end()) return it->second;
    note("%s::%s %d - session (sessionID=%d) was not found in the session list", "Acp2EASessionList", __func__,
         __LINE__, sessionID);
    return nullptr;
}

// The map is walked in ID order, so among several matches the highest session ID wins: of sessions
// 3 and 7 on one protocol, 7 is returned. Entries are dereferenced unchecked, so a null session
// must not be added.
std::shared_ptr<Acp2EASession> Acp2EASessionList::sessionWithProtocolID(uint8_t protocolID) const {
    std::shared_ptr<Acp2EASession> last;
    for (const auto &[id, s] : _acp2SessionMap)
        if (s->protocolID() == protocolID) last = s;
    return last;
}

std::optional<std::vector<std::shared_ptr<Acp2EASession>>> Acp2EASessionList::sessions() const {
    if (_acp2SessionMap.empty()) return std::nullopt;
    // The result holds its own references, so a caller may remove sessions from the list while
    // going through it.
    std::vector<std::shared_ptr<Acp2EASession>> out;
    for (const auto &[id, s] : _acp2SessionMap) out.push_back(s);
    return out;
}

std::optional<std::vector<std::shared_ptr<Acp2EASession>>> Acp2EASessionList::sessionsForClientID(
    uint32_t clientID) const {
    if (_acp2SessionMap.empty()) return std::nullopt;
    std::vector<std::shared_ptr<Acp2EASession>> out;
    for (const auto &[id, s] : _acp2SessionMap)
        if (s->client() && s->client()->clientID() == clientID) out.push_back(s);
    return out;
}

std::optional<std::vector<std::shared_ptr<Acp2EASession>>> Acp2EASessionList::sessionsWithProtocolID(
    uint8_t protocolID) const {
    if (_acp2SessionMap.empty()) return std::nullopt;
    std::vector<std::shared_ptr<Acp2EASession>> out;
    for (const auto &[id, s] : _acp2SessionMap)
        if (s->protocolID() == protocolID) out.push_back(s);
    return out;
}

// --- Messages ---

int Acp2MsgEASessionStatusUpdate(Acp2Message *message, Acp2Session *session) {
    auto connection = session ? session->getAcp2Connection() : nullptr;
    if (!message || !connection) return -1;
    // One above the largest 16-bit ID, so it can't be mistaken for a received one; if it is still
    // there after the loop, the message carried no session ID.
    uint32_t sessionID = 0x10000;
    // Neither of the two statuses handled below, so a message without a status parameter ends in
    // the invalid-status error.
    uint32_t status = 2;
    int err = 0;
    for (const Acp2ParamChild &child : message->getParamArray()) {
        auto *p = std::get_if<std::shared_ptr<Acp2Param>>(&child);
        if (!p || !*p) continue;
        Acp2Param &param = **p;
        if (param.getGrpParamID() == 0) {
            const uint16_t v = param.getParamDataAsU16(&err);
            // err outlives the loop, so one malformed parameter rejects the whole message, even
            // when the session ID was read before it.
            if (err != 0) break;
            sessionID = v;
        } else if (param.getGrpParamID() == 1) {
            const uint8_t v = param.getParamDataAsU8(&err);
            if (err != 0) break;
            status = v;
        } else {
            note("%s:%d Unrecognized param %d", __func__, __LINE__, param.getGrpParamID());
        }
    }
    if (Acp2Platform::GetInstance().ACPLoggingEnabled())
        note("eaSessionID = %d, sessionIDStatus = %d", sessionID, status);
    if (sessionID == 0x10000 || err != 0) {
        fail("%s:%d ERROR - eaSessionID = %d, sessionIDStatus = %d", __func__, __LINE__, sessionID, status);
        return -1;
    }
    auto &manager = Acp2EAManager::sharedManager();
    const auto id = static_cast<uint16_t>(sessionID);
    // The session has to exist on this very connection whatever the status says, so even status 0
    // fails for an unknown ID.
    if (!manager.sessionForAccessoryWithConnectionAndSessionID(connection, id)) {
        fail("%s:%d ERROR - invalid ea Session ID %d, no session currently exists", __func__, __LINE__, sessionID);
        return -1;
    }
    if (status == 0) return 0;
    if (status == 1) {
        manager.closeSessionForConnectionSessionIDNotifyApp(connection, id, true);
        return 0;
    }
    fail("%s:%d ERROR - invalid session ID status %d", __func__, __LINE__, status);
    return -1;
}

// Checks that the declared app protocols and the listed session messages fit together. Returns 0
// when they do, 2 when the message check itself reports 2, the reject reason when messages come
// without protocols, and 1 when a protocol that needs the messages comes without them.
uint32_t checkEAIdentification(const std::shared_ptr<Acp2Connection> &connection, Acp2IdentificationInfo &info) {
    bool seen = false;
    const int status = info.checkIdentificationMsgIDsForMsgIDListWithCountAndMsgsSeen(connection, kAcp2EAProtocolsMsgList, &seen);
    if (status == 2) return 2;
    const auto &protocols = info.eaProtocols();
    if (seen) {
        if (!protocols || protocols->empty()) {
            // Every message of the family is rejected, since without a protocol none of them has
            // anything to refer to.
            for (const Acp2FeatureMsgID &row : kAcp2EAProtocolsMsgList)
                info.rejectMsgIDWithDirectionAndReason(static_cast<uint16_t>(row.msgID), row.direction,
                                                       kAcp2RejectNotValidWithoutAssociatedData);
            return kAcp2RejectNotValidWithoutAssociatedData;
        }
        return 0;
    }
    uint32_t refused = 0;
    if (protocols)
        for (const auto &[id, protocol] : *protocols) {
            if (!protocol) continue;
            // A native transport component or match action 3 lets a protocol do without the
            // session messages. A component ID of 0 counts as none. Of two protocols with
            // components 5 and 0 and other match actions, only the second is rejected.
            if (protocol->nativeTransportComponentID().value_or(0) != 0 || protocol->matchAction() == 3) continue;
            info.addRejectGroupWithIndexAndReason(10, id, kAcp2RejectOptionalMsgNotValidWithoutRequiredMsgs);
            refused = 1;
        }
    return refused;
}

}  // namespace accessory
