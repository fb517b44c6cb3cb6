#pragma once
// The telephony daemon's side of the cellular helpers: connect to a
// helper's bootstrap service with the connect routine (4792174), handing it
// a port whose death tells the helper this client is gone, and get a
// session port of one's own to send the helper's routines to.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/mig/bootstrap.h"
#include "platform/mig/message.h"
#include "platform/mig/port.h"

namespace platform::telephony {

inline constexpr uint32_t kHelperConnectRoutine = 4792174;

class HelperSession {
  public:
    // Connects; null with the helper's (or the send's) code in *code.
    static std::unique_ptr<HelperSession> connect(const std::string &serviceName, mig::KernReturn *code = nullptr,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // A routine on the session port: the reply, or none with the code.
    std::optional<mig::Message> call(const mig::Message &request, mig::KernReturn *code = nullptr,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::shared_ptr<mig::SendRight> &sessionPort() const { return session_; }

    HelperSession(std::shared_ptr<mig::SendRight> session, FileDescriptor deathPort)
        : session_(std::move(session)), deathPort_(std::move(deathPort)) {}

  private:
    std::shared_ptr<mig::SendRight> session_;
    // Our end of the port the helper watches: closed with this session or
    // this process.
    FileDescriptor deathPort_;
};

// The connect request as the daemon sends it, with the given death port.
mig::Message makeHelperConnectRequest(std::shared_ptr<mig::SendRight> deathPort);

}  // namespace platform::telephony
