/*
 * Runs the simulated phone as a child process and steers it over an IPC connection. launch()
 * starts the program and reconnects until status() answers; after that nearly every method builds
 * a dictionary with op(), sends it through request() and reads the reply, with ok() for plain
 * success. The phone's state lives in the child, so waiting means either polling or asking the
 * child to hold its reply. PairedPhone puts relayd, the registry and a phone together in the order
 * they need, and takes them down with the phone first.
 */
#include "tests/support/phone_simulator.h"

#include <signal.h>

#include <filesystem>

#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/relay/relay_constants.h"

namespace corvel::testing {

using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// A missing entry and one that is not a string both give an empty string, so callers cannot tell
// these from an empty value.
std::string text(const Value &v, std::string_view key) {
    const Value *e = v.get(key);
    return e && e->isString() ? *e->asString() : std::string();
}

}  // namespace

// Tolerates missing entries: numbers fall to 0, flags to false and strings to empty, while body,
// dict, meta, priority and timeout keep the member's default.
SimMessage SimMessage::fromValue(const Value &v) {
    SimMessage m;
    m.seq = v.get("seq") ? v.get("seq")->intValue() : 0;
    m.id = text(v, "id");
    m.service = text(v, "svc");
    m.subService = text(v, "sub");
    m.peerResponse = text(v, "peerResponse");
    m.kind = v.get("kind") ? v.get("kind")->intValue() : 0;
    m.type = v.get("type") ? v.get("type")->intValue() : 0;
    m.isResponse = v.get("resp") && v.get("resp")->boolValue();
    m.expectsResponse = v.get("expectsResponse") && v.get("expectsResponse")->boolValue();
    m.wantsClientAck = v.get("wantsClientAck") && v.get("wantsClientAck")->boolValue();
    m.nonWaking = v.get("nonWaking") && v.get("nonWaking")->boolValue();
    // Type checked first, so a body that is not data is left out instead of being dereferenced.
    if (const Value *b = v.get("body"); b && b->isData()) m.body = *b->asData();
    if (const Value *d = v.get("dict")) m.dict = *d;
    if (const Value *d = v.get("meta")) m.meta = *d;
    if (const Value *p = v.get("pri"); p && p->asInt()) m.priority = *p->asInt();
    if (const Value *t = v.get("ttl"); t && t->isNumber()) m.timeout = t->realValue();
    return m;
}

// Keyed by resolved path, with symbolic links followed. canonical() throws for a path that does
// not exist, so the program must be there already. The second entry is the running test itself,
// which needs only the control entitlement.
std::map<std::string, Value::Dictionary> phoneSimulatorEntitlements(const std::string &program) {
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    return {
        {std::filesystem::canonical(program).string(),
         {{"com.ovrin.corvel-relayd.phone-link", Value(true)},
          {"com.ovrin.corvel-relayd.pairing", Value(true)},
          {"com.ovrin.corvel-phone-sim.control", Value(true)}}},
        {self, {{"com.ovrin.corvel-phone-sim.control", Value(true)}}},
    };
}

// Store and control service follow from the name unless given: a phone named "a" gets
// <root>/phones/a and a service ending in .test.a. Two phones at once under one root therefore
// need different names.
std::unique_ptr<PhoneSimulator> PhoneSimulator::start(const TempRoot &root, Options options) {
    if (options.store.empty()) options.store = root.path() + "/phones/" + options.name;
    if (options.control.empty()) options.control = "com.ovrin.corvel-phone-sim.test." + options.name;
    std::unique_ptr<PhoneSimulator> sim(new PhoneSimulator());
    sim->options_ = std::move(options);
    // On failure the destructor of sim ends a child that is still running.
    if (!sim->launch()) return nullptr;
    return sim;
}

// Builds the command line from options_ alone, which is why restart() can change the options and
// call it again. Empty strings and unset options add no argument.
bool PhoneSimulator::launch() {
    std::vector<std::string> args{"--store", options_.store, "--name", options_.name, "--control", options_.control};
    if (!options_.device.empty()) args.insert(args.end(), {"--device", options_.device});
    if (!options_.build.empty()) args.insert(args.end(), {"--build", options_.build});
    if (!options_.version.empty()) args.insert(args.end(), {"--version", options_.version});
    if (options_.outOfRange) args.push_back("--out-of-range");
    if (options_.pairAutomatically) args.push_back("--pair-automatically");
    if (options_.pairWithShownCode) args.push_back("--pair-with-shown-code");
    // Tests whether a delay is set, not its size, so a delay of 0 is passed on too.
    if (options_.commitDelay) args.insert(args.end(), {"--commit-delay", std::to_string(options_.commitDelay->count())});
    child_ = ChildProcess::start(options_.program, args);
    // A socket left by a killed simulator refuses connections until the new one
    // listens: each try takes a fresh connection.
    return waitUntil([&] {
        // A child that has exited is not asked, whatever socket it may have left.
        if (!child_.running()) return false;
        if (connection_) connection_->cancel();
        connection_ = platform::ipc::Connection::createForService(options_.control, nullptr);
        connection_->setEventHandler([](const Value &) {});
        connection_->activate();
        // A reply without a device, such as an error, counts as not up yet, and the next try
        // starts afresh.
        return status().get("device") != nullptr;
    });
}

