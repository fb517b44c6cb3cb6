#pragma once
// The app-protocol session whose data travels on an accessory's own
// transport: an app-protocol interface of the device registry, named by its
// registry entry ID. Bytes move between the app's socket and the interface
// in 8 buffers of 1024 bytes each way (Acp2EASessionBuffered); interface
// notifications are handed to the session thread.

#include <cstdint>
#include <memory>
#include <string>

#include "accessory/identity/ea_session_buffered.h"
#include "platform/devreg/devreg.h"

namespace accessory {

class Acp2SessionEATransport : public Acp2EASessionBuffered {
  public:
    static constexpr uint32_t kBufferSize = 1024;

    static std::shared_ptr<Acp2SessionEATransport> create(std::shared_ptr<ACPEAClient> client,
                                                          std::shared_ptr<Acp2Connection> connection,
                                                          uint8_t protocolID, uint64_t deviceID,
                                                          std::string protocolName);
    ~Acp2SessionEATransport() override;

    // Ends the thread and everything it holds; always true.
    bool closeDataPipes() override;
    void shuttingDownSession() override;
    platform::devreg::io_connect_t _getEAConnect() const { return eaProtocolConnect_; }
    uint64_t deviceRegistryID() const { return deviceRegistryID_; }

    struct Private {};
    Acp2SessionEATransport(Private, std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                           uint8_t protocolID, uint64_t deviceID, std::string protocolName);

  protected:
    void _openPipeToApp() override;
    void _openPipeFromApp() override;

  private:
    bool start() override;
    void writeToAccessory(const Buffer &buffer) override { writeEASessionData(buffer); }
    void dataWrittenToApp(bool freed) override;
    void closeOnThread() override;
    void writeEASessionData(const Buffer &buffer);
    void writeComplete(const Buffer &buffer, uint32_t length);
    void registerEAReadCB();
    void receiveCallback(platform::devreg::IOReturn status);
    void readComplete(const Buffer &buffer, uint32_t length);

    // The session thread's alone after creation.
    bool receiveRegistered_ = false;
    bool receiveStarved_ = false;
    uint64_t deviceRegistryID_ = 0;
    std::string protocolName_;
    platform::devreg::io_service_t eaProtocolService_ = 0;
    platform::devreg::io_connect_t eaProtocolConnect_ = 0;
    platform::devreg::IONotificationPortRef eaProtocolNotificationPort_;
};

}  // namespace accessory
