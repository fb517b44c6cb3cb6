/*
 * Keeps the tree of registry entries in the daemon and answers what clients ask of it: lookups,
 * notifications, opening entries and calling them. handle checks and dispatches a request; one
 * that needs an entry's owner goes through forward, which replies when the owner answers or the
 * time-out passes. An entry is served by a Device inside the daemon or by the peer that published
 * it. addEntry, updateProperties and terminateEntry change the tree and tell the matching notes
 * through notifyMatching; peerGone undoes what a lost peer held.
 */
#include "platform/devreg/server/registry.h"

#include <algorithm>
#include <random>
#include <utility>

#include "platform/devreg/matching.h"
#include "platform/devreg/protocol.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"

namespace platform::devreg::server {

namespace p = protocol;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "registry");
    return h;
}

// Per-peer bounds, so one local peer cannot grow the daemon without end.
constexpr size_t kMaxNotificationsPerPeer = 1024;
constexpr size_t kMaxConnectsPerPeer = 256;
constexpr size_t kMaxEntriesPerPeer = 1024;
constexpr size_t kMaxPortsPerConnect = 64;
constexpr size_t kMaxClasses = 4096;

// Empty both for a missing key and for a value that is not an unsigned integer, so callers that
// test the result refuse both, and callers that use value_or take the default for both.
std::optional<uint64_t> uintArg(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asUInt() : std::nullopt;
}

// Points into the request, so a string that has to outlive it must be copied, as handlePublish
// does for the class and the name.
const std::string *stringArg(const Value &request, const char *key) {
    const Value *v = request.get(key);
    return v ? v->asString() : nullptr;
}

// Names become parts of paths, where ':' ends the plane and '/' parts the components, so neither
// may occur in a name. entryFromPath could not find such an entry again.
bool isValidName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Plain char may be signed: byte 0xC3 would be negative without the cast. With it the byte
        // is 195 and fails the test, so only printable ASCII passes.
        auto u = static_cast<unsigned char>(c);
        // Blanks are allowed: media are named as their partitions ("Untitled 1").
        return u >= 0x20 && u < 0x7F && c != '/' && c != ':';
    });
}

// Properties and matching dictionaries are kept: a descriptor in one would
// stay open in the daemon and go out to everyone who asks.
bool holdsDescriptor(const Value &value) {
    // Goes down through arrays and dictionaries, so a descriptor is found however deep it lies.
    if (value.isFd()) return true;
    if (const auto *array = value.asArray())
        return std::any_of(array->begin(), array->end(), [](const Value &v) { return holdsDescriptor(v); });
    if (const auto *dict = value.asDictionary())
        return std::any_of(dict->begin(), dict->end(), [](const auto &kv) { return holdsDescriptor(kv.second); });
    return false;
}
bool holdsDescriptor(const Value::Dictionary &dict) {
    return std::any_of(dict.begin(), dict.end(), [](const auto &kv) { return holdsDescriptor(kv.second); });
}

bool isValidPlane(std::string_view plane) { return plane == kIOServicePlane || plane == kIODeviceTreePlane; }

// A missing list gives an empty one, while no result at all means that the list was malformed or
// too long; callers have to keep the two apart.
std::optional<std::vector<uint64_t>> scalarList(const Value *v) {
    std::vector<uint64_t> out;
    if (!v) return out;
    const auto *array = v->asArray();
    if (!array || array->size() > kMaxScalarCount) return std::nullopt;
    for (const auto &e : *array) {
        // Signed numbers are kept by their bits: -1 goes in as 0xFFFFFFFFFFFFFFFF, and the
        // receiver has to cast it back.
        if (auto u = e.asUInt()) out.push_back(*u);
        else if (auto i = e.asInt()) out.push_back(static_cast<uint64_t>(*i));
        else return std::nullopt;
    }
    return out;
}

Value scalarValue(const std::vector<uint64_t> &scalars) {
    Value::Array a;
    for (uint64_t s : scalars) a.emplace_back(s);
    return Value(std::move(a));
}

}  // namespace

Value statusReply(IOReturn status) { return Value(Value::Dictionary{{p::kStatus, Value(status)}}); }

// Measures a value in the form it takes on the wire. One that cannot be encoded counts as
// SIZE_MAX, so the callers' test against a limit refuses it without a case of its own.
size_t encodedSize(const Value &value) {
    Bytes out;
    ipc::wire::Descriptors fds;
    if (!ipc::wire::encodeValue(value, out, fds)) return SIZE_MAX;
    return out.size();
}

// What an owner process learns about the client behind a forwarded request. Entitlements are not
// part of it, so they have to be checked here before forwarding.
Value Caller::toValue() const {
    return Value(Value::Dictionary{{p::kPid, Value(static_cast<int64_t>(pid))},
                                   {p::kUid, Value(static_cast<uint64_t>(uid))},
                                   {p::kGid, Value(static_cast<uint64_t>(gid))},
                                   {p::kExecutable, Value(executable)}});
}

IOReturn Device::setProperties(uint64_t, const Value::Dictionary &, const Caller &) { return kIOReturnUnsupported; }
IOReturn Device::open(uint64_t, uint32_t, const Caller &) { return kIOReturnSuccess; }
CallResult Device::call(uint64_t, uint64_t, const CallArgs &, const Caller &) {
    return CallResult{kIOReturnUnsupported, {}, {}};
}

// One node of the tree. Links are IDs, not pointers, and are kept on both sides: a parent lists
// the child and the child names the parent. addEntry sets both up and terminateEntry takes both
// down.
struct Registry::Entry {
    uint64_t id = 0;
    std::string className;
    std::string name;
    Value::Dictionary properties;
    // By plane; 0 marks the top of that plane. A plane missing here means that the entry is not in
    // it.
    std::map<std::string, uint64_t, std::less<>> parents;
    std::map<std::string, std::vector<uint64_t>, std::less<>> children;
    // 0 is the daemon itself; otherwise the peer that published the entry and answers for it.
    PeerId owner = 0;
    // Borrowed, not owned: a device has to outlive its entry.
    Device *device = nullptr;
    // The types of connect the entry accepts, with the selectors that may be called without
    // kModifyEntitlement. A type with an empty set can be opened, but calls on it need that
    // entitlement.
    std::map<uint32_t, std::set<uint32_t>> userClients;
};

// One client's open connection to an entry. It is made after the device or owner has accepted the
// open, and ends with a close, the client or the entry.
struct Registry::Connect {
    uint64_t id = 0;
    uint64_t entry = 0;
    uint32_t type = 0;
    PeerId client = 0;
    // Both numbers are the client's own; sendAsync hands them back with an event and does not
    // interpret them.
    struct Port {
        uint64_t port = 0;
        uint64_t reference = 0;
    };
    std::map<uint32_t, Port> ports;
};

