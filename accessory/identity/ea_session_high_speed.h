#pragma once
// The app-protocol session carried on a USB vendor interface of the
// accessory's own: the device (by registry entry ID) is searched for the
// app-protocol interface whose string is the protocol's name, and bytes
// move between the app's socket and the interface's bulk pipes in 8
// buffers of 128 KiB each way (Acp2EASessionBuffered), with up to 8 reads
// outstanding and each filled buffer written at once. A stalled pipe is
// cleared and the transfer tried again within the buffer's attempts.
//
// Transfers complete on a run loop of the session's own, which only hands
// them to the session thread.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "accessory/identity/ea_session_buffered.h"
#include "platform/devreg/usb.h"

namespace platform::dispatch {
class RunLoop;
}

namespace accessory {

// The buffer of high-speed sessions; its error is the USB status.
class EAUSBBuffer : public EAProtocolTransportBuffer {
  public:
    using EAProtocolTransportBuffer::EAProtocolTransportBuffer;
};

class Acp2SessionHighSpeed : public Acp2EASessionBuffered {
  public:
    static constexpr uint32_t kBufferSize = 0x20000;
    static constexpr uint32_t kWriteNoDataTimeoutMs = 5000;
    static constexpr uint32_t kWriteCompletionTimeoutMs = 15000;

    static std::shared_ptr<Acp2SessionHighSpeed> create(std::shared_ptr<ACPEAClient> client,
                                                        std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                                        uint64_t deviceID, std::string protocolName);
    ~Acp2SessionHighSpeed() override;

    // Ends the thread, clears the pipes' stalls and lets the interface go;
    // always true.
    bool closeDataPipes() override;
    void shuttingDownSession() override;
    uint64_t deviceID() const { return deviceID_; }
    const std::string &protocolName() const { return protocolName_; }

    // The device's app-protocol interface named protocolName; null when none.
    static std::shared_ptr<platform::devreg::USBInterface> _createInterfaceFromUSBID(uint64_t deviceID,
                                                                                     const std::string &protocolName);

    struct Private {};
    Acp2SessionHighSpeed(Private, std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                         uint8_t protocolID, uint64_t deviceID, std::string protocolName);

  protected:
    void _openPipeToApp() override;
    void _openPipeFromApp() override;

  private:
    bool start() override;
    void openInterface();
    void writeToAccessory(const Buffer &buffer) override { writeUSBData(buffer); }
    void dataWrittenToApp(bool) override { readSessionDataFromUSB(); }
    void closeOnThread() override;
    void readSessionDataFromUSB();
    void readComplete(const Buffer &buffer, uint32_t length);
    void writeUSBData(const Buffer &buffer);
    void writeComplete(const Buffer &buffer, uint32_t length);
    platform::devreg::IOReturn clearPipeStall(uint8_t pipe);
    // A completion for the session thread.
    platform::devreg::USBCompletion completion(const Buffer &buffer, bool read);

    uint64_t deviceID_ = 0;
    std::string protocolName_;
    // The session thread's alone after creation.
    std::shared_ptr<platform::devreg::USBInterface> usbInterface_;
    std::shared_ptr<platform::devreg::USBEventSource> usbRls_;
    uint8_t inPipe_ = 0;
    uint8_t outPipe_ = 0;
    bool readsOpen_ = false;
    // Where completions arrive.
    std::thread completionThread_;
    platform::dispatch::RunLoop *completionLoop_ = nullptr;
};

}  // namespace accessory
