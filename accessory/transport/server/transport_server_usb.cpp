// USB accessory interfaces: when the device is the USB host, an interface
// the USB stack marks as carrying the accessory protocol gets the USB host
// port (at most one at a time); the port goes with the interface. Both run
// on the main run loop.

#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/ports/usb_host_port.h"
#include "accessory/transport/server/transport_server.h"
#include "platform/devreg/usb.h"

namespace accessory {

namespace dr = platform::devreg;
using platform::dispatch::Queue;

namespace {

const platform::log::Handle &logger() { return ACPTLog("Server"); }

}  // namespace

void ACPTransportServer::_setupAcpInterfaceNotifications() {
    if (acpInterfaceNotifyPort_) return;
    acpInterfaceNotifyPort_ = dr::IONotificationPortCreate(dr::kIOMasterPortDefault);
    if (!acpInterfaceNotifyPort_) {
        logger().error("ERROR - %s:%s - %d IONotificationPortCreate failed", ACPTFileName(__FILE__), __func__,
                       __LINE__);
        return;
    }
    // On the run loop: the shutdown queue destroys it while the main thread waits.
    dr::IONotificationPortSetRunLoop(acpInterfaceNotifyPort_, platform::dispatch::RunLoop::main());
    platform::Value matching = dr::IOServiceMatching(dr::kUSBInterfaceClass);
    matching.set(kAcpUSBSupportsACPKey, true);
    std::weak_ptr<ACPTransportServer> weak = weak_from_this();
    auto drain = [](dr::io_iterator_t iterator) {
        while (dr::io_service_t s = dr::IOIteratorNext(iterator)) dr::IOObjectRelease(s);
    };
    dr::IOReturn status = dr::IOServiceAddMatchingNotification(
        acpInterfaceNotifyPort_, dr::kIOFirstMatchNotification, matching,
        [weak, drain](dr::io_iterator_t iterator) {
            if (auto self = weak.lock()) self->acpInterfaceDeviceArrived(iterator);
            else drain(iterator);
        },
        &acpInterfaceDeviceArrivedIterator_);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceAddMatchingNotification failed 0x%x", ACPTFileName(__FILE__),
                       __func__, __LINE__, status);
    } else {
        acpInterfaceDeviceArrived(acpInterfaceDeviceArrivedIterator_);
    }
    status = dr::IOServiceAddMatchingNotification(
        acpInterfaceNotifyPort_, dr::kIOTerminatedNotification, matching,
        [weak, drain](dr::io_iterator_t iterator) {
            drain(iterator);
            if (auto self = weak.lock()) self->removeUSBHostPort();
        },
        &acpInterfaceDeviceRemovedIterator_);
    if (status != dr::kIOReturnSuccess) {
        logger().error("ERROR - %s:%s - %d IOServiceAddMatchingNotification (terminate) failed 0x%x",
                       ACPTFileName(__FILE__), __func__, __LINE__, status);
    } else {
        drain(acpInterfaceDeviceRemovedIterator_);
    }
}

void ACPTransportServer::acpInterfaceDeviceArrived(dr::io_iterator_t iterator) {
    // While USB is locked out nothing that arrives is handled.
    const bool handle = !IsPortTypeLockedOut(kAcpPortTypeUSB) && !isShuttingDown();
    while (dr::io_service_t service = dr::IOIteratorNext(iterator)) {
        if (handle) acpInterfaceArrived(service);
        dr::IOObjectRelease(service);
    }
}

void ACPTransportServer::acpInterfaceArrived(dr::io_service_t service) {
    dr::IOReturn status = dr::kIOReturnSuccess;
    auto interface = dr::USBInterface::create(service, &status);
    if (!interface) {
        logger().error("%s: could not reach the USB interface: 0x%08x", __func__, status);
        return;
    }
    // The speed of the interface's device; full speed when the device
    // itself cannot be reached.
    uint8_t speed = dr::kUSBDeviceSpeedFull;
    dr::io_service_t deviceService = 0;
    if (interface->getDevice(&deviceService) == dr::kIOReturnSuccess) {
        auto device = dr::USBDevice::create(deviceService);
        dr::IOObjectRelease(deviceService);
        if (device) {
            status = device->getDeviceSpeed(&speed);
            if (status != dr::kIOReturnSuccess) {
                logger().error("%s: GetDeviceSpeed failed: 0x%08x", __func__, status);
                return;
            }
        }
    }
    status = interface->open();
    if (status != dr::kIOReturnSuccess) {
        logger().error("%s: USBInterfaceOpen failed: 0x%08x", __func__, status);
        return;
    }
    AcpUSBHostPipes pipes;
    status = AcpUSBHostReadPipes(*interface, &pipes);
    if (status != dr::kIOReturnSuccess) {
        logger().error("%s: reading the interface's pipes failed: 0x%08x", __func__, status);
        interface->close();
        return;
    }
    if (!pipes.usable()) {
        logger().error("%s: the interface has no usable bulk IN and OUT pipes (in %u/%u, out %u/%u)", __func__,
                       pipes.bulkInPipe, pipes.bulkInMaxPacket, pipes.bulkOutPipe, pipes.bulkOutMaxPacket);
        interface->close();
        return;
    }
    removeUSBHostPort();
    AcpTransport *port =
        StartUSBHostPort(interface, speed, pipes.interruptPipe, pipes.bulkInPipe, pipes.bulkOutPipe,
                         pipes.interruptMaxPacket, pipes.bulkInMaxPacket, pipes.bulkOutMaxPacket);
    if (!port) {
        logger().error("%s: StartUSBHostPort failed", __func__);
        return;
    }
    logger().notice("USB host port %s on interface 0x%x (speed %u, pipes intr %u in %u out %u)", port->description(),
                    service, speed, pipes.interruptPipe, pipes.bulkInPipe, pipes.bulkOutPipe);
    {
        std::lock_guard lock(usbHostPortMutex_);
        usbHostPort_ = port;
    }
    AddPortToList(port);
}

void ACPTransportServer::removeUSBHostPort() {
    AcpTransport *port = nullptr;
    {
        std::lock_guard lock(usbHostPortMutex_);
        std::swap(port, usbHostPort_);
    }
    if (!port) return;
    NotifyTransportLeft(port);
    Queue::main()->async([port] { StopUSBHostPort(port); });
}

}  // namespace accessory
