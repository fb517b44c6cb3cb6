// URL sessions against the loopback test server over plain HTTP.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "platform/paths/paths.h"
#include "platform/urlload/public_address.h"
#include "platform/urlload/session.h"
#include "platform/urlload/tests/recorder.h"
#include "platform/value/plist.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace platform::urlload {
namespace {

using corvel::testing::Gate;
using corvel::testing::HttpAnswer;
using corvel::testing::HttpRequest;
using corvel::testing::HttpTestServer;
using corvel::testing::TempRoot;
using testing::Recorder;

// Fills n bytes from a linear congruential generator, so the same n and seed give the same bytes
// and a test can compare whole bodies. With seed 1 the first x is 1103515245 + 12345 = 1103527590,
// whose top byte is 65. Tests that must tell two contents apart pass another seed.
Bytes patterned(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    uint32_t x = seed;
    for (auto &c : b) {
        // The unsigned arithmetic wraps modulo 2^32 by definition. The low bits of such a
        // generator repeat after a few steps, so the byte is taken from the top of x.
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// The URL text must parse: the result of fromString is dereferenced with no check, which is why
// callers pass server URLs or literals.
URLRequest requestFor(const std::string &url) { return URLRequest(*URL::fromString(url)); }

// gtest builds a new fixture for each test, so the folder, server and recorder start fresh every
// time. Members are built in the order they are declared and destroyed in reverse: docs needs
// root, and the server goes before the folder paths it was given. Tests add routes, make tasks on
// a session that reports to the recorder, wait for completion there, then compare the recorder's
// log with what the server saw.
class SessionTest : public ::testing::Test {
  protected:
    TempRoot root;
    std::string docs = root.path() + "/srv";
    // The size is repeated as plain numbers further down: the range test expects "bytes
    // 120000-299999/300000", and the cut points of 50000, 100000 and 120000 must stay below it.
    Bytes fileBytes = patterned(300000);
    // A pointer, because the server is made in SetUp, once the folder it serves and the file in it
    // exist.
    std::unique_ptr<HttpTestServer> server;
    // One delegate for all the sessions made by session(). Its logs are asked for by task, so
    // tasks of two sessions can be told apart, but the onPrepare, onResponse and onData hooks are
    // shared by them all.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    void SetUp() override {
        platform::paths::makeDirectories(docs);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is whole before the server starts.
        std::ofstream(docs + "/file.bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(fileBytes.data()), static_cast<std::streamsize>(fileBytes.size()));
        HttpTestServer::Options options;
        options.documentRoot = docs;
        server = std::make_unique<HttpTestServer>(options);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that could not listen.
        ASSERT_TRUE(server->listening());
    }
    // The network conditions belong to the process, not to the fixture. TearDown also runs after
    // an ASSERT has left the test early, so a test that went offline or to cellular does not pass
    // that on to the next.
    void TearDown() override { NetworkConditions::reset(); }

    // "/echo" answers with the request's body, method and X-Token field.
    void routeEcho() {
        // A request without the field gives an empty X-Token in the answer, and one without a body
        // gives an empty body, so a value left over from an earlier request would show on both
        // sides.
        server->route("/echo", [](const HttpRequest &r) {
            HttpAnswer a = HttpAnswer::text(200, std::string(r.body.begin(), r.body.end()));
            a.header("X-Method", r.method).header("X-Token", r.header("x-token"));
            return a;
        });
    }
    // With a null queue the choice of delegate queue is left to the session. The result can be
    // null: a background configuration whose identifier is held by a live session gives none, so
    // tests with such configurations check it first.
    std::shared_ptr<URLSession> session(URLSessionConfiguration config = URLSessionConfiguration::defaultSessionConfiguration()) {
        return URLSession::sessionWithConfigurationDelegateDelegateQueue(config, recorder, nullptr);
    }

    // A session of one connection per host, which a first task holds until
    // held opens; null when that task's request never reached the server.
    std::shared_ptr<URLSession> busyHostSession(const std::shared_ptr<Gate> &held) {
        // The blocker's answer stays back before its headers, so its transfer keeps the single
        // connection. Tasks the caller resumes meanwhile have to queue, and opening the gate
        // releases them one after another.
        HttpAnswer blocker = HttpAnswer::text(200, "first");
        blocker.holdBeforeHeaders = held;
        server->route("/blocker", blocker);
        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        // With a second connection the waiting tasks could start side by side, and the order of
        // requests on the server would no longer show the order in which they were chosen.
        config.HTTPMaximumConnectionsPerHost = 1;
        auto s = session(config);
        blockerTask = s->dataTaskWithRequest(requestFor(server->url("/blocker")));
        blockerTask->resume();
        // Returning before the server has the request would let a task of the caller take the
        // connection first. Null tells the caller that the set-up failed, and it asserts on that.
        return server->waitForRequests("/blocker", 1) ? s : nullptr;
    }
    // A member, so that a test can wait for the blocker itself to end after it has opened the
    // gate.
    std::shared_ptr<URLSessionDataTask> blockerTask;

    // Downloads "/big", which the route drops part way the first time, and
    // resumes it from the resume data it left (kept in resumeData): the
    // resumed task once it has ended, or null with a failure.
    std::shared_ptr<URLSessionDownloadTask> resumeADroppedDownload(const std::shared_ptr<URLSession> &s,
                                                                   Bytes &resumeData) {
        // The route must drop its first answer and serve the second. The first task fails with
        // resume data in its error, and a second task made from that data asks for the rest.
        auto first = s->downloadTaskWithRequest(requestFor(server->url("/big")));
        first->resume();
        if (!recorder->waitForCompletion(first)) {
            // ADD_FAILURE and a null return take the place of ASSERT here, as gtest's fatal
            // assertions only compile in functions that return void.
            ADD_FAILURE() << "the first download never ended";
            return nullptr;
        }
        auto failed = recorder->log(first);
        // The key is looked for before at() is called, which would throw when it is missing. An
        // end without an error, or an error without resume data, is then reported in words below.
        const Value *data = failed.error && failed.error->userInfo().count(kURLErrorResumeDataKey)
                                ? &failed.error->userInfo().at(kURLErrorResumeDataKey)
                                : nullptr;
        if (!data || !data->asData()) {
            ADD_FAILURE() << "the first download left no resume data";
            return nullptr;
        }
        EXPECT_EQ(failed.error->code(), kURLErrorNetworkConnectionLost);
        // Handed to the caller as well, so that a test can alter the data and see it refused.
        resumeData = *data->asData();
        auto second = s->downloadTaskWithResumeData(resumeData);
        // Resume data that is not accepted gives a null task at once rather than a task that fails
        // later.
        if (!second) {
            ADD_FAILURE() << "the resume data was refused";
            return nullptr;
        }
        second->resume();
        if (!recorder->waitForCompletion(second)) {
            ADD_FAILURE() << "the resumed download never ended";
            return nullptr;
        }
        return second;
    }

    // Runs a completion-handler task and waits for its result.
    struct Result {
        // The three arguments of the completion handler, kept as they came. All are empty when the
        // handler did not run in time.
        std::optional<Bytes> data;
        std::optional<URLResponse> response;
        std::optional<Error> error;
    };
    // `prepare` sets the task up before it is resumed.
    Result fetch(const std::shared_ptr<URLSession> &s, const URLRequest &request,
                 const std::function<void(URLSessionTask &)> &prepare = {}) {
        // The handler runs on another thread, so the result is passed through a mutex and a
        // condition variable, and the calling test can go on as if the load were synchronous.
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result> result;
        auto task = s->dataTaskWithRequestCompletionHandler(
            request, [&](std::optional<Bytes> d, std::optional<URLResponse> r, std::optional<Error> e) {
                std::lock_guard<std::mutex> l(m);
                result = Result{std::move(d), std::move(r), std::move(e)};
                // Notified while the mutex is still held: the waiter cannot get out of wait_for,
                // and destroy cv by returning, until this call is over.
                cv.notify_all();
            });
        // A new task is suspended, so what is set here is in place before any loading starts.
        if (prepare) prepare(*task);
        task->resume();
        std::unique_lock<std::mutex> l(m);
        // The predicate is tested before the first wait, so a handler that ran before this line is
        // not missed. Twenty seconds is only a bound for a load that hangs; the short time limits
        // under test are 0.2 seconds.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return result.has_value(); }));
        return result.value_or(Result{});
    }
};

TEST_F(SessionTest, DataTaskTellsResponseDataAndCompletionInOrder) {
    auto s = session();
    auto task = s->dataTaskWithURL(*URL::fromString(server->url("/file.bin")));
    // Making a task does not start it; it needs a resume first, as in all the tests here.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    task->setTaskDescription("0123456789abcdef0123456789abcdef01234567");
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    // The list is compared whole, so a response told after data, an event too many or a second
    // completion would each fail.
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "data", "complete:0"}));
    EXPECT_EQ(log.body, fileBytes);
    EXPECT_EQ(task->state(), URLSessionTask::State::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<int64_t>(fileBytes.size()));
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), static_cast<int64_t>(fileBytes.size()));
    EXPECT_EQ(task->taskDescription(), "0123456789abcdef0123456789abcdef01234567");
    auto timing = task->timingData();
    // Only the order of the times is checked, and that the start is set. A duration would depend
    // on how busy the machine is.
    EXPECT_GT(timing.navigationStart, 0);
    EXPECT_GE(timing.responseEnd, timing.responseStart);
    EXPECT_GE(timing.responseStart, timing.fetchStart);
}

