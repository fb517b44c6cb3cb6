/*
 * Simulates a USB device inside the process: it publishes a device entry and one entry per
 * interface, then answers their user clients from one shared State. Reads wait on an endpoint
 * until feed() supplies bytes; writes go to a buffer that takeWritten() empties, or wait while
 * holdOut() holds them. A transfer usually ends along one path: state changes under the mutex,
 * Completions are collected, the timer is rearmed, the lock is let go, waiters are woken, and the
 * completions go out on the serial queue.
 */
#include "platform/devreg/usb_simulated.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace platform::devreg {
namespace {

using dispatch::MonotonicTime;
using namespace usbwire;

// A read or write accepted but not yet completed. The connect lets a closing client's transfers be
// found and dropped; the tag is the caller's own and comes back in the completion.
struct Transfer {
    uint64_t connect = 0;
    uint64_t tag = 0;
    uint32_t size = 0;  // a read's capacity
    Bytes data;         // a held write's bytes
    // Empty means the transfer may wait without limit.
    std::optional<MonotonicTime> deadline;
};

struct EndpointState {
    SimulatedUSBDevice::Endpoint endpoint;
    std::deque<Bytes> in;  // transfers not yet read
    // Reads short of data on an IN endpoint, or held writes on an OUT one, oldest at the front.
    std::deque<Transfer> pending;
    Bytes written;
    bool held = false;
    bool stalled = false;
    // Bit 7 of a USB endpoint address is the direction: 0x81 is IN endpoint 1, 0x01 is OUT
    // endpoint 1.
    bool isIn() const { return (endpoint.address & 0x80) != 0; }
};

struct InterfaceState {
    SimulatedUSBDevice::Interface description;
    uint8_t alternate = 0;
    // The connect holding the interface, or 0 when it is free. Calls other than kOpen from a
    // different connect get kIOReturnNotOpen.
    uint64_t openBy = 0;
    std::set<uint64_t> connects;
    // Keyed by address and not by alternate, so unread and written bytes outlive a change of
    // alternate.
    std::map<uint8_t, EndpointState> endpoints;  // by address, every alternate's
    // Null from the time the interface enters the map until its publish call returns.
    std::shared_ptr<PublishedEntry> entry;
};

// A completion to send once the state's lock is let go.
struct Completion {
    std::shared_ptr<PublishedEntry> entry;
    uint64_t connect = 0;
    uint64_t tag = 0;
    IOReturn status = kIOReturnSuccess;
    uint32_t length = 0;
    Bytes data;
};

// Picks the shorter time-out, with zero meaning none: 500 and 2000 give 500 ms, 0 and 2000 give
// 2000 ms, 0 and 0 give no deadline.
std::optional<MonotonicTime> deadlineFor(uint64_t noData, uint64_t completion) {
    uint64_t ms = 0;
    if (noData && completion) ms = std::min(noData, completion);
    else ms = noData ? noData : completion;
    if (!ms) return std::nullopt;
    // A peer's milliseconds: ages are held to the farthest wait, never
    // wrapped past the clock's range into the past.
    return dispatch::monotonicNow() + dispatch::waitOfSeconds(static_cast<double>(ms) / 1000);
}

// UTF-8 to UTF-16LE code units (characters outside the basic plane as
// surrogate pairs; malformed bytes as U+FFFD).
Bytes utf16le(const std::string &s) {
    Bytes out;
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<uint8_t>(s[i]);
        uint32_t cp = 0xFFFD;
        // The lead byte gives the sequence length. 0 marks a byte that cannot start a sequence; it
        // becomes U+FFFD and is skipped alone, so decoding resumes at the next byte.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 1) {
            cp = c;
        } else if (n && i + n <= s.size()) {
            // The mask keeps the lead byte's payload bits and each following byte adds six. For C3
            // A9, n is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives U+00E9.
            cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        }
        i += n ? n : 1;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper bits 0x3D give D83D and its low ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

}  // namespace

