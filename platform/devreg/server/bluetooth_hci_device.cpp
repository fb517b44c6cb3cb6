#include "platform/devreg/server/bluetooth_hci_device.h"

#include <cstring>

#include "platform/log/log.h"

namespace platform::devreg::server {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "bluetooth");
    return h;
}

constexpr size_t kDescriptorSize = 16;
constexpr size_t kResultSize = 8;
constexpr size_t kItemHeader = 4;
// A write or read names at most this many descriptors, and an item buffer
// holds at most this many bytes.
constexpr size_t kMaxDescriptors = 8;
constexpr size_t kMaxItemBuffer = 64 * 1024;

struct Descriptor {
    uint8_t pipe = 0;
    uint8_t count = 0;
    uint32_t size = 0;
    uint32_t offset = 0;
};

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The count descriptors at the start of the structure; false when malformed.
bool parseDescriptors(const Bytes &structure, size_t count, std::vector<Descriptor> *out) {
    if (count == 0 || count > kMaxDescriptors || structure.size() < count * kDescriptorSize) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *d = structure.data() + i * kDescriptorSize;
        Descriptor descriptor;
        descriptor.pipe = d[0];
        descriptor.count = d[1];
        descriptor.size = le32(d + 4);
        descriptor.offset = le32(d + 8);
        if (descriptor.size > kMaxItemBuffer) return false;
        out->push_back(descriptor);
    }
    return true;
}

void putResult(Bytes &out, size_t index, uint8_t written, IOReturn status) {
    uint8_t *r = out.data() + index * kResultSize;
    r[0] = written;
    const auto s = static_cast<uint32_t>(status);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(s >> (8 * i));
}

}  // namespace

void BluetoothHciDevice::attach(const Value &settings) {
    std::string chip = "OVRIN_M1";
    if (const Value *c = settings.get("Chip"); c && c->asString()) chip = *c->asString();
    if (!model_.setChip(chip)) logger().error("machine description: unknown Bluetooth chip %s", chip);
    registry_.defineClass(kBluetoothHciClass, "IOService");
    registry_.defineClass(kBluetoothMgmtClass, "IOService");
    EntrySpec hci;
    hci.className = kBluetoothHciClass;
    hci.name = kBluetoothHciClass;
    hci.userClients[0] = {};
    hci_ = registry_.addEntry(std::move(hci), 0, this);
    EntrySpec mgmt;
    mgmt.className = kBluetoothMgmtClass;
    mgmt.name = kBluetoothMgmtClass;
    mgmt.userClients[0] = {};
    mgmt_ = registry_.addEntry(std::move(mgmt), 0, this);
}

IOReturn BluetoothHciDevice::open(uint64_t entry, uint32_t type, const Caller &) {
    return (entry == hci_ || entry == mgmt_) && type == 0 ? kIOReturnSuccess : kIOReturnUnsupported;
}

void BluetoothHciDevice::close(uint64_t connect) {
    if (connect == openedBy_) openedBy_ = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->connect != connect) {
            ++it;
            continue;
        }
        auto done = std::move(it->done);
        it = pending_.erase(it);
        done(CallResult{kIOReturnNotOpen, {}, {}});
    }
}