// INT64_MAX is the largest value the setter can be given, and any unit conversion or sum that went
// past it would overflow. The load must still complete with the whole body, for the Wi-Fi limit
// and for the cellular one.
TEST_F(SessionTest, AKeptAliveConnectionsAgePastAnyRangeIsHeldAtItsEnd) {
    const struct {
        ConnectionCacheLimit kind;
        NetworkConditions::Interface over;
    } rows[] = {{ConnectionCacheLimit::KeepAliveIdleWiFiMillis, NetworkConditions::Interface::WiFi},
                {ConnectionCacheLimit::KeepAliveIdleCellularMillis, NetworkConditions::Interface::Cellular}};
    auto s = session();
    for (const auto &row : rows) {
        // The interface is set along with the limit, so that the limit under test is the one for
        // the network in use.
        NetworkConditions::setInterface(row.over);
        setConnectionCacheLimit(row.kind, INT64_MAX);
        auto task = s->dataTaskWithURL(*URL::fromString(server->url("/file.bin")));
        task->resume();
        // The outcome is stored and asserted two lines down: an ASSERT here would leave the test
        // with the extreme limit still set for the process, and TearDown resets only the network
        // conditions.
        const bool completed = recorder->waitForCompletion(task);
        setConnectionCacheLimit(row.kind, 0);  // the process's other cases keep libcurl's own
        ASSERT_TRUE(completed);
        EXPECT_FALSE(recorder->log(task).error);
        EXPECT_EQ(recorder->log(task).body, fileBytes);
    }
}

TEST_F(SessionTest, StatusHeadersAndBodiesComeBackAsTheServerSentThem) {
    server->route("/busy", HttpAnswer::text(503, "later\n").header("Retry-After", "120"));
    // A 201 in place of the usual 200 shows that the status comes from the server and is not
    // filled in by the session.
    server->route("/echo", [](const HttpRequest &r) {
        HttpAnswer a = HttpAnswer::text(201, std::string(r.body.begin(), r.body.end()));
        a.header("X-Method", r.method).header("X-Token", r.header("x-token"));
        return a;
    });
    auto s = URLSession::sharedSession();

    Result busy = fetch(s, requestFor(server->url("/busy")));
    ASSERT_FALSE(busy.error);  // an HTTP status is an answer, not a failure
    EXPECT_EQ(busy.response->statusCode(), 503);
    // The field was sent as "Retry-After" and is asked for in lower case: the lookup does not
    // depend on case.
    EXPECT_EQ(busy.response->valueForHTTPHeaderField("retry-after"), "120");

    Result missing = fetch(s, requestFor(server->url("/nothing-here")));
    EXPECT_EQ(missing.response->statusCode(), 404);

    URLRequest post = requestFor(server->url("/echo"));
    post.setHTTPMethod("PUT");
    post.setHTTPBody(Bytes{'h', 'i'});
    post.setValueForHTTPHeaderField("abc", "X-Token");
    post.setValueForHTTPHeaderField("x\r\nInjected: yes", "X-Evil");  // a line break never reaches the wire
    post.setValueForHTTPHeaderField("x\nFed: yes", "X-Evil-Feed");        // nor a line feed or return alone
    post.setValueForHTTPHeaderField("yes", "X-Evil-Return\rReturned");
    Result echoed = fetch(s, post);
    ASSERT_FALSE(echoed.error);
    EXPECT_EQ(echoed.response->statusCode(), 201);
    EXPECT_EQ(echoed.data, (Bytes{'h', 'i'}));
    EXPECT_EQ(echoed.response->valueForHTTPHeaderField("X-Method"), "PUT");
    EXPECT_EQ(echoed.response->valueForHTTPHeaderField("X-Token"), "abc");
    // fetch has waited for the answer, so the last request the server recorded is this one.
    auto requests = server->requests();
    EXPECT_EQ(requests.back().header("injected"), "");
    // The unusable field is dropped whole. It is neither cut at the break, which would leave "x",
    // nor joined into one line.
    EXPECT_EQ(requests.back().header("x-evil"), "");
    EXPECT_EQ(requests.back().header("fed"), "");
    EXPECT_EQ(requests.back().header("x-evil-feed"), "");
    // Here the break is in the name, so it is not known under which name a leak would arrive. Each
    // received name is searched for the text after the break instead.
    for (const auto &[name, value] : requests.back().headers) EXPECT_EQ(name.find("returned"), std::string::npos) << name;

    // A conditional request for a file that has not changed.
    URLRequest conditional = requestFor(server->url("/file.bin"));
    // The date lies after the file was written, so the server finds no change since then and
    // answers 304.
    conditional.setValueForHTTPHeaderField("Sat, 01 Jan 2050 00:00:00 GMT", "If-Modified-Since");
    Result notModified = fetch(s, conditional);
    EXPECT_EQ(notModified.response->statusCode(), 304);
    // An answer without a body still gives data, only empty. The optional would be dereferenced
    // empty if the handler had been given none.
    EXPECT_TRUE(notModified.data->empty());
}

// A method is a name: text that would split the request line or add a
// field ends the task before anything is sent.
TEST_F(SessionTest, MethodThatIsNoNameNeverReachesTheWire) {
    routeEcho();
    // The first text would end one request and begin a second, and the second would add a field
    // with a line feed alone. "PO ST" would make the line "PO ST /echo HTTP/1.1", where a server
    // reads PO as the method and ST as the target. The last ends in a lone return.
    const char *methods[] = {
        "GET /echo HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET",
        "GET\nX-Injected: yes",
        "PO ST",
        "GET\r",
    };
    auto s = session();
    for (const char *method : methods) {
        SCOPED_TRACE(method);
        URLRequest request = requestFor(server->url("/echo"));
        request.setHTTPMethod(method);
        Result r = fetch(s, request);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code(), kURLErrorUnsupportedURL);
        // The refusal comes as an error without any response, so it cannot be mistaken for an
        // answer of the server.
        EXPECT_FALSE(r.response);
    }
    // Checked before the valid request below is sent, while the server's list should still be
    // empty after four attempts.
    EXPECT_TRUE(server->requests().empty());

    URLRequest odd = requestFor(server->url("/echo"));
    odd.setHTTPMethod("M-SEARCH");  // any name goes as it is
    Result r = fetch(s, odd);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.response->valueForHTTPHeaderField("X-Method"), "M-SEARCH");
}

// A header line that starts with white space continues the field before
// it (obsolete folding, which servers may still send); one of white space
// alone adds nothing to it.
TEST_F(SessionTest, FoldedHeaderLinesContinueTheFieldBefore) {
    // On the wire "first\r\n  second" is the line "X-Long: first" and then a line with two leading
    // spaces. Joining gives "first second", with the break and the white space after it turned
    // into one space. X-After shows that the field following a fold is still read as its own.
    server->route("/folded", HttpAnswer::text(200, "ok")
                                 .header("X-Long", "first\r\n  second")
                                 .header("X-Blank", "kept\r\n   ")
                                 .header("X-After", "after"));
    Result folded = fetch(session(), requestFor(server->url("/folded")));
    ASSERT_FALSE(folded.error);
    ASSERT_TRUE(folded.response);
    EXPECT_EQ(folded.response->valueForHTTPHeaderField("X-Long"), "first second");
    EXPECT_EQ(folded.response->valueForHTTPHeaderField("X-Blank"), "kept");
    EXPECT_EQ(folded.response->valueForHTTPHeaderField("X-After"), "after");
    EXPECT_EQ(folded.data, (Bytes{'o', 'k'}));
}

// A session's transfers follow one another on kept handles: each request
// goes out as asked, with nothing of the one before it.
TEST_F(SessionTest, EachRequestCarriesNothingOfTheSessionsLastOne) {
    routeEcho();
    auto s = session();
    URLRequest put = requestFor(server->url("/echo"));
    put.setHTTPMethod("PUT");
    put.setHTTPBody(Bytes{'h', 'i'});
    put.setValueForHTTPHeaderField("abc", "X-Token");
    URLRequest head = requestFor(server->url("/file.bin"));
    head.setHTTPMethod("HEAD");
    URLRequest post = requestFor(server->url("/echo"));
    post.setHTTPMethod("POST");
    post.setHTTPBody(Bytes{'p', 'o', 's', 't'});

    // One request with what must come of it: body is the answer the client expects, while sent is
    // the body the server should have received.
    struct Step {
        URLRequest request;
        std::string method;
        Bytes body;
        std::string token;
        Bytes sent;
    };
    const Bytes hi{'h', 'i'};
    // The order puts next to each other the requests that would show a leftover: a PUT with body
    // and token before a bare GET, a HEAD before a GET that needs its 300000 bytes, and a HEAD
    // between two POSTs. All go through one session, so that handles are used again.
    const std::vector<Step> steps = {
        {put, "PUT", hi, "abc", hi},
        {requestFor(server->url("/echo")), "GET", {}, "", {}},
        {head, "HEAD", {}, "", {}},
        {requestFor(server->url("/file.bin")), "GET", fileBytes, "", {}},  // a body again after HEAD
        {put, "PUT", hi, "abc", hi},
        {requestFor(server->url("/echo")), "GET", {}, "", {}},
        {post, "POST", post.HTTPBody().value(), "", post.HTTPBody().value()},
        {requestFor(server->url("/echo")), "GET", {}, "", {}},  // no body left over from the POST
        {post, "POST", post.HTTPBody().value(), "", post.HTTPBody().value()},
        {head, "HEAD", {}, "", {}},
        {post, "POST", post.HTTPBody().value(), "", post.HTTPBody().value()},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step &step = steps[i];
        Result result = fetch(s, step.request);
        ASSERT_FALSE(result.error);
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->statusCode(), 200);
        // A HEAD may come back with empty data or with none; both count as no body.
        EXPECT_EQ(result.data.value_or(Bytes{}), step.body);
        // The steps run one at a time, so the last recorded request belongs to this step.
        const HttpRequest seen = server->requests().back();
        EXPECT_EQ(seen.method, step.method);
        EXPECT_EQ(seen.header("x-token"), step.token);
        EXPECT_EQ(seen.body, step.sent);
    }

    // After a transfer held mid-body and one cancelled mid-body, the next
    // still reads its whole answer.
    auto gate = std::make_shared<Gate>();
    HttpAnswer slow;
    slow.body = patterned(100000, 3);
    slow.holdAfterBody = gate;
    // The server stops after 50000 of the 100000 bytes, so the transfer is surely unfinished when
    // the delegate is told of the first data.
    slow.holdAfterBodyBytes = 50000;
    server->route("/slow", slow);
    bool suspended = false;
    recorder->onData = [&](const std::shared_ptr<URLSessionDataTask> &t, const Bytes &) {
        // The hook runs again for later data, and must then let it through without another
        // suspension.
        if (suspended) return;
        suspended = true;
        t->suspend();
        // Opened during the suspension, so the rest of the body can be on its way while the task
        // is not taking it.
        gate->open();
        t->resume();
    };
    auto paused = s->dataTaskWithRequest(requestFor(server->url("/slow")));
    paused->resume();
    ASSERT_TRUE(recorder->waitForCompletion(paused));
    EXPECT_EQ(recorder->log(paused).body, slow.body);

    auto stuck = std::make_shared<Gate>();
    // A gate of its own that stays shut: the gate above is open by now and would let the body
    // finish before the cancel took effect.
    slow.holdAfterBody = stuck;
    server->route("/stuck", slow);
    recorder->onData = [](const std::shared_ptr<URLSessionDataTask> &t, const Bytes &) { t->cancel(); };
    auto cancelled = s->dataTaskWithRequest(requestFor(server->url("/stuck")));
    cancelled->resume();
    ASSERT_TRUE(recorder->waitForCompletion(cancelled));
    EXPECT_EQ(cancelled->error()->code(), kURLErrorCancelled);
    // The hook would cancel whatever data task is told to the recorder next, so it goes before the
    // following load.
    recorder->onData = nullptr;
    Result after = fetch(s, requestFor(server->url("/file.bin")));
    ASSERT_FALSE(after.error);
    EXPECT_EQ(after.data, fileBytes);
    // Lets go of the answer the server still holds for the cancelled task, before the fixture is
    // taken down.
    stuck->open();
}