// What the device object and the entry handlers share. The mutex guards the interfaces, the host's
// properties and the flags. Helpers with an out parameter just collect completions, because
// sending has to wait until the lock is free.
struct SimulatedUSBDevice::State : std::enable_shared_from_this<SimulatedUSBDevice::State> {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Description description;
    std::shared_ptr<dispatch::Queue> queue;  // every entry's handlers, and every completion sent
    std::shared_ptr<dispatch::TimerSource> timer;
    std::shared_ptr<PublishedEntry> device;
    std::map<uint8_t, InterfaceState> interfaces;
    Value::Dictionary hostProperties;
    bool removed = false;
    // While false, deadlines are still recorded but not enforced.
    bool timeouts = true;

    // Under mutex.
    InterfaceState *interface(uint8_t number) {
        auto it = interfaces.find(number);
        return it == interfaces.end() ? nullptr : &it->second;
    }
    EndpointState *endpoint(uint8_t number, uint8_t address) {
        InterfaceState *i = interface(number);
        if (!i) return nullptr;
        auto it = i->endpoints.find(address);
        return it == i->endpoints.end() ? nullptr : &it->second;
    }
    // The endpoint behind a pipe reference of the current alternate.
    EndpointState *pipe(InterfaceState &i, uint64_t pipeRef) {
        const auto &eps = i.description.alternates[i.alternate];
        // References count from 1: with two endpoints, 1 and 2 select the first and second, while
        // 0 and 3 return null.
        if (pipeRef == 0 || pipeRef > eps.size()) return nullptr;
        return &i.endpoints[eps[pipeRef - 1].address];
    }
    void complete(InterfaceState &i, Transfer &t, IOReturn status, uint32_t length, Bytes data,
                  std::vector<Completion> &out) {
        out.push_back({i.entry, t.connect, t.tag, status, length, std::move(data)});
    }
    // Reads take what the endpoint holds, oldest first.
    void serve(InterfaceState &i, EndpointState &e, std::vector<Completion> &out) {
        // One read takes from one fed transfer, never from two. With 100 bytes fed and two reads
        // of 64, the first gets 64 and the second the remaining 36, even if more transfers are
        // queued behind. The loop ends when either side runs out.
        while (e.isIn() && !e.in.empty() && !e.pending.empty()) {
            Transfer t = std::move(e.pending.front());
            e.pending.pop_front();
            Bytes &front = e.in.front();
            const size_t n = std::min<size_t>(t.size, front.size());
            Bytes data(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
            if (front.empty()) e.in.pop_front();
            complete(i, t, kIOReturnSuccess, static_cast<uint32_t>(n), std::move(data), out);
        }
    }
    // Ends the endpoint's waiting transfers with one status. On success a held write's bytes move
    // to written and its full length is reported; with another status the bytes are discarded and
    // the length is 0.
    void endAll(InterfaceState &i, EndpointState &e, IOReturn status, std::vector<Completion> &out) {
        for (auto &t : e.pending) {
            const auto length = static_cast<uint32_t>(t.data.size());
            if (status == kIOReturnSuccess) e.written.insert(e.written.end(), t.data.begin(), t.data.end());
            complete(i, t, status, status == kIOReturnSuccess ? length : 0, {}, out);
        }
        e.pending.clear();
    }
    // Forgets one connect's transfers without making completions for them, unlike endAll.
    // Transfers of other connects keep their order.
    void dropConnect(InterfaceState &i, uint64_t connect) {
        for (auto &[address, e] : i.endpoints)
            e.pending.erase(std::remove_if(e.pending.begin(), e.pending.end(),
                                           [&](const Transfer &t) { return t.connect == connect; }),
                            e.pending.end());
    }
    // Points the single timer at the earliest deadline of all endpoints. It has to run after a
    // transfer is queued, or a nearer deadline would be missed; a firing that comes too early just
    // finds nothing due and rearms.
    void armTimer() {
        std::optional<MonotonicTime> first;
        for (auto &[n, i] : interfaces)
            for (auto &[a, e] : i.endpoints)
                for (auto &t : e.pending)
                    if (timeouts && t.deadline && (!first || *t.deadline < *first)) first = t.deadline;
        if (!timer) return;
        if (!first) {
            // With nothing to wait for, the timer is parked a year away, and a later call brings
            // it forward.
            timer->schedule(std::chrono::hours(24 * 365));
            return;
        }
        auto now = dispatch::monotonicNow();
        // A deadline already past fires at once, so the delay is never negative.
        timer->schedule(*first > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(*first - now)
                                     : std::chrono::nanoseconds(0));
    }
    void expire(std::vector<Completion> &out) {
        if (!timeouts) return;
        const auto now = dispatch::monotonicNow();
        for (auto &[n, i] : interfaces)
            for (auto &[a, e] : i.endpoints)
                for (auto it = e.pending.begin(); it != e.pending.end();) {
                    // A deadline equal to now counts as passed, so a timer firing exactly on time
                    // ends its transfer. erase() returns the next element, which is why just the
                    // other branch advances.
                    if (it->deadline && *it->deadline <= now) {
                        complete(i, *it, kUSBTransactionTimeout, 0, {}, out);
                        it = e.pending.erase(it);
                    } else {
                        ++it;
                    }
                }
    }
    // Queued behind the call being answered, in the order made: a read's
    // call returns without waiting for its completion to go out.
    void post(std::vector<Completion> &out) {
        if (out.empty()) return;
        // The block owns the moved vector and holds the entries through it, so it needs nothing
        // from State when it runs.
        queue->async([out = std::move(out)]() mutable { send(out); });
        out.clear();
    }
    // On the queue, with the lock let go.
    static void send(std::vector<Completion> &out) {
        for (auto &c : out)
            c.entry->sendAsync(c.connect, kCompletionMessage,
                               {c.tag, static_cast<uint32_t>(c.status), c.length}, c.data);
        out.clear();
    }

    UserClientResult interfaceCall(uint8_t number, const UserClientCall &call);
    UserClientResult deviceCall(const UserClientCall &call);
};

// The reply tells whether the call was accepted. The outcome of an accepted read or write arrives
// separately, as a completion carrying the caller's tag.
UserClientResult SimulatedUSBDevice::State::interfaceCall(uint8_t number, const UserClientCall &call) {
    UserClientResult r;
    std::vector<Completion> out;
    std::optional<uint8_t> newAlternate;
    std::shared_ptr<PublishedEntry> entry;
    // Scalars the caller left out read as 0, so a missing pipe reference is refused and a missing
    // time-out means no limit.
    auto arg = [&](size_t k) { return k < call.scalars.size() ? call.scalars[k] : 0; };
    {
        std::unique_lock lock(mutex);
        // The carrier may call as soon as the interface is published, before
        // publish() has its entry back.
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
            // Waiting lets the mutex go, which publish() needs to store the entry. An unknown
            // interface or a removal also ends the wait, so such calls fail at once instead of
            // using up the ten seconds.
            const InterfaceState *i = interface(number);
            return !i || removed || i->entry;
        });
        InterfaceState *i = interface(number);
        if (!i || removed) {
            r.status = kIOReturnNoDevice;
            return r;
        }
        if (!(entry = i->entry)) {
            r.status = kIOReturnNotReady;
            return r;
        }
        const bool mine = i->openBy == call.connect;
        if (call.selector == kOpen) {
            // Opening again from the connect that already holds the interface succeeds; another
            // connect is refused until the holder closes.
            if (i->openBy && !mine) r.status = kIOReturnExclusiveAccess;
            else i->openBy = call.connect;
            return r;
        }
        if (!mine) {
            r.status = kIOReturnNotOpen;
            return r;
        }
        switch (call.selector) {
            case kClose:
                i->openBy = 0;
                dropConnect(*i, call.connect);
                break;
            case kSetAlternate:
                if (arg(0) >= i->description.alternates.size()) {
                    r.status = kIOReturnBadArgument;
                } else if (arg(0) != i->alternate) {
                    // Pipe references change meaning with the alternate, so the caller's waiting
                    // transfers are dropped first. Selecting the alternate already in use succeeds
                    // and leaves them waiting.
                    dropConnect(*i, call.connect);
                    i->alternate = static_cast<uint8_t>(arg(0));
                    newAlternate = i->alternate;
                }
                break;
            case kNumEndpoints:
                r.scalars = {i->description.alternates[i->alternate].size()};
                break;
            case kPipeProperties:
            case kPipeStatus:
            case kClearStall:
            case kRead:
            case kWrite: {
                EndpointState *e = pipe(*i, arg(0));
                if (!e) {
                    r.status = kIOReturnBadArgument;
                    break;
                }
                if (call.selector == kPipeProperties) {
                    r.scalars = {e->isIn() ? kUSBIn : kUSBOut, e->endpoint.address & 0x0Fu, e->endpoint.transferType,
                                 e->endpoint.maxPacketSize, e->endpoint.interval};
                } else if (call.selector == kPipeStatus) {
                    r.status = e->stalled ? kUSBPipeStalled : kIOReturnSuccess;
                } else if (call.selector == kClearStall) {
                    e->stalled = false;
                } else if (e->stalled) {
                    // A stalled pipe refuses reads and writes before their other arguments are
                    // looked at, until kClearStall.
                    r.status = kUSBPipeStalled;
                } else if (call.selector == kRead) {
                    if (!e->isIn() || arg(1) == 0 || arg(1) > kMaxStructureSize) {
                        r.status = kIOReturnBadArgument;
                        break;
                    }
                    // A read's scalars are pipe, capacity, no-data time-out, completion time-out
                    // and tag. It is queued before being served, so older reads get waiting bytes
                    // first, and a read that finds bytes is completed within this call.
                    e->pending.push_back({call.connect, arg(4), static_cast<uint32_t>(arg(1)), {},
                                          deadlineFor(arg(2), arg(3))});
                    serve(*i, *e, out);
                } else {
                    if (e->isIn()) {
                        r.status = kIOReturnBadArgument;
                        break;
                    }
                    // A write has no capacity scalar, so its time-outs and tag sit one place
                    // earlier than a read's.
                    Transfer t{call.connect, arg(3), 0, call.structure, deadlineFor(arg(1), arg(2))};
                    if (e->held) {
                        // Held bytes stay in the transfer and reach written on release, so
                        // waitForWritten does not count them yet.
                        e->pending.push_back(std::move(t));
                    } else {
                        e->written.insert(e->written.end(), call.structure.begin(), call.structure.end());
                        complete(*i, t, kIOReturnSuccess, static_cast<uint32_t>(call.structure.size()), {}, out);
                    }
                }
                break;
            }
            default:
                r.status = kIOReturnUnsupported;
        }
        armTimer();
    }
    changed.notify_all();
    // The entry was copied under the lock, so its property can be updated here without holding it.
    if (newAlternate) entry->updateProperties({{kUSBAlternateSettingKey, Value(uint64_t{*newAlternate})}});
    post(out);
    return r;
}

