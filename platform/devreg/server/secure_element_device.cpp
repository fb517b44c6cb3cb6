#include "platform/devreg/server/secure_element_device.h"

#include <numeric>

#include <sys/stat.h>

#include <cstdio>

#include "platform/devreg/server/builtin_devices.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::devreg::server {
namespace {

namespace nf = nearfield;
using Op = nf::SimulatedElement::Operation;

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.corvel-devregd", "secure-element");
    return h;
}

std::optional<Op> operationNamed(const std::string &name) {
    if (name == "allocateSlot") return Op::allocateSlot;
    if (name == "derive") return Op::derive;
    if (name == "resetCounter") return Op::resetCounter;
    if (name == "authorizeUpdate") return Op::authorizeUpdate;
    if (name == "deleteSlot") return Op::deleteSlot;
    if (name == "getData") return Op::getData;
    return std::nullopt;
}

CallResult answer(const nf::Result &r, std::vector<uint64_t> more = {}, Bytes structure = {}) {
    CallResult c;
    c.scalars = {r.error, r.status};
    c.scalars.insert(c.scalars.end(), more.begin(), more.end());
    c.structure = std::move(structure);
    return c;
}

}  // namespace

bool SecureElementDevice::save() {
    stateFolder();
    const std::string path = paths::resolve(kSecureElementFile);
    Error error;
    if (plist::writeFileAtomically(path, Value(element_->copyState()), plist::Format::Binary, &error, 0600)) return true;
    logger().error("cannot write %s: %@", path, error);
    return false;
}

uint64_t SecureElementDevice::attach() {
    const std::string path = paths::resolve(kSecureElementFile);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        auto state = plist::readFile(path);
        if (!state || !state->asDictionary() || !element_->restoreState(*state->asDictionary())) {
            // Never overwritten unseen: moved aside, and the element starts empty.
            const std::string aside = path + ".bad";
            std::rename(path.c_str(), aside.c_str());
            logger().error("%s is not an element's state; moved it to %s", path, aside);
        }
    }
    EntrySpec spec;
    spec.className = kSecureElementClass;
    spec.superclasses = {"IOService"};
    spec.name = kSecureElementClass;
    spec.userClients[0] = {7, 8};
    return registry_.addEntry(std::move(spec), 0, this);
}

IOReturn SecureElementDevice::open(uint64_t, uint32_t type, const Caller &) {
    if (type != 0) return kIOReturnUnsupported;
    element_->countSession();
    return element_->sessionsRefused() ? kIOReturnNotPermitted : kIOReturnSuccess;
}

CallResult SecureElementDevice::call(uint64_t entry, uint64_t connect, const CallArgs &args, const Caller &caller) {
    // Every operation but the queries may have changed the element's memory.
    const bool writes = args.selector >= 1 && args.selector <= 5;
    const Value::Dictionary before = writes ? element_->copyState() : Value::Dictionary{};
    CallResult r = callElement(args);
    // A change its memory does not keep is not made: a restart would not
    // find it.
    if (writes && r.status == kIOReturnSuccess && !save() && !(element_->copyState() == before)) {
        element_->restoreState(before);
        return CallResult{kIOReturnIOError, {}, {}};
    }
    (void)entry, (void)connect, (void)caller;
    return r;
}

