// A client of the time daemon that holds no entitlement, as an app would.
// It gives its commands in order on one connection and prints a line for
// each: "sent", "reply <dictionary>" or "no reply".
//   clocksyncd_client claim:<seconds ahead> TMIsAutomaticTimeEnabled TMGetReferenceTime
// A claim is an NTP time that far ahead of the system time.
//
// The commands go out at once. The daemon takes one connection's commands
// in order, so a command still unanswered when a later one's answer has
// come gets no answer ("no reply"); the last waits at most a second.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/time/time_client.h"

int main(int argc, char **argv) {
    namespace ipc = platform::ipc;
    namespace ptime = platform::time;
    using platform::Value;
    auto connection = ipc::Connection::createForService(ptime::kServiceName, nullptr);
    if (!connection) return 1;
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    ptime::TimeClient client(connection);

    struct Sent {
        bool answers = false;
        bool sent = false;
        std::optional<Value> reply;  // an answer, or an error event
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Sent> sent;
    };
    auto state = std::make_shared<State>();
    state->sent.resize(size_t(argc > 1 ? argc - 1 : 0));
    auto &sent = state->sent;
    auto replies = platform::dispatch::Queue::createSerial("clocksyncd_client.replies");
    for (int i = 1; i < argc; ++i) {
        const std::string what = argv[i];
        Value command;
        if (what.rfind("claim:", 0) == 0) {
            command = ptime::sourceTimeCommand("NTP", platform::clock::absoluteTime() + std::atof(what.c_str() + 6),
                                               0.005, platform::clock::machAbsoluteTime());
        } else {
            command = ptime::plainCommand(what);
        }
        Sent &s = sent[size_t(i - 1)];
        s.answers = ptime::commandAnswers(command.get("TMCommand")->stringValue());
        if (!s.answers) {
            s.sent = client.sendCommand(command, std::chrono::milliseconds(1000)).has_value();
            continue;
        }
        const size_t index = size_t(i - 1);
        connection->sendWithReply(command, replies, [state, index](Value reply) {
            std::lock_guard lock(state->mutex);
            state->sent[index].reply = std::move(reply);
            state->changed.notify_all();
        });
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    std::unique_lock lock(state->mutex);
    for (size_t i = 0; i < sent.size(); ++i) {
        const Sent &s = sent[i];
        if (!s.answers) {
            std::printf(s.sent ? "sent\n" : "no reply\n");
            continue;
        }
        auto settled = [&] {
            if (s.reply) return true;
            for (size_t j = i + 1; j < sent.size(); ++j)
                if (sent[j].reply && !ipc::isErrorEvent(*sent[j].reply)) return true;
            return false;
        };
        state->changed.wait_until(lock, deadline, settled);
        if (!s.reply || ipc::isErrorEvent(*s.reply)) std::printf("no reply\n");
        else std::printf("reply %s\n", s.reply->description().c_str());
    }
    std::fflush(stdout);
    lock.unlock();
    connection->cancel();
    return 0;
}
