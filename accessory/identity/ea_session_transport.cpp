#include "accessory/identity/ea_session_transport.h"

#include <utility>

#include "accessory/identity/ea_client.h"
#include "accessory/session/logging.h"
#include "platform/devreg/ea_interface.h"
#include "platform/dispatch/queue.h"

namespace accessory {
namespace {

using platform::log::Level;
namespace devreg = platform::devreg;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

}  // namespace

// --- Creation and closing ---

std::shared_ptr<Acp2SessionEATransport> Acp2SessionEATransport::create(std::shared_ptr<ACPEAClient> client,
                                                                       std::shared_ptr<Acp2Connection> connection,
                                                                       uint8_t protocolID, uint64_t deviceID,
                                                                       std::string protocolName) {
    return createStarted<Acp2SessionEATransport>("Acp2SessionEATransport", std::move(client), std::move(connection), protocolID, deviceID,
                                   std::move(protocolName));
}

Acp2SessionEATransport::Acp2SessionEATransport(Private, std::shared_ptr<ACPEAClient> client,
                                               std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                               uint64_t deviceID, std::string protocolName)
    : Acp2EASessionBuffered(std::move(client), std::move(connection), protocolID, "Acp2SessionEATransport",
                            [] { return std::make_shared<EAProtocolTransportBuffer>(kBufferSize); }),
      deviceRegistryID_(deviceID),
      protocolName_(std::move(protocolName)) {}

bool Acp2SessionEATransport::start() {
    if (deviceRegistryID_ != 0)
        eaProtocolService_ =
            devreg::IOServiceGetMatchingService(devreg::kIOMasterPortDefault, devreg::IORegistryEntryIDMatching(deviceRegistryID_));
    if (eaProtocolService_) {
        const devreg::IOReturn result =
            devreg::IOServiceOpen(eaProtocolService_, devreg::kEAInterfaceUserClientType, &eaProtocolConnect_);
        if (result != devreg::kIOReturnSuccess)
            fail("%s:%s-%d ERROR - result = 0x%X", "Acp2SessionEATransport", __func__, __LINE__,
                 static_cast<unsigned>(result));
        eaProtocolNotificationPort_ = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
        // Notifications are only handed on: the receives run on the session thread.
        devreg::IONotificationPortSetDispatchQueue(
            eaProtocolNotificationPort_, platform::dispatch::Queue::createSerial("com.ovrin.accylinkd.eaTransport"));
        devreg::IONotificationPortSetAsyncHandler(
            eaProtocolNotificationPort_,
            [weak = std::weak_ptr(shared_from_this()), inbox = inbox()](uint64_t, uint32_t type,
                                                                        const std::vector<uint64_t> &arguments,
                                                                        const platform::Bytes &) {
                if (type != devreg::kEAInterfaceDataMessage) return;
                const auto status = static_cast<devreg::IOReturn>(arguments.empty() ? 0 : arguments[0]);
                inbox->perform([weak, status] {
                    if (auto self = std::dynamic_pointer_cast<Acp2SessionEATransport>(weak.lock()))
                        self->receiveCallback(status);
                });
            });
    }
    return startThread();
}

Acp2SessionEATransport::~Acp2SessionEATransport() {
    closeDataPipes();
    if (eaProtocolConnect_) devreg::IOServiceClose(std::exchange(eaProtocolConnect_, 0));
    if (eaProtocolNotificationPort_) devreg::IONotificationPortDestroy(std::exchange(eaProtocolNotificationPort_, nullptr));
    if (eaProtocolService_) devreg::IOObjectRelease(std::exchange(eaProtocolService_, 0));
}

bool Acp2SessionEATransport::closeDataPipes() {
    stopThread();
    note("%s closeDataPipes succeeded", "Acp2SessionEATransport");
    return true;
}

void Acp2SessionEATransport::shuttingDownSession() {
    closeDataPipes();
    Acp2EASession::shuttingDownSession();
}

// On the session thread, from here on.

void Acp2SessionEATransport::closeOnThread() {
    if (eaProtocolConnect_) devreg::IOServiceClose(std::exchange(eaProtocolConnect_, 0));
    if (eaProtocolNotificationPort_) devreg::IONotificationPortDestroy(std::exchange(eaProtocolNotificationPort_, nullptr));
    if (eaProtocolService_) devreg::IOObjectRelease(std::exchange(eaProtocolService_, 0));
}

// --- Opening the directions ---

void Acp2SessionEATransport::_openPipeToApp() {
    note("Open pipe to app");
    perform([this] { registerEAReadCB(); });
}

void Acp2SessionEATransport::_openPipeFromApp() {
    note("Open pipe from app");
    perform([this] {
        note("Enable read callback on socket");
        enableReadEvent();
    });
}

void Acp2SessionEATransport::registerEAReadCB() {
    const devreg::IOReturn result =
        eaProtocolConnect_ ? devreg::IOConnectSetNotificationPort(eaProtocolConnect_, devreg::kEAInterfaceDataMessage,
                                                                  eaProtocolNotificationPort_, 0)
                           : devreg::kIOReturnNotOpen;
    if (result != devreg::kIOReturnSuccess) {
        fail("%s::%u ERROR - 0x%x", __func__, __LINE__, static_cast<unsigned>(result));
        return;
    }
    receiveRegistered_ = true;
    // What the accessory sent before anyone listened would otherwise wait
    // for its next notification.
    receiveCallback(devreg::kIOReturnSuccess);
}

// --- Accessory to app ---

void Acp2SessionEATransport::receiveCallback(devreg::IOReturn status) {
    if (status != devreg::kIOReturnSuccess)
        fail("%s:%s-%d ERROR - result = 0x%X", "Acp2SessionEATransport", __func__, __LINE__,
             static_cast<unsigned>(status));
    receiveStarved_ = false;
    for (;;) {
        Buffer buffer = dequeueReadBuffer();
        if (!buffer) {
            // The rest waits in the interface until buffers come back.
            receiveStarved_ = true;
            return;
        }
        size_t length = 0;
        if (status == devreg::kIOReturnSuccess) {
            length = buffer->writeSpaceRemaining();
            status = devreg::IOConnectCallStructMethod(eaProtocolConnect_, devreg::kEAInterfaceReceiveSelector, nullptr, 0,
                                                       buffer->writePtr(), &length);
            if (status != devreg::kIOReturnSuccess) length = 0;
        }
        buffer->setError(status);
        readComplete(buffer, static_cast<uint32_t>(length));
        if (length == 0) return;
    }
}

void Acp2SessionEATransport::readComplete(const Buffer &buffer, uint32_t length) {
    if (buffer->error() != 0) {
        fail("%s:%s ERROR - reading data from EA interface, %d", "Acp2SessionEATransport", __func__, buffer->error());
        enqueueReadBuffer(buffer);
        enableWriteEvent();
        return;
    }
    buffer->moveWritePtr(length);
    dataForAppArray_.push_back(buffer);
    writeSessionDataToApp();
}

void Acp2SessionEATransport::dataWrittenToApp(bool freed) {
    // A receive pass that ran out of buffers left data in the interface.
    if (freed && receiveStarved_ && receiveRegistered_) receiveCallback(devreg::kIOReturnSuccess);
}

// --- App to accessory ---

void Acp2SessionEATransport::writeEASessionData(const Buffer &buffer) {
    if (buffer->writeAttempts() > 0 && buffer->dataLength() > 0) {
        buffer->attemptWrite();
        buffer->setError(devreg::IOConnectCallStructMethod(eaProtocolConnect_, devreg::kEAInterfaceSendSelector,
                                                           buffer->readPtr(), buffer->dataLength(), nullptr, nullptr));
    }
    writeComplete(buffer, 0);
}

void Acp2SessionEATransport::writeComplete(const Buffer &buffer, uint32_t length) {
    buffer->moveReadPtr(length);
    if (buffer->error() != 0) {
        if (buffer->writeAttempts() > 0) {
            writeEASessionData(buffer);
            return;
        }
        fail("Write error: 0x%x", static_cast<unsigned>(buffer->error()));
    }
    enqueueWriteBuffer(buffer);
}

}  // namespace accessory
