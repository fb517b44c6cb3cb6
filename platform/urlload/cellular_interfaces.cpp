/*
 * Holds both ends of a small request protocol for simulated cellular interfaces. The class keeps
 * the interfaces, their addresses and the MTU refusal flag under one mutex, and its handle() turns
 * an "op" string into a method call and the result into an "errno" reply. The functions in the
 * cellular namespace build those same requests, send them to the service and turn the reply back
 * into an error number or an address list. The op names and keys have to match on both sides.
 */
#include "platform/urlload/cellular_interfaces.h"

#include <cerrno>
#include <chrono>

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::urlload {

namespace {

constexpr const char *kNetworkService = "com.ovrin.corvel-networkd";

// Numbers are widened to uint64_t, the unsigned form that u32Of() reads back at the other end.
Value addressValue(const CellularAddress &a) {
    return Value(Value::Dictionary{{"interface", Value(a.interface)},
                                   {"local", Value(uint64_t{a.local})},
                                   {"destination", Value(uint64_t{a.destination})},
                                   {"mask", Value(uint64_t{a.mask})}});
}

// Gives 0 for a key that is missing, not unsigned or too large, instead of cutting the value down:
// 4294967297 becomes 0, not 1. An MTU read as 0 is then refused by the range check in setMTU().
uint32_t u32Of(const Value &request, const char *key) {
    const Value *v = request.get(key);
    auto u = v ? v->asUInt() : std::nullopt;
    return u && *u <= UINT32_MAX ? static_cast<uint32_t>(*u) : 0;
}

}  // namespace

// The length must be the prefix plus one character, so "pdp_ip" and "pdp_ip10" both fail. The last
// character must lie from '0' up to but not including '0' + 8, so "pdp_ip7" passes and "pdp_ip8"
// does not.
bool isCellularInterfaceName(std::string_view name) {
    std::string_view prefix = kCellularInterfacePrefix;
    if (name.size() != prefix.size() + 1 || name.substr(0, prefix.size()) != prefix) return false;
    char digit = name.back();
    return digit >= '0' && digit < '0' + kCellularInterfaceCount;
}

// The name is checked before interfaces_[interface], which inserts missing entries; the map can
// therefore never grow past the valid names. A second attach without a detach gives EEXIST.
int SimulatedCellularInterfaces::attachIPv4(const std::string &interface) {
    if (!isCellularInterfaceName(interface)) return ENXIO;
    std::lock_guard l(mutex_);
    Interface &i = interfaces_[interface];
    if (i.attached) return EEXIST;
    i.attached = true;
    return 0;
}

int SimulatedCellularInterfaces::detachIPv4(const std::string &interface) {
    if (!isCellularInterfaceName(interface)) return ENXIO;
    std::lock_guard l(mutex_);
    Interface &i = interfaces_[interface];
    if (!i.attached) return ENXIO;
    // Only the flag is cleared. The entry stays with its MTU, so an interface set to 1400 still
    // has 1400 after it is attached again.
    i.attached = false;
    std::erase_if(addresses_, [&](const CellularAddress &a) { return a.interface == interface; });
    return 0;
}

int SimulatedCellularInterfaces::addAlias(const std::string &interface, uint32_t local, uint32_t destination,
                                          uint32_t mask) {
    if (!isCellularInterfaceName(interface)) return ENXIO;
    std::lock_guard l(mutex_);
    if (!interfaces_[interface].attached) return ENXIO;
    // The local address alone identifies an alias within an interface: the same local with another
    // destination or mask is a duplicate, while another interface may use it too.
    for (const CellularAddress &a : addresses_)
        if (a.interface == interface && a.local == local) return EEXIST;
    addresses_.push_back({interface, local, destination, mask});
    return 0;
}

// Needs no check for attachment: addresses are added only to attached interfaces and detaching
// removes them, so a detached one has none and gets EADDRNOTAVAIL.
int SimulatedCellularInterfaces::deleteAddress(const std::string &interface, uint32_t local) {
    if (!isCellularInterfaceName(interface)) return ENXIO;
    std::lock_guard l(mutex_);
    auto n = std::erase_if(addresses_, [&](const CellularAddress &a) { return a.interface == interface && a.local == local; });
    return n ? 0 : EADDRNOTAVAIL;
}

int SimulatedCellularInterfaces::setMTU(const std::string &interface, uint32_t mtu) {
    if (!isCellularInterfaceName(interface)) return ENXIO;
    std::lock_guard l(mutex_);
    Interface &i = interfaces_[interface];
    if (!i.attached) return ENXIO;
    // Both limits are allowed: 68 and 9000 pass, 67 and 9001 give EINVAL. Attachment is tested
    // first, so a detached interface answers ENXIO whatever the value.
    if (refusesMTU_ || mtu < kCellularMinMTU || mtu > kCellularMaxMTU) return EINVAL;
    i.mtu = mtu;
    return 0;
}

void SimulatedCellularInterfaces::setRefusesMTU(bool refuses) {
    std::lock_guard l(mutex_);
    refusesMTU_ = refuses;
}

bool SimulatedCellularInterfaces::isAttached(const std::string &interface) const {
    std::lock_guard l(mutex_);
    auto it = interfaces_.find(interface);
    return it != interfaces_.end() && it->second.attached;
}

// None for a detached interface, even though its entry still remembers an MTU.
std::optional<uint32_t> SimulatedCellularInterfaces::mtu(const std::string &interface) const {
    std::lock_guard l(mutex_);
    auto it = interfaces_.find(interface);
    if (it == interfaces_.end() || !it->second.attached) return std::nullopt;
    return it->second.mtu;
}

std::vector<CellularAddress> SimulatedCellularInterfaces::addresses() const {
    std::lock_guard l(mutex_);
    return addresses_;
}

// Everything but an exact "list" counts as a change, including a missing, non-string or unknown
// op, so an odd request falls on the side that needs the entitlement.
bool SimulatedCellularInterfaces::isChange(const Value &request) {
    const Value *op = request.get("op");
    return !(op && op->isString() && op->stringValue() == "list");
}

// Takes no lock itself, because the methods it calls each lock the non-recursive mutex. The change
// and the list that follows are thus two separate steps, and the list may already show another
// thread's change.
Value SimulatedCellularInterfaces::handle(const Value &request) {
    const Value *opValue = request.get("op");
    const std::string op = opValue && opValue->isString() ? opValue->stringValue() : "";
    const Value *nameValue = request.get("interface");
    const std::string name = nameValue && nameValue->isString() ? nameValue->stringValue() : "";
    // Stays in place for an op that matches no branch, so unknown or missing ops answer EINVAL.
    int error = EINVAL;
    if (op == "attach") error = attachIPv4(name);
    else if (op == "detach") error = detachIPv4(name);
    else if (op == "addAlias") error = addAlias(name, u32Of(request, "local"), u32Of(request, "destination"), u32Of(request, "mask"));
    else if (op == "deleteAddress") error = deleteAddress(name, u32Of(request, "local"));
    else if (op == "setMTU") error = setMTU(name, u32Of(request, "mtu"));
    else if (op == "refuseMTU") {
        const Value *r = request.get("refuse");
        setRefusesMTU(r && r->boolValue());
        error = 0;
    } else if (op == "list") {
        error = 0;
    }
    // Every reply carries the full address list, after failed changes too. That is why "list"
    // above only has to clear the error.
    Value reply = Value::dictionary();
    reply.set("errno", Value(int64_t{error}));
    Value::Array list;
    for (const CellularAddress &a : addresses()) list.push_back(addressValue(a));
    reply.set("addresses", Value(std::move(list)));
    return reply;
}

namespace cellular {

namespace {

// Blocks for up to five seconds. No answer, an error event and a reply that is not a dictionary
// all become nullopt, which errnoOf() turns into EIO.
std::optional<Value> request(Value::Dictionary fields) {
    fields["request"] = Value("cellular");
    std::optional<Value> answer = ipc::askOnce(kNetworkService, Value(std::move(fields)), std::chrono::seconds(5));
    if (!answer) return std::nullopt;
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) return std::nullopt;
    return reply;
}

// A reply without an integer "errno" also counts as EIO, so a malformed answer is never taken for
// success.
int errnoOf(const std::optional<Value> &reply) {
    if (!reply) return EIO;
    const Value *e = reply->get("errno");
    auto n = e ? e->asInt() : std::nullopt;
    return n ? static_cast<int>(*n) : EIO;
}

Value u32(uint32_t v) { return Value(uint64_t{v}); }

}  // namespace

// Like its siblings below, it names an op that handle() looks for. EIO tells that no usable answer
// came, while numbers such as EEXIST or ENXIO are read from the reply.
int attachIPv4(const std::string &interface) {
    return errnoOf(request({{"op", "attach"}, {"interface", interface}}));
}
int detachIPv4(const std::string &interface) {
    return errnoOf(request({{"op", "detach"}, {"interface", interface}}));
}
int addAlias(const std::string &interface, uint32_t local, uint32_t destination, uint32_t mask) {
    return errnoOf(request({{"op", "addAlias"}, {"interface", interface}, {"local", u32(local)},
                            {"destination", u32(destination)}, {"mask", u32(mask)}}));
}
int deleteAddress(const std::string &interface, uint32_t local) {
    return errnoOf(request({{"op", "deleteAddress"}, {"interface", interface}, {"local", u32(local)}}));
}
int setMTU(const std::string &interface, uint32_t mtu) {
    return errnoOf(request({{"op", "setMTU"}, {"interface", interface}, {"mtu", u32(mtu)}}));
}
int setRefusesMTU(bool refuses) { return errnoOf(request({{"op", "refuseMTU"}, {"refuse", refuses}})); }

// None means the request failed or reported an error. An empty vector means it succeeded and the
// reply held no addresses, or no array of them.
std::optional<std::vector<CellularAddress>> listAddresses() {
    auto reply = request({{"op", "list"}});
    if (!reply || errnoOf(reply) != 0) return std::nullopt;
    std::vector<CellularAddress> out;
    const Value *list = reply->get("addresses");
    if (!list || !list->isArray()) return out;
    for (const Value &a : *list->asArray()) {
        const Value *n = a.get("interface");
        out.push_back({n ? n->stringValue() : "", u32Of(a, "local"), u32Of(a, "destination"), u32Of(a, "mask")});
    }
    return out;
}

}  // namespace cellular

}  // namespace platform::urlload