// Asks the child to end with SIGTERM and gives it up to 10 seconds; kill() is the abrupt way.
PhoneSimulator::~PhoneSimulator() {
    if (connection_) connection_->cancel();
    if (child_.running()) {
        child_.signal(SIGTERM);
        child_.wait(10s);
    }
}

void PhoneSimulator::kill() {
    if (connection_) connection_->cancel();
    // With no connection, request() answers with the invalid-connection error until launch() makes
    // a new one.
    connection_.reset();
    child_.signal(SIGKILL);
    child_.wait(10s);
}

// Uses the same store and control service, but clears the pairing options first, so the new
// process is not told to pair. They stay cleared for later restarts.
bool PhoneSimulator::restart() {
    if (child_.running()) kill();
    options_.pairAutomatically = false;
    options_.pairWithShownCode = false;
    return launch();
}

Value PhoneSimulator::request(Value request, std::chrono::milliseconds timeout) {
    if (!connection_) return platform::ipc::kErrorConnectionInvalid.value();
    return connection_->sendWithReplySync(request, timeout);
}

// Only a reply whose "ok" is true counts; one without that entry is false, just like a refusal.
bool PhoneSimulator::ok(Value req) {
    Value reply = request(std::move(req));
    return reply.get("ok") && reply.get("ok")->boolValue();
}

namespace {
Value op(const char *name, Value::Dictionary extra = {}) {
    // Set after the caller's entries, so an "op" among them would be replaced.
    extra["op"] = Value(name);
    return Value(std::move(extra));
}
}  // namespace

bool PhoneSimulator::pairOutOfBand(const Bytes &key) { return ok(op("pair", {{"key", Value(key)}})); }
bool PhoneSimulator::pairByAdvertising() { return ok(op("pair", {{"advertise", Value(true)}})); }
std::string PhoneSimulator::scan() { return text(request(op("scan")), "name"); }
bool PhoneSimulator::beginPin() { return ok(op("beginPin")); }
bool PhoneSimulator::enterPin(const std::string &pin) { return ok(op("enterPin", {{"pin", Value(pin)}})); }
// The limit is short because launch() and waitConnected() poll with it: a phone that does not
// answer costs a try 2 seconds at most.
Value PhoneSimulator::status() { return request(op("status"), 2s); }
std::string PhoneSimulator::device() { return text(status(), "device"); }

bool PhoneSimulator::waitConnected(bool connected, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
            Value s = status();
            // A reply without the entry matches neither state, so waiting for false does not
            // succeed merely because the phone fails to answer.
            return s.get("connected") && s.get("connected")->boolValue() == connected;
        },
        timeout);
}

bool PhoneSimulator::setInRange(bool inRange, bool cloud) {
    return ok(op("setRange", {{"inRange", Value(inRange)}, {"cloud", Value(cloud)}}));
}
bool PhoneSimulator::setAsleep(bool asleep) { return ok(op("setAsleep", {{"asleep", Value(asleep)}})); }
bool PhoneSimulator::setLatency(std::chrono::milliseconds latency) {
    return ok(op("setLatency", {{"ms", Value(static_cast<int64_t>(latency.count()))}}));
}
bool PhoneSimulator::setFailCode(int64_t code, const std::string &service) {
    return ok(op("setFailCode", {{"code", Value(code)}, {"service", Value(service)}}));
}
bool PhoneSimulator::activate() { return ok(op("activate")); }
bool PhoneSimulator::unpair() { return ok(op("unpair")); }

// replyType and body go into the request only when given, which keeps an empty body distinct from
// none.
bool PhoneSimulator::autoReply(const std::string &service, int64_t type, std::optional<int64_t> replyType,
                               std::optional<platform::Bytes> body) {
    Value::Dictionary d{{"service", Value(service)}, {"type", Value(type)}};
    if (replyType) d["replyType"] = Value(*replyType);
    if (body) d["body"] = Value(*body);
    return ok(op("autoReply", std::move(d)));
}