CallResult SecureElementDevice::callElement(const CallArgs &args) {
    auto scalar = [&](size_t i) -> std::optional<uint64_t> {
        return i < args.scalars.size() ? std::optional<uint64_t>(args.scalars[i]) : std::nullopt;
    };
    auto slot = [&](size_t i) -> std::optional<uint8_t> {
        auto v = scalar(i);
        return v && *v <= 0xFF ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
    };
    uint32_t count = 0;
    switch (args.selector) {
        case 1: {
            auto n = slot(0), user = slot(1);
            if (!n || !user) return CallResult{kIOReturnBadArgument, {}, {}};
            Bytes token;
            const Bytes *given = args.structure.empty() ? nullptr : &args.structure;
            nf::Result r = element_->allocateSlot(*n, *user, given, &token, &count);
            return answer(r, {count}, token);
        }
        case 2: {
            auto n = slot(0);
            if (!n) return CallResult{kIOReturnBadArgument, {}, {}};
            Bytes out;
            nf::Result r = element_->derive(*n, args.structure, &out, &count);
            return answer(r, {count}, out);
        }
        case 3: {
            auto n = slot(0);
            if (!n) return CallResult{kIOReturnBadArgument, {}, {}};
            return answer(element_->resetCounter(*n, args.structure, &count), {count});
        }
        case 4: {
            auto yes = scalar(0);
            auto n = slot(1);
            if (!yes || !n) return CallResult{kIOReturnBadArgument, {}, {}};
            const Bytes *token = args.structure.empty() ? nullptr : &args.structure;
            return answer(element_->authorizeUpdate(*yes != 0, *n, token, &count), {count});
        }
        case 5: {
            auto n = slot(0);
            if (!n) return CallResult{kIOReturnBadArgument, {}, {}};
            return answer(element_->deleteSlot(*n, &count), {count});
        }
        case 6: {
            Bytes map;
            uint8_t update = nf::kNoUser;
            uint32_t limit = 0;
            nf::Result r = element_->getData(&map, &update, &limit, &count);
            return answer(r, {count, limit, update}, map);
        }
        case 7: {
            const auto e = element_->element();
            const auto history = element_->bootHistory();
            const uint64_t sum = history ? std::accumulate(history->begin(), history->end(), uint64_t{0}) : 0;
            return CallResult{kIOReturnSuccess, {e.hardwareType, e.sequenceCounter, sum, history ? 1u : 0u}, {}};
        }
        case 8: return CallResult{kIOReturnSuccess, {element_->sessionsRefused() ? 0u : 1u}, {}};
        default: return CallResult{kIOReturnUnsupported, {}, {}};
    }
}

IOReturn SecureElementDevice::control(const Value &request) {
    const Value::Dictionary before = element_->copyState();
    if (const Value *fault = request.get("fault")) {
        auto op = operationNamed(fault->stringValue());
        const Value *error = request.get("error");
        const Value *status = request.get("status");
        if (!op || !status || !status->asInt() || *status->asInt() < 0 || *status->asInt() > 0xFFFF)
            return kIOReturnBadArgument;
        element_->setFault(*op, nf::Result{static_cast<uint32_t>(error ? error->uintValue() & 0xFFFFFFFFu : 0),
                                           static_cast<uint16_t>(*status->asInt())});
        logger().notice("the element's %s now answers 0x%x", fault->stringValue(), static_cast<unsigned>(*status->asInt()));
    }
    if (const Value *clear = request.get("clear")) {
        auto op = operationNamed(clear->stringValue());
        if (!op) return kIOReturnBadArgument;
        element_->setFault(*op, std::nullopt);
    }
    if (const Value *v = request.get("refuseSessions")) element_->setSessionsRefused(v->boolValue());
    if (const Value *v = request.get("unstable")) element_->setUnstableDerivation(v->boolValue());
    if (const Value *v = request.get("writeCount"); v && v->asInt() && *v->asInt() >= 0)
        element_->setWriteCount(static_cast<uint32_t>(std::min<int64_t>(*v->asInt(), UINT32_MAX)));
    if (const Value *v = request.get("writeLimit"); v && v->asInt() && *v->asInt() >= 0)
        element_->setWriteLimit(static_cast<uint32_t>(std::min<int64_t>(*v->asInt(), UINT32_MAX)));
    if (const Value *v = request.get("bootHistory"); v && v->isArray()) {
        std::vector<uint64_t> history;
        for (const Value &e : *v->asArray()) history.push_back(e.uintValue());
        element_->setBootHistory(std::move(history));
    }
    if (save()) return kIOReturnSuccess;
    // A write count or limit its memory does not keep is not set: the next
    // change that is kept would keep it too.
    if (!(element_->copyState() == before)) element_->restoreState(before);
    return kIOReturnIOError;
}

}  // namespace platform::devreg::server