struct Registry::MatchingNote {
    std::string type;
    Value matching;
    // Entries this note has been told of, through the first reply or an event. It keeps a property
    // update from announcing an entry twice; notes for termination leave it empty.
    std::set<uint64_t> delivered;
    bool terminate = false;
};

struct Registry::InterestNote {
    uint64_t entry = 0;
};

Registry::Registry(Outbox &outbox) : outbox_(outbox) {
    // IDs from an earlier run of the daemon are never given to other entries.
    std::random_device rd;
    // Sixteen random bits, with the lowest set so that they are not all zero, become the upper
    // half: 0x1234 gives 0x1235 and a first ID of 0x0000123500000100. No ID is then 0, which
    // stands for no entry.
    nextId_ = (static_cast<uint64_t>((rd() & 0xFFFF) | 1) << 32) | 0x100;
    // Connects start at the same number but count on their own, so a connect and an entry can have
    // equal numbers.
    nextConnect_ = nextId_;
    // The empty superclass ends the walk in classChain. These classes must be known before the
    // first addEntry, which would otherwise try to define them itself.
    classes_[kIORegistryEntryClass] = "";
    classes_[kIOServiceClass] = kIORegistryEntryClass;
    classes_[kIOResourcesClass] = kIOServiceClass;

    EntrySpec root;
    root.className = kIORegistryEntryClass;
    root.name = "Root";
    // root_ is still 0 during this call, which is how addEntry knows that it is making the root
    // and skips the parent.
    root_ = addEntry(root, 0, nullptr);
    // addEntry gave the root its place in the service plane; this adds the second plane, so that a
    // walk up either one ends at 0.
    entries_[root_]->parents[kIODeviceTreePlane] = 0;
    EntrySpec resources;
    resources.className = kIOResourcesClass;
    resources.name = "IOResources";
    resources.parent = root_;
    resources_ = addEntry(resources, 0, nullptr);
}

// Defined here, where the nested structs are complete, because the unique_ptrs that hold them need
// that to delete them.
Registry::~Registry() = default;

// Defining a class again with the same superclass succeeds and with another fails, so a class
// keeps the place it first got. As the superclass has to exist already and links are not changed
// later, the chains cannot form a loop.
bool Registry::defineClass(const std::string &name, const std::string &superclass) {
    if (!isValidName(name) || !classes_.count(superclass)) return false;
    auto it = classes_.find(name);
    // The root class is accepted with whatever known superclass is named for it, and stays as it
    // is.
    if (it != classes_.end()) return it->second == superclass || name == kIORegistryEntryClass;
    // Classes outlive the entries that brought them: their number is bounded.
    if (classes_.size() >= kMaxClasses) return false;
    classes_[name] = superclass;
    return true;
}

// Lists the class itself first and then its superclasses up to the root. An unknown name gives an
// empty list, and the walk stops after 64 names.
std::vector<std::string> Registry::classChain(const std::string &name) const {
    std::vector<std::string> chain;
    std::string current = name;
    while (!current.empty() && chain.size() < 64) {
        auto it = classes_.find(current);
        if (it == classes_.end()) break;
        chain.push_back(current);
        current = it->second;
    }
    return chain;
}

// Returns the new ID, or 0 with the reason in status if the caller passed one. The entry is
// checked in full before it goes into the tree. A parent of 0 means the root.
uint64_t Registry::addEntry(EntrySpec spec, PeerId owner, Device *device, IOReturn *status) {
    auto fail = [&](IOReturn s) -> uint64_t {
        if (status) *status = s;
        return 0;
    };
    if (!isValidName(spec.className) || !isValidName(spec.name) || !isValidPlane(spec.plane))
        return fail(kIOReturnBadArgument);
    if (!classes_.count(spec.className)) {
        // An unknown class names its superclasses down to a known one.
        std::vector<std::string> chain{spec.className};
        // With class C, superclasses B and A, and A known, the chain is C, B, A and the search
        // stops at 2. The loop then defines B under A and C under B, so a superclass exists before
        // it is named. If none is known, the last in the chain goes under kIOServiceClass.
        chain.insert(chain.end(), spec.superclasses.begin(), spec.superclasses.end());
        size_t known = 1;
        while (known < chain.size() && !classes_.count(chain[known])) ++known;
        std::string base = known < chain.size() ? chain[known] : std::string(kIOServiceClass);
        for (size_t i = std::min(known, chain.size()); i-- > 0;) {
            if (!defineClass(chain[i], base)) return fail(kIOReturnBadArgument);
            base = chain[i];
        }
    }
    uint64_t parent = spec.parent ? spec.parent : root_;
    // Skipped for the root itself, made while root_ is 0, since nothing is there yet to be its
    // parent.
    if (root_ && !entries_.count(parent)) return fail(kIOReturnNoDevice);
    if (holdsDescriptor(spec.properties)) return fail(kIOReturnBadArgument);
    if (encodedSize(Value(spec.properties)) > kMaxPropertiesSize) return fail(kIOReturnMessageTooLarge);

    auto entry = std::make_unique<Entry>();
    entry->id = nextId_++;
    entry->className = spec.className;
    entry->name = spec.name;
    entry->properties = std::move(spec.properties);
    entry->owner = owner;
    entry->device = device;
    entry->userClients = std::move(spec.userClients);
    uint64_t id = entry->id;
    if (root_) {
        entry->parents[spec.plane] = parent;
        entries_[parent]->children[spec.plane].push_back(id);
    } else {
        entry->parents[kIOServicePlane] = 0;
    }
    entries_[id] = std::move(entry);
    // The entry has to be in entries_ by now, since matching looks it up there by ID. The
    // notifications go out before the observer runs.
    notifyMatching(id, false);
    if (observer_) observer_(id);
    if (status) *status = kIOReturnSuccess;
    return id;
}

