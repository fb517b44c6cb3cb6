// The other process of the cross-process IPC tests.
//
//   ipc_test_peer serve <service>          serve requests until killed; prints "ready"
//   ipc_test_peer request <service> <op>   one request; prints the reply's "answer"
//   ipc_test_peer hold <service> <op>      the same, then keeps the connection open
//                                          until killed, as a client that crashes does
//   ipc_test_peer terminate <service>      SIGTERM must reach listener and connection
//   ipc_test_peer via-endpoint <service> <op>
//                                          asks the service for "endpoint", then sends
//                                          the request over the endpoint it answers
//   ipc_test_peer serve-leaving <service>  serve; after "leave", exit once clean as the
//                                          idle exit does, printing "leaving" when that is
//                                          decided and ending only at SIGUSR1, so a client
//                                          can send in between
//   ipc_test_peer notes <service> <count> <bytes>
//                                          sends count notes ("seq" 1…count) padded
//                                          with bytes each on a connection it never
//                                          reads, prints "sent", and waits until killed
//   ipc_test_peer serve-clean <service> <log>
//                                          serve the listening socket on descriptor 3,
//                                          handed over as the launcher does, appending
//                                          <n> to <log> for each note; once a peer has
//                                          been taken, exit as soon as clean, as the
//                                          exit when clean does
//
// Requests served: "echo" (answers the payload and this pid), "readfds"
// (reads every descriptor in "fds" to its end and answers the texts),
// "makefd" (answers a pipe holding a text), "die" (exits without answering).
// serve-leaving also answers "leave", and prints "noted <n>" for each
// one-way {"op": "note", "n": n}, each taking a few milliseconds as work does.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/tests/test_support.h"

using namespace platform;
using namespace platform::ipc;
using namespace std::chrono_literals;

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

void collectFds(const Value &v, Value::Array &texts) {
    if (auto fd = v.asFd()) {
        texts.push_back(Value(readAll(fd->get())));
    } else if (auto a = v.asArray()) {
        for (const Value &e : *a) collectFds(e, texts);
    } else if (auto d = v.asDictionary()) {
        for (const auto &[k, e] : *d) collectFds(e, texts);
    }
}

std::atomic<bool> gLeave{false};

void serveRequest(const std::shared_ptr<Connection> &peer, const Value &m) {
    if (isErrorEvent(m)) return;
    std::string op = m.get("op") ? m.get("op")->stringValue() : "";
    if (op == "note") {
        usleep(2000);
        printf("noted %lld\n", static_cast<long long>(m.get("n") ? m.get("n")->intValue() : 0));
        fflush(stdout);
        return;
    }
    if (op == "leave") gLeave = true;
    Value reply = createReply(m);
    if (reply.isNull()) return;
    if (op == "echo") {
        reply.set("echo", m.get("payload") ? *m.get("payload") : Value());
        reply.set("pid", static_cast<int64_t>(getpid()));
    } else if (op == "readfds") {
        Value::Array texts;
        if (const Value *fds = m.get("fds")) collectFds(*fds, texts);
        reply.set("contents", Value(std::move(texts)));
    } else if (op == "makefd") {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        const char text[] = "made by the peer";
        if (write(p[1], text, sizeof text - 1) < 0) return;
        close(p[1]);
        reply.set("fd", Value(std::make_shared<FileDescriptor>(p[0])));
    } else if (op == "die") {
        _exit(3);
    }
    peer->send(reply);
}

int serve(const std::string &service, bool leaving = false) {
    // Waited for below, by this thread alone (the I/O threads inherit the mask).
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (leaving) pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.peer.listener");
    Error error;
    auto listener = Listener::create(service, queue, &error);
    if (!listener) {
        fprintf(stderr, "cannot listen: %s\n", error.description().c_str());
        return 1;
    }
    listener->setEventHandler([](const ListenerEvent &e) {
        if (!e.peer) return;
        std::weak_ptr<Connection> weak = e.peer;
        e.peer->setEventHandler([weak](const Value &m) {
            if (auto p = weak.lock()) serveRequest(p, m);
        });
        e.peer->activate();
    });
    listener->activate();
    printf("ready\n");
    fflush(stdout);
    if (!leaving)
        for (;;) pause();
    // The idle exit's decision, then a wait before the end, as a daemon that
    // has work to do before it exits leaves one.
    while (!gLeave || openTransactionCount() > 0 || !beginIdleExit()) usleep(1000);
    printf("leaving\n");
    fflush(stdout);
    int signal = 0;
    sigwait(&usr1, &signal);
    _exit(0);
}

