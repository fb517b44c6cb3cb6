/*
 * Turns key store operations into request messages over one shared connection, and checks each
 * reply before its values reach the caller. The connection is made on first use and replaced after
 * it turns invalid or the runtime directory changes. mutex_ guards the connection and the
 * registrations, but is released before any wait for a reply. Events come back on the same
 * connection and are handed to the queue registered for their number.
 */
#include "platform/keystore/client.h"

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::keystore {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.keystore", "client");
    return h;
}

constexpr auto kCallTimeout = std::chrono::seconds(30);

// Overwrites the byte strings inside the request itself, as these are copies separate from the
// caller's arguments. Scalars are left as they are.
void wipeInputs(Value &request) {
    if (Value *inputs = request.get("inputs")) {
        for (Value &v : *inputs->asArray()) {
            if (v.isData()) crypto::wipe(*const_cast<Bytes *>(v.asData()));
        }
    }
    if (Value *s = request.get("structure"); s && s->isData()) crypto::wipe(*const_cast<Bytes *>(s->asData()));
}

}  // namespace

// Never destroyed, so the raw this captured by the connection's event handler stays valid.
Client &Client::shared() {
    static Client *client = new Client;  // used until exit
    return *client;
}

// The caller holds mutex_. Gives null when no connection can be made, and the next call tries
// again.
std::shared_ptr<ipc::Connection> Client::connectionLocked() {
    // A test may move to another data root; follow it.
    if (connection_ && runtimeDir_ != paths::runtimeDir()) {
        connection_->cancel();
        connection_.reset();
    }
    if (!connection_) {
        runtimeDir_ = paths::runtimeDir();
        connection_ = ipc::Connection::createForService(kServiceName, dispatch::Queue::createSerial("com.ovrin.platform.keystore.client"));
        if (!connection_) return nullptr;
        // The handler locks mutex_, which is already held while this code runs and is not
        // recursive, so it must not be run inline from activate().
        connection_->setEventHandler([this](const Value &event) {
            if (event == ipc::kErrorConnectionInterrupted) {
                // The store restarted: the next call reconnects, and the
                // registrations go out again.
                std::lock_guard lock(mutex_);
                needsRegistration_ = true;
                registerAllLocked();
                return;
            }
            if (ipc::isErrorEvent(event)) return;
            handleEvent(event);
        });
        connection_->activate();
    }
    return connection_;
}

// Returns the store's own code, or a client code when the request is refused, unsent or badly
// answered. In those client cases output is left untouched.
uint32_t Client::call(uint32_t selector, const std::vector<Argument> &inputs, std::optional<ByteView> structure,
                      CallOutput *output, size_t structureCapacity) {
    if (inputs.size() > kMaxScalarInputs) return kKeyStoreBadArgument;
    Value request = Value::dictionary();
    request.set("selector", static_cast<uint64_t>(selector));
    Value::Array in;
    for (const auto &a : inputs) {
        if (a.isScalar())
            in.emplace_back(a.scalar());
        else
            in.emplace_back(Bytes(a.data().begin(), a.data().end()));
    }
    request.set("inputs", Value(std::move(in)));
    if (structure) request.set("structure", Value(Bytes(structure->begin(), structure->end())));
    request.set("structureCapacity", static_cast<uint64_t>(structureCapacity));

    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connectionLocked();
        // Registrations owed from an earlier interruption or dropped connection go out ahead of
        // this request.
        if (needsRegistration_) registerAllLocked();
    }
    if (!connection) {
        wipeInputs(request);
        return kKeyStoreNoConnection;
    }
    // Sent without mutex_ held: the wait can last the whole timeout, and meanwhile events and
    // other callers need the lock.
    Value reply = connection->sendWithReplySync(request, kCallTimeout);
    // Wiped before the reply is looked at, so every return below is covered.
    wipeInputs(request);
    if (ipc::isErrorEvent(reply)) {
        logger().error("failed to open connection to %s", kServiceName);
        dropIfInvalid(connection, reply);
        return kKeyStoreNoConnection;
    }
    const Value *code = reply.get("return");
    // A code must fit 32 bits: 2^32 would otherwise be cut to 0 by the cast at the end and read as
    // success.
    if (!code || !code->asUInt() || *code->asUInt() > UINT32_MAX) return kKeyStoreBadReply;
    CallOutput out;
    if (const Value *outs = reply.get("outputs")) {
        if (!outs->isArray()) return kKeyStoreBadReply;
        for (const Value &v : *outs->asArray()) {
            if (!v.asUInt()) return kKeyStoreBadReply;
            out.scalars.push_back(*v.asUInt());
        }
    }
    if (Value *s = reply.get("structure")) {
        // With a capacity of 0, only an empty structure is accepted.
        if (!s->isData() || s->asData()->size() > structureCapacity) return kKeyStoreBadReply;
        out.structure = std::move(*const_cast<Bytes *>(s->asData()));
    }
    if (output) *output = std::move(out);
    else crypto::wipe(out.structure);
    return static_cast<uint32_t>(*code->asUInt());
}

