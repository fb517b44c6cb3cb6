#pragma once
// Wireless pairing: the PIN exchange of a network host driven through the
// pairing library from CUPairingCreate and CUPairingVerify, the sealed
// one-shot messages under the exchange's keys (GetValueCU, PairCU), and
// EnableWirelessPairing, which opens or closes pairing over the network.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/value/value.h"

namespace platform::srppairing {
class PairingSession;
}

namespace sys {

struct connection_context;
struct hostgate_daemon;

// The PIN exchange of one host connection.
class HostgateSRPState {
  public:
    // Null when it cannot be made.
    static std::shared_ptr<HostgateSRPState> create();
    void invalidate();

    int retval() const;
    void setRetval(int retval);
    std::shared_ptr<platform::srppairing::PairingSession> pairingSession() const;
    void setPairingSession(std::shared_ptr<platform::srppairing::PairingSession> session);
    bool pairingSessionStarted() const;
    void setPairingSessionStarted(bool started);
    platform::Value srpResponse() const;
    void setSrpResponse(platform::Value response);
    platform::dispatch::Semaphore &sem() { return sem_; }

    // The extended response the started session's callbacks share.
    void setExtendedEntry(const std::string &key, platform::Value value);
    void resetExtendedResponse();

    // The keys and nonces of sealed messages are fixed per session, so each
    // direction carries one message per session; a host starts a new
    // exchange ("Flags") for the next.
    bool takeOneShotOpen();
    bool takeOneShotSeal();

  private:
    mutable std::mutex lock_;
    int retval_ = 0;
    std::shared_ptr<platform::srppairing::PairingSession> session_;
    bool started_ = false;
    platform::Value srpResponse_ = platform::Value::dictionary();
    platform::Value extendedResponse_ = platform::Value::dictionary();
    bool opened_ = false, sealed_ = false;
    platform::dispatch::Semaphore sem_{0};
};

// CUPairingCreate (create) and CUPairingVerify: one step of the exchange.
void handle_cupairingdriver(bool create, connection_context *ctx, const std::shared_ptr<HostgateSRPState> &state,
                            const platform::Value &message);

// The dictionary a host sealed under the session's host-to-device key, or
// nothing; the device's answer sealed under the device-to-host key.
std::optional<platform::Value> doDecryptCUOneShotMessage(const platform::srppairing::PairingSession *session,
                                                         const platform::Value *message);
std::optional<platform::Bytes> doEncryptCUOneShotMessage(const platform::srppairing::PairingSession *session,
                                                         const platform::Value &dictionary);

void handle_get_valuecu(connection_context *ctx, const platform::Value &message, const std::string *label,
                        hostgate_daemon *server, HostgateSRPState *state);
void handle_enable_wireless_pairing(connection_context *ctx, hostgate_daemon *server, const platform::Value &message);

bool advertise_wireless_pairing(hostgate_daemon *server);
bool stop_advertising_wireless_pairing(hostgate_daemon *server);

}  // namespace sys
