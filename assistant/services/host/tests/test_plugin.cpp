// VoiceSyncTestPlugin: the command, sync, clearing and maintenance classes
// the host's tests drive. A command's "action" property says what it does.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include "platform/archive/error_object.h"
#include "platform/archive/value_objects.h"
#include "platform/assistant/provider_service.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace voicesynctest {

using namespace platform::runtime::literals;
using platform::Value;
using platform::assistant::VFServiceHelper;
using platform::runtime::Id;
using platform::runtime::send;

namespace {

const platform::log::Handle &pluginLog() {
    static const platform::log::Handle log("com.ovrin.assistant.testplugin", "Plugin");
    return log;
}

// Atomic because commands may run on several threads at once. The counters are never reset, so
// they add up over the life of the process.
struct Stats {
    std::atomic<int> running{0}, maxRunning{0}, clears{0}, maintenance{0}, syncsEnded{0}, commandsCreated{0};
};
Stats &stats() {
    // Never freed, so a thread still working while the process exits does not touch a destroyed
    // object. The same holds for hold() below.
    static auto *s = new Stats;
    return *s;
}

Id object(const Value &v) { return platform::archive::objectFromValue(v); }

struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    // The waiting sync sets held and the test sets released, both under the mutex. The sync clears
    // both when it goes on.
    bool held = false, released = false;
};
Hold &hold() {
    static auto *h = new Hold;
    return *h;
}

std::string text(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    // A missing property reads as an empty string, so a command without an "action" matches none
    // of the named ones.
    return it != d.end() ? it->second.stringValue() : std::string();
}

}  // namespace

class VSTCommand : public platform::assistant::VFServiceCommand {
  public:
    PLATFORM_RUNTIME_CLASS(VSTCommand, platform::assistant::VFServiceCommand)
    VSTCommand() { ++stats().commandsCreated; }

    // The actions fall in two groups: those above the helper check work without a helper, and
    // those below it need one. Each path calls completion once, "later" and the forwarding ones
    // possibly after this method has returned.
    void performWithCompletionServiceHelper(std::function<void(Id)> completion, Id helperObject) {
        // Gives null both for a missing helper and for an object of another class.
        VFServiceHelper *helper = dynamic_cast<VFServiceHelper *>(helperObject.get());
        const std::string action = text(properties_, "action");
        pluginLog().notice("VSTCommand performing %s", action);
        if (action == "echo") return completion(object(Value(Value::Dictionary{{"echo", Value(properties_)}})));
        if (action == "nothing") return completion(nullptr);
        // Answers with a bare number, which is neither a dictionary nor a command.
        if (action == "bad") return completion(std::make_shared<platform::runtime::QFNumber>(int64_t{5}));
        if (action == "dax")
            return completion(std::make_shared<platform::assistant::VABaseCommand>(
                "CommandSucceeded", Value::Dictionary{{"callbacks", Value(Value::Array{})}}));
        if (action == "later") {
            // The block copies completion, because this call may be over by the time the block
            // runs.
            platform::dispatch::Queue::global()->async(
                [completion] { completion(object(Value(Value::Dictionary{{"later", Value(true)}}))); });
            return;
        }
        if (action == "slow") {
            const int now = ++stats().running;
            int seen = stats().maxRunning.load();
            // Raises the maximum without a lock. A failed exchange loads the current maximum into
            // seen, so with now at 2 and another thread having just stored 3, seen becomes 3 and
            // the loop ends without lowering it.
            while (now > seen && !stats().maxRunning.compare_exchange_weak(seen, now)) {
            }
            // Work that takes a while, so an overlap would show.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            // Lowered before completion is called, so a command started from the completion does
            // not count as an overlap.
            --stats().running;
            // The highest overlap of "slow" commands since the process started, not just during
            // this one; it stays 1 as long as they run one after another.
            return completion(object(Value(Value::Dictionary{{"maxRunning", Value(int64_t{stats().maxRunning})}})));
        }
        // From here on the helper is used without another check. An unknown action without a
        // helper also ends here, and not at the "unknown" answer.
        if (!helper) return completion(object(Value(Value::Dictionary{{"helper", Value(false)}})));
        if (action == "lock")
            return completion(object(Value(Value::Dictionary{{"locked", Value(helper->isDeviceLockedWithPasscode())}})));
        if (action == "timeoutSuspended")
            return completion(object(Value(Value::Dictionary{{"suspended", Value(helper->isTimeoutSuspended())}})));
        if (action == "openURL")
            return completion(
                object(Value(Value::Dictionary{{"opened", Value(helper->openSensitiveURL(text(properties_, "url")))}})));
        if (action == "dismiss") {
            helper->dismissAssistant();
            return completion(nullptr);
        }
        if (action == "forward" || action == "forwardBad") {
            // "forwardBad" hands the helper a number in place of a command, to bring out the
            // answer to a malformed request.
            Id command = action == "forward" ? Id(std::make_shared<platform::assistant::VABaseCommand>(
                                                   "Ping", Value::Dictionary{{"from", Value("plugin")}}))
                                             : Id(std::make_shared<platform::runtime::QFNumber>(int64_t{1}));
            helper->handleCommandCompletion(command, [completion](Id response, std::optional<platform::Error> error) {
                // Code 0 stands for no error. "response" is added only if the returned object has
                // a Value form, so its absence can be told from an empty response.
                Value::Dictionary answer{{"error", Value(error ? error->code() : int64_t{0})}};
                if (auto form = platform::archive::valueFromObject(response)) answer["response"] = *form;
                completion(object(Value(std::move(answer))));
            });
            return;
        }
        if (action == "string") {
            // Looks up the bundle by the command's own class, so the strings come from the
            // plug-in; with no bundle the path passed on is empty.
            auto bundle = platform::bundle::Bundle::bundleForClass(runtimeClass());
            auto s = helper->assistantLocalizedStringForKeyTableBundle(text(properties_, "key"),
                                                                        text(properties_, "table"),
                                                                        bundle ? bundle->bundlePath() : "");
            // A string that was not found is reported as false, which keeps it apart from one that
            // is empty.
            return completion(object(Value(Value::Dictionary{{"string", s ? Value(*s) : Value(false)}})));
        }
        completion(object(Value(Value::Dictionary{{"unknown", Value(action)}})));
    }
};

