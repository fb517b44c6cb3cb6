// Calls whose protocol declares exact types: numbers of every width, bools,
// reals and structs by value, six arguments, typed replies; and what is
// refused on either side when a value does not fit.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <future>

#include "platform/archive/keyed_archive.h"
#include "platform/ipc/refusal_log.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/proxy/typed_values.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::runtime;
using namespace std::chrono_literals;

namespace {

struct Inner {
    // One letter per field in declaration order: d for the double, B for the bool, S for the
    // uint16. The string has to change together with the fields, since values are packed and
    // checked by it.
    static constexpr const char *kRuntimeEncoding = "{Inner=dBS}";
    double a;
    bool b;
    uint16_t c;
};

struct Reading {
    // The three one-byte fields at the end leave padding: with 8-byte doubles the fields take 35
    // bytes and the struct 40. The layout computed from this string must include that tail.
    static constexpr const char *kRuntimeEncoding = "{Reading=dQddBCC}";
    double wallclock;
    uint64_t ticks;
    double rate;
    double confidence;
    bool flag;
    uint8_t kind;
    uint8_t state;
};

struct Summary {
    // Nested structs are spelled out in full, so a change to Inner or Reading has to be repeated
    // here.
    static constexpr const char *kRuntimeEncoding = "{Summary={Inner=dBS}{Reading=dQddBCC}}";
    Inner reserved;
    Reading reading;
};

constexpr const char *kTypedProtocol = "ProxyTypedTestService";

PLATFORM_RUNTIME_PROTOCOL(kTypedProtocol) {
    using runtime::Requirement;
    // typesOf derives the declared types from a C++ signature. Both ends build their interface
    // from this protocol, so the sender and the receiver check against the same declaration.
    p.instanceMethod("report:", Requirement::Required, proxy::typesOf<void(Reading)>());
    p.instanceMethod("setLevel:enabled:ratio:gain:ticks:name:", Requirement::Required,
                     proxy::typesOf<void(uint8_t, bool, float, int16_t, uint64_t, std::shared_ptr<QFString>)>());
    p.instanceMethod("summaryWithReply:", Requirement::Required,
                     proxy::typesOf<void(std::function<void(Summary)>)>());
    p.instanceMethod("confirmWithReply:", Requirement::Required, proxy::typesOf<void(std::function<void(bool)>)>());
    // Declared as a uint32; the exported object's method takes a uint8.
    p.instanceMethod("setCount:", Requirement::Required, proxy::typesOf<void(uint32_t)>());
}

// Records what arrives so that tests can compare it with what was sent. A call that is refused
// must leave no trace in these members.
class TypedService : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TypedService, platform::runtime::QFObject)

    void report(Reading r) {
        std::lock_guard lock(mutex);
        readings.push_back(r);
    }
    void setLevelEnabledRatioGainTicksName(uint8_t level, bool enabled, float ratio, int16_t gain, uint64_t ticks,
                                           std::shared_ptr<QFString> name) {
        std::lock_guard lock(mutex);
        // A null name is stored as "(none)", which keeps it apart from an empty string.
        settings.push_back({level, enabled, ratio, gain, ticks, name ? name->string() : "(none)"});
    }
    void summaryWithReply(std::function<void(Summary)> reply) {
        // The values are picked to show damage: 1 << 40 does not survive being cut to 32 bits, and
        // the small fields all differ, so swapped ones would be noticed.
        Summary s{{0.5, true, 7}, {1e9, 1ull << 40, 72, 0.75, true, 4, 2}};
        reply(s);
    }
    void confirmWithReply(std::function<void(bool)> reply) { reply(true); }
    void setCount(uint8_t) { ++counts; }

    struct Setting {
        uint8_t level;
        bool enabled;
        float ratio;
        int16_t gain;
        uint64_t ticks;
        std::string name;
    };
    // Guards readings and settings, which the test thread reads while calls may still be arriving.
    // counts is atomic and needs no lock.
    std::mutex mutex;
    std::vector<Reading> readings;
    std::vector<Setting> settings;
    std::atomic<int> counts{0};
};