TEST_F(SessionTest, TransportFailuresCarryTheirCodes) {
    // A port nothing listens on: bound and not listening, it refuses, and it
    // stays bound for the whole case, so no other process's server takes it.
    FileDescriptor bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address was zeroed, so its port is 0 and the kernel picks a free one; getsockname then
    // reads back which. Binding a fixed port could collide with another process.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::string closedPort = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    auto held = std::make_shared<Gate>();
    HttpAnswer stalled = HttpAnswer::text(200, "late");
    stalled.holdBeforeHeaders = held;
    server->route("/stalled", stalled);
    HttpAnswer cut = HttpAnswer::text(200, std::string(5000, 'x'));
    // The answer is for 5000 bytes and the connection ends after 100. A short body has to be an
    // error, not a smaller success.
    cut.dropAfterBodyBytes = 100;
    server->route("/cut", cut);
    URLRequest quick = requestFor(server->url("/stalled"));
    // Short, so that the stalled route ends by time-out long before fetch itself gives up after 20
    // seconds.
    quick.setTimeoutInterval(0.2);

    // Each row leads to a different code by a different way: a refused connect, a server that
    // stays silent, a body cut short, and a scheme the session does not load, for which no server
    // is needed.
    struct Case {
        const char *name;
        URLRequest request;
        int64_t code;
    } cases[] = {
        {"refused", requestFor(closedPort), kURLErrorCannotConnectToHost},
        {"no answer in time", quick, kURLErrorTimedOut},
        {"cut short", requestFor(server->url("/cut")), kURLErrorNetworkConnectionLost},
        {"not http", requestFor("ftp://127.0.0.1/x"), kURLErrorUnsupportedURL},
    };
    auto s = URLSession::sharedSession();
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = fetch(s, c.request);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain(), kURLErrorDomain);
        EXPECT_EQ(r.error->code(), c.code) << r.error->description();
        // The error names the URL that was asked for, so a caller that holds only the error can
        // tell which load failed.
        EXPECT_EQ(r.error->userInfo()[kURLErrorFailingURLStringKey].stringValue(), c.request.url().absoluteString());
    }
    // Opened after the loop, since the time-out row depends on the answer staying back.
    held->open();
}

TEST_F(SessionTest, ResourceTimeOutCountsTheWholeTask) {
    auto held = std::make_shared<Gate>();
    HttpAnswer stalled = HttpAnswer::text(200, "late");
    stalled.holdBeforeHeaders = held;
    server->route("/stalled", stalled);
    auto s = session();
    auto task = s->dataTaskWithRequest(requestFor(server->url("/stalled")));
    // The limit is on the task and not on the request, as the time-out in the test above was. It
    // is set before resume, so it covers the task's whole life.
    task->setTimeoutIntervalForResource(0.2);
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    EXPECT_EQ(recorder->log(task).error->code(), kURLErrorTimedOut);
    held->open();
}

TEST_F(SessionTest, CancelEndsATaskOnceWithCancelled) {
    auto held = std::make_shared<Gate>();
    HttpAnswer slow;
    slow.body = patterned(200000);
    slow.holdAfterBody = held;
    // With 1000 of 200000 bytes sent, the body cannot be complete when the cancel comes.
    slow.holdAfterBodyBytes = 1000;
    server->route("/slow", slow);
    auto s = session();
    // The hook may run for more than one piece of data, so cancel may be called repeatedly. There
    // must still be one completion.
    recorder->onData = [](const std::shared_ptr<URLSessionDataTask> &t, const Bytes &) { t->cancel(); };

    auto running = s->dataTaskWithRequest(requestFor(server->url("/slow")));
    running->resume();
    ASSERT_TRUE(recorder->waitForCompletion(running));
    auto log = recorder->log(running);
    // The number in the log is the error's code; -999 is kURLErrorCancelled, which the task's own
    // error is compared with below.
    EXPECT_EQ(log.events.back(), "complete:-999");
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "complete:-999"), 1);
    EXPECT_EQ(running->state(), URLSessionTask::State::Completed);
    EXPECT_EQ(running->error()->code(), kURLErrorCancelled);
    running->cancel();  // cancelling a completed task changes nothing
    EXPECT_EQ(running->state(), URLSessionTask::State::Completed);

    // A task cancelled before it ever ran completes too.
    auto never = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    // Cancelled while still suspended as made. It must tell its completion all the same, or
    // whoever waits for the task would wait for good.
    never->cancel();
    EXPECT_NE(never->state(), URLSessionTask::State::Suspended);  // canceling, or already completed
    ASSERT_TRUE(recorder->waitForCompletion(never));
    // No "prepare" before the end: the delegate is not asked about a request that will not be
    // sent.
    EXPECT_EQ(recorder->log(never).events, std::vector<std::string>{"complete:-999"});
    EXPECT_EQ(server->requestCount("/file.bin"), 0u);
    held->open();
}

TEST_F(SessionTest, ResponseRefusedByTheDelegateCancelsTheTask) {
    auto s = session();
    // The answer to the response decides about the body. After Cancel the log goes from the
    // response straight to the completion, and none of the 300000 bytes are told.
    recorder->onResponse = [](const URLResponse &) { return URLSessionResponseDisposition::Cancel; };
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "complete:-999"}));
    EXPECT_TRUE(log.body.empty());
}

TEST_F(SessionTest, SuspendedTaskWaitsUntilResumed) {
    auto s = session();
    // The answer waits, so the task cannot be over before it is suspended.
    auto answer = std::make_shared<Gate>();
    HttpAnswer waiting;
    // The same content as the served file, but on a route that can be held back before its
    // headers.
    waiting.body = fileBytes;
    waiting.holdBeforeHeaders = answer;
    server->route("/held", waiting);
    auto task = s->dataTaskWithRequest(requestFor(server->url("/held")));
    task->resume();
    task->suspend();
    // The state changes within the call: it is not left for the loading thread to update later.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    // Opened while the task is suspended, so the answer may arrive before the resume and has to be
    // kept for it.
    answer->open();
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    EXPECT_EQ(recorder->log(task).body, fileBytes);

    // Suspended in the middle of the body, then resumed: nothing is lost.
    auto held = std::make_shared<Gate>();
    HttpAnswer slow;
    slow.body = patterned(100000, 7);
    slow.holdAfterBody = held;
    slow.holdAfterBodyBytes = 50000;
    server->route("/slow", slow);
    bool suspendedOnce = false;
    recorder->onData = [&](const std::shared_ptr<URLSessionDataTask> &t, const Bytes &) {
        if (suspendedOnce) return;
        suspendedOnce = true;
        // Called from inside the delegate's data callback, so a task can be suspended by the very
        // code it is reporting to.
        t->suspend();
        held->open();
        t->resume();
    };
    auto paused = s->dataTaskWithRequest(requestFor(server->url("/slow")));
    paused->resume();
    ASSERT_TRUE(recorder->waitForCompletion(paused));
    // Comparing the whole body catches bytes lost at the pause, as well as bytes told twice.
    EXPECT_EQ(recorder->log(paused).body, slow.body);
}

// A task suspended while its delegate answers the established-connection
// question tells nothing until it is resumed, then everything, once. With
// one connection to the host, a later task gets it only once the suspended
// one lets it go.
TEST_F(SessionTest, TaskSuspendedWhileBeingPreparedTellsNothingUntilResumed) {
    auto config = URLSessionConfiguration::ephemeralSessionConfiguration();
    // With one connection the end of the other task proves something: it could not load if the
    // suspended task kept its place at the host.
    config.HTTPMaximumConnectionsPerHost = 1;
    auto s = session(config);
    server->route("/prepared", HttpAnswer::text(200, "prepared answer"));
    auto task = s->dataTaskWithRequest(requestFor(server->url("/prepared")));
    auto other = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    // Not owned: the delegate would hold the tasks that hold their session.
    URLSessionTask *suspending = task.get();
    URLSessionTask *next = other.get();
    // The hook is asked for both tasks. For the first it suspends that task and starts the other,
    // yet still returns the request, so it is the suspension and not the answer that holds the
    // load back.
    recorder->onPrepare = [suspending, next](const std::shared_ptr<URLSessionTask> &t, const URLRequest &request) {
        if (t.get() == suspending) {
            t->suspend();
            next->resume();
        }
        return std::optional<URLRequest>(request);
    };
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(other));
    EXPECT_EQ(recorder->log(other).body, fileBytes);
    // The question was asked and nothing has followed, and the server has not seen the request
    // either. A suspended task sends nothing, even with its request approved.
    EXPECT_EQ(recorder->log(task).events, (std::vector<std::string>{"prepare"}));
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    EXPECT_EQ(server->requestCount("/prepared"), 0u);

    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    // "prepare" appears once: the approval given before the suspension still counts, and the
    // delegate is not asked again on resume.
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "data", "complete:0"}));
    EXPECT_EQ(std::string(log.body.begin(), log.body.end()), "prepared answer");
    EXPECT_EQ(server->requestCount("/prepared"), 1u);
}