PLATFORM_RUNTIME_REGISTER(VSTCommand) {
    c.method<&VSTCommand::performWithCompletionServiceHelper>("performWithCompletion:serviceHelper:");
}

class VSTPlainCommand : public platform::assistant::VFServiceCommand {
  public:
    PLATFORM_RUNTIME_CLASS(VSTPlainCommand, platform::assistant::VFServiceCommand)
    void performWithCompletion(std::function<void(Id)> completion) {
        completion(object(Value(Value::Dictionary{{"plain", Value(true)}})));
    }
};
// Registers only the selector without a helper, so a caller has to try this form when the longer
// one is not answered.
PLATFORM_RUNTIME_REGISTER(VSTPlainCommand) { c.method<&VSTPlainCommand::performWithCompletion>("performWithCompletion:"); }

// A command class that performs nothing.
class VSTIdleCommand : public platform::assistant::VFServiceCommand {
  public:
    PLATFORM_RUNTIME_CLASS(VSTIdleCommand, platform::assistant::VFServiceCommand)
};
// The empty body still makes the class known to the runtime, but adds no perform selector to it.
PLATFORM_RUNTIME_REGISTER(VSTIdleCommand) {}

// Objects of N items, keyed "items-N"; "reset-items-N" resets the validity
// first; "stuck" never returns from its begin.
class VSTSync : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VSTSync, platform::runtime::QFObject)

    void beginSyncWithInfoConfiguration(Id info, Id) {
        std::string key = send<std::string>(info, "key"_sel);
        pluginLog().notice("VSTSync beginning %s", key);
        if (key == "stuck") {
            // pause() returns after a signal has been handled, so the loop is what keeps the
            // thread here for good.
            for (;;) pause();  // a plug-in that never comes back
        }
        if (key == "hold") {
            // Until the test lets it go.
            std::unique_lock lock(hold().mutex);
            // The mutex stays locked from here until the wait gives it up, so a test that sees
            // held as true can release at once without the wake-up being lost.
            hold().held = true;
            hold().cv.notify_all();
            // The condition guards against spurious wake-ups, and lets the sync straight through
            // if the release came before the wait.
            hold().cv.wait(lock, [] { return hold().released; });
            hold().held = false;
            // Cleared so that the next sync with the key "hold" waits again.
            hold().released = false;
        }
        if (key.rfind("reset-", 0) == 0) {
            send<void(std::string)>(info, "resetWithValidity:"_sel, std::string("v2"));
            // Drops the six characters of "reset-", so "reset-items-3" becomes "items-3" and the
            // check below sets the count to 3.
            key = key.substr(6);
        }
        // A key without this prefix leaves the count as it was, which for a new object is 0 and
        // means no changes. The rest of the key must be a number, or std::stoi throws.
        if (key.rfind("items-", 0) == 0) count_ = std::stoi(key.substr(6));
    }
    void getChangeAfterAnchorChangeInfo(std::string anchor, Id info) {
        const int at = anchor.empty() ? 0 : std::stoi(anchor);
        // Returning with the info untouched ends the changes. Before that, anchor "3" gives
        // "item-4" and moves the anchor to "4".
        if (at >= count_) return;
        const std::string id = "item-" + std::to_string(at + 1);
        send<void(Id)>(info, "setObject:"_sel,
                       Id(std::make_shared<platform::assistant::VADomainObject>(
                           "Item", id, Value::Dictionary{{"name", Value("Item " + std::to_string(at + 1))}})));
        send<void(std::string)>(info, "setPostAnchor:"_sel, std::to_string(at + 1));
    }
    Id syncSnapshotForKey(std::string key) {
        return std::make_shared<platform::assistant::VFSyncSnapshot>(key, "7", "v1", 7);
    }
    void syncDidEnd() {
        ++stats().syncsEnded;
        pluginLog().notice("VSTSync ended");
    }

  private:
    int count_ = 0;
};
PLATFORM_RUNTIME_REGISTER(VSTSync) {
    c.method<&VSTSync::beginSyncWithInfoConfiguration>("beginSyncWithInfo:configuration:");
    c.method<&VSTSync::getChangeAfterAnchorChangeInfo>("getChangeAfterAnchor:changeInfo:");
    c.method<&VSTSync::syncSnapshotForKey>("syncSnapshotForKey:");
    c.method<&VSTSync::syncDidEnd>("syncDidEnd");
}

