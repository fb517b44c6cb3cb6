#include "accessory/identity/ea_session_high_speed.h"

#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "accessory/identity/ea_usb_vendor_interfaces.h"
#include "accessory/session/logging.h"
#include "platform/dispatch/runloop.h"

namespace accessory {
namespace {

using platform::log::Level;
namespace devreg = platform::devreg;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
void fail(const char *fmt, auto... args) { Acp2CoreLog(Level::Error, fmt, args...); }

}  // namespace

// --- Creation and closing ---

std::shared_ptr<Acp2SessionHighSpeed> Acp2SessionHighSpeed::create(std::shared_ptr<ACPEAClient> client,
                                                                   std::shared_ptr<Acp2Connection> connection,
                                                                   uint8_t protocolID, uint64_t deviceID,
                                                                   std::string protocolName) {
    return createStarted<Acp2SessionHighSpeed>("Acp2SessionHighSpeed", std::move(client), std::move(connection), protocolID, deviceID,
                                   std::move(protocolName));
}

Acp2SessionHighSpeed::Acp2SessionHighSpeed(Private, std::shared_ptr<ACPEAClient> client,
                                           std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                           uint64_t deviceID, std::string protocolName)
    : Acp2EASessionBuffered(std::move(client), std::move(connection), protocolID, "Acp2SessionHighSpeed",
                            [] { return std::make_shared<EAUSBBuffer>(kBufferSize); }),
      deviceID_(deviceID),
      protocolName_(std::move(protocolName)) {}

bool Acp2SessionHighSpeed::start() {
    std::promise<platform::dispatch::RunLoop *> loop;
    auto ready = loop.get_future();
    try {
        completionThread_ = std::thread([&loop] {
            auto &current = platform::dispatch::RunLoop::current();
            loop.set_value(&current);
            current.run();
        });
    } catch (const std::system_error &e) {
        fail("%s:%s ERROR - no completion thread (%d)", "Acp2SessionHighSpeed", __func__, e.code().value());
        return false;
    }
    completionLoop_ = ready.get();
    return startThread([this] { openInterface(); });
}

Acp2SessionHighSpeed::~Acp2SessionHighSpeed() { closeDataPipes(); }

bool Acp2SessionHighSpeed::closeDataPipes() {
    stopThread();
    if (completionThread_.joinable()) {
        completionLoop_->stop();
        if (completionThread_.get_id() == std::this_thread::get_id())
            completionThread_.detach();
        else
            completionThread_.join();
    }
    return true;
}

void Acp2SessionHighSpeed::shuttingDownSession() {
    closeDataPipes();
    Acp2EASession::shuttingDownSession();
}

std::shared_ptr<devreg::USBInterface> Acp2SessionHighSpeed::_createInterfaceFromUSBID(uint64_t deviceID,
                                                                                     const std::string &protocolName) {
    auto interfaces = EAUSBVendorInterfacesForDeviceID(deviceID);
    if (!interfaces) return nullptr;
    for (auto &each : *interfaces)
        if (each.protocolName == protocolName) return std::move(each.interface);
    return nullptr;
}

// On the session thread, from here on.

void Acp2SessionHighSpeed::openInterface() {
    auto interface = _createInterfaceFromUSBID(deviceID_, protocolName_);
    // Without it the session runs but never starts a transfer.
    if (!interface) {
        fail("%s:%s ERROR - no interface for %@ on device 0x%llx", "Acp2SessionHighSpeed", __func__, protocolName_,
             static_cast<unsigned long long>(deviceID_));
        return;
    }
    devreg::IOReturn status = interface->open();
    if (status == devreg::kIOReturnSuccess) status = interface->setAlternateInterface(1);
    uint8_t count = 0;
    if (status == devreg::kIOReturnSuccess) status = interface->getNumEndpoints(&count);
    if (status != devreg::kIOReturnSuccess) {
        fail("%s:%s ERROR - opening the interface failed 0x%08X", "Acp2SessionHighSpeed", __func__,
             static_cast<unsigned>(status));
        interface->close();
        return;
    }
    for (uint8_t pipe = 1; pipe <= count; ++pipe) {
        devreg::USBPipeProperties properties;
        if (interface->getPipeProperties(pipe, &properties) != devreg::kIOReturnSuccess) continue;
        if (properties.direction == devreg::kUSBIn) inPipe_ = pipe;
        if (properties.direction == devreg::kUSBOut) outPipe_ = pipe;
    }
    usbRls_ = interface->createAsyncEventSource(&status);
    if (!usbRls_) {
        fail("%s:%s ERROR - no event source 0x%08X", "Acp2SessionHighSpeed", __func__, static_cast<unsigned>(status));
        interface->close();
        return;
    }
    usbRls_->attach(*completionLoop_);
    usbInterface_ = std::move(interface);
}

void Acp2SessionHighSpeed::closeOnThread() {
    if (!usbInterface_) return;
    uint8_t count = 0;
    if (devreg::IOReturn s = usbInterface_->getNumEndpoints(&count); s != devreg::kIOReturnSuccess)
        fail("GetNumEndpoints failed 0x%08X (%u)", static_cast<unsigned>(s), static_cast<unsigned>(s & 0x3FFF));
    for (uint8_t pipe = 1; pipe <= count; ++pipe) {
        devreg::USBPipeProperties properties;
        if (devreg::IOReturn s = usbInterface_->getPipeProperties(pipe, &properties); s != devreg::kIOReturnSuccess) {
            fail("GetPipeProperties failed with status 0x%08X (%u)", static_cast<unsigned>(s),
                 static_cast<unsigned>(s & 0x3FFF));
            continue;
        }
        if (properties.direction != devreg::kUSBOut && properties.direction != devreg::kUSBIn) continue;
        if (devreg::IOReturn s = usbInterface_->clearPipeStallBothEnds(pipe); s != devreg::kIOReturnSuccess)
            fail("In Close, ClearPipeStallBothEnds for pipe = %d (direction = %u) failed 0x%08X (%u)", pipe,
                 properties.direction, static_cast<unsigned>(s), static_cast<unsigned>(s & 0x3FFF));
    }
    usbInterface_->setAlternateInterface(0);
    // Closing ends the transfers still outstanding: their completions never run.
    usbInterface_->close();
    if (usbRls_) usbRls_->invalidate();
    usbRls_.reset();
    usbInterface_.reset();
}

// --- Opening the directions ---

void Acp2SessionHighSpeed::_openPipeToApp() {
    note("Open pipe to app");
    perform([this] {
        readsOpen_ = true;
        readSessionDataFromUSB();
    });
}

void Acp2SessionHighSpeed::_openPipeFromApp() {
    note("Open pipe from app");
    perform([this] {
        note("Enable read callback on socket");
        enableReadEvent();
    });
}

devreg::USBCompletion Acp2SessionHighSpeed::completion(const Buffer &buffer, bool read) {
    // Runs on the completion loop: only hands over, holding no reference
    // to the session there.
    return [inbox = inbox(), weak = std::weak_ptr(shared_from_this()), buffer, read](devreg::IOReturn status,
                                                                                    uint32_t length) {
        inbox->perform([weak, buffer, read, status, length] {
            auto self = std::static_pointer_cast<Acp2SessionHighSpeed>(weak.lock());
            if (!self) return;
            buffer->setError(status);
            if (read)
                self->readComplete(buffer, length);
            else
                self->writeComplete(buffer, length);
        });
    };
}

// --- Accessory to app ---

void Acp2SessionHighSpeed::readSessionDataFromUSB() {
    if (!usbInterface_ || !readsOpen_) return;
    while (Buffer buffer = dequeueReadBuffer()) {
        auto start = [&] {
            return usbInterface_->readPipeAsync(inPipe_, buffer->writePtr(), buffer->writeSpaceRemaining(), 0, 0,
                                                completion(buffer, true));
        };
        devreg::IOReturn status = start();
        if (status == devreg::kIOReturnSuccess) continue;
        fail("%s::%u %x", __func__, __LINE__, static_cast<unsigned>(status));
        const bool stalled = status == devreg::kUSBPipeStalled;
        if ((stalled && clearPipeStall(inPipe_) != devreg::kIOReturnSuccess) || start() != devreg::kIOReturnSuccess) {
            // Reading resumes at the next completion or pass toward the app.
            enqueueReadBuffer(buffer);
            return;
        }
    }
}

void Acp2SessionHighSpeed::readComplete(const Buffer &buffer, uint32_t length) {
    if (buffer->error() != devreg::kIOReturnSuccess) {
        enqueueReadBuffer(buffer);
        readSessionDataFromUSB();
        enableWriteEvent();
        return;
    }
    buffer->moveWritePtr(length);
    dataForAppArray_.push_back(buffer);
    writeSessionDataToApp();
}

// --- App to accessory ---

void Acp2SessionHighSpeed::writeUSBData(const Buffer &buffer) {
    while (buffer->writeAttempts() > 0 && buffer->dataLength() > 0) {
        buffer->attemptWrite();
        const devreg::IOReturn status =
            usbInterface_ ? usbInterface_->writePipeAsync(outPipe_, buffer->readPtr(), buffer->dataLength(),
                                                          kWriteNoDataTimeoutMs, kWriteCompletionTimeoutMs,
                                                          completion(buffer, false))
                          : devreg::kIOReturnNotOpen;
        if (status == devreg::kIOReturnSuccess) return;
        buffer->setError(status);
        if (status == devreg::kUSBPipeStalled && clearPipeStall(outPipe_) == devreg::kIOReturnSuccess) continue;
        break;
    }
    writeComplete(buffer, 0);
}

void Acp2SessionHighSpeed::writeComplete(const Buffer &buffer, uint32_t length) {
    buffer->moveReadPtr(length);
    if (buffer->error() != devreg::kIOReturnSuccess) {
        if (buffer->writeAttempts() > 0) {
            writeUSBData(buffer);
            return;
        }
        fail("%s: write timed out, 0x%x, %u bytes dropped", "Acp2SessionHighSpeed",
             static_cast<unsigned>(buffer->error()), buffer->dataLength());
    }
    enqueueWriteBuffer(buffer);
}

devreg::IOReturn Acp2SessionHighSpeed::clearPipeStall(uint8_t pipe) {
    const devreg::IOReturn status = usbInterface_->getPipeStatus(pipe);
    if (status == devreg::kIOReturnSuccess || status == devreg::kIOReturnNoDevice || status == devreg::kIOReturnNotOpen)
        return status;
    return usbInterface_->clearPipeStallBothEnds(pipe);
}

}  // namespace accessory
