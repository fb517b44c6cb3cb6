#include "platform/devreg/server/storage_device.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/volume/storage.h"

namespace platform::devreg::server {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "storage");
    return h;
}

uint64_t add(Registry &registry, const char *className, const std::string &name, uint64_t parent,
             Value::Dictionary properties, Device *device = nullptr, bool userClient = false) {
    EntrySpec spec;
    spec.className = className;
    spec.name = name;
    spec.parent = parent;
    spec.properties = std::move(properties);
    if (userClient) spec.userClients[0] = {};
    return registry.addEntry(std::move(spec), 0, device);
}

Value::Dictionary media(const std::string &bsd, bool leaf) {
    return {{"BSD Name", Value(bsd)}, {"Leaf", Value(leaf)}, {"Whole", Value(bsd == "disk0")}};
}

}  // namespace

void StorageDevice::attach() {
    for (const char *c : {"IOMedia", "IOPartitionScheme", "OvrinNANDController", "QSPStorage",
                          "OvrinEmbeddedNVMeController", "OvrinImage3NORAccess", "IOZidizDogTimer"})
        registry_.defineClass(c, "IOService");
    for (const char *c : {"IOGUIDPartitionScheme", "IOFDiskPartitionScheme", "OvrinCVFSContainer"})
        registry_.defineClass(c, "IOPartitionScheme");
    registry_.defineClass("OvrinCVFSVolume", "IOMedia");

    const Value::Dictionary record = volume::copyStorageRecord();
    const uint64_t nand = add(registry_, "OvrinNANDController", "NAND", 0, {{"OvrinNANDStatus", Value("Ready")}});
    Value::Dictionary whole = media("disk0", false);
    // The disk's size in bytes, as its file is made (blocks of the record's size).
    if (const Value *disks = record.count("Disks") ? &record.at("Disks") : nullptr)
        if (const Value *blocks = disks->get("disk0"); blocks && blocks->asUInt()) {
            const Value *blockSize = record.count("BlockSize") ? &record.at("BlockSize") : nullptr;
            whole["Size"] = Value(*blocks->asUInt() * (blockSize ? blockSize->uintValue(volume::kDefaultBlockSize)
                                                                 : volume::kDefaultBlockSize));
        }
    const uint64_t disk = add(registry_, "IOMedia", "disk0", nand, std::move(whole));
    const bool mbr = volume::partitionScheme() == "MBR";
    const uint64_t scheme = add(registry_, mbr ? "IOFDiskPartitionScheme" : "IOGUIDPartitionScheme",
                                mbr ? "IOFDiskPartitionScheme" : "IOGUIDPartitionScheme", disk, {});
    const std::string container = volume::containerBSDName();
    if (!container.empty()) {
        Value::Dictionary props = media(container, false);
        props["Content Hint"] = Value(volume::kContainerContentHint);
        const uint64_t part = add(registry_, "IOMedia", "Container", scheme, std::move(props));
        container_ = add(registry_, "OvrinCVFSContainer", "OvrinCVFSContainer", part, {}, this, true);
        for (const auto &v : volume::copyContainerVolumes())
            add(registry_, "OvrinCVFSVolume", v.name, container_, media(v.bsdName, true));
    }
    if (auto p = record.find("Partitions"); p != record.end() && p->second.asDictionary())
        for (const auto &[bsd, name] : *p->second.asDictionary()) {
            Value::Dictionary props = media(bsd, true);
            if (auto hint = name.get("Content Hint")) props["Content Hint"] = *hint;
            if (auto uuid = name.get("UUID")) props["UUID"] = *uuid;
            add(registry_, "IOMedia", name.isString() ? name.stringValue() : name.get("Name") ? name.get("Name")->stringValue() : bsd,
                scheme, std::move(props));
        }
    const std::string firmware = volume::firmwareKind();
    if (firmware == "QSPStorage") add(registry_, "QSPStorage", "QSPStorage", 0, {});
    else if (firmware == "NVMe") add(registry_, "OvrinEmbeddedNVMeController", "NVMe", 0, {});
    else if (firmware == "NOR") nor_ = add(registry_, "OvrinImage3NORAccess", "NOR", 0, {}, this, true);
    watchdog_ = add(registry_, "IOZidizDogTimer", "watchdog", 0, {{kWatchdogTimeoutProperty, Value(180)}}, this);
}

IOReturn StorageDevice::setProperties(uint64_t entry, const Value::Dictionary &properties, const Caller &caller) {
    if (entry != watchdog_) return kIOReturnUnsupported;
    for (const auto &[key, value] : properties)
        if (key != kWatchdogTimeoutProperty || !value.asInt() || *value.asInt() < 0) return kIOReturnBadArgument;
    logger().info("%s (pid %d) set the watchdog", caller.executable, static_cast<int>(caller.pid));
    return registry_.updateProperties(entry, properties, {});
}

IOReturn StorageDevice::open(uint64_t entry, uint32_t type, const Caller &) {
    return (entry == container_ || entry == nor_) && type == 0 ? kIOReturnSuccess : kIOReturnUnsupported;
}

CallResult StorageDevice::call(uint64_t entry, uint64_t, const CallArgs &args, const Caller &caller) {
    if (entry == container_ && args.selector == kContainerRevokeSelector) {
        const int r = volume::revokeContainerKey(volume::containerBSDName());
        logger().notice("%s (pid %d) revoked the data volume's key (%d)", caller.executable,
                        static_cast<int>(caller.pid), r);
        return CallResult{r == 0 ? kIOReturnSuccess : kIOReturnError, {}, {}};
    }
    if (entry == nor_ && args.selector == kNORExerciseEraseSelector) {
        int fd = volume::openDevice("/dev/disk1", O_WRONLY);
        if (fd < 0) return CallResult{kIOReturnNoDevice, {}, {}};
        uint32_t blockSize = 0;
        uint64_t count = 0;
        IOReturn status = kIOReturnSuccess;
        if (volume::diskControl(fd, volume::DiskControl::kGetBlockSize, &blockSize) != 0 ||
            volume::diskControl(fd, volume::DiskControl::kGetBlockCount, &count) != 0) {
            status = kIOReturnIOError;
        } else {
            volume::DiskExtent all{0, uint64_t{blockSize} * count};
            if (volume::diskControl(fd, volume::DiskControl::kUnmap, &all) != 0) status = kIOReturnIOError;
        }
        ::close(fd);
        logger().notice("%s (pid %d) erased the firmware store", caller.executable, static_cast<int>(caller.pid));
        return CallResult{status, {}, {}};
    }
    return CallResult{kIOReturnUnsupported, {}, {}};
}

}  // namespace platform::devreg::server