int serveUntilClean(const std::string &service, const std::string &log) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    auto listener = Listener::createWithSocket(3, service, nullptr);
    if (out < 0 || !listener) return 1;
    static std::atomic<bool> served{false};
    listener->setEventHandler([out](const ListenerEvent &e) {
        if (!e.peer) return;
        served = true;
        e.peer->setEventHandler([out](const Value &m) {
            if (isErrorEvent(m) || !m.get("n")) return;
            const std::string line = std::to_string(m.get("n")->intValue()) + "\n";
            if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
        });
        e.peer->activate();
    });
    listener->activate();
    // Started for a waiting client: it is served before the exit is looked at.
    while (!served || openTransactionCount() > 0 || !beginIdleExit()) usleep(1000);
    _exit(0);
}

int request(const std::string &service, const std::string &op, bool hold) {
    auto conn = Connection::createForService(service, nullptr);
    if (!conn) return 1;
    conn->setEventHandler([](const Value &) {});
    conn->activate();
    Value reply = conn->sendWithReplySync(Value(Value::Dictionary{{"op", Value(op)}}), 10s);
    if (hold) {
        printf("%s\n", isErrorEvent(reply) ? "error" : "held");
        fflush(stdout);
        for (;;) pause();
    }
    conn->cancel();
    if (isErrorEvent(reply)) {
        printf("error: %s\n", errorDescription(reply).c_str());
        return 2;
    }
    printf("%s\n", reply.get("answer") ? reply.get("answer")->stringValue().c_str() : "");
    return 0;
}

int requestViaEndpoint(const std::string &service, const std::string &op) {
    auto conn = Connection::createForService(service, nullptr);
    if (!conn) return 1;
    conn->setEventHandler([](const Value &) {});
    conn->activate();
    Value answer = conn->sendWithReplySync(Value(Value::Dictionary{{"op", Value("endpoint")}}), 10s);
    conn->cancel();
    Error error;
    auto over = Connection::createWithEndpoint(answer.get("endpoint") ? *answer.get("endpoint") : Value(), nullptr,
                                               &error);
    if (!over) {
        printf("error: %s\n", error.description().c_str());
        return 2;
    }
    over->setEventHandler([](const Value &) {});
    over->activate();
    Value reply = over->sendWithReplySync(Value(Value::Dictionary{{"op", Value(op)}}), 10s);
    over->cancel();
    if (isErrorEvent(reply)) {
        printf("error: %s\n", errorDescription(reply).c_str());
        return 2;
    }
    printf("%s\n", reply.get("answer") ? reply.get("answer")->stringValue().c_str() : "");
    return 0;
}

int notes(const std::string &service, int count, size_t bytes) {
    auto conn = Connection::createForService(service, nullptr);
    if (!conn) return 1;
    // Never activated: nothing the service sends is read.
    for (int i = 1; i <= count; ++i)
        if (!conn->send(Value(Value::Dictionary{{"op", Value("note")}, {"seq", Value(i)},
                                                {"pad", Value(Bytes(bytes, 0x61))}})))
            return 2;
    printf("sent\n");
    fflush(stdout);
    for (;;) pause();
}

void onTerm(int) { announceTerminationImminent(); }

int terminate(const std::string &service) {
    signal(SIGTERM, onTerm);
    auto queue = dispatch::Queue::createSerial("com.ovrin.test.peer.terminate");
    auto told = std::make_shared<ipc_test::Mailbox<std::string>>();
    auto listener = Listener::create(service, queue);
    if (!listener) return 1;
    listener->setEventHandler([told](const ListenerEvent &e) {
        if (!e.peer && e.error == kErrorTerminationImminent) told->put("listener");
        if (e.peer) {
            e.peer->setEventHandler([](const Value &) {});
            e.peer->activate();
        }
    });
    listener->activate();
    auto conn = Connection::createForService(service, queue);
    conn->setEventHandler([told](const Value &e) {
        if (e == kErrorTerminationImminent) told->put("connection");
    });
    conn->activate();
    if (!conn->send(Value(Value::Dictionary{{"op", Value("hello")}}))) return 1;
    raise(SIGTERM);
    auto a = told->take(), b = told->take();
    if (!a || !b || *a == *b) return 1;
    // Activated after the announcement: told at once.
    auto late = Connection::createForService(service, queue);
    late->setEventHandler([told](const Value &e) {
        if (e == kErrorTerminationImminent) told->put("late");
    });
    late->activate();
    auto c = told->take();
    return c && *c == "late" ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "serve-leaving" && argc == 3) return serve(argv[2], true);
    if (mode == "serve-clean" && argc == 4) return serveUntilClean(argv[2], argv[3]);
    if (mode == "request" && argc == 4) return request(argv[2], argv[3], false);
    if (mode == "hold" && argc == 4) return request(argv[2], argv[3], true);
    if (mode == "terminate" && argc == 3) return terminate(argv[2]);
    if (mode == "via-endpoint" && argc == 4) return requestViaEndpoint(argv[2], argv[3]);
    if (mode == "notes" && argc == 5) return notes(argv[2], std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 10));
    fprintf(stderr, "usage: ipc_test_peer serve|serve-leaving|serve-clean|request|hold|terminate|via-endpoint <service> [op]\n");
    return 64;
}
