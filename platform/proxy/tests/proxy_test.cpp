/*
 * Runs connections, listeners and endpoints over real sockets, most cases against a child process
 * that serves kService. ProxyTest starts that child, connects to it and counts interruptions and
 * invalidations, while callAndWait turns an asynchronous call into an Outcome to inspect. The last
 * two cases go beneath the proxy and send hand-built messages over a raw IPC connection, to see
 * how refused calls are answered. Handlers run on the connection's queue, so the cases wait on
 * futures or poll for a count to change.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/archive/keyed_archive.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/refusal_log.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/listener.h"
#include "platform/proxy/tests/test_objects.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::runtime;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using proxytest::ProxyTestRecord;

namespace {

constexpr const char *kService = "com.ovrin.test.proxy";

struct Outcome {
    std::vector<Id> results;
    std::optional<Error> error;
};

// Runs the call and waits for its one reply.
Outcome callAndWait(const std::shared_ptr<proxy::Connection> &c, std::string_view sel, std::vector<Id> args) {
    // Shared because ReplyHandler is a std::function, whose target must be copyable, and a promise
    // is not.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    c->remoteObjectProxy()->callWithReply(selector(sel), std::move(args),
                                          [promise](const std::vector<Id> &results, const std::optional<Error> &e) {
                                              promise->set_value(Outcome{results, e});  // a second call throws
                                          });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << sel;
    return future.get();
}

std::string stringOf(const Id &object) {
    auto s = cast<QFString>(object);
    // Null or an object of another class yields a text that no case expects, so the comparison
    // fails with a readable message.
    return s ? s->string() : "(not a string)";
}

int64_t numberOf(const Id &object) {
    auto n = cast<QFNumber>(object);
    // The cases compare this with process ids and never expect -1, so a result that is not a
    // number cannot pass.
    return n ? n->integerValue() : -1;
}

// The object this process exports to its peers. It greets by name and notes which process called,
// which it learns from Connection::current() while the call is being handled.
class Callback : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Callback, platform::runtime::QFObject)
    void greetWithReply(std::shared_ptr<QFString> name, std::function<void(Id)> reply) {
        auto c = proxy::Connection::current();
        // Stored before the reply goes out, so a case that has seen the answer can read it. It is
        // -1 when no connection was current and stays 0 when no call came.
        callerPid = c ? c->peer().pid() : -1;
        reply(std::make_shared<QFString>("hello " + (name ? name->string() : std::string("?"))));
    }
    std::atomic<pid_t> callerPid{0};
};

// Two colons, one for the name and one for the reply closure: a well-formed call carries exactly
// one argument.
PLATFORM_RUNTIME_REGISTER(Callback) { c.method<&Callback::greetWithReply>("greet:withReply:"); }

// Accepts each peer and exports the same Callback to all of them. The connection is configured
// before true is returned, because the listener resumes it right after that.
class CallbackDelegate : public proxy::ListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<proxy::Listener> &,
                                           const std::shared_ptr<proxy::Connection> &connection) override {
        connection->setExportedInterface(proxy::Interface::createWithProtocolName(proxytest::kCallbackProtocol));
        connection->setExportedObject(callback);
        ++accepted;
        return true;
    }
    std::shared_ptr<Callback> callback = std::make_shared<Callback>();
    std::atomic<int> accepted{0};
};

// An exported object that calls its connection as it goes.
class CallsItsConnectionAsItGoes : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CallsItsConnectionAsItGoes, platform::runtime::QFObject)
    ~CallsItsConnectionAsItGoes() override {
        // Calls back into the connection in the middle of the release. The flag below is set only
        // once this call has returned, so a connection that blocked here would leave it false.
        if (auto c = connection.lock()) c->setInterruptionHandler(nullptr);
        *gone = true;
    }
    std::weak_ptr<proxy::Connection> connection;
    // Held by shared_ptr so that a case can still read it after the object is destroyed.
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// Registers no methods: only the object's lifetime matters to its case.
PLATFORM_RUNTIME_REGISTER(CallsItsConnectionAsItGoes) {}

class ProxyTest : public ::testing::Test {
  protected:
    // Tells whether somebody is listening at path by making one connection and closing it at once.
    static bool accepts(const std::string &path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy below includes the terminating zero, so a path as long as the array is already
        // too long: with the 108 bytes Linux gives sun_path, 107 characters fit.
        if (path.size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    ChildProcess startPeer() {
        // The socket file that a killed peer may leave behind is removed before the new child
        // starts, so the path probed below is the child's own.
        std::string socket = ipc::serviceSocketPath(kService);
        ::unlink(socket.c_str());
        ChildProcess child = ChildProcess::start(PROXY_TEST_PEER_PATH, {"serve", kService});
        // Listening, not only bound: a connection made between the two is refused.
        EXPECT_TRUE(waitUntil([&] { return accepts(socket); }));
        return child;
    }

    std::shared_ptr<proxy::Connection> connect() {
        auto c = proxy::Connection::createWithServiceName(kService);
        // The fixture's own interface, not a copy: a case that changes the classes remote allows
        // changes them for this connection too.
        c->setRemoteObjectInterface(remote);
        // The counts outlive the case: a connection it ended may still
        // report after the fixture is gone.
        c->setInterruptionHandler([count = interruptionCount] { ++*count; });
        c->setInvalidationHandler([count = invalidationCount] { ++*count; });
        c->resume();
        return c;
    }

    // Declared first, so it is set up before the other members and torn down after them.
    TempRoot root;
    std::shared_ptr<proxy::Interface> remote = proxy::Interface::createWithProtocolName(proxytest::kServiceProtocol);
    std::shared_ptr<std::atomic<int>> interruptionCount = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> invalidationCount = std::make_shared<std::atomic<int>>(0);
    // References to the counters above, which must therefore be declared earlier. The handlers
    // capture the shared pointers instead, since a reference would dangle once the fixture is
    // gone.
    std::atomic<int> &interruptions = *interruptionCount;
    std::atomic<int> &invalidations = *invalidationCount;
};

TEST_F(ProxyTest, CallCrossesProcessesWithPeerIdentityAndEntitlements) {
    char self[4096];
    // readlink does not terminate what it writes, hence the byte held back here and the zero
    // stored at self[n].
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The policy names this test's own executable, because the peer is asked about its caller. It
    // is written before the peer starts, so it is in place whenever the peer looks.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{self, {{"com.ovrin.test.level", Value("gold")}}}}));
    ChildProcess peer = startPeer();
    auto c = connect();

    Outcome echo = callAndWait(c, "echo:withReply:", {std::make_shared<QFString>("over the wire")});
    ASSERT_FALSE(echo.error) << echo.error->description();
    ASSERT_EQ(echo.results.size(), 1u);
    EXPECT_EQ(stringOf(echo.results[0]), "over the wire");

    // Takes no argument besides the reply closure, and answers with two results: the caller's pid
    // as the peer sees it, and the caller's level.
    Outcome who = callAndWait(c, "whoAmIWithReply:", {});
    ASSERT_FALSE(who.error);
    ASSERT_EQ(who.results.size(), 2u);
    EXPECT_EQ(numberOf(who.results[0]), getpid());
    EXPECT_EQ(stringOf(who.results[1]), "gold");
    // The identity seen from the other end: this side must know the child's pid.
    EXPECT_EQ(c->peer().pid(), peer.pid());
    c->invalidate();
}

TEST_F(ProxyTest, ClassesAreCheckedPerArgumentOnArrival) {
    ChildProcess peer = startPeer();
    auto c = connect();

    // Refused here: the reply's class is not in the default list.
    Outcome refused = callAndWait(c, "makeRecordWithReply:", {});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), proxy::kErrorDecodingFailed);
    // The outer code says only that decoding failed; the archive's own reason travels as the
    // underlying error.
    ASSERT_TRUE(refused.error->underlying());
    EXPECT_EQ(refused.error->underlying()->code(), archive::kErrorClassNotAllowed);

    // Refused there: the peer allows only property-list classes for echo's argument.
    Outcome refusedThere = callAndWait(c, "echo:withReply:", {std::make_shared<ProxyTestRecord>("x", 1)});
    ASSERT_TRUE(refusedThere.error);
    EXPECT_EQ(refusedThere.error->code(), proxy::kErrorDecodingFailed);

    // Index 0 with ofReply true names the first argument of the reply closure. The earlier calls
    // have been answered by now, which matters because an interface is not locked.
    remote->setClassesForSelectorArgumentIndexOfReply({ProxyTestRecord::runtimeClass()},
                                                      selector("makeRecordWithReply:"), 0, true);
    Outcome allowed = callAndWait(c, "makeRecordWithReply:", {});
    ASSERT_FALSE(allowed.error) << allowed.error->description();
    auto record = cast<ProxyTestRecord>(allowed.results.at(0));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "made");
    EXPECT_EQ(record->count, 7);

    // A reply closure dropped uncalled still answers once, with an error.
    Outcome dropped = callAndWait(c, "dropReplyWithReply:", {});
    ASSERT_TRUE(dropped.error);
    EXPECT_EQ(dropped.error->code(), proxy::kErrorNoReply);

    // Not in the interface, or the wrong number of arguments: refused before sending.
    for (const char *sel : {"notDeclaredWithReply:", "echo:withReply:"}) {
        // Both are called without arguments. The first is not in the protocol; the second is, but
        // its two colons ask for one argument besides the reply closure.
        Outcome bad = callAndWait(c, sel, {});
        ASSERT_TRUE(bad.error) << sel;
        EXPECT_EQ(bad.error->code(), proxy::kErrorMethodNotFound) << sel;
    }
    c->invalidate();
}

TEST_F(ProxyTest, PeerKilledMidCallInterruptsAndNextCallReconnects) {
    ChildProcess first = startPeer();
    auto c = connect();
    // Not callAndWait, which would block: this call has to stay pending while the case goes on.
    auto hung = std::make_shared<std::promise<Outcome>>();
    auto hungFuture = hung->get_future();
    c->remoteObjectProxy()->callWithReply(selector("hangWithReply:"), {},
                                          [hung](const std::vector<Id> &r, const std::optional<Error> &e) {
                                              hung->set_value(Outcome{r, e});
                                          });
    // Calls are handled in order, so this answer means the peer holds the hung call.
    EXPECT_EQ(numberOf(callAndWait(c, "pidWithReply:", {}).results.at(0)), first.pid());

    // SIGKILL cannot be caught, so the peer has no chance to answer the held call or to close down
    // in order.
    first.signal(SIGKILL);
    ASSERT_EQ(hungFuture.wait_for(10s), std::future_status::ready);
    Outcome interrupted = hungFuture.get();
    ASSERT_TRUE(interrupted.error);
    EXPECT_EQ(interrupted.error->code(), proxy::kErrorConnectionInterrupted);
    // Polled, because the failed reply and the interruption handler are separate calls, and the
    // first may be seen before the second has run.
    EXPECT_TRUE(waitUntil([&] { return interruptions == 1; }));
    first.wait(5s);

    ChildProcess second = startPeer();
    // The same connection is used with no step to reconnect it; the pid in the answer shows that
    // the new child took the call.
    Outcome again = callAndWait(c, "pidWithReply:", {});
    ASSERT_FALSE(again.error) << again.error->description();
    EXPECT_EQ(numberOf(again.results.at(0)), second.pid());
    // Losing the peer must not count as the end. Only the invalidate() below raises this to 1.
    EXPECT_EQ(invalidations, 0);
    c->invalidate();
    EXPECT_TRUE(waitUntil([&] { return invalidations == 1; }));
}

TEST_F(ProxyTest, InvalidationFailsPendingRepliesAndIsFinal) {
    ChildProcess peer = startPeer();
    auto c = connect();
    // One finished round trip first, so the hung call goes out on a connection known to work, and
    // its error can only come from the invalidation.
    ASSERT_FALSE(callAndWait(c, "pidWithReply:", {}).error);
    auto hung = std::make_shared<std::promise<Outcome>>();
    auto hungFuture = hung->get_future();
    c->remoteObjectProxy()->callWithReply(selector("hangWithReply:"), {},
                                          [hung](const std::vector<Id> &r, const std::optional<Error> &e) {
                                              hung->set_value(Outcome{r, e});
                                          });
    c->invalidate();
    ASSERT_EQ(hungFuture.wait_for(10s), std::future_status::ready);
    Outcome pending = hungFuture.get();
    ASSERT_TRUE(pending.error);
    EXPECT_EQ(pending.error->code(), proxy::kErrorConnectionInvalid);
    EXPECT_TRUE(waitUntil([&] { return invalidations == 1; }));

    // A call made after the end must still have its handler run, with the error; were it dropped
    // silently, this wait would time out.
    Outcome after = callAndWait(c, "pidWithReply:", {});
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code(), proxy::kErrorConnectionInvalid);
    // Ending the connection from this side is reported as an invalidation alone.
    EXPECT_EQ(interruptions, 0);
}

// The end lets go of the exported object outside the connection's lock:
// its release may call the connection, or wait for a thread that does.
TEST_F(ProxyTest, AnExportedObjectMayCallItsConnectionAsTheEndReleasesIt) {
    ChildProcess peer = startPeer();
    auto c = connect();
    std::shared_ptr<std::atomic<bool>> gone;
    {
        // The inner scope drops the test's own reference, so the connection is left to release the
        // object. c itself stays alive through the case, so the destructor's lock() finds the
        // connection.
        auto exported = std::make_shared<CallsItsConnectionAsItGoes>();
        exported->connection = c;
        // Taken while the object is still at hand, since the object may be gone by the time the
        // flag is read.
        gone = exported->gone;
        c->setExportedObject(exported);
    }
    c->invalidate();
    EXPECT_TRUE(waitUntil([&] { return gone->load(); }));
    EXPECT_TRUE(waitUntil([&] { return invalidations == 1; }));
}

TEST_F(ProxyTest, APeerBarrierIsAnsweredOnceEarlierCallsWereHandledAndFailsWithoutAnAnswer) {
    ChildProcess peer = startPeer();
    auto c = connect();
    // A call the peer handles but never answers: the barrier behind it is
    // answered all the same, since the peer has called its object with it.
    c->remoteObjectProxy()->callWithReply(selector("hangWithReply:"), {},
                                          [](const std::vector<Id> &, const std::optional<Error> &) {});
    EXPECT_TRUE(c->waitForPeerBarrier(10s));
    auto handled = std::make_shared<std::promise<bool>>();
    c->addPeerBarrier([handled](bool ok) { handled->set_value(ok); });
    // The future may be taken after the handler has already run, because the promise keeps the
    // value until it is asked for.
    auto handledFuture = handled->get_future();
    ASSERT_EQ(handledFuture.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(handledFuture.get());

    // The peer gone (and nobody serving the name): it fails at once.
    peer.signal(SIGKILL);
    peer.wait(5s);
    auto broken = std::make_shared<std::promise<bool>>();
    c->addPeerBarrier([broken](bool ok) { broken->set_value(ok); });
    auto brokenFuture = broken->get_future();
    ASSERT_EQ(brokenFuture.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(brokenFuture.get());
    c->invalidate();

    // A service that takes the connection but never reads it: the wait ends
    // at its time-out.
    const std::string quiet = "com.ovrin.test.proxy.quiet";
    // This listener is given no handler and is never activated, so nobody answers the barrier sent
    // to it.
    auto listener = ipc::Listener::create(quiet, nullptr);
    ASSERT_TRUE(listener);
    auto q = proxy::Connection::createWithServiceName(quiet);
    q->setRemoteObjectInterface(remote);
    q->resume();
    // Kept short because a passing run is expected to use up the whole time-out.
    EXPECT_FALSE(q->waitForPeerBarrier(200ms));
    q->invalidate();
    listener->cancel();
}

TEST_F(ProxyTest, EndpointTravelsInACallAndIsUsed) {
    ChildProcess peer = startPeer();
    auto delegate = std::make_shared<CallbackDelegate>();
    auto anonymous = proxy::Listener::anonymousListener();
    ASSERT_TRUE(anonymous);
    // The listener keeps only a weak reference; the local variable is what keeps the delegate
    // alive for the length of the case.
    anonymous->setDelegate(delegate);
    anonymous->resume();

    auto c = connect();
    // The endpoint goes as an ordinary argument. The peer uses it to connect back to this process
    // and greet the callback under the name \"peer\", and the callback's answer comes back as the
    // result of this call.
    Outcome greeted = callAndWait(c, "greetEndpoint:withReply:", {anonymous->endpoint()});
    ASSERT_FALSE(greeted.error) << greeted.error->description();
    EXPECT_EQ(stringOf(greeted.results.at(0)), "hello peer");
    EXPECT_EQ(delegate->accepted, 1);
    // Shows that the greeting was called from the child and not from within this process.
    EXPECT_EQ(delegate->callback->callerPid, peer.pid());
    c->invalidate();
    anonymous->invalidate();
}

// A peer that keeps making calls no method takes is answered each time,
// and logged a few lines at a time.
TEST_F(ProxyTest, RefusedCallsAreLoggedAtThePeersRefusalRate) {
    ipc::RefusalLog::shared().setPolicy(ipc::RefusalLog::Policy{});  // this case's allowance afresh
    auto delegate = std::make_shared<CallbackDelegate>();
    auto listener = proxy::Listener::anonymousListener();
    ASSERT_TRUE(listener);
    listener->setDelegate(delegate);
    listener->resume();
    // A plain IPC connection, because a RemoteProxy would refuse this selector before sending
    // anything.
    auto raw = ipc::Connection::createForService(listener->serviceName(), nullptr);
    raw->setEventHandler([](const Value &) {});
    raw->activate();
    Value call = Value::dictionary();
    call.set("com.ovrin.proxy.selector", "neverNamedAnywhere:");
    call.set("com.ovrin.proxy.arguments", Value(Value::Array{}));
    log::MemorySink sink;
    for (int i = 0; i < 200; ++i) {
        // Sent one at a time, each waiting for its answer, so a refusal that went unanswered would
        // show at once.
        Value reply = raw->sendWithReplySync(call, 10s);
        ASSERT_FALSE(ipc::isErrorEvent(reply));
        ASSERT_TRUE(reply.get("com.ovrin.proxy.error"));
    }
    // At least one line shows that refusals are logged at all. The upper bound is the default
    // policy's, the same one set at the start of the case, so 200 refusals must not become 200
    // lines.
    EXPECT_GE(sink.count("refusing a call"), 1u);
    EXPECT_LE(sink.count("refusing a call"), ipc::RefusalLog::Policy{}.perPeer);
    raw->cancel();
    listener->invalidate();
}

TEST_F(ProxyTest, MalformedCallsAreAnsweredWithErrors) {
    auto delegate = std::make_shared<CallbackDelegate>();
    auto listener = proxy::Listener::anonymousListener();
    ASSERT_TRUE(listener);
    listener->setDelegate(delegate);
    listener->resume();
    auto raw = ipc::Connection::createForService(listener->serviceName(), nullptr);
    raw->setEventHandler([](const Value &) {});
    raw->activate();

    // Each argument crosses as a keyed archive of its own, so the cases meant to pass or to fail
    // on the class need real archive bytes.
    auto archived = [](const Id &object) { return Value(*archive::QFKeyedArchiver::archivedDataWithRootObject(object)); };
    struct Case {
        const char *what;
        Value selector;
        Value arguments;
        int64_t code;
    };
    // Ordered by how far a message gets: its shape, then the selector and argument count, then the
    // content of the argument. Two nulls for greet:withReply: are one more than it takes, so the
    // error is about the method and not about decoding.
    const Case cases[] = {
        {"no selector", Value(), Value(Value::Array{}), proxy::kErrorDecodingFailed},
        {"arguments not an array", Value("greet:withReply:"), Value("x"), proxy::kErrorDecodingFailed},
        {"unknown selector", Value("neverNamedAnywhere:"), Value(Value::Array{}), proxy::kErrorMethodNotFound},
        {"too many arguments", Value("greet:withReply:"), Value(Value::Array{Value(), Value()}),
         proxy::kErrorMethodNotFound},
        {"garbage archive", Value("greet:withReply:"), Value(Value::Array{Value(Bytes{1, 2, 3})}),
         proxy::kErrorDecodingFailed},
        {"argument not an archive", Value("greet:withReply:"), Value(Value::Array{Value(int64_t{5})}),
         proxy::kErrorDecodingFailed},
        {"class not allowed", Value("greet:withReply:"),
         Value(Value::Array{archived(std::make_shared<ProxyTestRecord>("r", 1))}), proxy::kErrorDecodingFailed},
    };
    for (const Case &c : cases) {
        Value call = Value::dictionary();
        // A null selector in the table means that the key is left out of the message altogether.
        if (!c.selector.isNull()) call.set("com.ovrin.proxy.selector", c.selector);
        call.set("com.ovrin.proxy.arguments", c.arguments);
        Value reply = raw->sendWithReplySync(call, 10s);
        // A refusal is an ordinary reply with an error inside. An error event here would mean that
        // the connection itself broke, and the cases after it share that connection.
        ASSERT_FALSE(ipc::isErrorEvent(reply)) << c.what;
        auto error = reply.get("com.ovrin.proxy.error") ? Error::fromValue(*reply.get("com.ovrin.proxy.error"))
                                                        : std::nullopt;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code(), c.code) << c.what;
    }
    // The connection survives them all.
    Value good = Value::dictionary();
    good.set("com.ovrin.proxy.selector", "greet:withReply:");
    good.set("com.ovrin.proxy.arguments", Value(Value::Array{archived(std::make_shared<QFString>("raw"))}));
    Value reply = raw->sendWithReplySync(good, 10s);
    const Value *results = reply.get("com.ovrin.proxy.results");
    ASSERT_TRUE(results && results->asArray() && results->asArray()->size() == 1);
    // The result is a keyed archive too, so it is decoded as a QFString before the text is
    // compared.
    auto text = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFString>(*results->asArray()->at(0).asData());
    EXPECT_EQ(stringOf(text), "hello raw");
    raw->cancel();
    listener->invalidate();
}

}  // namespace