// Suspended in the middle of a background data task's body, the task loses
// its connection and is retried. Resumed, its retry goes; suspended again,
// the retry's answer waits for the next resume, and all of it comes then.
TEST_F(SessionTest, RetriedTaskHonoursItsSuspension) {
    auto first = std::make_shared<Gate>();
    auto retried = std::make_shared<Gate>();
    Bytes body = patterned(100000, 5);
    auto served = std::make_shared<std::atomic<int>>(0);
    // The first answer stops half way through the body. Later ones wait before their headers, so
    // the test decides when the retry gets anything. Gates and counter are shared pointers
    // captured by value, so the route does not depend on this function's locals.
    server->route("/asset", [first, retried, body, served](const HttpRequest &) {
        HttpAnswer a;
        a.body = body;
        if ((*served)++ == 0) {
            a.holdAfterBody = first;
            a.holdAfterBodyBytes = 50000;
        } else {
            a.holdBeforeHeaders = retried;
        }
        return a;
    });
    auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.suspended-retry");
    config.allowsBackgroundDataTaskRetry = true;
    // The retry should come almost at once, so that the test does not spend its time waiting for
    // it.
    config.backgroundRetryInterval = 0.01;
    auto s = session(config);
    ASSERT_TRUE(s);
    bool suspendedOnce = false;  // on the delegate queue only
    // The first data triggers the suspension and the loss of the network together. The loss
    // therefore meets a task that is suspended and half loaded.
    recorder->onData = [&](const std::shared_ptr<URLSessionDataTask> &t, const Bytes &) {
        if (suspendedOnce) return;
        suspendedOnce = true;
        t->suspend();
        NetworkConditions::setReachable(false);  // the connection is lost under the suspended task
    };
    auto task = s->dataTaskWithRequest(requestFor(server->url("/asset")));
    task->resume();
    ASSERT_TRUE(recorder->waitForEvent(task, "retry"));
    NetworkConditions::setReachable(true);
    // The retry has been announced, but that does not count as a resume.
    EXPECT_EQ(task->state(), URLSessionTask::State::Suspended);
    // At most 50000, depending on how much was told before the suspension took hold. The checks
    // below work from this number and not from a fixed one.
    const size_t before = recorder->log(task).body.size();

    task->resume();
    // The second request shows that the resume let the retry go. Its answer is still behind the
    // gate.
    ASSERT_TRUE(server->waitForRequests("/asset", 2));
    // The retry's answer goes only once the suspension holds: the loading
    // thread takes commands in order, so another task's question comes after.
    auto others = session();
    auto other = others->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    URLSessionTask *next = other.get();  // not owned, as the delegate outlives it
    // Opens the retry's gate only when the other task is asked about. By the ordering explained
    // above, the suspension that follows has then been taken in.
    recorder->onPrepare = [next, retried](const std::shared_ptr<URLSessionTask> &t, const URLRequest &request) {
        if (t.get() == next) retried->open();
        return std::optional<URLRequest>(request);
    };
    // Must come before other's resume, as the order of these two commands is what the gate relies
    // on.
    task->suspend();
    other->resume();
    ASSERT_TRUE(recorder->waitForCompletion(other));
    EXPECT_EQ(recorder->log(other).body, fileBytes);
    auto log = recorder->log(task);
    // The second "prepare" belongs to the retry's request, which went out before the suspension.
    // No second response is told, even though the answer has been let go.
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "data", "retry", "prepare"}));
    EXPECT_EQ(log.body.size(), before);

    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    log = recorder->log(task);
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "data", "retry", "prepare",
                                                    "response:200", "data", "complete:0"}));
    // The retry asks for no range, so the whole body comes again and the recorder adds it to what
    // it has: with 50000 bytes before, the log ends at 150000.
    ASSERT_EQ(log.body.size(), before + body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), log.body.begin() + static_cast<std::ptrdiff_t>(before)));
    EXPECT_EQ(server->requestCount("/asset"), 2u);
    first->open();
}

TEST_F(SessionTest, HigherPriorityStartsFirstWhenTheHostIsBusy) {
    auto held = std::make_shared<Gate>();
    auto s = busyHostSession(held);
    ASSERT_TRUE(s);

    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    // Resumed from the lowest priority to the highest, so starting them in the order they came
    // would give the reverse of what is expected.
    for (auto [name, priority] : std::vector<std::pair<std::string, float>>{
             {"/low", kURLSessionTaskPriorityLow}, {"/default", kURLSessionTaskPriorityDefault}, {"/high", kURLSessionTaskPriorityHigh}}) {
        server->route(name, HttpAnswer::text(200, name));
        auto t = s->dataTaskWithRequest(requestFor(server->url(name)));
        t->setPriority(priority);
        t->resume();
        tasks.push_back(t);
    }
    // Raised while waiting: goes first of all.
    server->route("/raised", HttpAnswer::text(200, "raised"));
    auto raised = s->dataTaskWithRequest(requestFor(server->url("/raised")));
    raised->setPriority(kURLSessionTaskPriorityLow);
    raised->resume();
    // It joined the queue last and with the low priority. Only taking the new value into account
    // while it waits can put it in front of "/high".
    raised->setPriority(1.0f);
    held->open();
    for (auto &t : tasks) ASSERT_TRUE(recorder->waitForCompletion(t));
    ASSERT_TRUE(recorder->waitForCompletion(raised));
    std::vector<std::string> paths;
    // With one connection the requests reach the server in the order the tasks were started.
    for (auto &r : server->requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/blocker", "/raised", "/high", "/default", "/low"}));
}

// Priorities set on another thread while the loading thread orders the
// waiting tasks (each setting wakes it to order them again): every task
// still starts once, in the order of the priority it was last given.
TEST_F(SessionTest, PrioritiesChangedWhileTasksWaitStartEachTaskOnce) {
    auto held = std::make_shared<Gate>();
    auto s = busyHostSession(held);
    ASSERT_TRUE(s);

    constexpr int kTasks = 12;
    std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    for (int i = 0; i < kTasks; ++i) {
        std::string name = "/t" + std::to_string(i);
        server->route(name, HttpAnswer::text(200, name));
        tasks.push_back(s->dataTaskWithRequest(requestFor(server->url(name))));
        tasks.back()->resume();
    }
    // Round and index together alternate the value, so each of the 2000 rounds changes every task
    // from high to low or back: 24000 settings while the loading thread keeps ordering the same
    // tasks.
    for (int round = 0; round < 2000; ++round)
        for (int i = 0; i < kTasks; ++i)
            tasks[i]->setPriority((round + i) % 2 ? kURLSessionTaskPriorityHigh : kURLSessionTaskPriorityLow);
    // The last values all differ, from 1/12 for "/t0" up to 1 for "/t11", so the final order has
    // no ties. The gate opens after this loop, when no task can start on an older value any more.
    for (int i = 0; i < kTasks; ++i) tasks[i]->setPriority(static_cast<float>(i + 1) / kTasks);
    held->open();

    std::vector<std::string> expected{"/blocker"};
    // Goes from the highest priority down, which is the order of starting, and builds the list of
    // expected paths on the way.
    for (int i = kTasks - 1; i >= 0; --i) {
        SCOPED_TRACE(i);
        auto &t = tasks[i];
        ASSERT_TRUE(recorder->waitForCompletion(t));
        auto log = recorder->log(t);
        // A task taken from the queue twice would complete twice or send its path twice; this and
        // the comparison of paths below cover the two.
        EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "complete:0"), 1);
        std::string name = "/t" + std::to_string(i);
        EXPECT_EQ(std::string(log.body.begin(), log.body.end()), name);
        expected.push_back(name);
    }
    ASSERT_TRUE(recorder->waitForCompletion(blockerTask));
    std::vector<std::string> paths;
    for (auto &r : server->requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, expected);
}