// Serves one control request, the standard GET_DESCRIPTOR for strings. Other requests are answered
// with a stall, the usual USB reply to an unsupported request.
UserClientResult SimulatedUSBDevice::State::deviceCall(const UserClientCall &call) {
    UserClientResult r;
    if (call.selector != kDeviceRequest || call.scalars.size() < 5) {
        r.status = kIOReturnBadArgument;
        return r;
    }
    const uint64_t type = call.scalars[0], request = call.scalars[1], value = call.scalars[2];
    const uint64_t index = call.scalars[3], length = std::min<uint64_t>(call.scalars[4], call.structureOutputSize);
    std::lock_guard lock(mutex);
    if (removed) {
        r.status = kIOReturnNoDevice;
        return r;
    }
    // The high byte of value is the descriptor type and the low byte the string index, so 0x0302
    // asks for string 2.
    if (type != 0x80 || request != kUSBRequestGetDescriptor || (value >> 8) != kUSBStringDescriptor) {
        r.status = kUSBPipeStalled;
        return r;
    }
    const auto stringIndex = static_cast<uint8_t>(value & 0xFF);
    Bytes descriptor;
    if (stringIndex == 0) {
        // String 0 is the language list: a two-byte header and one language ID, low byte first.
        descriptor = {4, kUSBStringDescriptor, kUSBLanguageEnglishUS & 0xFF, kUSBLanguageEnglishUS >> 8};
    } else {
        auto it = description.strings.find(stringIndex);
        if (it == description.strings.end() || index != kUSBLanguageEnglishUS) {
            r.status = kUSBPipeStalled;
            return r;
        }
        Bytes text = utf16le(it->second);
        // The first byte holds the total length, so the text is cut to 252 bytes (126 code units),
        // and 2 + 252 = 254 still fits in a uint8_t.
        if (text.size() > 252) text.resize(252);
        descriptor = {static_cast<uint8_t>(2 + text.size()), kUSBStringDescriptor};
        descriptor.insert(descriptor.end(), text.begin(), text.end());
    }
    // Cut after the length byte is set. For the string "Hi" the descriptor is 6 bytes; a caller
    // asking for 2 gets the header alone, whose first byte still says 6, and can ask again for the
    // rest.
    if (descriptor.size() > length) descriptor.resize(length);
    r.structure = std::move(descriptor);
    return r;
}