void Client::dropIfInvalid(const std::shared_ptr<ipc::Connection> &connection, const Value &event) {
    // A connection the store never accepted (not running yet) is over for
    // good; the next call makes a new one.
    if (!(event == ipc::kErrorConnectionInvalid)) return;
    std::lock_guard lock(mutex_);
    // Another thread may have replaced the connection since this one failed; the comparison keeps
    // the newer one from being dropped.
    if (connection_ == connection) {
        connection_.reset();
        needsRegistration_ = !registrations_.empty();
    }
}

// The caller holds mutex_. These are one-way sends, so no reply is awaited under the lock.
void Client::registerAllLocked() {
    if (!connection_) return;
    bool sent = true;
    for (const auto &[reference, registration] : registrations_) {
        Value m = Value::dictionary();
        m.set("request", "setNotificationPort");
        m.set("reference", static_cast<uint64_t>(reference));
        // send() stands first so that one failure doesn't skip the rest: with sent on the left, a
        // false would short-circuit every later send. Any failure leaves the flag set, and the
        // next call sends them all again.
        sent = connection_->send(m) && sent;
    }
    needsRegistration_ = !sent;
}

uint32_t Client::setNotificationPort(uint32_t reference, std::shared_ptr<dispatch::Queue> queue,
                                     EventHandler handler) {
    if (!queue || !handler) return kKeyStoreBadArgument;
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mutex_);
        // Stored before the request goes out, so an event that follows at once finds its handler.
        // A second registration of the same number replaces the first, and the entry stays even
        // when this call fails.
        registrations_[reference] = {std::move(queue), std::move(handler)};
        connection = connectionLocked();
    }
    if (!connection) return kKeyStoreNoConnection;
    Value m = Value::dictionary();
    m.set("request", "setNotificationPort");
    m.set("reference", static_cast<uint64_t>(reference));
    Value reply = connection->sendWithReplySync(m, kCallTimeout);
    if (ipc::isErrorEvent(reply)) {
        dropIfInvalid(connection, reply);
        return kKeyStoreNoConnection;
    }
    const Value *code = reply.get("return");
    return code && code->asUInt() ? static_cast<uint32_t>(*code->asUInt()) : kKeyStoreBadReply;
}

// Only the local entry goes; the store is not told, and handleEvent drops what it still sends. A
// handler already queued has its own copy and still runs.
void Client::removeNotificationPort(uint32_t reference) {
    std::lock_guard lock(mutex_);
    registrations_.erase(reference);
}

void Client::handleEvent(const Value &message) {
    const Value *event = message.get("event");
    const Value *args = message.get("arguments");
    if (!event || !event->asUInt() || !args || !args->isArray() || args->size() != 2) return;
    const auto id = static_cast<uint32_t>(*event->asUInt());
    // Copied out so the lock is released before the handler is queued; the handler may then call
    // back into the client, or be removed, without harm.
    Registration r;
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(id);
        if (it == registrations_.end()) return;
        r = it->second;
    }
    const auto a0 = static_cast<uint32_t>(args->at(0)->uintValue());
    const auto a1 = static_cast<uint32_t>(args->at(1)->uintValue());
    r.queue->async([r, id, a0, a1] { r.handler(id, a0, a1); });
}

int MKBDeviceObliterateClassDKey() {
    return static_cast<int>(Client::shared().call(kSelectorObliterateClassD, {}));
}

int MKBKeyBagCreateSystem(const Value * /*options*/, const std::string & /*volume*/) {
    CallOutput made;
    // handle(-1) is sign-extended to 64 one-bits, where value(0xFFFFFFFF) would leave the upper
    // half zero. The empty byte string still takes its place as the third input.
    uint32_t r = Client::shared().call(kSelectorBagCreate, {Argument::value(0), Argument::handle(-1),
                                                            Argument::bytes(ByteView())},
                                       std::nullopt, &made);
    if (r != kKeyStoreSuccess) return static_cast<int>(r);
    // Success without a handle leaves nothing to make the system bag, so it counts as a bad reply.
    if (made.scalars.empty()) return static_cast<int>(kKeyStoreBadReply);
    const auto handle = static_cast<int32_t>(made.scalars[0]);
    r = Client::shared().call(kSelectorBagSetSystem, {Argument::handle(handle), Argument::handle(0)});
    return static_cast<int>(r);
}

}  // namespace platform::keystore
