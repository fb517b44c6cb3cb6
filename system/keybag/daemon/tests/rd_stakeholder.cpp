// A stakeholder process of the user-switch coordinator, for tests: it
// connects to the coordinator's service and runs the commands a test
// appends to a file, one a line, writing what it hears and what each call
// answered to another file.
//
//   rd_stakeholder COMMANDS EVENTS
//
// Commands: register | critical | bubblepop | sync NAME | register-pid PID |
// add UUID | remove UUID | unregister | switch UID | login | quota | fetch |
// hold-will | hold-ready | release | stop-bubble UID STATUS | quit
// Events: "reply <command> <code>", "will <uid>", "ready <uid>",
// "updated", "popped", "fetched <count>".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/proxy/connection.h"
#include "platform/proxy/interface.h"
#include "platform/runtime/runtime.h"
#include "system/keybag/daemon/user_session_table.h"
#include "system/keybag/daemon/user_switch.h"

namespace {

using platform::Value;
using platform::runtime::Id;
namespace proxy = platform::proxy;

// Joins a command loop to a connection whose callbacks may come at any time. Commands read from
// the first file become requests to the coordinator, and the replies and incoming calls each add a
// line to the second file, where the test reads them. The hold commands make the Stakeholder
// object keep a completion instead of running it, so a test can stall a switch until it sends
// release. gMutex guards the event file, the hold flags and the kept completion; event() takes it
// by itself, so it must not be called with the lock held.
std::mutex gMutex;
std::string gEvents;
bool gHoldWill = false, gHoldReady = false;
// Room for one completion, shared by will and ready: a later one that is held takes the place of
// an earlier one not yet released.
std::function<void()> gHeld;

void event(const std::string &line) {
    std::lock_guard lock(gMutex);
    // Opened to append and closed again for each line, so the text has left this process's buffer
    // when event() returns and a test polling the file can see it.
    std::ofstream(gEvents, std::ios::app) << line << "\n";
}

// Turns a reply into one number: -9999 when the call itself failed, 0 for no result or a null one,
// the error's code when the result is an error object, and -9998 for an object of another kind.
int codeOf(const std::vector<Id> &results, const std::optional<platform::Error> &error) {
    if (error) return -9999;
    if (results.empty() || !results[0]) return 0;
    auto e = std::dynamic_pointer_cast<platform::archive::QFError>(results[0]);
    return e ? static_cast<int>(e->error().code()) : -9998;
}

int64_t uidOf(const Id &session) {
    // Gives -1 for a null session, one that does not convert to a value, or one without an integer
    // user ID, so the event line still gets written.
    auto v = session ? platform::archive::valueFromObject(session) : std::nullopt;
    const Value *uid = v ? v->get(sys::kMKBUserSessionIDKey) : nullptr;
    return uid ? uid->intValue(-1) : -1;
}

class Stakeholder : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Stakeholder, platform::runtime::QFObject)
    void willSwitchToUserCompletionHandler(Id session, std::function<void()> done) {
        // Logged before the lock is taken, as event() locks the same mutex and std::mutex cannot
        // be locked twice by one thread. The line therefore appears even when the completion is
        // held, which tells the test that the switch is now waiting on this process.
        event("will " + std::to_string(uidOf(session)));
        std::lock_guard lock(gMutex);
        if (gHoldWill) gHeld = done;
        else if (done) done();
    }
    void readyToSwitchToUserCompletionHandler(Id session, std::function<void()> done) {
        event("ready " + std::to_string(uidOf(session)));
        std::lock_guard lock(gMutex);
        if (gHoldReady) gHeld = done;
        else if (done) done();
    }
    void userSwitchTaskListDidUpdate() { event("updated"); }
    void uploadContentWithCompletionHandler(std::function<void()> done) {
        if (done) done();
    }
    void bubbleDidPop() { event("popped"); }
    // Writes the same word as bubbleDidPop, so a test cannot tell from the events which of the two
    // calls came.
    void bubbleShouldPop() { event("popped"); }
};