// Takes down an entry with whatever is below it, including children that other peers published.
// The root and the resources entry stay for the life of the registry.
void Registry::terminateEntry(uint64_t id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || id == root_ || id == resources_) return;
    // Children first, in every plane.
    std::vector<uint64_t> below;
    // The IDs are copied first because ending a child edits this entry's own lists. An unknown ID
    // returns at once, so a child listed in two planes would be ended once.
    for (const auto &[plane, kids] : it->second->children) below.insert(below.end(), kids.begin(), kids.end());
    for (uint64_t child : below) terminateEntry(child);

    it = entries_.find(id);
    if (it == entries_.end()) return;
    std::vector<uint64_t> connects;
    // Collected first, since closeConnect erases from the map being walked. The owner gets no
    // close message, as the whole entry is going; a device is still told.
    for (const auto &[cid, c] : connects_)
        if (c->entry == id) connects.push_back(cid);
    for (uint64_t cid : connects) closeConnect(cid, false);

    // Must come while the entry is still in the map: the notes are matched against its class, name
    // and properties, and the event carries its summary.
    notifyMatching(id, true);
    for (auto n = interestNotes_.begin(); n != interestNotes_.end();) {
        if (n->second->entry == id) {
            outbox_.sendEvent(n->first.first,
                              Value(Value::Dictionary{{p::kEvent, Value(p::kEventInterest)},
                                                      {p::kToken, Value(n->first.second)},
                                                      {p::kId, Value(id)},
                                                      {p::kMessage, Value(kIOMessageServiceIsTerminated)},
                                                      {p::kArgument, Value(uint64_t{0})}}));
            n = interestNotes_.erase(n);
        } else {
            ++n;
        }
    }
    for (const auto &[plane, parent] : it->second->parents) {
        auto pit = entries_.find(parent);
        if (pit == entries_.end()) continue;
        auto &kids = pit->second->children[plane];
        // entryFromPath looks children up with at(), which throws for an ID that is gone, so an
        // ended entry must not stay in a parent's list.
        kids.erase(std::remove(kids.begin(), kids.end(), id), kids.end());
    }
    for (auto &[key, note] : matchingNotes_) note->delivered.erase(id);
    entries_.erase(it);
}

// Tells the notes of one kind, for appearing or for ending, about one entry. When appearing, an
// entry already in delivered is passed over, even if it stopped matching for a while and now
// matches again.
void Registry::notifyMatching(uint64_t id, bool terminated) {
    for (auto &[key, note] : matchingNotes_) {
        if (note->terminate != terminated) continue;
        if (!terminated && note->delivered.count(id)) continue;
        if (!matchesEntry(note->matching, id)) continue;
        if (!terminated) note->delivered.insert(id);
        outbox_.sendEvent(key.first, Value(Value::Dictionary{{p::kEvent, Value(p::kEventMatching)},
                                                             {p::kToken, Value(key.second)},
                                                             {p::kEntries, Value(Value::Array{summary(id)})}}));
    }
}

bool Registry::matchesEntry(const Value &matching, uint64_t id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    auto chain = classChain(it->second->className);
    MatchView view{id, it->second->name, &chain, &it->second->properties};
    return matches(matching, view);
}

std::vector<uint64_t> Registry::matching(const Value &matching) const {
    std::vector<uint64_t> out;
    if (!isValidMatching(matching)) return out;
    for (const auto &[id, entry] : entries_)
        if (matchesEntry(matching, id)) out.push_back(id);
    return out;
}

// Leaves out the properties, which clients fetch with an op of their own. An unknown ID gives a
// null Value.
Value Registry::summary(uint64_t id) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    Value::Array chain;
    for (auto &c : classChain(it->second->className)) chain.emplace_back(c);
    return Value(Value::Dictionary{{p::kId, Value(id)},
                                   {p::kClass, Value(it->second->className)},
                                   {p::kClasses, Value(std::move(chain))},
                                   {p::kName, Value(it->second->name)}});
}

// The pointer goes into the entry itself: an update changes what it shows and termination frees
// it, so it is for use at once and not for keeping.
const Value::Dictionary *Registry::properties(uint64_t id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second->properties;
}

// Works on a copy, so a refused change leaves the entry as it was.
IOReturn Registry::updateProperties(uint64_t id, const Value::Dictionary &set, const std::vector<std::string> &remove) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return kIOReturnNoDevice;
    Value::Dictionary next = it->second->properties;
    // Removals come first, so a key that is both removed and set ends up set.
    for (const auto &key : remove) next.erase(key);
    for (const auto &[key, value] : set) {
        if (key.empty() || key.size() > kMaxNameLength || holdsDescriptor(value)) return kIOReturnBadArgument;
        next[key] = value;
    }
    // The result as a whole is measured, not the change, so many small updates cannot pass the
    // limit either.
    if (encodedSize(Value(next)) > kMaxPropertiesSize) return kIOReturnMessageTooLarge;
    it->second->properties = std::move(next);
    // What now matches and was not told yet is told now.
    notifyMatching(id, false);
    return kIOReturnSuccess;
}

// Returns the number of notes told, not of processes: a peer with two notes on the entry gets the
// message twice.
size_t Registry::sendMessage(uint64_t id, uint32_t message, uint64_t argument) {
    size_t sent = 0;
    for (const auto &[key, note] : interestNotes_) {
        if (note->entry != id) continue;
        ++sent;
        outbox_.sendEvent(key.first, Value(Value::Dictionary{{p::kEvent, Value(p::kEventInterest)},
                                                             {p::kToken, Value(key.second)},
                                                             {p::kId, Value(id)},
                                                             {p::kMessage, Value(message)},
                                                             {p::kArgument, Value(argument)}}));
    }
    return sent;
}

// A resource is a property of the resources entry, set to true. resourcesHeld_ remembers who
// published it, so that peerGone can take it away once its last holder has gone.
IOReturn Registry::publishResource(const std::string &key, PeerId owner) {
    const IOReturn status = updateProperties(resources_, {{key, Value(true)}}, {});
    if (status != kIOReturnSuccess) return status;
    // The daemon's own (owner 0) are held too: a peer that publishes the
    // same key and goes never takes them away. A peer holds a key once.
    auto [begin, end] = resourcesHeld_.equal_range(owner);
    if (std::none_of(begin, end, [&](const auto &held) { return held.second == key; }))
        resourcesHeld_.emplace(owner, key);
    return kIOReturnSuccess;
}

// Takes 'plane:/a/b' and walks down by name from the root; 'plane:/' is the root itself. Returns 0
// for an unknown plane, a missing colon or a component that no child is named after.
uint64_t Registry::entryFromPath(std::string_view path) const {
    if (path.size() > kMaxPathLength) return 0;
    size_t colon = path.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view plane = path.substr(0, colon);
    if (!isValidPlane(plane)) return 0;
    std::string_view rest = path.substr(colon + 1);
    uint64_t current = root_;
    while (!rest.empty()) {
        // Slashes are skipped one by one wherever they stand, so 'plane:a//b/' and 'plane:/a/b'
        // lead to the same entry.
        if (rest.front() == '/') {
            rest.remove_prefix(1);
            continue;
        }
        // From 'a/b' this takes 'a' and leaves '/b', whose slash the next round drops.
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        const auto &entry = *entries_.at(current);
        auto kids = entry.children.find(plane);
        if (kids == entry.children.end()) return 0;
        uint64_t next = 0;
        // Names need not be unique: among children of the same name the one added first is found,
        // so a path made by pathOf can lead to a sibling instead.
        for (uint64_t child : kids->second) {
            if (entries_.at(child)->name == component) {
                next = child;
                break;
            }
        }
        if (!next) return 0;
        current = next;
    }
    return current;
}

