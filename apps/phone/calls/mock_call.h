#pragma once
// A call whose visible properties a user-interface test sets, to show the
// call screens without a real call, and the snapshot of such calls. Each
// property answers the value set on it when it is set (not empty, not
// zero, true) and the proxy call's own otherwise, so a zero cannot hide a
// value the call has.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/phone/calls/call_configuration.h"
#include "platform/telephony/call.h"

namespace apps {

class TPHMockTUProxyCall : public platform::telephony::TUProxyCall {
  public:
    TPHMockTUProxyCall() = default;
    explicit TPHMockTUProxyCall(const platform::telephony::TUCall &base) : TUProxyCall(base) {}

    bool mockIsOutgoing() const { return _mockOutgoing; }
    void setMockOutgoing(bool v) { _mockOutgoing = v; }
    bool mockIsSOS() const { return _mockSOS; }
    void setMockSOS(bool v) { _mockSOS = v; }
    const std::string &mockDisplayName() const { return _mockDisplayName; }
    void setMockDisplayName(std::string v) { _mockDisplayName = std::move(v); }
    int32_t mockService() const { return _mockService; }
    void setMockService(int32_t v) { _mockService = v; }
    const std::string &mockDestinationID() const { return _mockDestinationID; }
    void setMockDestinationID(std::string v) { _mockDestinationID = std::move(v); }
    int32_t mockDisconnectedReason() const { return _mockDisconnectedReason; }
    void setMockDisconnectedReason(int32_t v) { _mockDisconnectedReason = v; }
    int32_t mockStatus() const { return _mockStatus; }
    void setMockStatus(int32_t v) { _mockStatus = v; }
    const std::optional<TUDialRequest> &mockDialRequestForRedial() const { return _mockDialRequestForRedial; }
    void setMockDialRequestForRedial(std::optional<TUDialRequest> v) { _mockDialRequestForRedial = std::move(v); }
    // Seconds since the reference date (1 January 2001).
    double mockStartTime() const { return _mockStartTime; }
    void setMockStartTime(double v) { _mockStartTime = v; }

    bool isOutgoing() const override;
    bool isSOS() const override;
    std::string displayName() const override;
    int service() const override;
    std::string destinationID() const override;
    int disconnectedReason() const override;
    int status() const override;
    std::optional<TUDialRequest> dialRequestForRedial() const override;
    double startTime() const override;

  private:
    bool _mockOutgoing = false;
    bool _mockSOS = false;
    std::string _mockDisplayName;
    int32_t _mockService = 0;
    std::string _mockDestinationID;
    int32_t _mockDisconnectedReason = 0;
    int32_t _mockStatus = 0;
    std::optional<TUDialRequest> _mockDialRequestForRedial;
    double _mockStartTime = 0;
};

}  // namespace apps
