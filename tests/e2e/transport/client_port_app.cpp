// A client-port app for the end-to-end tests. It reads commands, one per
// line, from a file the test appends to, and appends what it sees to an
// output file:
//
//   register <uuid> / unregister <uuid>    client-port registration
//   send <uuid> <hex>                      the accessory's bytes ("dataArrived")
//   await-transmit <uuid>                  waits for "transmitData"; writes "transmit <hex>"
//   watch <uuid>                           from now on writes "data <hex>" for each "transmitData"
//                                          of the port, as it arrives
//   cert <connectionID>                    asks accylinkd for the accessory's certificate
//   cert-reply <milliseconds>              waits that long at most for the answer to the last
//                                          cert; writes "cert <hex>" or "cert none"
//   transmit <portID> <hex>                accylinkd's request; writes "result <n>"
//   set-lockout <portID>                   accylinkd's request, no reply
//   sign                                   asks accysignd for a signature; writes "signed <0|1>"
//   mark <text>                            writes the text once everything before is sent
//   quit
//
// transport_client_app <command file> <output file>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "tests/support/test_support.h"

using platform::Bytes;
using platform::Value;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

namespace {

using corvel::testing::hex;
using corvel::testing::unhex;

// How long a signer's first start may take: it makes its RSA keys.
constexpr auto kSignerStart = 120s;

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

class App {
  public:
    explicit App(std::string out) : out_(std::move(out)) {
        carrier_ = ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
        carrier_->setEventHandler([this](const Value &m) {
            if (m == ipc::kErrorConnectionInvalid) {  // the last event
                std::lock_guard lock(mutex_);
                ended_ = true;
                changed_.notify_all();
                return;
            }
            if (ipc::isErrorEvent(m)) return;
            std::lock_guard lock(mutex_);
            received_.push_back(m);
            changed_.notify_all();
            const Value *uuid = m.get("ACPClientPortUUIDStr");
            const Value *data = m.get("data");
            if (uuid && data && data->asData() && watched_.count(uuid->stringValue()))
                write("data " + hex(*data->asData()));
        });
        carrier_->activate();
    }

    void write(const std::string &line) {
        std::ofstream f(out_, std::ios::app);
        f << line << "\n";
    }

    void run(const std::string &line) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd >> a >> b;
        if (cmd == "register" || cmd == "unregister") {
            Value m = request(cmd == "register" ? "ACPClientPortRegisterStr" : "ACPClientPortUnregisterStr");
            m.set("ACPClientPortUUIDStr", a);
            carrier_->send(m);
        } else if (cmd == "send") {
            Value m = request("dataArrived");
            m.set("ACPClientPortUUIDStr", a);
            m.set("data", Value(unhex(b)));
            carrier_->send(m);
        } else if (cmd == "watch") {
            std::lock_guard lock(mutex_);
            watched_.insert(a);
        } else if (cmd == "cert") {
            // A refused request gets no reply: the test says when it has
            // seen the refusal, and the answer is looked at then.
            auto accylinkd = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
            accylinkd->setEventHandler([](const Value &) {});
            accylinkd->activate();
            Value m = request("ACPAppAuthCertForConnectionIDStr");
            m.set("connectionID", static_cast<uint64_t>(std::stoull(a)));
            auto answer = std::make_shared<CertAnswer>();
            accylinkd->sendWithReply(m, platform::dispatch::Queue::global(), [answer](const Value &reply) {
                std::lock_guard lock(answer->mutex);
                answer->reply = reply;
                answer->changed.notify_all();
            });
            cert_ = {accylinkd, answer};
        } else if (cmd == "cert-reply") {
            const auto accylinkd = cert_.first;
            const auto answer = cert_.second;
            std::optional<Value> reply;
            if (answer) {
                std::unique_lock lock(answer->mutex);
                answer->changed.wait_for(lock, std::chrono::milliseconds(std::stoll(a)), [&] { return answer->reply.has_value(); });
                reply = answer->reply;
            }
            const Value *cert = reply ? reply->get("kNBXACPAppAuthCertDataStr") : nullptr;
            write("cert " + (cert && cert->asData() ? hex(*cert->asData()) : std::string("none")));
            if (accylinkd) accylinkd->cancel();
            cert_ = {};
        } else if (cmd == "await-transmit") {
            std::unique_lock lock(mutex_);
            bool got = changed_.wait_for(lock, 20s, [&] {
                for (const auto &m : received_) {
                    if (m.get("ACPClientPortUUIDStr") && m.get("ACPClientPortUUIDStr")->stringValue() == a) return true;
                }
                return false;
            });
            lock.unlock();
            if (!got) {
                write("transmit none");
                return;
            }
            std::lock_guard again(mutex_);
            for (const auto &m : received_) {
                if (m.get("ACPClientPortUUIDStr")->stringValue() == a && m.get("data")) {
                    write("transmit " + hex(*m.get("data")->asData()));
                    break;
                }
            }
        } else if (cmd == "transmit") {
            Value m = request("transmitData");
            m.set("portID", static_cast<uint64_t>(std::stoull(a)));
            m.set("data", Value(unhex(b)));
            Value reply = carrier_->sendWithReplySync(m, 10s);
            write("result " + std::to_string(reply.get("result") ? reply.get("result")->intValue() : 1));
        } else if (cmd == "set-lockout") {
            Value m = request("setPortLockout");
            m.set("portID", static_cast<uint64_t>(std::stoull(a)));
            carrier_->send(m);
        } else if (cmd == "sign") {
            auto signer = ipc::Connection::createForService("com.ovrin.accysignd.nbx", nullptr);
            signer->setEventHandler([](const Value &) {});
            signer->activate();
            Value m = request("key");
            m.set("inData", Value(Bytes(20, 0x42)));
            // A signer's first start makes its keys first: long on a busy machine.
            Value reply = signer->sendWithReplySync(m, kSignerStart);
            write(std::string("signed ") + (reply.get("isValid") && reply.get("isValid")->boolValue() ? "1" : "0"));
            signer->cancel();
        } else if (cmd == "mark") {
            // Everything sent before has been handled once a request is answered.
            carrier_->sendWithReplySync(request("getHasQ31To30PinAdapter"), 10s);
            write(a);
        }
    }

    // The handler runs on the connection's queue until its last event: the
    // app may not go before it.
    void stop() {
        carrier_->cancel();
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return ended_; });
    }

  private:
    struct CertAnswer {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Value> reply;  // under mutex
    };
    std::pair<std::shared_ptr<ipc::Connection>, std::shared_ptr<CertAnswer>> cert_;  // the last cert asked
    std::string out_;
    std::shared_ptr<ipc::Connection> carrier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Value> received_;
    std::set<std::string> watched_;  // under mutex_
    bool ended_ = false;             // under mutex_
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <command file> <output file>\n", argv[0]);
        return 2;
    }
    App app(argv[2]);
    size_t done = 0;
    // A test that never says quit still ends it, however busy the machine.
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only whole lines: the test may be in the middle of writing one.
        std::ifstream f(argv[1]);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        for (; done < lines.size(); ++done) {
            if (lines[done] == "quit") {
                app.stop();
                return 0;
            }
            app.run(lines[done]);
        }
        std::this_thread::sleep_for(5ms);
    }
    app.stop();
    return 1;
}