PLATFORM_RUNTIME_REGISTER(TypedService) {
    c.method<&TypedService::report>("report:");
    c.method<&TypedService::setLevelEnabledRatioGainTicksName>("setLevel:enabled:ratio:gain:ticks:name:");
    c.method<&TypedService::summaryWithReply>("summaryWithReply:");
    c.method<&TypedService::confirmWithReply>("confirmWithReply:");
    c.method<&TypedService::setCount>("setCount:");
}

class Delegate : public proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(proxy::Interface::createWithProtocolName(kTypedProtocol));
        connection->setExportedObject(service);
        return true;
    }
    // One service for all connections, so a test can inspect it through the delegate whether the
    // call came from the fixture's proxy or from rawCalls.
    std::shared_ptr<TypedService> service = std::make_shared<TypedService>();
};

// Gives each test its own anonymous listener and a connection to it within the same process. Tests
// either send through proxy, which checks values before sending, or through rawCalls, which goes
// around that check.
class TypedCallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = proxy::Listener::anonymousListener();
        ASSERT_TRUE(listener);
        // The delegate is set before resume, so it is in place when the first connection asks to
        // be accepted.
        listener->setDelegate(delegate);
        listener->resume();
        connection = proxy::Connection::createWithEndpoint(listener->endpoint());
        connection->setRemoteObjectInterface(proxy::Interface::createWithProtocolName(kTypedProtocol));
        connection->resume();
        // One-way calls have no reply to carry a failure, so their errors are collected here,
        // under the mutex because the test thread reads the list too.
        proxy = connection->remoteObjectProxyWithErrorHandler([this](const Error &e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        });
    }
    void TearDown() override {
        // The error handler holds a bare pointer to this fixture, so the connection is shut down
        // before the members it writes to are destroyed.
        connection->invalidate();
        listener->invalidate();
    }
    // Calls as a hostile peer would send them, one way, in order on one
    // connection; then a call with a reply, so all have been handled.
    void rawCalls(const std::vector<std::pair<std::string, Value::Array>> &calls) {
        // A plain ipc connection to the same listener. Its messages are built by hand, so values
        // that the proxy would refuse to encode still reach the receiving side.
        auto raw = ipc::Connection::createForService(listener->serviceName(), nullptr);
        raw->setEventHandler([](const Value &) {});
        raw->activate();
        for (const auto &[sel, arguments] : calls) {
            Value call = Value::dictionary();
            call.set("com.ovrin.proxy.selector", sel);
            call.set("com.ovrin.proxy.arguments", Value(arguments));
            raw->send(call);
        }
        Value call = Value::dictionary();
        call.set("com.ovrin.proxy.selector", "confirmWithReply:");
        call.set("com.ovrin.proxy.arguments", Value(Value::Array{}));
        // Waits for up to ten seconds. A reply that carries results also shows that the refused
        // calls before it did not stop the connection from being served.
        Value reply = raw->sendWithReplySync(call, 10s);
        EXPECT_TRUE(reply.get("com.ovrin.proxy.results"));
        raw->cancel();
    }

    // Declared first, so it is built before the listener and connection and destroyed after them.
    corvel::testing::TempRoot root;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<proxy::Listener> listener;
    std::shared_ptr<proxy::Connection> connection;
    std::shared_ptr<proxy::RemoteProxy> proxy;
    std::mutex mutex;
    std::vector<Error> errors;
};

TEST(TypedValues, EncodingsSplitOnePerType) {
    // Brackets and braces nest, and whatever they enclose stays with its type: the reply closure
    // with its two structs is one entry, and the whole string gives five.
    EXPECT_EQ(proxy::splitEncodings("v@?<v{S={?=dBS}{R=dQ}}>C{T=ff}B"),
              (std::vector<std::string>{"v", "@?<v{S={?=dBS}{R=dQ}}>", "C", "{T=ff}", "B"}));
    for (const char *bad : {"{S=d", "@?<vB", "x", "{=}}", "{S=d@}"}) {
        // Malformed input may be caught at either stage: the split gives nothing, or its first
        // piece is not a value encoding. The last string is balanced but has an object as a field.
        auto split = proxy::splitEncodings(bad);
        EXPECT_TRUE(split.empty() || !proxy::isValueEncoding(split[0])) << bad;
    }
}