TEST_F(SessionTest, HandlerOnTheLoadingThreadNeedsNoDelegateQueue) {
    auto queue = dispatch::Queue::createSerial("test.session.held");
    auto onHeldQueue = [&] {
        return URLSession::sessionWithConfigurationDelegateDelegateQueue(
            URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr, queue);
    };
    auto s = onHeldQueue();
    // From here on nothing posted to the queue runs until it is resumed. What still arrives cannot
    // have come through it.
    queue->suspend();
    struct Outcome {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result> result;
    };
    auto start = [&](const URLRequest &request, bool onLoadingThread) {
        // Shared with the handler, so it stays alive however late the handler runs.
        auto outcome = std::make_shared<Outcome>();
        auto task = s->dataTaskWithRequestCompletionHandler(
            request, [outcome](std::optional<Bytes> d, std::optional<URLResponse> r, std::optional<Error> e) {
                std::lock_guard<std::mutex> l(outcome->m);
                outcome->result = Result{std::move(d), std::move(r), std::move(e)};
                outcome->cv.notify_all();
            });
        // Chosen before the resume, as the handler could otherwise be due before the choice is
        // made.
        if (onLoadingThread) task->setCompletionHandlerRunsOnLoadingThread();
        task->resume();
        return std::make_pair(task, outcome);
    };
    auto wait = [](Outcome &o) {
        std::unique_lock<std::mutex> l(o.m);
        return o.cv.wait_for(l, std::chrono::seconds(20), [&] { return o.result.has_value(); });
    };

    // The queue is held: only the handlers that asked for the loading thread
    // come, with the answer or the failure.
    URLRequest request = requestFor(server->url("/file.bin"));
    auto [fetched, fetchedOutcome] = start(request, true);
    ASSERT_TRUE(wait(*fetchedOutcome));
    ASSERT_FALSE(fetchedOutcome->result->error);
    EXPECT_EQ(fetchedOutcome->result->data, fileBytes);
    EXPECT_EQ(fetchedOutcome->result->response->url(), request.url());
    // The state is already final when the handler has run, so code woken by the handler can rely
    // on it.
    EXPECT_EQ(fetched->state(), URLSessionTask::State::Completed);

    auto [refused, refusedOutcome] = start(requestFor("ftp://127.0.0.1/x"), true);
    ASSERT_TRUE(wait(*refusedOutcome));
    ASSERT_TRUE(refusedOutcome->result->error);
    EXPECT_EQ(refusedOutcome->result->error->code(), kURLErrorUnsupportedURL);
    EXPECT_EQ(refused->state(), URLSessionTask::State::Completed);

    // Nor do their tasks wait for the queue to let go of the session.
    std::weak_ptr<URLSession> finished = s;
    // Drops the test's own reference to the first session. The two ended tasks are still held
    // here, so the weak pointer can expire only if they have let go of their session, with nothing
    // left for it on the suspended queue. start captures s by reference and uses the new session
    // from now on.
    s = onHeldQueue();
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return finished.expired(); }));

    // Kept as a pair and taken apart by hand, as the lambda below has to capture the task.
    auto started = start(request, false);
    std::shared_ptr<URLSessionDataTask> queued = started.first;
    std::shared_ptr<Outcome> queuedOutcome = started.second;
    // The load itself does not need the queue: the task completes, and only the call of its
    // handler is left waiting.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return queued->state() == URLSessionTask::State::Completed; }));
    {
        std::lock_guard<std::mutex> l(queuedOutcome->m);
        EXPECT_FALSE(queuedOutcome->result) << "a handler of the queue waits for it";
    }
    queue->resume();
    ASSERT_TRUE(wait(*queuedOutcome));
    EXPECT_EQ(queuedOutcome->result->data, fileBytes);
    s->finishTasksAndInvalidate();
}

// A handler on the loading thread runs before the ended transfer's handle
// is let go of: a request it sends at once still goes out with only its
// own method, headers and body, on the connection already open, and the
// task keeps the response the handler was given.
TEST_F(SessionTest, HandlerOnTheLoadingThreadMaySendTheNextRequestAtOnce) {
    routeEcho();
    auto s = session();
    URLRequest put = requestFor(server->url("/echo"));
    put.setHTTPMethod("PUT");
    put.setHTTPBody(Bytes{'h', 'i'});
    put.setValueForHTTPHeaderField("abc", "X-Token");
    URLRequest post = requestFor(server->url("/echo"));
    post.setHTTPMethod("POST");
    post.setHTTPBody(patterned(5000, 7));
    URLRequest head = requestFor(server->url("/file.bin"));
    head.setHTTPMethod("HEAD");
    const std::vector<URLRequest> requests = {put, requestFor(server->url("/echo")), post, head, put,
                                              requestFor(server->url("/file.bin"))};

    // Filled from the handlers on the loading thread and read by the test, with one mutex for both
    // vectors.
    struct Chain {
        std::mutex m;
        std::condition_variable cv;
        std::vector<Result> results;
        std::vector<std::shared_ptr<URLSessionDataTask>> tasks;
    };
    auto chain = std::make_shared<Chain>();
    // A named std::function, so that the handler can call it again for the next request. The
    // captured references stay good because the test waits below for the results of all the
    // requests.
    std::function<void(size_t)> send = [&, chain](size_t i) {
        auto task = s->dataTaskWithRequestCompletionHandler(
            requests[i], [&, chain, i](std::optional<Bytes> d, std::optional<URLResponse> r, std::optional<Error> e) {
                {
                    // The lock ends with this block, before the next send: send takes the same
                    // mutex to store its task, and a std::mutex locked twice by one thread would
                    // deadlock.
                    std::lock_guard<std::mutex> l(chain->m);
                    chain->results.push_back(Result{std::move(d), std::move(r), std::move(e)});
                }
                // Sent from inside the handler and not after it returns, which is the moment under
                // test: the ended transfer has not been cleaned up yet.
                if (i + 1 < requests.size()) send(i + 1);
                chain->cv.notify_all();
            });
        task->setCompletionHandlerRunsOnLoadingThread();
        {
            std::lock_guard<std::mutex> l(chain->m);
            chain->tasks.push_back(task);
        }
        task->resume();
    };
    send(0);
    {
        std::unique_lock<std::mutex> l(chain->m);
        ASSERT_TRUE(chain->cv.wait_for(l, std::chrono::seconds(20),
                                       [&] { return chain->results.size() == requests.size(); }));
    }
    const std::vector<HttpRequest> seen = server->requests();
    ASSERT_EQ(seen.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const URLRequest &request = requests[i];
        // Request i + 1 is sent after result i was stored, so results, tasks and the server's
        // requests all share one index.
        const Result &result = chain->results[i];
        ASSERT_FALSE(result.error);
        ASSERT_TRUE(result.response);
        EXPECT_EQ(result.response->statusCode(), 200);
        // Starting the next transfer from the handler must not empty or replace the response of
        // the task that has just ended.
        EXPECT_EQ(chain->tasks[i]->response(), result.response);
        EXPECT_EQ(seen[i].method, request.HTTPMethod());
        EXPECT_EQ(seen[i].header("x-token"), request.valueForHTTPHeaderField("X-Token").value_or(""));
        EXPECT_EQ(seen[i].body, request.HTTPBody().value_or(Bytes{}));
        const bool echoed = request.url().path() == "/echo";
        // Three kinds of expected body: an echo returns what was sent, a HEAD returns nothing, and
        // a plain GET of the file returns its bytes.
        EXPECT_EQ(result.data.value_or(Bytes{}),
                  echoed ? request.HTTPBody().value_or(Bytes{}) : request.HTTPMethod() == "HEAD" ? Bytes{} : fileBytes);
        if (echoed) {
            EXPECT_EQ(result.response->valueForHTTPHeaderField("X-Method"), request.HTTPMethod());
        }
    }
    // Six requests on one connection: the next request, though sent from the handler, finds the
    // finished transfer's connection ready for use.
    EXPECT_EQ(server->connectionCount(), 1u);
    s->finishTasksAndInvalidate();
}

// A caller that only waits for its task loads it on its own thread when
// the loading thread is idle: the task's loading-thread handler has run
// there when resumeAndLoadHere returns. A task started meanwhile and still
// loading then is finished by the loading thread, which is busy with it:
// a caller then only resumes its task. Callers on several threads at once
// each get their own answer.
TEST_F(SessionTest, WaitingCallerLoadsItsTaskWhenTheLoadingThreadIsIdle) {
    routeEcho();
    auto held = std::make_shared<Gate>();
    HttpAnswer late = HttpAnswer::text(200, "late");
    late.holdBeforeHeaders = held;
    server->route("/held", late);
    auto s = URLSession::sessionWithConfiguration(URLSessionConfiguration::ephemeralSessionConfiguration());
    const std::thread::id caller = std::this_thread::get_id();

    struct Outcome {
        std::mutex m;
        std::optional<Result> result;
        // Tells whether the handler ran on the caller's thread or on the loading thread. It is
        // written under the same lock as the result, so once ended() is true it is set too.
        std::thread::id thread;
        bool ended() {
            std::lock_guard<std::mutex> l(m);
            return result.has_value();
        }
    };
    using Started = std::pair<std::shared_ptr<URLSessionDataTask>, std::shared_ptr<Outcome>>;
    // Makes a task without starting it, so that the caller chooses between resume and
    // resumeAndLoadHere.
    auto make = [&](const std::string &path, const std::string &body, std::function<void()> then = nullptr) {
        URLRequest request = requestFor(server->url(path));
        request.setHTTPMethod("POST");
        request.setHTTPBody(Bytes(body.begin(), body.end()));
        auto outcome = std::make_shared<Outcome>();
        auto task = s->dataTaskWithRequestCompletionHandler(
            request, [outcome, then](std::optional<Bytes> d, std::optional<URLResponse> r, std::optional<Error> e) {
                {
                    std::lock_guard<std::mutex> l(outcome->m);
                    outcome->result = Result{std::move(d), std::move(r), std::move(e)};
                    outcome->thread = std::this_thread::get_id();
                }
                // Called after the lock is released, so that what it does cannot block on this
                // outcome.
                if (then) then();
            });
        task->setCompletionHandlerRunsOnLoadingThread();
        return Started{task, outcome};
    };
    // Any failure becomes a text that none of the tests sends, so one comparison covers the error,
    // the missing data and the wrong body.
    auto bodyOf = [](Outcome &o) {
        std::lock_guard<std::mutex> l(o.m);
        if (!o.result || o.result->error || !o.result->data) return std::string("(failed)");
        return std::string(o.result->data->begin(), o.result->data->end());
    };
    // Tasks of other tests may still be ending: tried until one is loaded
    // here, each one that is not waited for.
    auto loadHere = [&](const std::string &body, std::function<void()> then = nullptr) {
        std::shared_ptr<Outcome> loaded;
        EXPECT_TRUE(corvel::testing::waitUntil([&] {
            auto [task, made] = make("/echo", body, then);
            std::shared_ptr<Outcome> outcome = made;  // a lambda takes no structured binding
            // False means the task was resumed and left to the loading thread. It is waited for
            // before the next try, as it would otherwise keep that thread busy itself.
            if (!task->resumeAndLoadHere()) {
                EXPECT_TRUE(corvel::testing::waitUntil([&] { return outcome->ended(); }));
                return false;
            }
            loaded = outcome;
            return true;
        }));
        return loaded;
    };

    auto ping = loadHere("ping");
    ASSERT_TRUE(ping);
    // Checked without waiting: if the call returned before the handler had run, this would show
    // it.
    EXPECT_TRUE(ping->ended()) << "the handler runs before the call returns";
    EXPECT_EQ(ping->thread, caller);
    EXPECT_EQ(bodyOf(*ping), "ping");

    // The handler on this thread starts a task whose answer is held.
    std::optional<Started> pending;
    // loadHere may need several tries, and on a failed one the handler runs on the loading thread.
    // The guard skips those runs and starts the held task once, from a load on this thread.
    auto first = loadHere("first", [&] {
        if (std::this_thread::get_id() != caller || pending) return;
        pending = make("/held", "");
        pending->first->resume();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(bodyOf(*first), "first");
    ASSERT_TRUE(pending);
    // The request must be on its way before the busy check, or the loading thread might still
    // count as idle.
    ASSERT_TRUE(server->waitForRequests("/held", 1));
    auto [busy, madeBusy] = make("/echo", "busy");
    std::shared_ptr<Outcome> busyOutcome = madeBusy;
    EXPECT_FALSE(busy->resumeAndLoadHere()) << "the held task keeps the loading thread busy";
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return busyOutcome->ended(); }));
    EXPECT_EQ(bodyOf(*busyOutcome), "busy");
    // The answer is right although the call did not load here; it was the loading thread that ran
    // the handler.
    EXPECT_NE(busyOutcome->thread, caller);
    EXPECT_FALSE(pending->second->ended());
    held->open();
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return pending->second->ended(); }));
    EXPECT_EQ(bodyOf(*pending->second), "late");
    // The held task was started during a load on the caller's thread, but that call returned
    // without waiting for it, and the loading thread finished it.
    EXPECT_NE(pending->second->thread, caller);

    constexpr int kThreads = 4, kCalls = 25;
    std::vector<std::thread> threads;
    // One list for each thread, so they write without a lock; the lists are read after the join.
    std::vector<std::string> wrong[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Thread and call number together, such as "2.17", so an answer that reached the
                // wrong caller would not match.
                const std::string body = std::to_string(t) + "." + std::to_string(i);
                auto [task, made] = make("/echo", body);
                std::shared_ptr<Outcome> outcome = made;
                // The return value does not matter here: loaded on this thread or on the loading
                // thread, the outcome is waited for next.
                task->resumeAndLoadHere();
                if (!corvel::testing::waitUntil([&] { return outcome->ended(); }) || bodyOf(*outcome) != body)
                    wrong[t].push_back(body);
            }
        });
    }
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].size();
    s->finishTasksAndInvalidate();
}

