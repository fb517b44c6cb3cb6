/*
 * Asks the shell to start or end one app and turns the shell's events into delegate callbacks.
 * Events from the connection and failures found on this side both pass through deliver(), which
 * checks the bundle identifier, drops reports after terminate() and posts the callback to the
 * delegate's queue. Local failures are therefore built as the same kind of dictionary the shell
 * sends. The connection is made at the first activate() and kept for later launches.
 */
#include "platform/shell/alternate_system_app.h"

#include <chrono>

#include "platform/ipc/error_event.h"
#include "platform/shell/app_states.h"

namespace platform::shell {

AlternateSystemApp::AlternateSystemApp(Private, std::string bundleID) : bundleID_(std::move(bundleID)) {}

std::shared_ptr<AlternateSystemApp> AlternateSystemApp::createForBundleIdentifier(std::string bundleID) {
    // make_shared needs a public constructor, hence the Private tag. Shared ownership is required,
    // as activate() takes weak references to the object.
    auto app = std::make_shared<AlternateSystemApp>(Private{}, std::move(bundleID));
    app->queue_ = dispatch::Queue::createSerial("com.ovrin.platform.shell.alternate-app");
    return app;
}

AlternateSystemApp::~AlternateSystemApp() {
    // The shell ends the app when its owner's connection goes, so dropping this object also ends a
    // running app.
    if (connection_) connection_->cancel();
}

void AlternateSystemApp::setDelegate(Delegate delegate, std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
    // A null queue keeps the one in use: the serial queue made at creation, or one given in an
    // earlier call.
    if (queue) queue_ = std::move(queue);
}

void AlternateSystemApp::deliver(const Value &event) {
    const std::string *kind = event.get("alternateAppEvent") ? event.get("alternateAppEvent")->asString() : nullptr;
    const std::string *id = event.get("bundleID") ? event.get("bundleID")->asString() : nullptr;
    if (!kind || !id || *id != bundleID_) return;
    Delegate d;
    std::shared_ptr<dispatch::Queue> q;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (terminated_) return;
        d = delegate_;
        q = queue_;
    }
    const int64_t status = event.get("status") ? event.get("status")->intValue() : 0;
    const int64_t signal = event.get("signal") ? event.get("signal")->intValue() : 0;
    const std::string why = event.get("error") ? event.get("error")->stringValue() : std::string("launch failed");
    // Copied, since kind points into the event, which need not outlive this call.
    const std::string k = *kind;
    q->async([d, k, status, signal, why] {
        if (k == "didLaunch" && d.didLaunch) d.didLaunch();
        else if (k == "didExit" && d.didExitWithStatus) d.didExitWithStatus(static_cast<int>(status));
        else if (k == "didTerminate" && d.didTerminateWithSignal) d.didTerminateWithSignal(static_cast<int>(signal));
        else if (k == "didFailToLaunch" && d.didFailToLaunch)
            d.didFailToLaunch(Error::make(kAlternateAppErrorDomain, 1, why));
    });
}

void AlternateSystemApp::activate() {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the request goes out, or deliver() would drop the reports of the new
        // launch.
        terminated_ = false;
        if (!connection_) {
            connection_ = ipc::Connection::createForService(kShellServiceName, nullptr);
            if (connection_) {
                // The object owns the connection and the connection its handler; a strong
                // reference here would keep all of them alive for good.
                std::weak_ptr<AlternateSystemApp> weak = weak_from_this();
                connection_->setEventHandler([weak](const Value &event) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (ipc::isErrorEvent(event)) {
                        if (event == ipc::kErrorConnectionInterrupted || event == ipc::kErrorConnectionInvalid)
                            self->deliver(Value(Value::Dictionary{{"alternateAppEvent", Value("didFailToLaunch")},
                                                                  {"bundleID", Value(self->bundleID_)},
                                                                  {"error", Value("the shell went away")}}));
                        return;
                    }
                    self->deliver(event);
                });
                connection_->activate();
            }
        }
        connection = connection_;
    }
    auto failed = [this](const std::string &why) {
        deliver(Value(Value::Dictionary{{"alternateAppEvent", Value("didFailToLaunch")},
                                        {"bundleID", Value(bundleID_)},
                                        {"error", Value(why)}}));
    };
    // Reported after the lock is released, because deliver() takes the same mutex. connection_ is
    // still null then, so the next activate() tries to connect again.
    if (!connection) return failed("the shell cannot be reached");
    Value request(Value::Dictionary{{"requestType", Value("alternateAppActivate")}, {"bundleID", Value(bundleID_)}});
    std::weak_ptr<AlternateSystemApp> weak = weak_from_this();
    connection->sendWithReply(request, queue_, [weak](const Value &reply) {
        auto self = weak.lock();
        if (!self) return;
        // Stays empty on success, which is told by the didLaunch event and not by this reply; only
        // a failure is delivered from here.
        std::string why;
        if (ipc::isErrorEvent(reply)) why = ipc::errorDescription(reply);
        else if (!reply.get("result") || !reply.get("result")->boolValue())
            why = reply.get("reason") ? reply.get("reason")->stringValue() : std::string("refused");
        if (!why.empty())
            self->deliver(Value(Value::Dictionary{{"alternateAppEvent", Value("didFailToLaunch")},
                                                  {"bundleID", Value(self->bundleID_)},
                                                  {"error", Value(why)}}));
    });
}

void AlternateSystemApp::terminate() {
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the request is sent, so an exit that crosses it on the way is dropped too.
        terminated_ = true;
        connection = connection_;
    }
    if (!connection) return;
    // Blocks for up to 10 seconds without holding the mutex, so events can still pass through
    // deliver() meanwhile.
    connection->sendWithReplySync(
        Value(Value::Dictionary{{"requestType", Value("alternateAppTerminate")}, {"bundleID", Value(bundleID_)}}),
        std::chrono::seconds(10));
}

}  // namespace platform::shell