// The device entry goes first because the interfaces name it as their parent. Failure cancels the
// timer, reports the status if a pointer was given and returns null; a failing interface also
// terminates the device entry.
std::shared_ptr<SimulatedUSBDevice> SimulatedUSBDevice::publish(Description description, IOReturn *status) {
    auto state = std::make_shared<State>();
    state->description = description;
    state->queue = dispatch::Queue::createSerial("com.ovrin.devreg.simulated-usb");
    // The timer block and the handlers capture this weak reference. State owns the timer and the
    // entries, so a strong one would form a cycle and keep State alive.
    std::weak_ptr<State> weak = state;
    // Made before any entry is published: an interface's transfers may come
    // while later ones are still being published, and their time-outs need it.
    state->timer = dispatch::TimerSource::create(state->queue, [weak] {
        auto s = weak.lock();
        if (!s) return;
        std::vector<Completion> out;
        {
            std::lock_guard lock(s->mutex);
            s->expire(out);
            s->armTimer();
        }
        s->changed.notify_all();
        // The timer's block is already on the queue, so completions go out directly and not
        // through post().
        State::send(out);
    });
    state->timer->schedule(std::chrono::hours(24 * 365));
    state->timer->resume();
    auto fail = [&](IOReturn st) -> std::shared_ptr<SimulatedUSBDevice> {
        if (status) *status = st;
        state->timer->cancel();
        return nullptr;
    };

    PublishSpec spec;
    spec.className = kUSBDeviceClass;
    spec.superclasses = {kIOServiceClass};
    spec.properties = {{kUSBDeviceSpeedKey, Value(uint64_t{description.speed})},
                       {kUSBVendorIDKey, Value(uint64_t{description.vendorID})},
                       {kUSBProductIDKey, Value(uint64_t{description.productID})}};
    spec.userClients[kUserClientType] = {kDeviceRequest};
    PublishedEntry::Handlers dh;
    dh.open = [](uint64_t, uint32_t type, const EntryCaller &) {
        return type == kUserClientType ? kIOReturnSuccess : kIOReturnUnsupported;
    };
    dh.close = [](uint64_t) {};
    dh.call = [weak](const UserClientCall &call, const EntryCaller &) {
        auto s = weak.lock();
        if (!s) return UserClientResult{kIOReturnNoDevice, {}, {}};
        return s->deviceCall(call);
    };
    dh.setProperties = [weak](const Value::Dictionary &props, const EntryCaller &) -> IOReturn {
        auto s = weak.lock();
        if (!s) return kIOReturnNoDevice;
        if (props.empty()) return kIOReturnBadArgument;
        // Keys and values are checked before anything is applied, so one bad item rejects the
        // whole dictionary.
        for (const auto &[key, value] : props) {
            if (key == kUSBAuthenticatedKey) {
                if (!value.isBool()) return kIOReturnBadArgument;
            } else if (key == kUSBInterfacePropertiesKey) {
                if (!value.asArray()) return kIOReturnBadArgument;
                for (const auto &item : *value.asArray())
                    if (!item.isDictionary()) return kIOReturnBadArgument;
            } else {
                return kIOReturnNotWritable;
            }
        }
        std::shared_ptr<PublishedEntry> entry;
        {
            std::lock_guard lock(s->mutex);
            if (s->removed || !(entry = s->device)) return kIOReturnNotReady;
        }
        // Called without the lock. hostProperties changes only after the entry accepts the update,
        // so properties() and waitForProperty() do not show a refused value.
        IOReturn st = entry->updateProperties(props);
        if (st == kIOReturnSuccess) {
            std::lock_guard lock(s->mutex);
            for (const auto &[key, value] : props) s->hostProperties[key] = value;
            s->changed.notify_all();
        }
        return st;
    };
    IOReturn published = kIOReturnSuccess;
    auto device = PublishedEntry::publish(std::move(spec), std::move(dh), state->queue, &published);
    if (!device) return fail(published);
    {
        std::lock_guard lock(state->mutex);
        state->device = device;
    }

    for (const auto &iface : description.interfaces) {
        // One alternate at least is needed, because pipe() and kNumEndpoints index the alternates
        // with the current setting, which starts at 0.
        if (iface.alternates.empty()) {
            device->terminate();
            return fail(kIOReturnBadArgument);
        }
        InterfaceState is;
        is.description = iface;
        for (const auto &alt : iface.alternates)
            for (const auto &ep : alt) is.endpoints[ep.address].endpoint = ep;
        PublishSpec ispec;
        ispec.className = kUSBInterfaceClass;
        ispec.superclasses = {kIOServiceClass};
        ispec.parentID = device->entryID();
        // The description's own properties go in first, so the keys set below win over equal keys
        // among them.
        ispec.properties = iface.properties;
        ispec.properties[kUSBInterfaceNumberKey] = Value(uint64_t{iface.number});
        ispec.properties[kUSBInterfaceClassKey] = Value(uint64_t{iface.interfaceClass});
        ispec.properties[kUSBInterfaceSubClassKey] = Value(uint64_t{iface.interfaceSubClass});
        ispec.properties[kUSBInterfaceProtocolKey] = Value(uint64_t{iface.interfaceProtocol});
        ispec.properties[kUSBInterfaceStringIndexKey] = Value(uint64_t{iface.stringIndex});
        ispec.properties[kUSBAlternateSettingKey] = Value(uint64_t{0});
        ispec.userClients[kUserClientType] = {kNumEndpoints, kPipeProperties, kPipeStatus};
        const uint8_t number = iface.number;
        PublishedEntry::Handlers ih;
        ih.open = [weak, number](uint64_t connect, uint32_t type, const EntryCaller &) {
            auto s = weak.lock();
            if (!s || type != kUserClientType) return s ? kIOReturnUnsupported : kIOReturnNoDevice;
            std::lock_guard lock(s->mutex);
            InterfaceState *i = s->interface(number);
            if (!i || s->removed) return kIOReturnNoDevice;
            i->connects.insert(connect);
            return kIOReturnSuccess;
        };
        ih.close = [weak, number](uint64_t connect) {
            auto s = weak.lock();
            if (!s) return;
            std::lock_guard lock(s->mutex);
            if (InterfaceState *i = s->interface(number)) {
                i->connects.erase(connect);
                // Covers a client that goes away without sending kClose: its transfers are dropped
                // and, if it held the interface, others can open it.
                s->dropConnect(*i, connect);
                if (i->openBy == connect) i->openBy = 0;
                s->changed.notify_all();
            }
        };
        ih.call = [weak, number](const UserClientCall &call, const EntryCaller &) {
            auto s = weak.lock();
            if (!s) return UserClientResult{kIOReturnNoDevice, {}, {}};
            return s->interfaceCall(number, call);
        };
        {
            std::lock_guard lock(state->mutex);
            // Stored before publishing, so that open and call handlers running during publish find
            // the interface. Its entry follows below, and the notify there wakes a call waiting
            // for it.
            state->interfaces[number] = std::move(is);
        }
        IOReturn st = kIOReturnSuccess;
        auto entry = PublishedEntry::publish(std::move(ispec), std::move(ih), state->queue, &st);
        if (!entry) {
            device->terminate();
            return fail(st);
        }
        std::lock_guard lock(state->mutex);
        state->interfaces[number].entry = std::move(entry);
        state->changed.notify_all();
    }

    if (status) *status = kIOReturnSuccess;
    return std::make_shared<SimulatedUSBDevice>(std::move(state));
}