// What goes out: the session's header fields, the request's in their
// place (its own win), the default user agent when neither names one, and
// never a field with an empty value, a line break or a colon in its name.
TEST_F(SessionTest, HeaderFieldsOfTheSessionAndTheRequest) {
    routeEcho();
    struct Case {
        const char *name;
        std::map<std::string, std::string> session;
        std::vector<std::pair<std::string, std::string>> request;  // added in order
        std::map<std::string, std::string> expected;               // lower-case names; "" must be absent
    };
    // The third row gives "X-Token" in the session and "x-token" in the request: names match
    // whatever their case, so only "request" goes out. In the last row an empty User-Agent counts
    // as none, so the default is sent, and the text after each line break must not turn up as a
    // field.
    const Case cases[] = {
        {"request only", {}, {{"X-Token", "t1"}, {"Accept", "text/xml"}},
         {{"x-token", "t1"}, {"accept", "text/xml"}, {"user-agent", "corvel-urlload/1"}}},
        {"own user agent", {}, {{"User-Agent", "Mine/2"}}, {{"user-agent", "Mine/2"}}},
        {"session and request", {{"X-Session", "s"}, {"X-Token", "session"}, {"User-Agent", "Sess/1"}},
         {{"x-token", "request"}, {"X-Extra", "e"}},
         {{"x-session", "s"}, {"x-token", "request"}, {"x-extra", "e"}, {"user-agent", "Sess/1"}}},
        {"empty and unsafe fields", {{"X-Folded", "a\r\nX-Injected: 1"}},
         {{"X-Empty", ""}, {"X-Bad:Name", "v"}, {"X-Line", "b\nc"}, {"User-Agent", ""}},
         {{"x-empty", ""}, {"x-bad", ""}, {"x-folded", ""}, {"x-injected", ""}, {"x-line", ""},
          {"user-agent", "corvel-urlload/1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        URLSessionConfiguration config = URLSessionConfiguration::ephemeralSessionConfiguration();
        config.HTTPAdditionalHeaders = c.session;
        auto s = URLSession::sessionWithConfiguration(config);
        URLRequest request = requestFor(server->url("/echo"));
        for (const auto &[name, value] : c.request) request.addValueForHTTPHeaderField(value, name);
        // The server keeps the requests of the earlier rows, so the count before the load is taken
        // to show that this one sent exactly one.
        const size_t before = server->requests().size();
        Result result = fetch(s, request);
        ASSERT_FALSE(result.error);
        const std::vector<HttpRequest> seen = server->requests();
        ASSERT_EQ(seen.size(), before + 1);
        for (const auto &[name, value] : c.expected) {
            // header() gives "" for a missing field as well as for an empty one, so absence is
            // checked by counting the name.
            if (value.empty()) EXPECT_EQ(seen.back().headers.count(name), 0u) << name;
            else EXPECT_EQ(seen.back().header(name), value) << name;
        }
        s->finishTasksAndInvalidate();
    }
}

TEST_F(SessionTest, RedirectsFollowedAndLimitedToHTTPSWhenAsked) {
    server->route("/moved", HttpAnswer::text(302, "").header("Location", "/file.bin"));
    // Points back at itself, so following it can end only by the session's own limit, which is
    // reported with a code of its own.
    server->route("/loop", HttpAnswer::text(302, "").header("Location", "/loop"));
    auto plain = URLSession::sharedSession();
    Result followed = fetch(plain, requestFor(server->url("/moved")));
    ASSERT_FALSE(followed.error);
    EXPECT_EQ(followed.response->statusCode(), 200);
    // The response carries the URL it finally came from and not the one that was asked for.
    EXPECT_EQ(followed.response->url().path(), "/file.bin");
    EXPECT_EQ(followed.data, fileBytes);

    Result looping = fetch(plain, requestFor(server->url("/loop")));
    ASSERT_TRUE(looping.error);
    EXPECT_EQ(looping.error->code(), kURLErrorHTTPTooManyRedirects);

    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // The test server speaks plain HTTP, so the target of "/moved" is refused here although the
    // first request itself, also plain HTTP, was let out.
    config.redirectsRequireHTTPS = true;
    auto strict = URLSession::sessionWithConfiguration(config);
    Result refused = fetch(strict, requestFor(server->url("/moved")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), kURLErrorUnsupportedURL);
    EXPECT_EQ(server->requestCount("/file.bin"), 1u);  // only the first session went on

    // A redirect without a place to go is not followed: it is the answer.
    server->route("/nowhere", HttpAnswer::text(302, "stays").header("Location", ""));
    Result stays = fetch(plain, requestFor(server->url("/nowhere")));
    ASSERT_FALSE(stays.error);
    ASSERT_TRUE(stays.response);
    EXPECT_EQ(stays.response->statusCode(), 302);
    EXPECT_EQ(stays.data, (Bytes{'s', 't', 'a', 'y', 's'}));
}

// The port in host byte order, whichever IP family the address has. The family is read first, as
// it decides which structure the pointer stands for.
uint16_t portOf(const sockaddr *address) {
    if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    // Other families have no port. Zero cannot equal the port of a listening server, so such an
    // address does not pass by the comparison below.
    return 0;
}

// The address check sees the address each connection goes to, the
// redirect's too, and a kept-alive connection of another load does not
// take its place.
TEST_F(SessionTest, AddressCheckRefusesARedirectToLoopbackThatAPlainLoadFollows) {
    HttpTestServer neighbour;
    ASSERT_TRUE(neighbour.listening());
    neighbour.route("/inside", HttpAnswer::text(200, "neighbour"));
    server->route("/out", HttpAnswer::text(302, "").header("Location", neighbour.url("/inside")));
    // The first server stands for a public one: only its port passes.
    const uint16_t outside = server->port();
    // Both servers are on loopback, so isPublicAddress refuses them both. The port comparison lets
    // the first one through, and the neighbour differs from it only by its port.
    auto publicOrOutside = [outside](const sockaddr *a) { return isPublicAddress(a) || portOf(a) == outside; };
    auto s = session();

    // A load without a check comes first: it shows that the redirect works, and it can leave open
    // connections to both servers for the checked load to find.
    Result followed = fetch(s, requestFor(server->url("/out")));
    ASSERT_FALSE(followed.error) << followed.error->description();
    EXPECT_EQ(followed.data, (Bytes{'n', 'e', 'i', 'g', 'h', 'b', 'o', 'u', 'r'}));
    EXPECT_EQ(neighbour.requestCount("/inside"), 1u);

    Result refused = fetch(s, requestFor(server->url("/out")),
                           [&](URLSessionTask &task) { task.setConnectAddressCheck(publicOrOutside); });
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), kURLErrorUnsupportedURL);
    // The failing URL is the redirect's target, which is the address that was refused, and not the
    // URL the task was made with.
    EXPECT_EQ(refused.error->userInfo().at(kURLErrorFailingURLStringKey).stringValue(), neighbour.url("/inside"));
    EXPECT_FALSE(refused.data && !refused.data->empty());
    // The first hop was allowed and did reach the server, so the count goes from 1 to 2.
    EXPECT_EQ(server->requestCount("/out"), 2u);
    EXPECT_EQ(neighbour.requestCount("/inside"), 1u) << "the refused redirect reached the neighbour";
    // The same where no connection is kept alive: the redirect's socket is refused.
    Result fresh = fetch(session(), requestFor(server->url("/out")),
                         [&](URLSessionTask &task) { task.setConnectAddressCheck(publicOrOutside); });
    ASSERT_TRUE(fresh.error);
    EXPECT_EQ(fresh.error->code(), kURLErrorUnsupportedURL);
    EXPECT_EQ(server->requestCount("/out"), 3u);
    EXPECT_EQ(neighbour.requestCount("/inside"), 1u);

    // Connecting to loopback at once is refused the same way, by name too.
    const std::string byName = "http://localhost:" + std::to_string(outside) + "/out";
    // Now the plain check is used, without the exception for the port, so even the first server is
    // refused. For the name, the check has to look at the address it resolves to.
    for (const std::string &url : {server->url("/out"), byName}) {
        Result direct =
            fetch(s, requestFor(url), [](URLSessionTask &task) { task.setConnectAddressCheck(&isPublicAddress); });
        ASSERT_TRUE(direct.error) << url;
        EXPECT_EQ(direct.error->code(), kURLErrorUnsupportedURL) << url;
    }
    EXPECT_EQ(server->requestCount("/out"), 3u);

    // Plain loads after it go as before.
    Result again = fetch(s, requestFor(server->url("/out")));
    ASSERT_FALSE(again.error);
    // The check belonged to single tasks. The same session without it follows the redirect again,
    // which brings the neighbour's count to 2.
    EXPECT_EQ(neighbour.requestCount("/inside"), 2u);
}

TEST_F(SessionTest, ReachabilityDecidesBetweenWaitingAndFailing) {
    // Set for the process, so it holds for the shared session as well as for the one made below.
    NetworkConditions::setReachable(false);
    Result offline = fetch(URLSession::sharedSession(), requestFor(server->url("/file.bin")));
    ASSERT_TRUE(offline.error);
    EXPECT_EQ(offline.error->code(), kURLErrorNotConnectedToInternet);
    EXPECT_EQ(server->requestCount("/file.bin"), 0u);

    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // The one difference from the failing load above: the task now waits for the network instead
    // of ending with an error.
    config.waitsForConnectivity = true;
    auto s = session(config);
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    ASSERT_TRUE(recorder->waitForEvent(task, "waiting:1"));
    EXPECT_EQ(server->requestCount("/file.bin"), 0u);
    NetworkConditions::setReachable(true);
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    // The wait is told before anything else, and the rest of the load follows once the network is
    // back, without another resume.
    EXPECT_EQ(log.events.front(), "waiting:1");
    EXPECT_EQ(log.events.back(), "complete:0");
    EXPECT_EQ(log.body, fileBytes);
}

TEST_F(SessionTest, CellularAndDiscretionaryRulesHoldTasksBack) {
    // Holds for the whole table. The first row shows that cellular alone stops nothing, so in the
    // other rows it is the added rule that does.
    NetworkConditions::setInterface(NetworkConditions::Interface::Cellular);
    struct Case {
        const char *name;
        std::function<void(URLSessionConfiguration &, URLRequest &)> set;
        int64_t reason;  // 0: goes at once
    } cases[] = {
        {"cellular allowed", [](auto &, auto &) {}, 0},
        {"session without cellular", [](auto &c, auto &) { c.allowsCellularAccess = false; }, kURLConditionsCellularDenied},
        {"request without cellular", [](auto &, auto &r) { r.setAllowsCellularAccess(false); }, kURLConditionsCellularDenied},
        {"discretionary", [](auto &c, auto &) { c.discretionary = true; }, kURLConditionsDiscretionary},
    };
    int n = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new identifier for every row, since a background identifier can belong to one live
        // session at a time.
        auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.rules." + std::to_string(n++));
        URLRequest request = requestFor(server->url("/file.bin"));
        c.set(config, request);
        auto s = session(config);
        ASSERT_TRUE(s);
        auto task = s->dataTaskWithRequest(request);
        task->resume();
        if (c.reason == 0) {
            ASSERT_TRUE(recorder->waitForCompletion(task));
            EXPECT_EQ(recorder->log(task).events.front(), "prepare");
        } else {
            // The event's number is the reason, so a task held back for the wrong rule fails here
            // too.
            ASSERT_TRUE(recorder->waitForEvent(task, "waiting:" + std::to_string(c.reason)));
        }
        // A held task would not end on this network, so the session is cancelled rather than left
        // to finish its tasks.
        s->invalidateAndCancel();
    }
    // Wi-Fi lets the discretionary task go.
    auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.rules.wifi");
    config.discretionary = true;
    auto s = session(config);
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    ASSERT_TRUE(recorder->waitForEvent(task, "waiting:3"));
    // The change of interface is enough to start the waiting task; nobody resumes it.
    NetworkConditions::setInterface(NetworkConditions::Interface::WiFi);
    ASSERT_TRUE(recorder->waitForCompletion(task));
    EXPECT_EQ(recorder->log(task).body, fileBytes);
}