TEST(TypedValues, StructLayoutsAreTheCompilersOwn) {
    EXPECT_EQ(proxy::structLayout(Reading::kRuntimeEncoding)->size, sizeof(Reading));
    EXPECT_EQ(proxy::structLayout(Inner::kRuntimeEncoding)->size, sizeof(Inner));
    EXPECT_EQ(proxy::structLayout(Summary::kRuntimeEncoding)->size, sizeof(Summary));
    EXPECT_EQ(proxy::structLayout(Summary::kRuntimeEncoding)->alignment, alignof(Summary));
    // No layout exists for a struct with an object field, nor for a lone scalar.
    EXPECT_FALSE(proxy::structLayout("{P=@}"));
    EXPECT_FALSE(proxy::structLayout("B"));
}

TEST(TypedValues, EveryWidthTakesItsRangeAndNothingBeyond) {
    struct Case {
        const char *encoding;
        Value wire;
        bool fits;
    };
    // Most pairs sit on the edge of a range: for "C", 255 fits while 256 and -1 do not. Kinds are
    // not converted, so 2.0 is no uint8, 3 is no double and 1 is no bool. For "f", 1e39 is above
    // FLT_MAX, about 3.4e38, yet NaN and infinity pass.
    const Case cases[] = {
        {"C", Value(uint64_t{255}), true},       {"C", Value(uint64_t{256}), false},
        {"C", Value(int64_t{-1}), false},        {"c", Value(int64_t{-128}), true},
        {"c", Value(int64_t{128}), false},       {"S", Value(uint64_t{65535}), true},
        {"S", Value(int64_t{65536}), false},     {"s", Value(int64_t{-32769}), false},
        {"I", Value(uint64_t{0xFFFFFFFF}), true}, {"I", Value(uint64_t{0x100000000}), false},
        {"i", Value(int64_t{INT32_MIN}), true},  {"Q", Value(UINT64_MAX), true},
        {"q", Value(UINT64_MAX), false},         {"B", Value(true), true},
        {"B", Value(int64_t{1}), false},         {"f", Value(1e39), false},
        {"f", Value(double(FLT_MAX)), true},     {"f", Value(NAN), true},
        {"f", Value(INFINITY), true},            {"d", Value(1e300), true},
        {"d", Value(int64_t{3}), false},         {"C", Value(2.0), false},
        {"I", Value("7"), false},
    };
    for (const Case &c : cases) {
        Id box = proxy::decodeValue(c.wire, c.encoding);
        EXPECT_EQ(box != nullptr, c.fits) << c.encoding << " " << c.wire.description();
        if (!box) continue;
        auto back = proxy::encodeValue(box, c.encoding);
        ASSERT_TRUE(back) << c.encoding;
        // NaN is unequal to itself, so the comparison below would fail even after a perfect round
        // trip.
        if (c.wire.isReal() && std::isnan(*c.wire.asReal())) continue;
        EXPECT_EQ(back->asReal(), c.wire.asReal()) << c.encoding;
    }
    // A box of another width does not pass for this one.
    EXPECT_FALSE(proxy::encodeValue(proxy::box(uint32_t{3}), "C"));
    EXPECT_FALSE(proxy::encodeValue(proxy::box(int64_t{3}), "I"));
    EXPECT_TRUE(proxy::encodeValue(proxy::box(uint8_t{3}), "C"));
}