SimulatedUSBDevice::~SimulatedUSBDevice() {
    // The order matters: remove() ends the transfers and terminates the entries, the timer is
    // cancelled, and the empty block then waits behind work already on the serial queue, such as
    // completions from post().
    remove();
    if (state_->timer) state_->timer->cancel();
    state_->queue->sync([] {});
}

uint64_t SimulatedUSBDevice::entryID() const {
    std::lock_guard lock(state_->mutex);
    return state_->device ? state_->device->entryID() : 0;
}

uint64_t SimulatedUSBDevice::interfaceEntryID(uint8_t interfaceNumber) const {
    std::lock_guard lock(state_->mutex);
    InterfaceState *i = state_->interface(interfaceNumber);
    // The entry is kept after remove(), so the ID can still be read then; 0 means there is none
    // for this number.
    return i && i->entry ? i->entry->entryID() : 0;
}

// Runs on the queue, so feeding is ordered with client calls. Waiting reads are served before this
// returns, but their completions are queued and may go out later. Bytes without a reader stay on
// the endpoint, even while it is stalled.
IOReturn SimulatedUSBDevice::feed(uint8_t interfaceNumber, uint8_t address, const Bytes &bytes) {
    IOReturn status = kIOReturnSuccess;
    state_->queue->sync([&] {
        std::vector<Completion> out;
        {
            std::lock_guard lock(state_->mutex);
            EndpointState *e = state_->endpoint(interfaceNumber, address);
            InterfaceState *i = state_->interface(interfaceNumber);
            if (state_->removed) {
                status = kIOReturnNoDevice;
            } else if (!e || !e->isIn() || bytes.empty()) {
                status = kIOReturnBadArgument;
            } else {
                e->in.push_back(bytes);
                // The interface pointer cannot be null here, since the endpoint was found through
                // it.
                state_->serve(*i, *e, out);
                state_->armTimer();
            }
        }
        state_->changed.notify_all();
        state_->post(out);
    });
    return status;
}

