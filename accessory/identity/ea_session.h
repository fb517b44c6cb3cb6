#pragma once
// App-protocol sessions: one client app joined to one app protocol of one
// connected accessory. The app sees a local stream socket; the session kind
// moves the bytes between it and the accessory. The base class holds the
// session's identity, the process-wide session-ID counter, the client's
// session count, the count of wired sessions and the sleep assertion they
// hold. Sessions are made and closed by the app-protocol manager.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/session/connection.h"

namespace accessory {

class ACPEAClient;
class Acp2Message;
class Acp2IdentificationInfo;

inline constexpr uint16_t kAcp2MsgStartEASession = 0xEA00;
inline constexpr uint16_t kAcp2MsgStopEASession = 0xEA01;
inline constexpr uint16_t kAcp2MsgEASessionStatusUpdate = 0xEA03;
inline constexpr const char *kEASessionAssertionName = "com.ovrin.acpd.ea-session-open";

class Acp2EASession : public std::enable_shared_from_this<Acp2EASession> {
  public:
    virtual ~Acp2EASession();
    Acp2EASession(const Acp2EASession &) = delete;
    Acp2EASession &operator=(const Acp2EASession &) = delete;

    // Ends the session's bookkeeping (client count, power need, assertion);
    // kinds extend it and call it last. Runs once.
    virtual void shuttingDownSession();
    bool openPipeToApp();
    bool openPipeFromApp();
    // Closes the listening socket and the app's socket.
    virtual bool closeDataPipes();
    // Accessory bytes for the app (link-carried sessions).
    virtual void sendEABufferDataToApp(const uint8_t *data, uint32_t length) {
        (void)data;
        (void)length;
    }

    const std::shared_ptr<ACPEAClient> &client() const { return client_; }
    const std::shared_ptr<Acp2Connection> &connection() const { return connection_; }
    uint32_t connectionID() const { return connectionID_; }
    uint8_t protocolID() const { return protocolID_; }
    uint16_t sessionID() const { return sessionID_; }
    bool isWirelessSession() const { return isWirelessSession_; }
    std::string description() const;

    // --- Process-wide state, for tests and the daemon's status ---
    static uint32_t wiredSessionCount();
    static bool sleepAssertionHeld();
    // Sets the counter so the next session gets value + 1 (tests).
    static void _setSessionIDCounter(uint32_t value);

  protected:
    // The base initialiser: assigns the session ID and counts the session.
    Acp2EASession(std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection, uint8_t protocolID);
    virtual void _openPipeToApp() {}
    virtual void _openPipeFromApp() {}
    // A socket listening at the session's path, -1 when it cannot be made.
    int _createListenSocket();
    // Called once the app's socket is accepted: pending directions open.
    void appConnected();

    std::shared_ptr<ACPEAClient> client_;
    std::shared_ptr<Acp2Connection> connection_;
    uint32_t connectionID_ = 0;
    uint8_t protocolID_ = 0;
    uint16_t sessionID_ = 0;
    std::mutex pipeMutex_;
    int _listenSock = -1;
    int _sock = -1;
    bool _openPipeToAppAfterAccept = false;
    bool _openPipeFromAppAfterAccept = false;
    bool isWirelessSession_ = false;
    bool shutDown_ = false;
};

// The sessions of one accessory by session ID.
class Acp2EASessionList {
  public:
    void addSessionWithSessionID(std::shared_ptr<Acp2EASession> session, uint16_t sessionID);
    void removeSessionWithSessionID(uint16_t sessionID);
    std::shared_ptr<Acp2EASession> sessionWithSessionID(uint16_t sessionID) const;
    std::shared_ptr<Acp2EASession> sessionWithProtocolID(uint8_t protocolID) const;
    // None while the list is empty; else the matches, possibly none.
    std::optional<std::vector<std::shared_ptr<Acp2EASession>>> sessions() const;
    std::optional<std::vector<std::shared_ptr<Acp2EASession>>> sessionsForClientID(uint32_t clientID) const;
    std::optional<std::vector<std::shared_ptr<Acp2EASession>>> sessionsWithProtocolID(uint8_t protocolID) const;

  private:
    std::map<uint16_t, std::shared_ptr<Acp2EASession>> _acp2SessionMap;
};

// Dispatch-table handler of 0xEA03.
int Acp2MsgEASessionStatusUpdate(Acp2Message *message, Acp2Session *session);
// The family's identification check.
uint32_t checkEAIdentification(const std::shared_ptr<Acp2Connection> &connection, Acp2IdentificationInfo &info);

}  // namespace accessory