// A download in the way the asset daemon does it: bytes go to a consumer
// that remembers how many it holds; after a dropped connection the
// background session retries and the request asks for the rest by range.
TEST_F(SessionTest, BackgroundDataTaskRetriesAndContinuesByRange) {
    int served = 0;
    server->route("/asset", [&](const HttpRequest &r) {
        HttpAnswer a = server->fileAnswer(r, "/file.bin");
        // Only the first answer is cut. The second runs to its end, so one retry is enough.
        if (served++ == 0) a.dropAfterBodyBytes = 120000;
        return a;
    });
    auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.asset-downloads");
    config.allowsBackgroundDataTaskRetry = true;
    config.backgroundRetryInterval = 0.01;
    auto s = session(config);
    ASSERT_TRUE(s);
    Bytes consumer;  // on the delegate queue only
    // Asked again for every attempt, so the range follows from what the consumer holds at that
    // moment: nothing on the first, and "bytes=120000-" after the drop.
    recorder->onPrepare = [&](const std::shared_ptr<URLSessionTask> &, const URLRequest &request) {
        std::optional<URLRequest> r = request;
        if (!consumer.empty()) r->setValueForHTTPHeaderField("bytes=" + std::to_string(consumer.size()) + "-", "Range");
        return r;
    };
    recorder->onResponse = [&](const URLResponse &response) {
        // A 200 brings the file from its start, so bytes kept from earlier would end up in it
        // twice. After a 206 they stay, and the new ones are added behind them.
        if (response.statusCode() == 200) consumer.clear();
        if (response.statusCode() == 206) {
            auto range = response.valueForHTTPHeaderField("Content-Range");
            EXPECT_EQ(range, "bytes 120000-299999/300000");
        }
        return URLSessionResponseDisposition::Allow;
    };
    recorder->onData = [&](const std::shared_ptr<URLSessionDataTask> &, const Bytes &data) {
        consumer.insert(consumer.end(), data.begin(), data.end());
    };
    auto task = s->dataTaskWithRequest(requestFor(server->url("/asset")));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "response:200", "data", "retry", "prepare",
                                                    "response:206", "data", "complete:0"}));
    // 120000 bytes of the first answer and 180000 of the second must join without a gap or an
    // overlap.
    EXPECT_EQ(consumer, fileBytes);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=120000-");
}

TEST_F(SessionTest, EstablishedConnectionWithoutRequestEndsCancelled) {
    auto s = session();
    // No request in return means there is nothing to send: the task ends as cancelled, although
    // its connection was made.
    recorder->onPrepare = [](const std::shared_ptr<URLSessionTask> &, const URLRequest &) { return std::nullopt; };
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    EXPECT_EQ(recorder->log(task).events, (std::vector<std::string>{"prepare", "complete:-999"}));
    EXPECT_EQ(server->requestCount("/file.bin"), 0u);
}

TEST_F(SessionTest, DelegateThatWaitsForNoAnswersIsToldWithoutHoldingTheLoad) {
    // Its answers would refuse the request and the response; they are not read.
    struct NoWaits : Recorder {
        // The hooks below would stop the load twice over, so a completed load shows that their
        // answers were not used.
        bool waitsForAnswers() const override { return false; }
    };
    auto delegate = std::make_shared<NoWaits>();
    delegate->onPrepare = [](const std::shared_ptr<URLSessionTask> &, const URLRequest &) { return std::nullopt; };
    delegate->onResponse = [](const URLResponse &) { return URLSessionResponseDisposition::Cancel; };
    auto queue = dispatch::Queue::createSerial("test.session.nowaits");
    auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, queue);
    // Held before the task starts. A load that waited for the delegate at any point would hang and
    // fail the wait below.
    queue->suspend();
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    // The whole load runs while the delegate queue is held.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return task->state() == URLSessionTask::State::Completed; }));
    EXPECT_EQ(server->requestCount("/file.bin"), 1u);
    // The calls have been queued but not made; they arrive together, in order, after the resume.
    EXPECT_TRUE(delegate->log(task).events.empty());
    queue->resume();
    ASSERT_TRUE(delegate->waitForCompletion(task));
    auto log = delegate->log(task);
    // There is no "prepare" here: a delegate that does not wait for answers is not logged as
    // having been asked.
    EXPECT_EQ(log.events, (std::vector<std::string>{"response:200", "data", "complete:0"}));
    EXPECT_EQ(log.body, fileBytes);
    s->finishTasksAndInvalidate();
}

// Its calls come in order on the loading thread: a data task's and a
// download's whole loads are told while the delegate queue is held.
TEST_F(SessionTest, DelegateThatTakesCallsOnTheLoadingThreadNeedsNoDelegateQueue) {
    struct Here : Recorder {
        bool waitsForAnswers() const override { return false; }
        // Set together with waitsForAnswers, so the calls are made straight from the loading
        // thread and their answers are not waited for.
        bool takesCallsOnLoadingThread() const override { return true; }
    };
    auto delegate = std::make_shared<Here>();
    auto queue = dispatch::Queue::createSerial("test.session.here");
    auto s = URLSession::sessionWithConfigurationDelegateDelegateQueue(
        URLSessionConfiguration::ephemeralSessionConfiguration(), delegate, queue);
    queue->suspend();
    auto data = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    data->resume();
    ASSERT_TRUE(delegate->waitForCompletion(data));
    auto log = delegate->log(data);
    EXPECT_EQ(log.events, (std::vector<std::string>{"response:200", "data", "complete:0"}));
    EXPECT_EQ(log.body, fileBytes);

    auto download = s->downloadTaskWithRequest(requestFor(server->url("/file.bin")));
    download->resume();
    ASSERT_TRUE(delegate->waitForCompletion(download));
    log = delegate->log(download);
    EXPECT_EQ(log.events, (std::vector<std::string>{"finished", "complete:0"}));
    // The downloaded file must be there during the call that hands it over, also when that call
    // comes on the loading thread.
    EXPECT_TRUE(log.fileExisted);
    EXPECT_EQ(log.file, fileBytes);
    EXPECT_EQ(log.written, static_cast<int64_t>(fileBytes.size()));
    queue->resume();
    s->finishTasksAndInvalidate();
}