std::optional<PhoneSimulator::Stream> PhoneSimulator::takeStream(const std::string &name,
                                                                 std::chrono::milliseconds timeout) {
    // The phone may hold the request for the whole time-out; the reply gets 10 seconds more, so
    // that an answer given at the very end still arrives.
    Value reply = request(op("streamTake", {{"name", Value(name)}, {"wait", Value(static_cast<int64_t>(timeout.count()))}}),
                          timeout + std::chrono::seconds(10));
    const Value *fd = reply.get("fd");
    auto owned = fd ? fd->asFd() : nullptr;
    if (!owned || !owned->valid()) return std::nullopt;
    Stream stream;
    // release() hands the descriptor over to the Stream, whose socket owns it from here on.
    stream.socket.reset(owned->release());
    stream.transport = reply.get("transport") ? reply.get("transport")->intValue() : 0;
    stream.priority = reply.get("priority") ? reply.get("priority")->intValue() : 0;
    return stream;
}

bool PhoneSimulator::setupApp(const std::string &language, const std::string &region) {
    return ok(op("setupApp", {{"language", Value(language)}, {"region", Value(region)}}));
}

bool PhoneSimulator::setCredential(const std::string &service, const std::string &username,
                                   const std::string &password, const std::string &token) {
    return ok(op("credentialsSet", {{"service", Value(service)},
                                    {"username", Value(username)},
                                    {"password", Value(password)},
                                    {"token", Value(token)}}));
}

// The four named parameters are written over entries of the same key in extra. The id returned is
// the one to give to waitForOutcome(); nullopt means the phone did not accept the request.
std::optional<std::string> PhoneSimulator::send(const std::string &service, int64_t kind, int64_t type, Bytes body,
                                                Value::Dictionary extra) {
    extra["service"] = Value(service);
    extra["kind"] = Value(kind);
    extra["type"] = Value(type);
    extra["body"] = Value(std::move(body));
    Value reply = request(op("send", std::move(extra)));
    if (!reply.get("ok") || !reply.get("ok")->boolValue()) return std::nullopt;
    return text(reply, "id");
}

// An empty list may also mean that the request failed.
std::vector<SimMessage> PhoneSimulator::received(int64_t after) {
    std::vector<SimMessage> out;
    Value reply = request(op("received", {{"after", Value(after)}}));
    if (const auto *list = reply.get("messages") ? reply.get("messages")->asArray() : nullptr)
        for (const auto &m : *list) out.push_back(SimMessage::fromValue(m));
    return out;
}

// Returns the first message that fits service, type and predicate; an unset type or an empty
// predicate lets every message through. To go on from there, pass the seq of the message found as
// after, since others from the same reply are dropped.
std::optional<SimMessage> PhoneSimulator::waitForMessage(const std::string &service, std::optional<int64_t> type,
                                                         const std::function<bool(const SimMessage &)> &predicate,
                                                         std::chrono::milliseconds timeout, int64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int64_t seen = after;
    for (;;) {
        // Worked out anew each round, so that unrelated messages do not lengthen the wait: with
        // 5000 ms asked for and 1200 gone, the phone is told to wait 3800 and the reply may take
        // 8800.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The phone holds the request until a message comes (or the wait ends).
        Value reply = request(op("received", {{"after", Value(seen)}, {"wait", Value(static_cast<int64_t>(left.count()))}}),
                              left + 5s);
        const auto *list = reply.get("messages") ? reply.get("messages")->asArray() : nullptr;
        // A reply with no list is a failed request, so the wait ends at once instead of asking
        // again in a tight loop.
        if (!list) return std::nullopt;
        for (const auto &v : *list) {
            SimMessage m = SimMessage::fromValue(v);
            // Moved on before the filter, for messages that do not fit as well; otherwise the next
            // request would ask for the same ones again.
            seen = std::max(seen, m.seq);
            if (m.service != service || (type && m.type != *type)) continue;
            if (!predicate || predicate(m)) return m;
        }
    }
}

// Asks for the whole list each time; entries missing from an outcome become 0, empty or false.
std::vector<SimOutcome> PhoneSimulator::outcomes() {
    std::vector<SimOutcome> out;
    Value reply = request(op("outcomes"));
    if (const auto *list = reply.get("outcomes") ? reply.get("outcomes")->asArray() : nullptr) {
        for (const auto &v : *list) {
            SimOutcome o;
            o.seq = v.get("seq") ? v.get("seq")->intValue() : 0;
            o.id = text(v, "id");
            o.code = v.get("code") ? v.get("code")->intValue() : 0;
            o.delivered = v.get("delivered") && v.get("delivered")->boolValue();
            out.push_back(o);
        }
    }
    return out;
}