Bytes SimulatedUSBDevice::takeWritten(uint8_t interfaceNumber, uint8_t address) {
    std::lock_guard lock(state_->mutex);
    EndpointState *e = state_->endpoint(interfaceNumber, address);
    if (!e) return {};
    Bytes out;
    // The swap leaves the endpoint's buffer empty, so each written byte is handed over once.
    out.swap(e->written);
    return out;
}

// Counts bytes gathered since the last takeWritten, not transfers: writes of 3 and 5 bytes satisfy
// a count of 8. An unknown endpoint waits out the time and gives false.
bool SimulatedUSBDevice::waitForWritten(uint8_t interfaceNumber, uint8_t address, size_t count,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        EndpointState *e = state_->endpoint(interfaceNumber, address);
        return e && e->written.size() >= count;
    });
}

// Holding affects writes that arrive afterwards. Release completes the held ones in order; one
// that timed out earlier is gone, and its bytes never reach written.
void SimulatedUSBDevice::holdOut(uint8_t interfaceNumber, uint8_t address, bool hold) {
    state_->queue->sync([&] {
        std::vector<Completion> out;
        {
            std::lock_guard lock(state_->mutex);
            EndpointState *e = state_->endpoint(interfaceNumber, address);
            if (!e || e->isIn()) return;
            e->held = hold;
            if (!hold) state_->endAll(*state_->interface(interfaceNumber), *e, kIOReturnSuccess, out);
            state_->armTimer();
        }
        state_->changed.notify_all();
        state_->post(out);
    });
}