TEST_F(SessionTest, DownloadTaskHandsOverTheFileThenRemovesIt) {
    auto s = session();
    auto task = s->downloadTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    // A download tells neither response nor data: its bytes go to a file, and "finished" comes
    // before the completion.
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "finished", "complete:0"}));
    EXPECT_TRUE(log.fileExisted);
    EXPECT_EQ(log.file, fileBytes);
    EXPECT_EQ(log.written, static_cast<int64_t>(fileBytes.size()));
    // Nothing is left behind in the download folder.
    std::string folder = root.resolve("/tmp/urlload");
    // Polled, because the removal may follow the completion by a moment.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        std::string cmd;
        DIR *d = opendir(folder.c_str());
        size_t files = 0;
        while (d && readdir(d)) ++files;
        // A folder that cannot be opened counts as zero files, so one that does not exist passes
        // as empty.
        if (d) closedir(d);
        return files <= 2;  // "." and ".."
    }));
}

// A download's transfer sends a copy of its request (with the range it
// would continue from): the body it points libcurl at must outlive that
// copy, and the caller's request, for the whole transfer.
TEST_F(SessionTest, DownloadOfAPostSendsItsBody) {
    routeEcho();
    auto s = session();
    const Bytes body = patterned(5000, 3);
    // Declared outside the block so that the caller's request is gone before the task is resumed,
    // and the task has to live from what it kept itself.
    std::shared_ptr<URLSessionDownloadTask> task;
    {
        URLRequest post = requestFor(server->url("/echo"));
        post.setHTTPMethod("POST");
        post.setHTTPBody(body);
        task = s->downloadTaskWithRequest(post);
    }
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    EXPECT_EQ(log.events, (std::vector<std::string>{"prepare", "finished", "complete:0"}));
    // The echo route returns what it received, so the downloaded file is proof of the body sent.
    EXPECT_EQ(log.file, body);
    EXPECT_EQ(task->countOfBytesExpectedToSend(), static_cast<int64_t>(body.size()));
}

TEST_F(SessionTest, DownloadResumesByRangeAfterADroppedConnection) {
    int served = 0;
    server->route("/big", [&](const HttpRequest &r) {
        HttpAnswer a = server->fileAnswer(r, "/file.bin");
        // Cut after 100000 of the 300000 bytes, which is where the resumed request must go on.
        if (served++ == 0) a.dropAfterBodyBytes = 100000;
        return a;
    });
    auto s = session();
    Bytes resumeData;
    auto second = resumeADroppedDownload(s, resumeData);
    ASSERT_TRUE(second);
    auto done = recorder->log(second);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.file, fileBytes);
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    // If-Range carries the validator of the file the first part came from, so the server can send
    // the whole file instead of a range when it has changed.
    EXPECT_FALSE(requests[1].header("if-range").empty());
    EXPECT_EQ(second->response()->statusCode(), 206);

    // Resume data naming a file outside the download folder is refused.
    auto forged = plist::parse(resumeData);
    // The path is that of a real file with the right content, so the refusal is about where it
    // lies and not about a missing file.
    forged->set("path", root.path() + "/srv/file.bin");
    EXPECT_FALSE(s->downloadTaskWithResumeData(*plist::serialize(*forged, plist::Format::Binary)));
    // Bytes that are no property list are refused in the same way, with a null task.
    EXPECT_FALSE(s->downloadTaskWithResumeData(Bytes{1, 2, 3}));
}

// A partial answer that does not say where its bytes go cannot continue a
// download: the task fails rather than hand over a file put together wrong.
TEST_F(SessionTest, PartialAnswerWithoutItsRangeFailsAResumedDownload) {
    int served = 0;
    server->route("/big", [&](const HttpRequest &r) {
        if (served++ == 0) {
            HttpAnswer a = server->fileAnswer(r, "/file.bin");
            a.dropAfterBodyBytes = 100000;
            return a;
        }
        // These are just the 200000 bytes that are missing, with a 206 status. Nothing but the
        // lack of a Content-Range is wrong, so the failure must come from that.
        return HttpAnswer::text(206, std::string(fileBytes.begin() + 100000, fileBytes.end()));
    });
    auto s = session();
    Bytes resumeData;
    auto second = resumeADroppedDownload(s, resumeData);
    ASSERT_TRUE(second);
    auto done = recorder->log(second);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->code(), kURLErrorBadServerResponse);
    // No file may be handed over, even though the pieces would have fitted this time.
    EXPECT_TRUE(done.file.empty());
}

TEST_F(SessionTest, ChangedFileRestartsAResumedDownload) {
    auto held = std::make_shared<Gate>();
    auto s = session();
    server->route("/changing", [&](const HttpRequest &r) {
        HttpAnswer a = server->fileAnswer(r, "/file.bin");
        // The gate decides by its state: the first request is held in mid-body, and the one made
        // after the gate opens runs through.
        if (!held->isOpen()) {
            a.holdAfterBody = held;
            a.holdAfterBodyBytes = 50000;
        }
        return a;
    });
    auto task = s->downloadTaskWithRequest(requestFor(server->url("/changing")));
    task->resume();
    // Waits until the first 50000 bytes have arrived, so that there is something to resume from.
    // The server sends no more until the gate opens.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return task->countOfBytesReceived() >= 50000; }));
    std::optional<Bytes> resumeData;
    bool produced = false;
    task->cancelByProducingResumeData([&](std::optional<Bytes> d) {
        resumeData = d;
        produced = true;
    });
    // The completion is awaited first, and the resume data must have been handed over by then.
    ASSERT_TRUE(recorder->waitForCompletion(task));
    ASSERT_TRUE(produced);
    ASSERT_TRUE(resumeData);
    held->open();

    // The file changes on the server: its validator no longer matches.
    Bytes changed = patterned(fileBytes.size(), 99);
    // The new content has the same length, so the size cannot give the change away.
    std::ofstream(docs + "/file.bin", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(changed.data()), static_cast<std::streamsize>(changed.size()));
    ::utimensat(AT_FDCWD, (docs + "/file.bin").c_str(), nullptr, 0);
    // The access time is left alone and the modification time goes ten seconds ahead. HTTP dates
    // count whole seconds, so a rewrite within the same second could look unchanged.
    timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
    ::utimensat(AT_FDCWD, (docs + "/file.bin").c_str(), later, 0);

    auto again = s->downloadTaskWithResumeData(*resumeData);
    ASSERT_TRUE(again);
    again->resume();
    ASSERT_TRUE(recorder->waitForCompletion(again));
    // A 200 and not a 206: the server sends the whole file, and the 50000 bytes already held must
    // be thrown away and not put in front of it.
    EXPECT_EQ(again->response()->statusCode(), 200);
    EXPECT_EQ(recorder->log(again).file, changed);
}

TEST_F(SessionTest, UploadFromAFileRemovedAfterTheTaskWasMade) {
    server->route("/upload", [](const HttpRequest &r) {
        return HttpAnswer::text(200, std::to_string(r.body.size()) + " " + r.method);
    });
    Bytes body = patterned(200000, 3);
    std::string path = root.path() + "/body.rtcdiag";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(body.data()), static_cast<std::streamsize>(body.size()));
    auto s = session();
    URLRequest request = requestFor(server->url("/upload"));
    request.setHTTPMethod("POST");
    // The file is removed right after this call, so the task must have taken hold of the contents
    // when it was made, not when it is resumed.
    auto task = s->uploadTaskWithRequestFromFile(request, URL::fileURLWithPath(path));
    ::unlink(path.c_str());
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(task));
    auto log = recorder->log(task);
    EXPECT_FALSE(log.error);
    EXPECT_EQ(std::string(log.body.begin(), log.body.end()), "200000 POST");
    EXPECT_EQ(log.sent, 200000);
    EXPECT_EQ(server->requests().back().body, body);

    // A file that was not there to begin with still gives a task; the failure is told at its
    // completion, like any other.
    auto missing = s->uploadTaskWithRequestFromFile(request, URL::fileURLWithPath(root.path() + "/none"));
    missing->resume();
    ASSERT_TRUE(recorder->waitForCompletion(missing));
    EXPECT_EQ(recorder->log(missing).error->code(), kURLErrorFileDoesNotExist);
}

TEST_F(SessionTest, InvalidationWaitsForOutstandingTasksAndFreesTheIdentifier) {
    auto config = URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("test.invalidation");
    auto s = session(config);
    ASSERT_TRUE(s);
    // A second session with the same identifier is not made at all: the result is null.
    EXPECT_FALSE(session(config));  // one live session per identifier
    auto task = s->dataTaskWithRequest(requestFor(server->url("/file.bin")));
    task->resume();
    // Called with the task possibly still loading. It closes the session to new tasks at once, as
    // the next line checks, but lets the running one end.
    s->finishTasksAndInvalidate();
    EXPECT_FALSE(s->dataTaskWithRequest(requestFor(server->url("/file.bin"))));
    ASSERT_TRUE(recorder->waitForInvalidation());
    EXPECT_TRUE(recorder->log(task).complete);  // the task ended first
    EXPECT_EQ(recorder->log(task).body, fileBytes);
    // The session gives up its delegate once it is invalid, so the two do not keep each other
    // alive.
    EXPECT_FALSE(s->delegate());
    // The first session object still exists in s, so it is the invalidation that frees the
    // identifier and not the object's end.
    auto again = session(config);
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace platform::urlload