void BluetoothHciDevice::callAsync(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller,
                                   std::function<void(CallResult)> done) {
    if (entry == mgmt_) {
        if (args.selector > 1) return done(CallResult{kIOReturnUnsupported, {}, {}});
        const bool on = args.selector == 0;
        power_.push_back(on ? "on" : "off");
        logger().notice("%s (pid %d) powered the Bluetooth controller %s", caller.executable,
                        static_cast<int>(caller.pid), on ? "on" : "off");
        // Either way the controller starts afresh; off, it hears nothing.
        model_.powerCycle();
        events_.clear();
        powered_ = on;
        return done(CallResult{kIOReturnSuccess, {}, {}});
    }
    if (entry != hci_) return done(CallResult{kIOReturnUnsupported, {}, {}});
    switch (args.selector) {
    case 0:
        if (openedBy_ && openedBy_ != connect) return done(CallResult{kIOReturnExclusiveAccess, {}, {}});
        openedBy_ = connect;
        eventSeq_ = 0;
        events_.clear();
        return done(CallResult{kIOReturnSuccess, {}, {}});
    case 1:
        if (openedBy_ != connect) return done(CallResult{kIOReturnNotOpen, {}, {}});
        close(connect);
        return done(CallResult{kIOReturnSuccess, {}, {}});
    case 2:
        if (openedBy_ != connect) return done(CallResult{kIOReturnNotOpen, {}, {}});
        done(write(args));
        servePendingReads();
        return;
    case 3: {
        if (openedBy_ != connect) return done(CallResult{kIOReturnNotOpen, {}, {}});
        CallResult result;
        if (tryRead(args, &result)) return done(std::move(result));
        pending_.push_back(PendingRead{connect, args, std::move(done)});
        return;
    }
    default:
        return done(CallResult{kIOReturnUnsupported, {}, {}});
    }
}

CallResult BluetoothHciDevice::write(const CallArgs &args) {
    // The caller asks for one result per descriptor; the buffers follow
    // the descriptors.
    std::vector<Descriptor> descriptors;
    if (!parseDescriptors(args.structure, args.structureOutputSize / kResultSize, &descriptors))
        return CallResult{kIOReturnBadArgument, {}, {}};
    const size_t base = descriptors.size() * kDescriptorSize;
    Bytes results(descriptors.size() * kResultSize, 0);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const Descriptor &d = descriptors[i];
        if (d.pipe != kHciWritePipe) {
            putResult(results, i, 0, kIOReturnNotWritable);
            continue;
        }
        if (base + static_cast<size_t>(d.offset) + d.size > args.structure.size()) {
            putResult(results, i, 0, kIOReturnBadArgument);
            continue;
        }
        const uint8_t *buffer = args.structure.data() + base + d.offset;
        size_t at = 0;
        uint8_t written = 0;
        IOReturn status = kIOReturnSuccess;
        for (uint8_t item = 0; item < d.count; ++item) {
            if (events_.size() >= kEventPipeCapacity) {
                status = kIOReturnNoSpace;
                break;
            }
            if (at + kItemHeader > d.size) {
                status = kIOReturnBadArgument;
                break;
            }
            const size_t length = static_cast<size_t>(buffer[at] | buffer[at + 1] << 8);
            if (length == 0 || at + kItemHeader + length > d.size) {
                status = kIOReturnBadArgument;
                break;
            }
            const Bytes packet(buffer + at + kItemHeader, buffer + at + kItemHeader + length);
            at += kItemHeader + length;
            ++written;
            if (!powered_) continue;
            std::vector<Bytes> answer = model_.command(packet);
            if (!answering_) continue;
            for (Bytes &event : answer)
                if (!event.empty() && event[0] == 0x04) events_.push_back(std::move(event));
        }
        putResult(results, i, written, status);
    }
    return CallResult{kIOReturnSuccess, {}, std::move(results)};
}