class VSTClearing : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VSTClearing, platform::runtime::QFObject)
    void clearDaxDomainObjects() {
        ++stats().clears;
        pluginLog().notice("VSTClearing cleared");
    }
};
PLATFORM_RUNTIME_REGISTER(VSTClearing) {
    // Declares the protocol besides registering the method, so the class can be recognized by its
    // conformance as well as by its selector.
    c.conformsTo(platform::assistant::kVFDomainObjectClearingProtocol);
    c.method<&VSTClearing::clearDaxDomainObjects>("clearDaxDomainObjects");
}

class VSTMaintenance : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VSTMaintenance, platform::runtime::QFObject)
    void performMaintenanceWithCompletion(std::function<void()> completion) {
        // Counted before completion is called, so a caller that waits for the completion finds the
        // new count.
        ++stats().maintenance;
        pluginLog().notice("VSTMaintenance done");
        completion();
    }
};
PLATFORM_RUNTIME_REGISTER(VSTMaintenance) {
    c.method<&VSTMaintenance::performMaintenanceWithCompletion>("performMaintenanceWithCompletion:");
}

}  // namespace voicesynctest

// What the plug-in has seen, for tests in the host's process.
extern "C" void voiceSyncTestStats(int *maxRunning, int *clears, int *maintenance, int *syncsEnded,
                                   int *commandsCreated) {
    // Each counter is read atomically but one after the other, so the five values need not belong
    // to the same moment while work is running. All five pointers are written to and must not be
    // null.
    auto &s = voicesynctest::stats();
    *maxRunning = s.maxRunning;
    *clears = s.clears;
    *maintenance = s.maintenance;
    *syncsEnded = s.syncsEnded;
    *commandsCreated = s.commandsCreated;
}

// A sync begun with the key "hold" waits in its begin until released.
extern "C" bool voiceSyncTestHeld() {
    std::lock_guard lock(voicesynctest::hold().mutex);
    return voicesynctest::hold().held;
}
extern "C" void voiceSyncTestRelease() {
    std::lock_guard lock(voicesynctest::hold().mutex);
    // Set under the mutex, so the change cannot slip in between the waiting sync's check and its
    // sleep. The flag stays set until a "hold" sync uses it up, so a release with nothing waiting
    // lets the next one pass.
    voicesynctest::hold().released = true;
    voicesynctest::hold().cv.notify_all();
}