// Collects the names from the entry up to the root and writes them in reverse. An empty result
// means that the entry has no way up to the root in that plane; the root's own path is 'plane:/'.
std::string Registry::pathOf(uint64_t id, std::string_view plane) const {
    std::vector<std::string> names;
    uint64_t current = id;
    while (current != root_) {
        auto it = entries_.find(current);
        if (it == entries_.end()) return {};
        auto parent = it->second->parents.find(plane);
        if (parent == it->second->parents.end()) return {};
        names.push_back(it->second->name);
        current = parent->second;
    }
    std::string path = std::string(plane) + ":";
    if (names.empty()) return path + "/";
    for (auto n = names.rbegin(); n != names.rend(); ++n) path += "/" + *n;
    return path;
}

// Looks at the entry itself first. With the recursive option it goes on, either up the parents or,
// without the parents option, down the children, depth first. A null Value means not found.
Value Registry::searchProperty(uint64_t id, std::string_view plane, const std::string &key, uint32_t options) const {
    auto it = entries_.find(id);
    if (it == entries_.end()) return {};
    auto found = it->second->properties.find(key);
    if (found != it->second->properties.end()) return found->second;
    if (!(options & kIORegistryIterateRecursively)) return {};
    if (options & kIORegistryIterateParents) {
        auto parent = it->second->parents.find(plane);
        if (parent == it->second->parents.end() || parent->second == 0) return {};
        return searchProperty(parent->second, plane, key, options);
    }
    auto kids = it->second->children.find(plane);
    if (kids == it->second->children.end()) return {};
    for (uint64_t child : kids->second) {
        Value v = searchProperty(child, plane, key, options);
        if (!v.isNull()) return v;
    }
    return {};
}

// tellOwner is true when the client closes or goes away, and false when the entry is being ended.
// A device is told in both cases. An unknown connect is ignored.
void Registry::closeConnect(uint64_t connect, bool tellOwner) {
    auto it = connects_.find(connect);
    if (it == connects_.end()) return;
    auto entry = entries_.find(it->second->entry);
    if (entry != entries_.end()) {
        if (entry->second->device) {
            entry->second->device->close(connect);
        } else if (tellOwner && entry->second->owner) {
            outbox_.sendOneWay(entry->second->owner,
                               Value(Value::Dictionary{{p::kRequest, Value(p::kRequestClose)},
                                                       {p::kId, Value(entry->first)},
                                                       {p::kConnect, Value(connect)}}));
        }
    }
    connects_.erase(it);
}

// Sends a request to an entry's owner and gives the client one reply, from the answer or the
// time-out, whichever comes first. shape turns the owner's answer into that reply; late, if given,
// sees an answer that comes after the time-out.
void Registry::forward(PeerId owner, Value request, ReplyFn reply, std::function<Value(const Value &)> shape,
                       std::function<void(const Value &)> late) {
    // Shared by both callbacks below, either of which may outlive the other. It is a plain bool
    // with no lock, so they have to run on the same thread.
    auto done = std::make_shared<bool>(false);
    auto finish = std::make_shared<ReplyFn>(std::move(reply));
    // An answer in time ends the wait: its timer would otherwise hold the
    // caller's request until the time-out.
    auto cancelTimeout = std::make_shared<std::function<void()>>();
    outbox_.sendRequest(owner, std::move(request), [done, finish, shape, late, cancelTimeout](Value answer) {
        if (*done) {
            if (late) late(answer);
            return;
        }
        *done = true;
        // exchange empties the stored canceller before it is called, so it cannot run twice and
        // whatever it held is let go.
        if (auto cancel = std::exchange(*cancelTimeout, nullptr)) cancel();
        (*finish)(shape(answer));
    });
    // An answer may have come before sendRequest returned; a timer started then would be one that
    // nobody cancels.
    if (*done) return;
    *cancelTimeout = outbox_.after(ownerReplyTimeout_, [done, finish] {
        if (*done) return;
        *done = true;
        logger().error("an entry's owner did not answer in time");
        (*finish)(statusReply(kIOReturnTimeout));
    });
}

// Passes an owner's event to the client of a connect. A connect on another owner's entry gets the
// same answer as an unknown one.
IOReturn Registry::sendAsync(PeerId owner, uint64_t connect, uint32_t type, std::vector<uint64_t> arguments, Bytes data) {
    auto it = connects_.find(connect);
    if (it == connects_.end()) return kIOReturnNotOpen;
    auto entry = entries_.find(it->second->entry);
    if (entry == entries_.end() || entry->second->owner != owner) return kIOReturnNotOpen;
    if (arguments.size() > kMaxScalarCount || data.size() > kMaxStructureSize) return kIOReturnMessageTooLarge;
    // Without a port set for this type there is nowhere to send the event, and it is not queued
    // for later.
    auto port = it->second->ports.find(type);
    if (port == it->second->ports.end()) return kIOReturnNotReady;
    outbox_.sendEvent(it->second->client,
                      Value(Value::Dictionary{{p::kEvent, Value(p::kEventAsync)},
                                              {p::kPort, Value(port->second.port)},
                                              {p::kReference, Value(port->second.reference)},
                                              {p::kType, Value(type)},
                                              {p::kArguments, scalarValue(arguments)},
                                              {p::kData, Value(std::move(data))}}));
    return kIOReturnSuccess;
}