TEST(TypedValues, StructsTravelFieldByFieldAndMustHaveTheirShape) {
    // 65535 and UINT64_MAX are the largest values of their fields, so a signed or narrower step
    // along the way would change them.
    Summary s{{-2.5, true, 65535}, {7.25, UINT64_MAX, 72.0, 0.8, false, 4, 1}};
    auto wire = proxy::encodeValue(proxy::box(s), Summary::kRuntimeEncoding);
    ASSERT_TRUE(wire);
    ASSERT_TRUE(wire->isArray());
    // The array follows the nesting: two elements, one for each inner struct, not ten fields in a
    // row.
    EXPECT_EQ(wire->asArray()->size(), 2u);
    auto back = proxy::unbox<Summary>(proxy::decodeValue(*wire, Summary::kRuntimeEncoding));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->reserved.c, 65535);
    EXPECT_EQ(back->reading.ticks, UINT64_MAX);
    EXPECT_EQ(back->reading.kind, 4);
    EXPECT_TRUE(back->reserved.b);

    Value::Array fields = *wire->asArray();
    Value::Array reading = *fields[1].asArray();
    // Dropping the last field leaves six of seven, which is refused for its length. The 300 pushed
    // afterwards restores the count, so the second refusal can only come from the value, which is
    // above 255.
    reading.pop_back();
    Value shortReading = Value(Value::Array{fields[0], Value(reading)});
    EXPECT_FALSE(proxy::decodeValue(shortReading, Summary::kRuntimeEncoding));
    reading.push_back(Value(uint64_t{300}));  // a uint8 field out of range
    EXPECT_FALSE(proxy::decodeValue(Value(Value::Array{fields[0], Value(reading)}), Summary::kRuntimeEncoding));
    EXPECT_FALSE(proxy::decodeValue(Value(int64_t{1}), Summary::kRuntimeEncoding));
    // A struct of another type is not this one, whatever its bytes.
    EXPECT_FALSE(proxy::encodeValue(proxy::box(s.reserved), Summary::kRuntimeEncoding));
}

TEST_F(TypedCallTest, SixTypedArgumentsAndAStructArriveExactly) {
    // The C++ type of each argument decides its box, hence the explicit uint8_t{200} and
    // int16_t{-300}. 0.25 is exact in binary, so it can be compared with ==, and 1 << 63 does not
    // fit in a signed 64-bit integer.
    proxy->send("setLevel:enabled:ratio:gain:ticks:name:"_sel, uint8_t{200}, true, 0.25f, int16_t{-300},
                uint64_t{1} << 63, std::make_shared<QFString>("green"));
    proxy->send("report:"_sel, Reading{1.5, 42, 72, 0.9, true, 4, 1});
    auto &service = *delegate->service;
    // send does not wait for the call to be handled, so the test polls until both have been
    // recorded.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(service.mutex);
        return service.settings.size() == 1 && service.readings.size() == 1;
    }));
    std::lock_guard lock(service.mutex);
    const auto &s = service.settings[0];
    EXPECT_EQ(s.level, 200);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.ratio, 0.25f);
    EXPECT_EQ(s.gain, -300);
    EXPECT_EQ(s.ticks, uint64_t{1} << 63);
    EXPECT_EQ(s.name, "green");
    const Reading &r = service.readings[0];
    EXPECT_EQ(r.ticks, 42u);
    EXPECT_EQ(r.rate, 72);
    EXPECT_EQ(r.kind, 4);
    EXPECT_EQ(r.state, 1);
}

TEST_F(TypedCallTest, TypedRepliesComeBackAsTheirTypes) {
    std::promise<std::pair<std::optional<Summary>, std::optional<bool>>> done;
    auto future = done.get_future();
    // Shared between the two closures, so the summary from the first reply is still there when the
    // second one arrives.
    auto summary = std::make_shared<std::optional<Summary>>();
    proxy->sendWithReply("summaryWithReply:"_sel, [&, summary](const std::vector<Id> &results, const std::optional<Error> &e) {
        // A failed ASSERT leaves only this closure. The promise then stays unset, and the test
        // fails at the wait below.
        ASSERT_FALSE(e) << e->description();
        ASSERT_EQ(results.size(), 1u);
        *summary = proxy::unbox<Summary>(results[0]);
        // The second call is sent from within the first reply, so done is set once, when both
        // answers are in.
        proxy->sendWithReply("confirmWithReply:"_sel, [&, summary](const std::vector<Id> &r, const std::optional<Error> &) {
            done.set_value({*summary, r.size() == 1 ? proxy::unbox<bool>(r[0]) : std::nullopt});
        });
    });
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto [s, confirmed] = future.get();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reserved.c, 7);
    EXPECT_EQ(s->reading.ticks, 1ull << 40);
    EXPECT_EQ(s->reading.kind, 4);
    EXPECT_EQ(confirmed, std::optional<bool>(true));
}

