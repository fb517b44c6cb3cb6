/*
 * Simulates a sensor co-processor as three published registry entries backed by shared memory. The
 * entries' handlers check incoming calls, record the accepted ones and hand out region
 * descriptors. Data flows the other way through sendRaw and sendAggregate, which enqueue a packet
 * and then notify the open device connections, and through addHistorical, which fills a ring
 * buffer whose descriptor the driver gives out only during a read. After create, one mutex in
 * State guards the call list, the connections, the flags and the queue writes.
 * handleSimulatedCoprocControl turns named requests into calls to these methods.
 */
#include "platform/sensor/simulated_coproc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/devreg/data_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/sensor/simulated_sensor_control.h"

namespace platform::sensor {

namespace dr = devreg;

namespace {

const log::Handle &logger() {
    static const log::Handle handle("com.ovrin.corvel-sensorsim", "coproc");
    return handle;
}

// Stored in host byte order, so on a little-endian machine the bytes in memory read K, O, P,
// space.
constexpr uint32_t kMagic = 0x20504F4B;  // "KOP "

// Copies through memcpy, so the pointer needs no alignment and no uint32_t object has to live in
// the byte region.
uint32_t load(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A memory file of the size, mapped here; the owner hands its descriptor.
struct SharedRegion {
    int fd = -1;
    uint8_t *base = nullptr;
    uint32_t size = 0;

    // On failure the descriptor may already be open; it stays in fd for the destructor to close.
    // base is set only once the mapping has succeeded, so a half-made region is never unmapped.
    bool make(const char *name, uint32_t bytes) {
        fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);  // a client seals it against shrinking
        if (fd < 0 || ::ftruncate(fd, bytes) != 0) return false;
        void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return false;
        base = static_cast<uint8_t *>(p);
        size = bytes;
        return true;
    }
    // Unmaps and closes without counting owners, so a region must not be copied. State holds its
    // three in place, and its mutex keeps State itself from being copied.
    ~SharedRegion() {
        if (base) ::munmap(base, size);
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Works on offsets into the data area: w is where the entry starts, n where it ends, and q the
// capacity. The head is only read here; the tail is stored last. Every refusal comes before the
// first write, so a false answer leaves the region as it was.
bool coprocQueueEnqueue(uint8_t *region, uint32_t regionSize, uint8_t alignment, uint32_t code, uint32_t argument,
                        const uint8_t *payload, uint32_t length) {
    if (!region || alignment == 0) return false;
    const uint64_t a = alignment;
    // Each control slot is rounded up to the alignment, the first to hold at least 8 bytes.
    // Alignment 64 puts the head at 64, the tail at 128 and the data at 192; alignment 4 gives 8,
    // 12 and 16.
    const uint64_t slot8 = (a + 7) / a * a, headAt = slot8, tailAt = slot8 + a, dataAt = slot8 + 2 * a;
    const uint64_t headerSlot = (a + 15) / a * a;
    if (regionSize < dataAt) return false;
    // These words lie in memory that clients can map, so they are checked before being used as
    // offsets. The size test above keeps regionSize - dataAt from going below zero, and h >= q
    // also turns away a capacity of 0.
    const uint64_t q = load(region), h = load(region + headAt), t = load(region + tailAt);
    if (q > regionSize - dataAt || h >= q || t >= q) return false;
    // Header plus payload, rounded up to the alignment in 64 bits so that a large length cannot
    // overflow. At alignment 64, a length of 48 takes 64 bytes and a length of 49 takes 128.
    const uint64_t e = (uint64_t{length} + a + 15) / a * a;
    uint64_t w = t;
    // Starts over at 0 only when the free space runs to the end of the data and the entry would
    // pass that end. With the head at 0 there is nothing free in front, so no wrap is tried and
    // the checks below refuse the entry.
    const bool wrap = h <= t && t + e > q && h != 0;
    if (wrap) w = 0;
    uint64_t n = w + e;
    // The new tail must never land on the head, since equal offsets mean an empty queue. With q
    // 65344, t 65280 and e 128 the entry wraps to w 0, n 128: a head at 128 refuses it, a head at
    // 192 lets it in. Ending exactly at q is allowed only when the head is not 0, because the tail
    // then becomes 0.
    if (h <= n || q < n) {
        if (w < h) return false;
        if (n >= q && !(h != 0 && n == q)) return false;
    }
    uint8_t *data = region + dataAt;
    // The upper half of the layout word picks the header order: 0x00070006 gives 7, which puts the
    // magic word first.
    const uint32_t version = load(region + 4) >> 16;
    auto header = [&](uint64_t at) {
        const uint32_t words[4] = {kMagic, length, code, argument};
        const uint32_t other[4] = {length, code, argument, kMagic};
        std::memcpy(data + at, version == 7 ? words : other, sizeof words);
    };
    header(w);
    if (length) std::memcpy(data + w + 16, payload, length);
    // Clears the padding, so bytes of an older entry do not show through. A length of 20 at
    // alignment 64 leaves 28 bytes to zero.
    std::memset(data + w + 16 + length, 0, e - 16 - length);
    // After a wrap the old tail gets a copy of the header too, provided a whole header slot still
    // fits before the end; otherwise those last bytes stay untouched.
    if (wrap && t + headerSlot <= q) header(t);
    if (n == q) n = 0;
    // The entry is whole before the tail shows it.
    std::atomic_thread_fence(std::memory_order_release);
    store(region + tailAt, static_cast<uint32_t>(n));
    return true;
}

void coprocQueueReset(uint8_t *region, uint32_t regionSize, uint8_t alignment, uint32_t layoutWord) {
    const uint32_t a = alignment;
    const uint32_t slot8 = (a + 7) / a * a, dataAt = slot8 + 2 * a;
    if (!region || a == 0 || regionSize < dataAt) return;
    // Zeroing the region also sets head and tail to 0, which is the empty state. Only capacity and
    // layout word remain to be written: 65536 bytes at alignment 64 give a capacity of 65344.
    std::memset(region, 0, regionSize);
    store(region, regionSize - dataAt);
    store(region + 4, layoutWord);
}

// Shared by the public object and, through weak pointers, by the entries' handlers. The options
// and the regions' descriptors, addresses and sizes do not change after create, so they are read
// without the lock.
struct SimulatedCoproc::State {
    Options options;
    SharedRegion raw, aggregate, historical;
    std::shared_ptr<dr::PublishedEntry> device, driver, timesync;
    mutable std::mutex mutex;
    std::vector<Call> calls;
    // Connection IDs added by the device's open handler and removed by its close handler; announce
    // sends to these.
    std::set<uint64_t> deviceConnections;
    // Set by driver selector 1 and cleared by selector 2; nothing else changes it, coprocReset
    // included.
    bool reading = false;
    bool mappable = true;
};

namespace {

Value timesyncValue(const SimulatedCoproc::Timesync &s) {
    return Value(Value::Dictionary{{"gvu", Value(s.gvu)}, {"ap", Value(s.ap)}, {"calendar", Value(s.calendar)}});
}

// Takes the mutex itself, so a caller must not hold it: std::mutex cannot be locked twice by one
// thread. The list grows until clearCalls.
dr::UserClientResult record(SimulatedCoproc::State &st, const char *entry, const dr::UserClientCall &call) {
    std::lock_guard lock(st.mutex);
    st.calls.push_back({entry, call.selector, call.scalars, call.structure});
    return {};
}

dr::UserClientResult deviceCall(SimulatedCoproc::State &st, const dr::UserClientCall &call) {
    const size_t scalars = call.scalars.size(), bytes = call.structure.size();
    // The accepted shape for each selector. Selector 1 with one scalar and two bytes, for example,
    // is refused with kIOReturnBadArgument, as is any selector above 5. A refused call does not
    // enter the call list.
    const bool fits = (call.selector == 0 && scalars == 0) || (call.selector == 1 && scalars == 1 && bytes == 1) ||
                      ((call.selector == 2 || call.selector == 3) && scalars == 1) ||
                      ((call.selector == 4 || call.selector == 5) && scalars == 0 && bytes == 0);
    if (!fits) return {dr::kIOReturnBadArgument, {}, {}};
    return record(st, "device", call);
}

dr::UserClientResult driverCall(SimulatedCoproc::State &st, const dr::UserClientCall &call) {
    const size_t scalars = call.scalars.size();
    switch (call.selector) {
    case 0: {
        if (scalars != 1) return {dr::kIOReturnBadArgument, {}, {}};
        record(st, "driver", call);
        dr::UserClientResult r;
        // Echoes the command, cut to the room the caller gave: a 10-byte command with an output
        // size of 4 gets its first 4 bytes back.
        r.structure.assign(call.structure.begin(),
                           call.structure.begin() +
                               static_cast<ptrdiff_t>(std::min<uint64_t>(call.structure.size(), call.structureOutputSize)));
        return r;
    }
    case 1:
    case 2: {
        if (scalars != 0) return {dr::kIOReturnBadArgument, {}, {}};
        {
            // The lock is released before record takes it again. The flag can therefore be seen
            // changed a moment before the call appears in the list.
            std::lock_guard lock(st.mutex);
            st.reading = call.selector == 1;
        }
        return record(st, "driver", call);
    }
    case 3:
    case 4:
        if (scalars != 0 || !call.structure.empty()) return {dr::kIOReturnBadArgument, {}, {}};
        return record(st, "driver", call);
    default:
        return {dr::kIOReturnUnsupported, {}, {}};
    }
}

}  // namespace

// One clock reading serves both gvu and ap, so they are equal. The calendar is read just after and
// scaled by 1e9, dropping any remaining fraction: 1.5 becomes 1500000000.
SimulatedCoproc::Timesync SimulatedCoproc::currentTimesync() {
    Timesync s;
    s.ap = clock::machAbsoluteTime();
    s.gvu = s.ap;
    s.calendar = static_cast<uint64_t>(clock::absoluteTime() * 1e9);
    return s;
}

std::unique_ptr<SimulatedCoproc> SimulatedCoproc::create(Options options, dr::IOReturn *status) {
    auto fail = [status](dr::IOReturn r) -> std::unique_ptr<SimulatedCoproc> {
        if (status) *status = r;
        return nullptr;
    };
    auto st = std::make_shared<State>();
    st->options = options;
    // The memory is ready before anything is published, since a client may ask for it as soon as
    // an entry exists. Any failure here, including a queue that cannot be initialized, is reported
    // as kIOReturnNoMemory.
    if (!st->raw.make("coproc-raw-spi", options.rawQueueSize) ||
        !st->aggregate.make("coproc-aggregate", options.aggregateQueueSize) ||
        !st->historical.make("coproc-historical", options.historicalSize) ||
        dr::IODataQueueInitialize(st->raw.base, st->raw.size) != dr::kIOReturnSuccess ||
        dr::IODataQueueInitialize(st->aggregate.base, st->aggregate.size) != dr::kIOReturnSuccess)
        return fail(dr::kIOReturnNoMemory);
    coprocQueueReset(st->historical.base, st->historical.size, options.historicalAlignment, kCoprocLayoutWord);

    // State owns the entries and the entries are given the handlers, so a strong pointer in a
    // handler would form a cycle and keep State alive. Once State is gone, handlers that need it
    // answer kIOReturnNoDevice.
    std::weak_ptr<State> weak = st;
    auto queue = dispatch::Queue::createSerial("com.ovrin.corvel-sensorsim.coproc");
    dr::IOReturn r = dr::kIOReturnSuccess;

    dr::PublishSpec device;
    device.className = kSimulatedCoprocDeviceClass;
    device.superclasses = {dr::kIOServiceClass};
    device.userClients[kCoprocUserClientType] = {};
    dr::PublishedEntry::Handlers dh;
    dh.open = [weak](uint64_t connect, uint32_t, const dr::EntryCaller &) {
        auto s = weak.lock();
        if (!s) return dr::kIOReturnNoDevice;
        std::lock_guard lock(s->mutex);
        s->deviceConnections.insert(connect);
        return dr::kIOReturnSuccess;
    };
    dh.close = [weak](uint64_t connect) {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            s->deviceConnections.erase(connect);
        }
    };
    dh.call = [weak](const dr::UserClientCall &call, const dr::EntryCaller &) {
        auto s = weak.lock();
        return s ? deviceCall(*s, call) : dr::UserClientResult{dr::kIOReturnNoDevice, {}, {}};
    };
    dh.memory = [weak](uint64_t, uint32_t type, const dr::EntryCaller &, int *fd) {
        auto s = weak.lock();
        if (!s) return dr::kIOReturnNoDevice;
        // The memory types match the notification types in sendRaw and sendAggregate: 0 is the raw
        // queue, 1 the aggregate queue.
        if (type > 1) return dr::kIOReturnBadArgument;
        *fd = type == 0 ? s->raw.fd : s->aggregate.fd;
        return dr::kIOReturnSuccess;
    };
    st->device = dr::PublishedEntry::publish(std::move(device), std::move(dh), queue, &r);
    if (!st->device) return fail(r);

    dr::PublishSpec driver;
    driver.className = kSimulatedCoprocDriverClass;
    driver.superclasses = {dr::kIOServiceClass};
    driver.userClients[kCoprocUserClientType] = {};
    dr::PublishedEntry::Handlers vh;
    vh.open = [](uint64_t, uint32_t, const dr::EntryCaller &) { return dr::kIOReturnSuccess; };
    vh.call = [weak](const dr::UserClientCall &call, const dr::EntryCaller &) {
        auto s = weak.lock();
        return s ? driverCall(*s, call) : dr::UserClientResult{dr::kIOReturnNoDevice, {}, {}};
    };
    vh.memory = [weak](uint64_t, uint32_t type, const dr::EntryCaller &, int *fd) {
        auto s = weak.lock();
        if (!s) return dr::kIOReturnNoDevice;
        if (type != 0) return dr::kIOReturnBadArgument;
        std::lock_guard lock(s->mutex);
        // Tested before the read state, so an unmappable buffer answers kIOReturnNoResources even
        // when no read is active.
        if (!s->mappable) return dr::kIOReturnNoResources;
        // The buffer is the co-processor's outside a read.
        if (!s->reading) return dr::kIOReturnNotReady;
        *fd = s->historical.fd;
        return dr::kIOReturnSuccess;
    };
    st->driver = dr::PublishedEntry::publish(std::move(driver), std::move(vh), queue, &r);
    if (!st->driver) return fail(r);

    dr::PublishSpec timesync;
    timesync.className = kSimulatedCoprocTimesyncClass;
    timesync.superclasses = {dr::kIOServiceClass};
    // A snapshot from the moment of creation; it stays the same until setTimesync replaces or
    // removes it.
    timesync.properties["timesync"] = timesyncValue(currentTimesync());
    st->timesync = dr::PublishedEntry::publish(std::move(timesync), {}, queue, &r);
    if (!st->timesync) return fail(r);
    if (status) *status = dr::kIOReturnSuccess;
    return std::make_unique<SimulatedCoproc>(std::move(st));
}

SimulatedCoproc::SimulatedCoproc(std::shared_ptr<State> state) : state_(std::move(state)) {}

SimulatedCoproc::~SimulatedCoproc() {
    if (state_->timesync) state_->timesync->terminate();
    if (state_->driver) state_->driver->terminate();
    if (state_->device) state_->device->terminate();
}

uint64_t SimulatedCoproc::deviceEntryID() const { return state_->device->entryID(); }
uint64_t SimulatedCoproc::driverEntryID() const { return state_->driver->entryID(); }

namespace {

// Enqueues under the lock, which also keeps resetQueues out, and notifies only if the entry went
// in. When the queue refuses it, the queue's status is returned and no connection is told.
dr::IOReturn announce(SimulatedCoproc::State &st, SharedRegion &region, uint32_t type, const Bytes &bytes) {
    std::vector<uint64_t> connections;
    {
        std::lock_guard lock(st.mutex);
        const dr::IOReturn r = dr::IODataQueueEnqueue(region.base, region.size, bytes.data(),
                                                      static_cast<uint32_t>(bytes.size()));
        if (r != dr::kIOReturnSuccess) return r;
        // Copied so that sendAsync runs without the mutex, which the open, close and call handlers
        // also need. A connection may close in between and still be in the copy.
        connections.assign(st.deviceConnections.begin(), st.deviceConnections.end());
    }
    // A connection that set no port for the type is not told; it reads when it looks.
    for (uint64_t c : connections) st.device->sendAsync(c, type, {}, {});
    return dr::kIOReturnSuccess;
}

}  // namespace

dr::IOReturn SimulatedCoproc::sendRaw(const Bytes &packet) {
    // Guards the cast to 32 bits in announce, where a size of 4294967301 would turn into 5.
    if (packet.size() > UINT32_MAX) return dr::kIOReturnNoSpace;
    return announce(*state_, state_->raw, 0, packet);
}

dr::IOReturn SimulatedCoproc::sendAggregate(const Bytes &record) {
    if (record.size() > UINT32_MAX) return dr::kIOReturnNoSpace;
    return announce(*state_, state_->aggregate, 1, record);
}

bool SimulatedCoproc::addHistorical(uint32_t code, uint32_t argument, const Bytes &payload) {
    // Keeps the cast below exact, as the region size itself fits 32 bits. A payload as large as
    // the region passes here but is refused by coprocQueueEnqueue, which also needs room for the
    // header and control slots.
    if (payload.size() > state_->historical.size) return false;
    std::lock_guard lock(state_->mutex);
    return coprocQueueEnqueue(state_->historical.base, state_->historical.size, state_->options.historicalAlignment,
                              code, argument, payload.data(), static_cast<uint32_t>(payload.size()));
}

void SimulatedCoproc::resetHistorical(uint32_t layoutWord) {
    std::lock_guard lock(state_->mutex);
    coprocQueueReset(state_->historical.base, state_->historical.size, state_->options.historicalAlignment, layoutWord);
}

void SimulatedCoproc::resetQueues() {
    std::lock_guard lock(state_->mutex);
    dr::IODataQueueInitialize(state_->raw.base, state_->raw.size);
    dr::IODataQueueInitialize(state_->aggregate.base, state_->aggregate.size);
}

void SimulatedCoproc::setHistoricalMappable(bool mappable) {
    std::lock_guard lock(state_->mutex);
    state_->mappable = mappable;
}

dr::IOReturn SimulatedCoproc::setTimesync(std::optional<Timesync> sync) {
    if (!sync) return state_->timesync->updateProperties({}, {"timesync"});
    return state_->timesync->updateProperties({{"timesync", timesyncValue(*sync)}});
}

// Returns a copy taken under the lock, so the caller can walk it while new calls arrive.
std::vector<SimulatedCoproc::Call> SimulatedCoproc::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

void SimulatedCoproc::clearCalls() {
    std::lock_guard lock(state_->mutex);
    state_->calls.clear();
}

size_t SimulatedCoproc::openDeviceConnections() const {
    std::lock_guard lock(state_->mutex);
    return state_->deviceConnections.size();
}

bool SimulatedCoproc::historicalReadActive() const {
    std::lock_guard lock(state_->mutex);
    return state_->reading;
}

// True means that the op was known, not that it worked: the outcome of a send or write is in
// "status" or "written". An unknown op returns false and leaves the answer untouched.
bool handleSimulatedCoprocControl(SimulatedCoproc &coproc, const std::string &op, const Value &request,
                                  Value::Dictionary &answer) {
    // Missing bytes, or a value that is not data, count as empty, so such a request still sends an
    // entry with no payload.
    auto bytes = [&]() -> Bytes {
        const Value *b = request.get("bytes");
        return b && b->asData() ? *b->asData() : Bytes{};
    };
    if (op == "coprocRaw") {
        answer["status"] = Value(static_cast<int64_t>(coproc.sendRaw(bytes())));
    } else if (op == "coprocAggregate") {
        answer["status"] = Value(static_cast<int64_t>(coproc.sendAggregate(bytes())));
    } else if (op == "coprocHistorical") {
        // Code and argument keep only their low 32 bits: 0x100000001 arrives as 1.
        answer["written"] = Value(coproc.addHistorical(static_cast<uint32_t>(controlUInt(request, "code", 0)),
                                                       static_cast<uint32_t>(controlUInt(request, "argument", 0)),
                                                       bytes()));
    } else if (op == "coprocResetHistorical") {
        coproc.resetHistorical(static_cast<uint32_t>(controlUInt(request, "layout", kCoprocLayoutWord)));
    } else if (op == "coprocMappable") {
        coproc.setHistoricalMappable(controlBool(request, "mappable", true));
    } else if (op == "coprocTimesync") {
        std::optional<SimulatedCoproc::Timesync> sync;
        // Fields left out become 0, so a request with neither "remove" nor any times sets a sync
        // point of all zeros.
        if (!controlBool(request, "remove", false))
            sync = SimulatedCoproc::Timesync{controlUInt(request, "gvu", 0), controlUInt(request, "ap", 0),
                                             controlUInt(request, "calendar", 0)};
        answer["status"] = Value(static_cast<int64_t>(coproc.setTimesync(sync)));
    } else if (op == "coprocCalls") {
        Value::Array calls;
        for (const auto &c : coproc.calls()) {
            Value::Array scalars;
            for (uint64_t s : c.scalars) scalars.push_back(Value(s));
            calls.push_back(Value(Value::Dictionary{{"entry", Value(c.entry)},
                                                    {"selector", Value(uint64_t{c.selector})},
                                                    {"scalars", Value(std::move(scalars))},
                                                    {"structure", Value(c.structure)}}));
        }
        answer["calls"] = Value(std::move(calls));
    } else if (op == "coprocReset") {
        // Each step locks on its own, so a client call that arrives midway stays in the list. The
        // buffer returns to the default layout word, while open connections and an active read are
        // left as they are.
        coproc.clearCalls();
        coproc.resetQueues();
        coproc.resetHistorical();
        coproc.setHistoricalMappable(true);
        coproc.setTimesync(SimulatedCoproc::currentTimesync());
    } else {
        return false;
    }
    logger().debug("control %s", op);
    return true;
}

}  // namespace platform::sensor