void Registry::handle(const Caller &caller, const Value &request, ReplyFn reply) {
    const std::string *op = stringArg(request, p::kOp);
    if (!op) return reply(statusReply(kIOReturnBadArgument));
    // These lambdas use reply by reference, so they must not run after it has been moved into one
    // of the handlers; the branches that move it return at once.
    auto entryReply = [&](uint64_t id) {
        if (!id || !entries_.count(id)) return reply(statusReply(kIOReturnNotFound));
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kEntry, summary(id));
        reply(std::move(r));
    };
    auto entriesReply = [&](const std::vector<uint64_t> &ids) {
        Value::Array list;
        for (uint64_t id : ids) list.push_back(summary(id));
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kEntries, Value(std::move(list)));
        reply(std::move(r));
    };
    // A missing ID and one without an entry both give nullptr. The pointer must not be used after
    // the entry has been terminated.
    auto idArg = [&]() -> Entry * {
        auto id = uintArg(request, p::kId);
        if (!id) return nullptr;
        auto it = entries_.find(*id);
        return it == entries_.end() ? nullptr : it->second.get();
    };
    auto planeArg = [&]() -> std::string {
        const std::string *plane = stringArg(request, p::kPlane);
        return plane ? *plane : std::string(kIOServicePlane);
    };

    if (*op == p::kOpHello) return reply(statusReply(kIOReturnSuccess));
    if (*op == p::kOpRoot) return entryReply(root_);
    if (*op == p::kOpLookupPath) {
        const std::string *path = stringArg(request, p::kPath);
        if (!path) return reply(statusReply(kIOReturnBadArgument));
        return entryReply(entryFromPath(*path));
    }
    if (*op == p::kOpMatch) {
        const Value *m = request.get(p::kMatching);
        if (!m || !isValidMatching(*m)) return reply(statusReply(kIOReturnBadArgument));
        return entriesReply(matching(*m));
    }
    if (*op == p::kOpEntryInfo) {
        Entry *e = idArg();
        return entryReply(e ? e->id : 0);
    }
    if (*op == p::kOpProperties) {
        Entry *e = idArg();
        if (!e) return reply(statusReply(kIOReturnNoDevice));
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kProperties, Value(e->properties));
        return reply(std::move(r));
    }
    if (*op == p::kOpProperty || *op == p::kOpSearch) {
        Entry *e = idArg();
        const std::string *key = stringArg(request, p::kKey);
        if (!e) return reply(statusReply(kIOReturnNoDevice));
        if (!key) return reply(statusReply(kIOReturnBadArgument));
        // A plain property lookup uses no options, so it stays with the entry itself while sharing
        // the search code.
        uint32_t options = *op == p::kOpSearch ? static_cast<uint32_t>(uintArg(request, p::kOptions).value_or(0)) : 0;
        std::string plane = planeArg();
        if (!isValidPlane(plane)) return reply(statusReply(kIOReturnBadArgument));
        Value v = searchProperty(e->id, plane, *key, options);
        if (v.isNull()) return reply(statusReply(kIOReturnNotFound));
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kValue, std::move(v));
        return reply(std::move(r));
    }
    if (*op == p::kOpParent || *op == p::kOpChildren || *op == p::kOpPath) {
        Entry *e = idArg();
        if (!e) return reply(statusReply(kIOReturnNoDevice));
        std::string plane = planeArg();
        if (!isValidPlane(plane)) return reply(statusReply(kIOReturnBadArgument));
        if (*op == p::kOpParent) {
            auto parent = e->parents.find(plane);
            if (parent == e->parents.end() || parent->second == 0) return reply(statusReply(kIOReturnNoDevice));
            return entryReply(parent->second);
        }
        if (*op == p::kOpChildren) {
            auto kids = e->children.find(plane);
            return entriesReply(kids == e->children.end() ? std::vector<uint64_t>{} : kids->second);
        }
        std::string path = pathOf(e->id, plane);
        if (path.empty()) return reply(statusReply(kIOReturnNotFound));
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kPath, Value(path));
        return reply(std::move(r));
    }
    if (*op == p::kOpSetProperties) return handleSetProperties(caller, request, std::move(reply));
    if (*op == p::kOpAddMatching) {
        auto token = uintArg(request, p::kToken);
        const std::string *type = stringArg(request, p::kType);
        const Value *m = request.get(p::kMatching);
        if (!token || !type || !m || !isValidMatching(*m) || holdsDescriptor(*m))
            return reply(statusReply(kIOReturnBadArgument));
        bool terminate = *type == kIOTerminatedNotification;
        // The four kinds for appearing entries are treated alike from here on; terminate alone
        // decides how the note works.
        if (!terminate && *type != kIOPublishNotification && *type != kIOFirstPublishNotification &&
            *type != kIOMatchedNotification && *type != kIOFirstMatchNotification)
            return reply(statusReply(kIOReturnBadArgument));
        auto key = std::make_pair(caller.peer, *token);
        if (matchingNotes_.count(key)) return reply(statusReply(kIOReturnBadArgument));
        size_t held = 0;
        // Adds the comparison's true or false as 1 or 0. Both kinds of note count towards one
        // limit.
        for (const auto &[k, n] : matchingNotes_) held += k.first == caller.peer;
        for (const auto &[k, n] : interestNotes_) held += k.first == caller.peer;
        if (held >= kMaxNotificationsPerPeer) return reply(statusReply(kIOReturnNoResources));
        auto note = std::make_unique<MatchingNote>();
        note->type = *type;
        note->matching = *m;
        note->terminate = terminate;
        std::vector<uint64_t> existing;
        if (!terminate) {
            // The reply lists what matches now, and marking it as delivered keeps the next
            // property update from sending it again as an event. A note for termination starts
            // with an empty list.
            existing = matching(*m);
            note->delivered.insert(existing.begin(), existing.end());
        }
        matchingNotes_[key] = std::move(note);
        return entriesReply(existing);
    }
    if (*op == p::kOpAddInterest) {
        auto token = uintArg(request, p::kToken);
        const std::string *interest = stringArg(request, p::kInterest);
        Entry *e = idArg();
        if (!token || !interest || *interest != kIOGeneralInterest) return reply(statusReply(kIOReturnBadArgument));
        if (!e) return reply(statusReply(kIOReturnNoDevice));
        auto key = std::make_pair(caller.peer, *token);
        if (interestNotes_.count(key) || matchingNotes_.count(key)) return reply(statusReply(kIOReturnBadArgument));
        size_t held = 0;
        for (const auto &[k, n] : matchingNotes_) held += k.first == caller.peer;
        for (const auto &[k, n] : interestNotes_) held += k.first == caller.peer;
        if (held >= kMaxNotificationsPerPeer) return reply(statusReply(kIOReturnNoResources));
        auto note = std::make_unique<InterestNote>();
        note->entry = e->id;
        interestNotes_[key] = std::move(note);
        return reply(statusReply(kIOReturnSuccess));
    }
    if (*op == p::kOpRemoveNotification) {
        auto token = uintArg(request, p::kToken);
        if (!token) return reply(statusReply(kIOReturnBadArgument));
        auto key = std::make_pair(caller.peer, *token);
        size_t removed = matchingNotes_.erase(key) + interestNotes_.erase(key);
        return reply(statusReply(removed ? kIOReturnSuccess : kIOReturnNotFound));
    }
    if (*op == p::kOpOpen) return handleOpen(caller, request, std::move(reply));
    if (*op == p::kOpClose) {
        auto connect = uintArg(request, p::kConnect);
        auto it = connect ? connects_.find(*connect) : connects_.end();
        if (it == connects_.end() || it->second->client != caller.peer) return reply(statusReply(kIOReturnNotOpen));
        closeConnect(*connect, true);
        return reply(statusReply(kIOReturnSuccess));
    }
    if (*op == p::kOpCall) return handleCall(caller, request, std::move(reply));
    if (*op == p::kOpMapMemory) return handleMapMemory(caller, request, std::move(reply));
    if (*op == p::kOpSetNotificationPort) {
        auto connect = uintArg(request, p::kConnect);
        auto type = uintArg(request, p::kType);
        auto port = uintArg(request, p::kPort);
        auto reference = uintArg(request, p::kReference);
        if (!connect || !type || !port || *type > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
        auto it = connects_.find(*connect);
        if (it == connects_.end() || it->second->client != caller.peer) return reply(statusReply(kIOReturnNotOpen));
        auto &ports = it->second->ports;
        // A type that already has a port may be changed even at the limit, as the map does not
        // grow.
        if (!ports.count(static_cast<uint32_t>(*type)) && ports.size() >= kMaxPortsPerConnect)
            return reply(statusReply(kIOReturnNoResources));
        ports[static_cast<uint32_t>(*type)] = Connect::Port{*port, reference.value_or(0)};
        return reply(statusReply(kIOReturnSuccess));
    }
    if (*op == p::kOpPublish) return handlePublish(caller, request, std::move(reply));
    if (*op == p::kOpUpdate || *op == p::kOpTerminate || *op == p::kOpMessage) {
        if (!caller.entitled(kPublishEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        Entry *e = idArg();
        // An entry of another peer looks like a missing one, so a publisher can change just its
        // own.
        if (!e || e->owner != caller.peer) return reply(statusReply(kIOReturnNoDevice));
        if (*op == p::kOpTerminate) {
            // This frees the entry, so e must not be used after it.
            terminateEntry(e->id);
            return reply(statusReply(kIOReturnSuccess));
        }
        if (*op == p::kOpMessage) {
            auto message = uintArg(request, p::kMessage);
            if (!message || *message > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
            sendMessage(e->id, static_cast<uint32_t>(*message), uintArg(request, p::kArgument).value_or(0));
            return reply(statusReply(kIOReturnSuccess));
        }
        const Value *set = request.get(p::kProperties);
        const Value *remove = request.get(p::kRemove);
        if ((set && !set->isDictionary()) || (remove && !remove->isArray()))
            return reply(statusReply(kIOReturnBadArgument));
        std::vector<std::string> keys;
        if (remove)
            for (const auto &k : *remove->asArray()) {
                if (!k.isString()) return reply(statusReply(kIOReturnBadArgument));
                keys.push_back(*k.asString());
            }
        return reply(statusReply(updateProperties(e->id, set ? *set->asDictionary() : Value::Dictionary{}, keys)));
    }
    if (*op == p::kOpPublishResource) {
        if (!caller.entitled(kPublishEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        const std::string *key = stringArg(request, p::kKey);
        if (!key || !isValidName(*key)) return reply(statusReply(kIOReturnBadArgument));
        return reply(statusReply(publishResource(*key, caller.peer)));
    }
    if (*op == p::kOpAsync) {
        if (!caller.entitled(kPublishEntitlement)) return reply(statusReply(kIOReturnNotPrivileged));
        auto connect = uintArg(request, p::kConnect);
        auto type = uintArg(request, p::kType);
        auto arguments = scalarList(request.get(p::kArguments));
        const Value *data = request.get(p::kData);
        if (!connect || !arguments || (type && *type > UINT32_MAX) || (data && !data->isData()))
            return reply(statusReply(kIOReturnBadArgument));
        return reply(statusReply(sendAsync(caller.peer, *connect, static_cast<uint32_t>(type.value_or(0)),
                                           std::move(*arguments), data ? *data->asData() : Bytes{})));
    }
    reply(statusReply(kIOReturnUnsupported));
}

// The registry does not change the entry itself here: its device or its owner decides. An owner
// that accepts has to send the new values back with kOpUpdate for them to show in the registry.
void Registry::handleSetProperties(const Caller &caller, const Value &request, ReplyFn reply) {
    auto id = uintArg(request, p::kId);
    const Value *props = request.get(p::kProperties);
    if (!id || !props || !props->isDictionary() || props->asDictionary()->empty() || holdsDescriptor(*props))
        return reply(statusReply(kIOReturnBadArgument));
    auto it = entries_.find(*id);
    if (it == entries_.end()) return reply(statusReply(kIOReturnNoDevice));
    if (encodedSize(*props) > kMaxPropertiesSize) return reply(statusReply(kIOReturnMessageTooLarge));
    Entry &entry = *it->second;
    // NVRAM has an entitlement of its own; the general one for modifying does not cover it, and it
    // does not cover other entries.
    bool nvram = entry.device && entry.device->isNVRAM();
    const char *needed = nvram ? kNVRAMWriteEntitlement : kModifyEntitlement;
    if (!caller.entitled(needed)) {
        logger().error("%s (pid %d) may not set properties of %s: it lacks %s", caller.executable,
                       static_cast<int>(caller.pid), entry.name, needed);
        return reply(statusReply(kIOReturnNotPrivileged));
    }
    if (entry.device) return reply(statusReply(entry.device->setProperties(entry.id, *props->asDictionary(), caller)));
    if (!entry.owner) return reply(statusReply(kIOReturnUnsupported));
    forward(entry.owner,
            Value(Value::Dictionary{{p::kRequest, Value(p::kRequestSetProperties)},
                                    {p::kId, Value(entry.id)},
                                    {p::kProperties, *props},
                                    {p::kCaller, caller.toValue()}}),
            std::move(reply), [](const Value &answer) {
                // An answer without a readable status counts as aborted, not as success.
                const Value *status = answer.get(p::kStatus);
                return statusReply(status && status->asInt() ? static_cast<IOReturn>(*status->asInt())
                                                             : kIOReturnAborted);
            });
}

void Registry::handleOpen(const Caller &caller, const Value &request, ReplyFn reply) {
    auto id = uintArg(request, p::kId);
    auto type = uintArg(request, p::kType);
    if (!id || !type || *type > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
    auto it = entries_.find(*id);
    if (it == entries_.end()) return reply(statusReply(kIOReturnNoDevice));
    Entry &entry = *it->second;
    if (!entry.userClients.count(static_cast<uint32_t>(*type))) return reply(statusReply(kIOReturnUnsupported));
    size_t held = 0;
    for (const auto &[cid, c] : connects_) held += c->client == caller.peer;
    if (held >= kMaxConnectsPerPeer) return reply(statusReply(kIOReturnNoResources));

    // Picked before the answer is known, because the owner is told it with the request. A refused
    // open just leaves a gap in the numbers.
    uint64_t connect = nextConnect_++;
    // Enters the connect and builds the reply, once the open has been accepted. It captures values
    // and not the entry, which may be gone by the time an owner answers.
    auto record = [this, connect, entryId = entry.id, t = static_cast<uint32_t>(*type), peer = caller.peer]() {
        auto c = std::make_unique<Connect>();
        c->id = connect;
        c->entry = entryId;
        c->type = t;
        c->client = peer;
        connects_[connect] = std::move(c);
        Value r = statusReply(kIOReturnSuccess);
        r.set(p::kConnect, Value(connect));
        return r;
    };
    if (entry.device) {
        IOReturn status = entry.device->open(entry.id, static_cast<uint32_t>(*type), caller);
        return reply(status == kIOReturnSuccess ? record() : statusReply(status));
    }
    if (!entry.owner) return reply(statusReply(kIOReturnUnsupported));
    PeerId client = caller.peer;
    forward(entry.owner,
            Value(Value::Dictionary{{p::kRequest, Value(p::kRequestOpen)},
                                    {p::kId, Value(entry.id)},
                                    {p::kConnect, Value(connect)},
                                    {p::kType, Value(*type)},
                                    {p::kCaller, caller.toValue()}}),
            std::move(reply), [this, record, entryId = entry.id, owner = entry.owner, client, connect](const Value &answer) {
                const Value *status = answer.get(p::kStatus);
                IOReturn s = status && status->asInt() ? static_cast<IOReturn>(*status->asInt()) : kIOReturnAborted;
                if (s != kIOReturnSuccess) return statusReply(s);
                // The entry or the client may have gone while the owner thought.
                if (!entries_.count(entryId)) return statusReply(kIOReturnNoDevice);
                // The owner has accepted by now, so it is told to close again; otherwise it would
                // hold a connect that no client uses.
                if (!outbox_.peerAlive(client)) {
                    outbox_.sendOneWay(owner, Value(Value::Dictionary{{p::kRequest, Value(p::kRequestClose)},
                                                                      {p::kId, Value(entryId)},
                                                                      {p::kConnect, Value(connect)}}));
                    return statusReply(kIOReturnAborted);
                }
                return record();
            },
            [this, owner = entry.owner, entryId = entry.id, connect](const Value &answer) {
                // The client was told the open timed out: the owner's late
                // acceptance is undone.
                const Value *status = answer.get(p::kStatus);
                // Just an acceptance needs undoing; after a refusal there is nothing to close at
                // the owner.
                if (status && status->asInt() == kIOReturnSuccess && outbox_.peerAlive(owner))
                    outbox_.sendOneWay(owner, Value(Value::Dictionary{{p::kRequest, Value(p::kRequestClose)},
                                                                      {p::kId, Value(entryId)},
                                                                      {p::kConnect, Value(connect)}}));
            });
}

// Checks a call against the limits and the caller's rights, then hands it to the device or the
// owner. Missing output counts mean 0, so a client has to say how much output it can take.
void Registry::handleCall(const Caller &caller, const Value &request, ReplyFn reply) {
    auto connect = uintArg(request, p::kConnect);
    auto selector = uintArg(request, p::kSelector);
    auto scalars = scalarList(request.get(p::kScalars));
    const Value *structure = request.get(p::kStructure);
    auto scalarOutputs = uintArg(request, p::kScalarOutputs).value_or(0);
    auto structureOutputSize = uintArg(request, p::kStructureOutputSize).value_or(0);
    if (!connect || !selector || *selector > UINT32_MAX || !scalars || (structure && !structure->isData()))
        return reply(statusReply(kIOReturnBadArgument));
    if (scalarOutputs > kMaxScalarCount || structureOutputSize > kMaxStructureSize ||
        (structure && structure->asData()->size() > kMaxStructureSize))
        return reply(statusReply(kIOReturnMessageTooLarge));
    auto it = connects_.find(*connect);
    if (it == connects_.end() || it->second->client != caller.peer) return reply(statusReply(kIOReturnNotOpen));
    auto entryIt = entries_.find(it->second->entry);
    if (entryIt == entries_.end()) return reply(statusReply(kIOReturnNoDevice));
    Entry &entry = *entryIt->second;
    auto sel = static_cast<uint32_t>(*selector);
    // handleOpen lets through just the types listed in this map, so the subscript finds a set and
    // does not add one.
    const auto &readOnly = entry.userClients[it->second->type];
    // Selectors the entry did not list as read-only are treated as changing something and need the
    // entitlement.
    if (!readOnly.count(sel) && !caller.entitled(kModifyEntitlement)) {
        logger().error("%s (pid %d) may not call selector %u of %s: it lacks %s", caller.executable,
                       static_cast<int>(caller.pid), sel, entry.name, kModifyEntitlement);
        return reply(statusReply(kIOReturnNotPrivileged));
    }
    CallArgs args;
    args.selector = sel;
    args.scalars = std::move(*scalars);
    if (structure) args.structure = *structure->asData();
    args.scalarOutputs = static_cast<uint32_t>(scalarOutputs);
    args.structureOutputSize = structureOutputSize;

    // Used by both paths below. Output beyond what the client asked for is not cut but refused:
    // with 2 scalars asked for and 3 returned, the reply is kIOReturnMessageTooLarge without data.
    auto shape = [scalarOutputs, structureOutputSize](IOReturn status, const std::vector<uint64_t> &outScalars,
                                                      const Bytes &outStructure) {
        Value r = statusReply(status);
        if (outScalars.size() > scalarOutputs || outStructure.size() > structureOutputSize)
            return statusReply(kIOReturnMessageTooLarge);
        r.set(p::kScalars, scalarValue(outScalars));
        r.set(p::kStructure, Value(outStructure));
        return r;
    };
    if (entry.device) {
        // The device may answer later, so the reply moves into the callback, and shape is copied
        // with it because this function may have returned by then.
        entry.device->callAsync(entry.id, *connect, args, caller, [reply = std::move(reply), shape](CallResult result) {
            reply(shape(result.status, result.scalars, result.structure));
        });
        return;
    }
    if (!entry.owner) return reply(statusReply(kIOReturnUnsupported));
    forward(entry.owner,
            Value(Value::Dictionary{{p::kRequest, Value(p::kRequestCall)},
                                    {p::kId, Value(entry.id)},
                                    {p::kConnect, Value(*connect)},
                                    {p::kSelector, Value(*selector)},
                                    {p::kScalars, scalarValue(args.scalars)},
                                    {p::kStructure, Value(args.structure)},
                                    {p::kScalarOutputs, Value(scalarOutputs)},
                                    {p::kStructureOutputSize, Value(structureOutputSize)},
                                    {p::kCaller, caller.toValue()}}),
            std::move(reply), [shape](const Value &answer) {
                const Value *status = answer.get(p::kStatus);
                if (!status || !status->asInt()) return statusReply(kIOReturnAborted);
                auto outScalars = scalarList(answer.get(p::kScalars));
                const Value *outStructure = answer.get(p::kStructure);
                if (!outScalars || (outStructure && !outStructure->isData())) return statusReply(kIOReturnDeviceError);
                return shape(static_cast<IOReturn>(*status->asInt()), *outScalars,
                             outStructure ? *outStructure->asData() : Bytes{});
            });
}

void Registry::handleMapMemory(const Caller &caller, const Value &request, ReplyFn reply) {
    auto connect = uintArg(request, p::kConnect);
    auto type = uintArg(request, p::kType);
    if (!connect || !type || *type > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
    auto it = connects_.find(*connect);
    if (it == connects_.end() || it->second->client != caller.peer) return reply(statusReply(kIOReturnNotOpen));
    auto entryIt = entries_.find(it->second->entry);
    if (entryIt == entries_.end()) return reply(statusReply(kIOReturnNoDevice));
    const Entry &entry = *entryIt->second;
    // Only an owner process hands out memory.
    if (!entry.owner) return reply(statusReply(kIOReturnUnsupported));
    forward(entry.owner,
            Value(Value::Dictionary{{p::kRequest, Value(p::kRequestMemory)},
                                    {p::kId, Value(entry.id)},
                                    {p::kConnect, Value(*connect)},
                                    {p::kType, Value(*type)},
                                    {p::kCaller, caller.toValue()}}),
            std::move(reply), [](const Value &answer) {
                const Value *status = answer.get(p::kStatus);
                if (!status || !status->asInt()) return statusReply(kIOReturnAborted);
                if (*status->asInt() != kIOReturnSuccess) return statusReply(static_cast<IOReturn>(*status->asInt()));
                const Value *memory = answer.get(p::kMemory);
                // Success has to come with a descriptor; without one the client would be told it
                // has memory that it did not get.
                if (!memory || !memory->isFd()) return statusReply(kIOReturnDeviceError);
                Value r = statusReply(kIOReturnSuccess);
                r.set(p::kMemory, *memory);
                return r;
            });
}

void Registry::handlePublish(const Caller &caller, const Value &request, ReplyFn reply) {
    if (!caller.entitled(kPublishEntitlement)) {
        logger().error("%s (pid %d) may not publish entries: it lacks %s", caller.executable,
                       static_cast<int>(caller.pid), kPublishEntitlement);
        return reply(statusReply(kIOReturnNotPrivileged));
    }
    size_t owned = 0;
    for (const auto &[id, e] : entries_) owned += e->owner == caller.peer;
    if (owned >= kMaxEntriesPerPeer) return reply(statusReply(kIOReturnNoResources));

    EntrySpec spec;
    const std::string *cls = stringArg(request, p::kClass);
    if (!cls) return reply(statusReply(kIOReturnBadArgument));
    spec.className = *cls;
    const std::string *name = stringArg(request, p::kName);
    spec.name = name ? *name : *cls;
    if (const Value *supers = request.get(p::kSuperclasses)) {
        const auto *list = supers->asArray();
        if (!list || list->size() > 32) return reply(statusReply(kIOReturnBadArgument));
        for (const auto &s : *list) {
            if (!s.isString()) return reply(statusReply(kIOReturnBadArgument));
            spec.superclasses.push_back(*s.asString());
        }
    }
    if (const std::string *plane = stringArg(request, p::kPlane)) spec.plane = *plane;
    if (const Value *parent = request.get(p::kParent)) {
        if (auto pid = parent->asUInt()) spec.parent = *pid;
        else if (parent->asString()) spec.parent = entryFromPath(*parent->asString());
        // Has to be refused here: addEntry takes a parent of 0 for the root, so a path that leads
        // nowhere would put the entry there instead.
        if (!spec.parent) return reply(statusReply(kIOReturnNoDevice));
    }
    if (const Value *props = request.get(p::kProperties)) {
        if (!props->isDictionary()) return reply(statusReply(kIOReturnBadArgument));
        spec.properties = *props->asDictionary();
    }
    if (const Value *clients = request.get(p::kUserClients)) {
        const auto *list = clients->asArray();
        if (!list || list->size() > 16) return reply(statusReply(kIOReturnBadArgument));
        for (const auto &c : *list) {
            const Value *type = c.get(p::kType);
            if (!type || !type->asUInt() || *type->asUInt() > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
            // The subscript adds the type even when no selectors follow. A type listed twice gets
            // both lists: selector 1 first and 2 later make a set of 1 and 2.
            auto &readOnly = spec.userClients[static_cast<uint32_t>(*type->asUInt())];
            if (const Value *ro = c.get(p::kReadOnlySelectors)) {
                const auto *sels = ro->asArray();
                if (!sels || sels->size() > 256) return reply(statusReply(kIOReturnBadArgument));
                for (const auto &s : *sels) {
                    if (!s.asUInt() || *s.asUInt() > UINT32_MAX) return reply(statusReply(kIOReturnBadArgument));
                    readOnly.insert(static_cast<uint32_t>(*s.asUInt()));
                }
            }
        }
    }
    IOReturn status = kIOReturnSuccess;
    // Checks of names, plane, property size and descriptors are left to addEntry, whose status
    // goes back to the caller.
    uint64_t id = addEntry(std::move(spec), caller.peer, nullptr, &status);
    if (!id) return reply(statusReply(status));
    logger().info("%s (pid %d) published entry 0x%llx", caller.executable, static_cast<int>(caller.pid),
                  static_cast<unsigned long long>(id));
    Value r = statusReply(kIOReturnSuccess);
    r.set(p::kId, Value(id));
    reply(std::move(r));
}

// The order matters: the peer's notes go first, so that closing its connects and ending its
// entries sends no notifications to it.
void Registry::peerGone(PeerId peer) {
    for (auto it = matchingNotes_.begin(); it != matchingNotes_.end();)
        it = it->first.first == peer ? matchingNotes_.erase(it) : std::next(it);
    for (auto it = interestNotes_.begin(); it != interestNotes_.end();)
        it = it->first.first == peer ? interestNotes_.erase(it) : std::next(it);
    std::vector<uint64_t> connects;
    for (const auto &[cid, c] : connects_)
        if (c->client == peer) connects.push_back(cid);
    for (uint64_t cid : connects) closeConnect(cid, true);
    std::vector<uint64_t> owned;
    // Owner 0 marks the daemon's own entries, which must not go with a peer.
    for (const auto &[id, e] : entries_)
        if (e->owner == peer && peer != 0) owned.push_back(id);
    // An entry may already have gone with a parent from the same list; terminateEntry ignores such
    // an ID.
    for (uint64_t id : owned) terminateEntry(id);
    auto [begin, end] = resourcesHeld_.equal_range(peer);
    std::vector<std::string> keys;
    // Copied before the erase, which frees the strings in the range.
    for (auto it = begin; it != end; ++it) keys.push_back(it->second);
    resourcesHeld_.erase(begin, end);
    for (const auto &key : keys) {
        // If peers 3 and 5 both published a key and 3 goes, 5 still holds it and it stays; when 5
        // goes too, it is removed.
        bool stillHeld = std::any_of(resourcesHeld_.begin(), resourcesHeld_.end(),
                                     [&](const auto &held) { return held.second == key; });
        if (!stillHeld) updateProperties(resources_, {}, {key});
    }
}

}  // namespace platform::devreg::server