void SimulatedUSBDevice::setTimeoutsEnabled(bool enabled) {
    state_->queue->sync([&] {
        std::vector<Completion> out;
        {
            std::lock_guard lock(state_->mutex);
            state_->timeouts = enabled;
            // Turning time-outs back on ends the overdue transfers at once: a read with 100 ms to
            // wait, left for a second while they were off, expires here.
            state_->expire(out);
            state_->armTimer();
        }
        state_->changed.notify_all();
        state_->post(out);
    });
}

// Waiting transfers end with kUSBPipeStalled, and held writes lose their bytes. Unread IN bytes
// stay queued for reads made after the client clears the stall.
void SimulatedUSBDevice::stall(uint8_t interfaceNumber, uint8_t address) {
    state_->queue->sync([&] {
        std::vector<Completion> out;
        {
            std::lock_guard lock(state_->mutex);
            EndpointState *e = state_->endpoint(interfaceNumber, address);
            if (!e) return;
            e->stalled = true;
            state_->endAll(*state_->interface(interfaceNumber), *e, kUSBPipeStalled, out);
            state_->armTimer();
        }
        state_->changed.notify_all();
        state_->post(out);
    });
}

bool SimulatedUSBDevice::isStalled(uint8_t interfaceNumber, uint8_t address) const {
    std::lock_guard lock(state_->mutex);
    EndpointState *e = state_->endpoint(interfaceNumber, address);
    return e && e->stalled;
}