TEST_F(TypedCallTest, AValueOfAnotherWidthIsRefusedBeforeItLeaves) {
    proxy->send("report:"_sel, uint32_t{4});                         // not a struct
    proxy->send("setCount:"_sel, uint8_t{4});                         // declared as a uint32
    // The plain 200 is an int. Its value would fit a uint8, but the box is compared by type and
    // not by value, so the call is refused.
    proxy->send("setLevel:enabled:ratio:gain:ticks:name:"_sel, 200, true, 0.25f, int16_t{1}, uint64_t{1},
                std::make_shared<QFString>("int for a uint8"));
    // All three errors must come through the proxy's error handler, one for each call.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return errors.size() == 3;
    }));
    std::lock_guard lock(mutex);
    for (const Error &e : errors) EXPECT_EQ(e.code(), proxy::kErrorEncodingFailed) << e.description();
}

TEST_F(TypedCallTest, ArgumentsThatDoNotFitAreRefusedOnArrival) {
    using A = Value::Array;
    // Objects travel as archived data, so the name is archived here by hand to make the other
    // arguments of each call acceptable.
    const Value name = Value(*archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFString>("n")));
    const std::string six = "setLevel:enabled:ratio:gain:ticks:name:";
    // Nine calls, each wrong in one respect, so that a refusal can be put down to that one fault.
    // The setCount: entry fits the declared uint32; it is refused because the exported method
    // takes a uint8.
    const std::vector<std::pair<std::string, A>> refused = {
        // a uint8 of 256
        {six, A{Value(uint64_t{256}), Value(true), Value(0.5), Value(int64_t{1}), Value(uint64_t{1}), name}},
        // a float beyond its range
        {six, A{Value(uint64_t{1}), Value(true), Value(1e40), Value(int64_t{1}), Value(uint64_t{1}), name}},
        // a bool given as a number
        {six, A{Value(uint64_t{1}), Value(int64_t{1}), Value(0.5), Value(int64_t{1}), Value(uint64_t{1}), name}},
        // a negative uint64
        {six, A{Value(uint64_t{1}), Value(true), Value(0.5), Value(int64_t{1}), Value(int64_t{-1}), name}},
        // a number where an object goes
        {six, A{Value(uint64_t{1}), Value(true), Value(0.5), Value(int64_t{1}), Value(uint64_t{1}), Value(int64_t{2})}},
        // one argument short
        {six, A{Value(uint64_t{1}), Value(true), Value(0.5), Value(int64_t{1}), Value(uint64_t{1})}},
        // a struct with a field missing
        {"report:", A{Value(A{Value(1.0), Value(uint64_t{1}), Value(1.0), Value(1.0), Value(true), Value(uint64_t{4})})}},
        // an archive where a struct goes
        {"report:", A{name}},
        // a method of other types than its protocol declares
        {"setCount:", A{Value(uint64_t{4})}},
    };
    std::vector<std::pair<std::string, A>> calls = refused;
    // A correct report: with all seven fields goes last. Its arrival shows that the refusals
    // before it cost only their own calls.
    calls.push_back({"report:", A{Value(A{Value(1.0), Value(uint64_t{1}), Value(1.0), Value(1.0), Value(true),
                                          Value(uint64_t{4}), Value(uint64_t{0})})}});
    // Each refusal is counted in the log: this peer may have them all.
    ipc::RefusalLog::shared().setPolicy(ipc::RefusalLog::Policy{.perPeer = 100});
    // The sink has to exist before the calls are made, so that it catches their log lines.
    log::MemorySink sink;
    rawCalls(calls);
    // The refusal log is shared by the whole process, so the default policy is put back for the
    // tests that follow.
    ipc::RefusalLog::shared().setPolicy(ipc::RefusalLog::Policy{});
    // No polling is needed: rawCalls returns after the reply to its last call, and the earlier
    // ones have been handled by then.
    EXPECT_EQ(sink.count("refusing a call"), refused.size());
    std::lock_guard lock(delegate->service->mutex);
    EXPECT_TRUE(delegate->service->settings.empty());
    // The single reading is the correct call from the end of the list; neither malformed report:
    // added one.
    EXPECT_EQ(delegate->service->readings.size(), 1u);
    EXPECT_EQ(delegate->service->counts, 0);
}

}  // namespace
