// An app that talks to an accessory's app protocol: it registers with
// accylinkd (first under a bundle ID that is not its own, which must fail),
// waits to hear of an accessory speaking its protocol, opens a session,
// writes a greeting into the session socket and reports what comes back.
// When the accessory closes the session the app opens a new one.
// Usage: ea_app <output file> <protocol name>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/accessoryfw/accessory_framework.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/value/plist.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
using namespace std::chrono_literals;

FILE *out = nullptr;
// Flushing after each line lets the test that polls this file see it at once, and keeps it when
// the app is ended by SIGKILL, which would drop anything still buffered.
void say(const std::string &line) {
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// The connection's event handler updates the values below under this mutex, then signals; main
// sleeps on the condition until heard and closes reach what its round needs.
std::mutex mutex;
std::condition_variable changed;
uint64_t connectionID = 0, protocolID = 0;
bool heard = false;
int closes = 0;

// A missing key reads as 0, so a reply without an ID and an ID of 0 look the same to the caller.
uint64_t number(const Value &v, const char *key) {
    const Value *e = v.get(key);
    return e ? e->uintValue() : 0;
}

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

int connectSession(uint64_t session) {
    const std::string path = platform::accessoryfw::AppToAppSocketPath(static_cast<uint32_t>(connectionID),
                                                                       static_cast<uint16_t>(session));
    // The socket may not exist yet when the session reply arrives, so up to 500 tries 10 ms apart
    // allow about five seconds, each on a fresh descriptor because a failed one is closed.
    for (int tries = 0; tries < 500; ++tries) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying one byte less than the array holds leaves the last zero from the initialiser in
        // place, so the path stays terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);  // the daemon is making the socket
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    out = std::fopen(argv[1], "a");
    if (!out) return 2;
    const std::string protocol = argv[2];

    auto c = ipc::Connection::createForService("com.ovrin.accylinkd.nbx", nullptr);
    c->setEventHandler([&](const Value &event) {
        if (ipc::isErrorEvent(event)) return;
        const Value *type = event.get("requestType");
        if (!type) return;
        const std::string name = type->stringValue();
        std::lock_guard lock(mutex);
        if (name == "EAProtocolAccessoryConnected") {
            const Value *data = event.get("EAProtocolAccessoryPlistData");
            // The accessory's description is a property list serialised inside the event; when it
            // is absent or does not parse, the handler returns with the IDs and heard as they
            // were.
            auto accessory = data && data->asData() ? platform::plist::parse(*data->asData()) : std::nullopt;
            if (!accessory) return;
            connectionID = number(*accessory, "EAAccessoryConnectionID");
            // This dictionary maps protocol names to IDs; a name it lacks gives 0.
            if (const Value *protocols = accessory->get("AccessoryProtocols"))
                protocolID = number(*protocols, protocol.c_str());
            heard = true;
            say("connected " + std::to_string(connectionID) + " " + std::to_string(protocolID));
        } else if (name == "eaNotifyAppOfSessionClose") {
            ++closes;
            say("closed " + std::to_string(number(event, "eaSessionID")));
        }
        changed.notify_all();
    });
    // The handler is in place before activation, so no event can arrive without one.
    c->activate();

    Value reg = request("ACPAppRegisterClient");
    reg.set("eaClientCapabilities", uint64_t{0});
    reg.set("eaClientID", uint64_t{0});
    reg.set("eaClientSupportedProtocols", Value(Value::Array{Value(protocol)}));
    reg.set("eaClientHasCheckedForConnectedAccessories", true);
    reg.set("eaClientBundleID", "com.corvel.test.someone-else");
    // The test expects 0 here, which is what number gives when the reply carries no client ID.
    say("impostor " + std::to_string(number(c->sendWithReplySync(reg, 10s), "eaClientID")));
    reg.set("eaClientBundleID", "");
    const uint64_t clientID = number(c->sendWithReplySync(reg, 10s), "eaClientID");
    say("client " + std::to_string(clientID));

    for (int round = 0;; ++round) {
        {
            std::unique_lock lock(mutex);
            // Round 0 needs only an accessory, since closes >= 0 already holds; round 1 also needs
            // one close.
            changed.wait(lock, [&] { return heard && closes >= round; });
        }
        Value open = request("ACPAppCreateSessionForAccessory");
        open.set("connectionID", connectionID);
        open.set("eaProtocolID", protocolID);
        open.set("eaClientID", clientID);
        const uint64_t session = number(c->sendWithReplySync(open, 10s), "eaSessionID");
        say("session " + std::to_string(session));
        // connectSession narrows the ID to 16 bits, so 65536 would become 0 and name another
        // session's socket.
        if (session > 0xFFFF) return 1;
        // Each direction is requested in turn and its reply awaited, though not examined, before
        // the socket is tried.
        for (const char *direction : {"ACPAppOpenSessionFromAppToAccessory", "ACPAppOpenSessionFromAccessoryToApp"}) {
            Value m = request(direction);
            m.set("connectionID", connectionID);
            m.set("eaSessionID", session);
            c->sendWithReplySync(m, 10s);
        }
        const int fd = connectSession(session);
        if (fd < 0) return 1;
        const std::string hello = "hello accessory " + std::to_string(round);
        (void)!::write(fd, hello.data(), hello.size());
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        say("read " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<none>")));
        std::unique_lock lock(mutex);
        // The descriptor stays open until this round's close is heard: round 0 waits for closes to
        // reach 1, which also satisfies the wait that opens round 1.
        changed.wait(lock, [&] { return closes > round; });
        ::close(fd);
    }
}