size_t SimulatedUSBDevice::outstanding(uint8_t interfaceNumber, uint8_t address) const {
    std::lock_guard lock(state_->mutex);
    EndpointState *e = state_->endpoint(interfaceNumber, address);
    return e ? e->pending.size() : 0;
}

// Lets a caller wait until a client's read is in place or a held write has arrived, before feeding
// or releasing.
bool SimulatedUSBDevice::waitForOutstanding(uint8_t interfaceNumber, uint8_t address, size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        EndpointState *e = state_->endpoint(interfaceNumber, address);
        return e && e->pending.size() >= count;
    });
}

bool SimulatedUSBDevice::isOpen(uint8_t interfaceNumber) const {
    std::lock_guard lock(state_->mutex);
    InterfaceState *i = state_->interface(interfaceNumber);
    return i && i->openBy != 0;
}

uint8_t SimulatedUSBDevice::alternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard lock(state_->mutex);
    InterfaceState *i = state_->interface(interfaceNumber);
    return i ? i->alternate : 0;
}

// Returns a copy of what the host has set, with the latest value for each key. Properties given at
// publish are not included.
Value::Dictionary SimulatedUSBDevice::properties() const {
    std::lock_guard lock(state_->mutex);
    return state_->hostProperties;
}

bool SimulatedUSBDevice::waitForProperty(const std::string &key, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->hostProperties.count(key) != 0; });
}

// Works once; later calls, such as the destructor's, return early. The flag is set in the same
// locked section that ends the transfers, so no new transfer can slip in between.
void SimulatedUSBDevice::remove() {
    state_->queue->sync([&] {
        std::vector<Completion> out;
        std::vector<std::shared_ptr<PublishedEntry>> entries;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->removed) return;
            for (auto &[n, i] : state_->interfaces) {
                for (auto &[a, e] : i.endpoints) state_->endAll(i, e, kIOReturnNoDevice, out);
                if (i.entry) entries.push_back(i.entry);
            }
            if (state_->device) entries.push_back(state_->device);
            state_->removed = true;
        }
        state_->changed.notify_all();
        // Sent before terminate(), so that clients hear how their transfers ended while the
        // entries are still published. The lock is already free, which matters because the close
        // handlers take it.
        State::send(out);
        for (auto &entry : entries) entry->terminate();
    });
}

}  // namespace platform::devreg