bool BluetoothHciDevice::tryRead(const CallArgs &args, CallResult *result) {
    std::vector<Descriptor> descriptors;
    if (args.structure.size() % kDescriptorSize != 0 ||
        !parseDescriptors(args.structure, args.structure.size() / kDescriptorSize, &descriptors)) {
        *result = CallResult{kIOReturnBadArgument, {}, {}};
        return true;
    }
    size_t total = descriptors.size() * kResultSize;
    for (const Descriptor &d : descriptors) total += d.size;
    if (total > args.structureOutputSize) {
        *result = CallResult{kIOReturnNoSpace, {}, {}};
        return true;
    }
    bool wanted = false;
    for (const Descriptor &d : descriptors) wanted |= d.pipe == kHciEventPipe && d.count > 0;
    if (wanted && events_.empty()) return false;

    Bytes out(total, 0);
    size_t buffer = descriptors.size() * kResultSize;
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const Descriptor &d = descriptors[i];
        if (d.pipe != kHciEventPipe) {
            putResult(out, i, 0, kIOReturnNotReadable);
            buffer += d.size;
            continue;
        }
        size_t at = 0;
        uint8_t read = 0;
        while (read < d.count && !events_.empty() && at + kItemHeader + events_.front().size() <= d.size) {
            const Bytes &event = events_.front();
            uint8_t *item = out.data() + buffer + at;
            item[0] = static_cast<uint8_t>(event.size());
            item[1] = static_cast<uint8_t>(event.size() >> 8);
            item[2] = eventSeq_++;
            item[3] = 0;
            memcpy(item + kItemHeader, event.data(), event.size());
            at += kItemHeader + event.size();
            ++read;
            events_.pop_front();
        }
        putResult(out, i, read, kIOReturnSuccess);
        buffer += d.size;
    }
    *result = CallResult{kIOReturnSuccess, {}, std::move(out)};
    return true;
}

void BluetoothHciDevice::servePendingReads() {
    while (!pending_.empty() && !events_.empty()) {
        CallResult result;
        if (!tryRead(pending_.front().args, &result)) return;
        auto done = std::move(pending_.front().done);
        pending_.erase(pending_.begin());
        done(std::move(result));
    }
}

Value BluetoothHciDevice::control(const Value &request) {
    IOReturn status = kIOReturnSuccess;
    if (const Value *chip = request.get("chip"); chip && chip->asString())
        if (!model_.setChip(*chip->asString())) status = kIOReturnBadArgument;
    if (const Value *failing = request.get("failing"); failing && failing->asArray()) {
        std::set<uint16_t> opcodes;
        for (const Value &v : *failing->asArray()) opcodes.insert(static_cast<uint16_t>(v.uintValue()));
        model_.setFailing(std::move(opcodes));
    }
    if (const Value *zel = request.get("zelStatus"); zel && zel->asDictionary()) {
        bluetooth::ControllerModel::ZelStatus status;
        if (const Value *v = zel->get("major")) status.major = static_cast<uint8_t>(v->uintValue());
        if (const Value *v = zel->get("minor")) status.minor = static_cast<uint8_t>(v->uintValue());
        if (const Value *v = zel->get("revision")) status.revision = static_cast<uint8_t>(v->uintValue());
        if (const Value *v = zel->get("macBinId")) status.macBinId = static_cast<uint32_t>(v->uintValue());
        model_.setZelStatus(status);
    }
    if (const Value *shortfall = request.get("rssiShortfall")) model_.setRssiShortfall(shortfall->uintValue());
    if (const Value *answering = request.get("answering")) answering_ = answering->boolValue();
    if (const Value *name = request.get("localName"); name && name->asString()) model_.setLocalName(*name->asString());
    if (const Value *clear = request.get("clear"); clear && clear->boolValue()) {
        model_.clearRecord();
        power_.clear();
    }
    Value::Array packets, speeds, power;
    for (const Bytes &p : model_.packets()) packets.emplace_back(p);
    for (uint32_t s : model_.speeds()) speeds.emplace_back(uint64_t{s});
    for (const std::string &p : power_) power.emplace_back(p);
    const auto &address = model_.address();
    return Value(Value::Dictionary{{"status", Value(int64_t{status})},
                                   {"packets", Value(std::move(packets))},
                                   {"speeds", Value(std::move(speeds))},
                                   {"power", Value(std::move(power))},
                                   {"localName", Value(model_.localName())},
                                   {"address", Value(Bytes(address.begin(), address.end()))},
                                   {"open", Value(openedBy_ != 0)}});
}

}  // namespace platform::devreg::server