// Both id and delivered must match, so an outcome for the same id with the other delivered value
// does not end the wait. Each try fetches all outcomes again.
std::optional<SimOutcome> PhoneSimulator::waitForOutcome(const std::string &id, bool delivered,
                                                         std::chrono::milliseconds timeout) {
    // Filled in by the lambda, as waitUntil() itself only reports success; still empty after a
    // time-out.
    std::optional<SimOutcome> found;
    waitUntil(
        [&] {
            for (auto &o : outcomes())
                if (o.id == id && o.delivered == delivered) {
                    found = o;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

// refuseCode is sent even when accept is true.
bool PhoneSimulator::syncPeer(const std::string &service, bool master, bool accept, int64_t refuseCode) {
    return ok(op("syncPeer", {{"service", Value(service)},
                              {"master", Value(master)},
                              {"accept", Value(accept)},
                              {"refuseCode", Value(refuseCode)}}));
}

bool PhoneSimulator::syncSend(const std::string &service, const std::vector<std::pair<int64_t, Bytes>> &changes,
                              bool reset) {
    Value list = Value::array();
    // Each pair becomes a dictionary with the type under "t" and the data under "d", in the order
    // given.
    for (const auto &[type, data] : changes) {
        Value c = Value::dictionary();
        c.set("t", type);
        c.set("d", data);
        list.push(std::move(c));
    }
    return ok(op("syncSend", {{"service", Value(service)}, {"changes", list}, {"reset", Value(reset)}}));
}

// Gives the data alone. Entries without data are skipped, so the result can be shorter than that
// of syncStoredChanges(), which passes the entries on whole.
std::vector<Bytes> PhoneSimulator::syncStored(const std::string &service) {
    std::vector<Bytes> out;
    Value reply = request(op("syncStored", {{"service", Value(service)}}));
    if (const auto *list = reply.get("changes") ? reply.get("changes")->asArray() : nullptr)
        for (const auto &c : *list)
            if (const Value *d = c.get("d"); d && d->isData()) out.push_back(*d->asData());
    return out;
}

Value PhoneSimulator::syncStoredChanges(const std::string &service) {
    Value reply = request(op("syncStored", {{"service", Value(service)}}));
    // No entry in the reply gives an empty array, so callers can go through the result without a
    // check.
    return reply.get("changes") ? *reply.get("changes") : Value::array();
}

Value PhoneSimulator::syncSessions(const std::string &service) {
    Value reply = request(op("syncSessions", {{"service", Value(service)}}));
    return reply.get("sessions") ? *reply.get("sessions") : Value::array();
}

::testing::AssertionResult PairedPhone::start(const TempRoot &root, const std::string &relaydProgram,
                                              const std::string &phoneProgram) {
    // Up once its service takes connections and its link socket, the last
    // it makes, is there; generous, as CI runs every test program at once
    // under the sanitizers.
    const std::string service = platform::ipc::serviceSocketPath(platform::relay::kRelayServiceName);
    const std::string link = platform::ipc::serviceSocketPath("com.ovrin.corvel-relayd.link");
    relayd = ChildProcess::start(relaydProgram);
    // Both conditions are needed: the link socket only has to exist, while the service must take
    // connections too. The phone is started after this, since it needs relayd to pair.
    if (!waitUntil([&] { return std::filesystem::exists(link) && socketAccepting(service); },
                   std::chrono::seconds(30)))
        return ::testing::AssertionFailure() << "corvel-relayd does not serve";
    registry = platform::pairing::TRPairedDeviceRegistry::create();
    PhoneSimulator::Options options;
    options.program = phoneProgram;
    phone = PhoneSimulator::start(root, options);
    if (!phone) return ::testing::AssertionFailure() << "the simulated phone does not start";
    if (!phone->pairByAdvertising()) return ::testing::AssertionFailure() << "the phone does not pair by advertising";
    // The phone's own success is not enough, as the registry learns of the pairing separately;
    // tests may read it once this wait is over.
    if (!waitUntil([&] { return registry->isPaired(); }, std::chrono::seconds(20)))
        return ::testing::AssertionFailure() << "the registry never shows the phone paired";
    return ::testing::AssertionSuccess();
}

// Also works after a start() that failed part way: resetting an empty phone or registry does
// nothing, and relayd is signalled only if it runs. The phone goes first, while relayd is still
// up.
void PairedPhone::stop() {
    phone.reset();
    registry.reset();
    if (relayd.running()) {
        relayd.signal(SIGTERM);
        relayd.wait(std::chrono::seconds(10));
    }
}

}  // namespace corvel::testing

namespace corvel::testing {

// The changes go out as the caller built them, unlike those of syncSend(), which wraps each one
// itself.
bool PhoneSimulator::voicemailSend(const std::string &service, const Value::Array &changes, bool reset) {
    return ok(op("voicemailSend", {{"service", Value(service)}, {"changes", Value(changes)}, {"reset", Value(reset)}}));
}

Value PhoneSimulator::voicemailStored(const std::string &service) {
    Value reply = request(op("voicemailStored", {{"service", Value(service)}}));
    return reply.get("changes") ? *reply.get("changes") : Value::array();
}

}  // namespace corvel::testing