// Ties the selector names to the methods. Incoming calls are found by these strings, so each must
// match the exported interface to the letter, with one colon for each argument.
PLATFORM_RUNTIME_REGISTER(Stakeholder) {
    c.method<&Stakeholder::willSwitchToUserCompletionHandler>("willSwitchToUser:completionHandler:");
    c.method<&Stakeholder::readyToSwitchToUserCompletionHandler>("readyToSwitchToUser:completionHandler:");
    c.method<&Stakeholder::userSwitchTaskListDidUpdate>("userSwitchTaskListDidUpdate");
    c.method<&Stakeholder::uploadContentWithCompletionHandler>("uploadContentWithCompletionHandler:");
    c.method<&Stakeholder::bubbleDidPop>("bubbleDidPop");
    c.method<&Stakeholder::bubbleShouldPop>("bubbleShouldPop");
}

Id task(const std::string &uuid) {
    // The name is the same for every task, so the UUID alone tells tasks apart, and add and remove
    // build equal dictionaries from the same UUID.
    return platform::archive::objectFromValue(Value(Value::Dictionary{
        {sys::kMKBUserSwitchTaskUUIDKey, Value(uuid)}, {sys::kMKBUserSwitchTaskNameKey, Value("test task")}}));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 64;
    // Set before the connection exists, because event() opens this path and a callback may come as
    // soon as the connection is resumed.
    gEvents = argv[2];
    // Only the variable's presence counts, not its value. It picks the interface for both
    // directions and the first call below, which have to agree.
    const bool bubble = std::getenv("RD_STAKEHOLDER_BUBBLE") != nullptr;
    auto connection = proxy::Connection::createWithServiceName(sys::kRDServiceName);
    if (!connection) return 1;
    connection->setExportedInterface(bubble ? sys::RDClient::sharedBubbleNBXInterface() : sys::RDClient::sharedNBXInterface());
    connection->setExportedObject(std::make_shared<Stakeholder>());
    connection->setRemoteObjectInterface(bubble ? sys::RDServer::sharedBubbleNBXInterface()
                                                : sys::RDServer::sharedNBXInterface());
    // Comes after the interfaces and the exported object are in place, so that a call arriving at
    // once finds something to answer it.
    connection->resume();
    auto server = connection->remoteObjectProxy();
    const int32_t self = static_cast<int32_t>(::getpid());
    auto replied = [](std::string name) {
        // The name is captured by copy: the reply may come long after the loop has gone on to
        // another command and its string is gone.
        return [name](const std::vector<Id> &r, const std::optional<platform::Error> &e) {
            event("reply " + name + " " + std::to_string(codeOf(r, e)));
        };
    };
    using platform::runtime::selector;
    // A first call so the coordinator has this process's record.
    auto connected = [](const std::vector<Id> &, const std::optional<platform::Error> &) { event("connected"); };
    if (bubble)
        server->sendWithReply(selector("fetchMachServiceNameswithPID:WithUID:WithCompletionHandler:"), connected, self,
                              int32_t{503});
    else
        server->sendWithReply(selector("fetchUserSwitchBlockingTaskListWithCompletionHandler:"), connected);

    std::streamoff done = 0;
    for (;;) {
        // Opened afresh on each pass and read from where the last one stopped, so a file that does
        // not exist yet just yields no line until a later pass.
        std::ifstream in(argv[1]);
        in.seekg(done);
        std::string line;
        // A line without its newline ends in eof and is left for the next pass. With "login" and a
        // newline followed by "swi", login runs and done becomes 6; the next pass starts there and
        // reads the switch command once it is complete.
        while (std::getline(in, line) && !in.eof()) {
            done = in.tellg();
            std::istringstream words(line);
            std::string command, a, b;
            // Words not given leave a and b empty. The commands that take a number pass them to
            // std::stol, which throws on an empty string, so register-pid, switch and stop-bubble
            // need their arguments. A word that matches no branch is passed over without an event.
            words >> command >> a >> b;
            // Leaves at once, without waiting for replies still under way, so a test should see
            // the events it needs before it sends quit.
            if (command == "quit") return 0;
            if (command == "register")
                server->sendWithReply(selector("registerUserSwitchStakeholderForPID:completionHandler:"), replied(command), self);
            else if (command == "critical")
                server->sendWithReply(selector("registerCriticalUserSwitchStakeholderForPID:completionHandler:"),
                                      replied(command), self);
            else if (command == "bubblepop")
                server->sendWithReply(selector("registerBubblePopStakeholderForPID:completionHandler:"), replied(command), self);
            else if (command == "sync")
                server->callWithReply(selector("registerUserSyncStakeholderForPID:machServiceName:completionHandler:"),
                                      {proxy::box(self), platform::archive::objectFromValue(Value(a))}, replied(command));
            else if (command == "register-pid")
                server->sendWithReply(selector("registerUserSwitchStakeholderForPID:completionHandler:"), replied(command),
                                      static_cast<int32_t>(std::stol(a)));
            else if (command == "add")
                server->callWithReply(selector("addUserSwitchBlockingTask:forPID:completionHandler:"),
                                      {task(a), proxy::box(self)}, replied(command));
            else if (command == "remove")
                server->callWithReply(selector("removeUserSwitchBlockingTask:forPID:completionHandler:"),
                                      {task(a), proxy::box(self)}, replied(command));
            else if (command == "unregister")
                server->callWithReply(selector("unregisterStakeholderForPID:status:reason:completionHandler:"),
                                      {proxy::box(self), proxy::box(int32_t{0}), nullptr}, replied(command));
            else if (command == "switch")
                server->callWithReply(
                    selector("switchToUser:passcodeData:context:pid:completionHandler:"),
                    {platform::archive::objectFromValue(
                         Value(Value::Dictionary{{sys::kMKBUserSessionIDKey, Value(int64_t{std::stol(a)})}})),
                     nullptr, platform::archive::objectFromValue(Value(platform::Bytes{1, 2, 3})), proxy::box(self)},
                    replied(command));
            else if (command == "login")
                server->sendWithReply(selector("switchToLoginUserWithPID:completionHandler:"), replied(command), self);
            else if (command == "quota")
                server->sendWithReply(selector("suspendUserQuotaForPID:completionHandler:"), replied(command), self);
            else if (command == "fetch")
                server->callWithReply(selector("fetchUserSwitchBlockingTaskListWithCompletionHandler:"), {},
                                      [](const std::vector<Id> &r, const std::optional<platform::Error> &) {
                                          // No result, a null one and anything but an array all
                                          // count as 0, so "fetched 0" does not by itself prove an
                                          // empty list.
                                          auto v = !r.empty() && r[0] ? platform::archive::valueFromObject(r[0]) : std::nullopt;
                                          event("fetched " + std::to_string(v && v->isArray() ? v->asArray()->size() : 0));
                                      });
            else if (command == "hold-will") {
                std::lock_guard lock(gMutex);
                // Nothing sets the flag back: release runs one kept completion, and later will
                // calls are held again. hold-ready works the same way.
                gHoldWill = true;
            } else if (command == "hold-ready") {
                std::lock_guard lock(gMutex);
                gHoldReady = true;
            } else if (command == "release") {
                std::function<void()> held;
                {
                    std::lock_guard lock(gMutex);
                    // Swapped out under the lock and run after it is given up, so the completion
                    // may lead to a new event or a new held call without a deadlock. The swap also
                    // empties gHeld, so a second release does nothing.
                    held.swap(gHeld);
                }
                if (held) held();
            } else if (command == "stop-bubble")
                server->send(selector("StopBubbleWithPID:WithUID:WithStatus:"), self, static_cast<int32_t>(std::stol(a)),
                             static_cast<int32_t>(std::stol(b)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
