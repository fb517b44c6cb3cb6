#include "platform/devreg/server/storage_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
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

std::string listName(uint32_t selector, uint32_t index) {
    return std::to_string(selector) + "-" + std::to_string(index);
}

// A sample controller's statistics: records of (type, values), 8-byte words.
Bytes sampleStatistics() {
    const std::pair<uint32_t, std::vector<uint64_t>> records[] = {
        {53, {0x30000}}, {49, {16384}}, {50, {256}}, {51, {4}}, {52, {2048}}, {4, {1200000}}, {7, {3400000}},
        {18, {1500000}}, {19, {3600000}}, {20, {9000}}, {48, {300}}, {17, {120}}, {12, {40}}, {13, {64}},
        {28, {5000}}, {45, {210}}, {56, {1577836800}}, {77, {512}}, {142, {12345}}, {265, {100, 20, 5, 1, 0}}};
    Bytes out;
    auto word = [&](uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    for (const auto &[type, values] : records) {
        word(uint64_t{type} | uint64_t(values.size()) << 32);
        for (uint64_t v : values) word(v);
    }
    return out;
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
    if (firmware == "QSPStorage") {
        loadQSPStorage();
        EntrySpec spec;
        spec.className = "QSPStorage";
        spec.name = "QSPStorage";
        spec.properties = {{"Device Characteristics", Value(qspCharacteristics_)}};
        spec.userClients[0] = {kQSPStorageMethod};  // answering lists changes nothing
        qsp_ = registry_.addEntry(std::move(spec), 0, this);
    }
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
    return (entry == container_ || entry == nor_ || (qsp_ && entry == qsp_)) && type == 0 ? kIOReturnSuccess
                                                                                        : kIOReturnUnsupported;
}

void StorageDevice::loadQSPStorage() {
    qspCharacteristics_ = {{"chip-id", Value("G3X")}, {"manufacturer-id", Value("AD8252232100")}, {"num-bus", Value(0)}};
    qspLists_ = {{listName(kQSPStatisticsSelector, 0), sampleStatistics()}};
    const std::string path = paths::resolve(kQSPStorageFile);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    Error error;
    auto saved = plist::readFile(path, &error);
    const Value *characteristics = saved ? saved->get("Characteristics") : nullptr;
    const Value *lists = saved ? saved->get("Lists") : nullptr;
    if (!characteristics || !characteristics->asDictionary() || !lists || !lists->asDictionary()) {
        logger().error("moving aside the flash controller's state %s, which does not parse: %@", path, error);
        std::filesystem::rename(path, path + ".bad", ec);
        return;
    }
    qspCharacteristics_ = *characteristics->asDictionary();
    qspLists_.clear();
    for (const auto &[name, data] : *lists->asDictionary())
        if (data.asData()) qspLists_[name] = *data.asData();
}

bool StorageDevice::saveQSPStorage() {
    Value::Dictionary lists;
    for (const auto &[name, data] : qspLists_) lists[name] = Value(data);
    Error error;
    const std::string path = paths::resolve(kQSPStorageFile);
    if (!paths::makeDirectories(std::filesystem::path(path).parent_path().string(), 0700) ||
        !plist::writeFileAtomically(path,
                                    Value(Value::Dictionary{{"Characteristics", Value(qspCharacteristics_)},
                                                            {"Lists", Value(std::move(lists))}}),
                                    plist::Format::Binary, &error)) {
        logger().error("cannot keep the flash controller's state: %@", error);
        return false;
    }
    return true;
}

IOReturn StorageDevice::control(const Value &request) {
    if (!qsp_) return kIOReturnNoDevice;
    // A change the state file does not keep is not made: a restart would
    // not find it, and a later save would keep it unasked.
    if (const Value *characteristics = request.get("characteristics")) {
        if (!characteristics->asDictionary()) return kIOReturnBadArgument;
        Value::Dictionary before = std::move(qspCharacteristics_);
        qspCharacteristics_ = *characteristics->asDictionary();
        if (!saveQSPStorage()) {
            qspCharacteristics_ = std::move(before);
            return kIOReturnIOError;
        }
        registry_.updateProperties(qsp_, {{"Device Characteristics", Value(qspCharacteristics_)}}, {});
        return kIOReturnSuccess;
    }
    const Value *selector = request.get("selector"), *index = request.get("index"), *data = request.get("data");
    if (!selector || !selector->asUInt() || *selector->asUInt() > UINT32_MAX || !index || !index->asUInt() ||
        *index->asUInt() > 255 || !data || !data->asData())
        return kIOReturnBadArgument;
    const std::string name = listName(uint32_t(*selector->asUInt()), uint32_t(*index->asUInt()));
    std::optional<Bytes> before;
    if (auto it = qspLists_.find(name); it != qspLists_.end()) before = std::move(it->second);
    if (data->asData()->empty()) qspLists_.erase(name);
    else qspLists_[name] = *data->asData();
    if (saveQSPStorage()) return kIOReturnSuccess;
    if (before) qspLists_[name] = std::move(*before);
    else qspLists_.erase(name);
    return kIOReturnIOError;
}

CallResult StorageDevice::callQSPStorage(const CallArgs &args) {
    if (args.selector != kQSPStorageMethod || args.structure.size() != 20) return CallResult{kIOReturnBadArgument, {}, {}};
    const uint8_t *in = args.structure.data();
    const uint32_t selector = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    const uint16_t flags = uint16_t(in[4] | in[5] << 8);
    const auto list = qspLists_.find(listName(selector, (flags >> 2) & 0xFF));
    const Bytes none;
    const Bytes &bytes = list == qspLists_.end() ? none : list->second;
    if (flags & 1) {
        const auto size = uint32_t(bytes.size());
        return CallResult{kIOReturnSuccess, {}, Bytes{uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)}};
    }
    if (args.structureOutputSize < bytes.size()) return CallResult{kIOReturnNoSpace, {}, {}};
    return CallResult{kIOReturnSuccess, {}, bytes};
}

CallResult StorageDevice::call(uint64_t entry, uint64_t, const CallArgs &args, const Caller &caller) {
    if (qsp_ && entry == qsp_) return callQSPStorage(args);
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
