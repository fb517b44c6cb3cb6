// Keep-running assertions for apps that talk to accessories: a registered
// client's lapses a while after its last renewal; an unregistered app's is
// ended by the manager's timer.

#include <atomic>

#include "accessory/identity/ea_client.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/session/acp2_platform.h"
#include "accessory/session/logging.h"
#include "platform/dispatch/clock.h"

namespace accessory {
namespace {

using namespace std::chrono_literals;
using platform::log::Level;

void note(const char *fmt, auto... args) { Acp2Log(kAcp2LogCategoryEAProtocol, "#green", fmt, args...); }
// Writes only while ACP logging is switched on; note() does not look at that switch.
void debug(const char *fmt, auto... args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) note(fmt, args...);
}

// Assertion flags and reason of an accessory's app.
constexpr uint32_t kAssertionFlags = 1;
constexpr uint32_t kAssertionReason = 3;

// Both limits are atomics because a client's queue and its callers read them while
// _setProcessAssertionTimes may change them. A new hold time counts from the next schedule; a
// timer already set keeps its old one.
std::atomic<int64_t> gHoldMs{10000};
std::atomic<int64_t> gHysteresisSeconds{3};

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(platform::dispatch::currentDate().time_since_epoch())
        .count();
}

// A start of 0 stands for "no time recorded" and is never recent. With the default of 3 seconds, a
// start of 100 is recent at 102, as 2 < 3, and no longer at 103.
bool recent(int64_t start) { return start != 0 && nowSeconds() - start < gHysteresisSeconds.load(); }

// A pid of 0 or below names no single process, so nothing is acquired and the null result tells
// the caller that it failed.
std::unique_ptr<platform::shell::ProcessAssertion> createAssertion(int32_t pid, const std::string &name) {
    if (pid <= 0) return nullptr;
    return platform::shell::ProcessAssertion::acquire(pid, name, kAssertionFlags, kAssertionReason);
}

}  // namespace

// --- Registered clients ---

void ACPEAClient::_setProcessAssertionTimes(std::chrono::milliseconds hold, std::chrono::seconds hysteresis) {
    gHoldMs = hold.count();
    gHysteresisSeconds = hysteresis.count();
}

// Has to run before the other assertion methods of the client, which use the queue and the timer
// without a null check. The queue comes first because the timer's handler runs on it.
void ACPEAClient::setUpProcessAssertion() {
    _processAssertionQ = platform::dispatch::Queue::createSerial("ACPEAClient Process Assertion Queue");
    // The client outlives the timer: teardown cancels it on its queue.
    _processAssertionTimer =
        platform::dispatch::TimerSource::create(_processAssertionQ, [this] { releaseProcessAssertionOnQueue(); });
    _processAssertionTimer->resume();
}

// Cancelling on the serial queue means that no release handler is halfway through when the
// assertion is dropped, and sync returns only once that is done. The handler holds a raw this, so
// the client must not be destroyed before this call.
void ACPEAClient::tearDownProcessAssertion() {
    _processAssertionQ->sync([this] {
        _processAssertionTimer->cancel();
        _processAssertion.reset();
        _processAssertionStartTime = 0;
    });
}

// Already runs on the assertion queue, as the timer's handler, so it touches the assertion
// directly instead of going through sync.
void ACPEAClient::releaseProcessAssertionOnQueue() {
    if (_processAssertion) {
        note("releasing process assertion - %s:%s - %d clientID=%d pid=%d", "ACPEAClient", __func__, __LINE__,
             static_cast<int>(clientID_), processId_.load());
        _processAssertion.reset();
    }
    // Parks the timer a year ahead rather than cancelling it, so the next take can simply schedule
    // it again.
    _processAssertionTimer->schedule(std::chrono::hours(24 * 365));
    _processAssertionStartTime = 0;
}

// Takes the assertion or extends it. The first recent() test spares busy traffic a trip to the
// queue; the second, on the queue, catches a caller that waited while another one renewed. With
// the default times, a take at 0 s lapses at 10 s: a call at 2 s changes nothing, while one at 4 s
// moves the end to 14 s.
void ACPEAClient::takeProcessAssertion(const std::string &name) {
    if (!(capabilities_ & kEAClientCapabilityWhileSuspended)) return;
    if (recent(_processAssertionStartTime.load())) return;
    _processAssertionQ->sync([&] {
        if (_processAssertion && recent(_processAssertionStartTime.load())) {
            note("using ea process hysteresis");
            return;
        }
        const int32_t pid = _getProcessId();
        if (!_processAssertion) {
            _processAssertion = createAssertion(pid, name);
            note("creating process assertion - %s:%s - %d clientID=%d pid=%d", "ACPEAClient", __func__, __LINE__,
                 static_cast<int>(clientID_), pid);
        } else {
            note("renewing process assertion - %s:%s - %d clientID=%d pid=%d", "ACPEAClient", __func__, __LINE__,
                 static_cast<int>(clientID_), pid);
        }
        // The timer and start time stay untouched after a failure, so the next packet is not held
        // back by the hysteresis and tries again.
        if (!_processAssertion) {
            Acp2CoreLog(Level::Error, "ERROR - %s:%s - %d couldn't create assertion for process ID %d", "ACPEAClient",
                        __func__, __LINE__, pid);
            return;
        }
        // Creating and renewing both end here: a renewal keeps the same assertion object and only
        // moves its end.
        _processAssertionTimer->schedule(std::chrono::milliseconds(gHoldMs.load()));
        _processAssertionStartTime = nowSeconds();
    });
}

bool ACPEAClient::holdsProcessAssertion() {
    bool held = false;
    _processAssertionQ->sync([&] { held = _processAssertion != nullptr; });
    return held;
}

// --- Unregistered apps ---

std::shared_ptr<ACPEAUnregisteredClient> ACPEAUnregisteredClient::initWithBundleId(const std::string &bundleId) {
    if (bundleId.empty()) return nullptr;
    return std::make_shared<ACPEAUnregisteredClient>(bundleId);
}

ACPEAUnregisteredClient::~ACPEAUnregisteredClient() { releaseProcessAssertion(); }

// -1 means the pid has not been looked up yet. Any other answer is kept for the object's lifetime,
// and an answer of -1 leads to a new lookup on the next call.
int32_t ACPEAUnregisteredClient::_getProcessIdForUnregisteredClient() {
    std::lock_guard lock(mutex_);
    if (_processId != -1) return _processId;
    _processId = _appStateMonitor.applicationInfoForBundleIDSync(_bundleId).processID;
    return _processId;
}

void ACPEAUnregisteredClient::takeProcessAssertion(const std::string &name) {
    // The pid is fetched before the lock below because the getter takes mutex_ itself.
    const int32_t pid = _getProcessIdForUnregisteredClient();
    std::lock_guard lock(mutex_);
    if (_processAssertion && recent(_processAssertionStartTime)) {
        debug("using ea process hysteresis");
        return;
    }
    if (!_processAssertion) {
        _processAssertion = createAssertion(pid, name);
        // Recorded only when the assertion was acquired, so a failed attempt does not count as
        // recent.
        if (_processAssertion) _processAssertionStartTime = nowSeconds();
        debug("creating process assertion - %s:%s - %d appId=%@ pid=%d", "ACPEAUnregisteredClient", __func__,
              __LINE__, _bundleId, pid);
        return;
    }
    _processAssertionStartTime = 0;
    debug("renewing process assertion - %s:%s - %d appId=%@ pid=%d", "ACPEAUnregisteredClient", __func__, __LINE__,
          _bundleId, pid);
}

void ACPEAUnregisteredClient::releaseProcessAssertion() {
    std::lock_guard lock(mutex_);
    _processAssertion.reset();
    _processAssertionStartTime = 0;
}

bool ACPEAUnregisteredClient::holdsProcessAssertion() const {
    std::lock_guard lock(mutex_);
    return _processAssertion != nullptr;
}

// --- The manager's side ---

void Acp2EAManager::_setUnregisteredAssertionDuration(std::chrono::milliseconds duration) {
    std::lock_guard lock(unregisteredMutex_);
    unregisteredDuration_ = duration;
}

size_t Acp2EAManager::_unregisteredClientCount() {
    std::lock_guard lock(unregisteredMutex_);
    return unregistered_.size();
}

void Acp2EAManager::takeProcessAssertionForBundleID(const std::string &bundleID) {
    auto client = ACPEAUnregisteredClient::initWithBundleId(bundleID);
    if (!client) return;
    client->takeProcessAssertion("external-accessory.connect");
    uint64_t token = 0;
    std::chrono::milliseconds duration;
    {
        std::lock_guard lock(unregisteredMutex_);
        // Entries are keyed by a fresh token, not by bundle ID, so two requests for one app keep
        // two clients, each with its own assertion and timer.
        token = nextUnregistered_++;
        unregistered_[token] = client;
        duration = unregisteredDuration_;
    }
    // The client lives until its timer fires.
    findAppQueue_->after(duration, [this, token] {
        std::shared_ptr<ACPEAUnregisteredClient> fired;
        {
            std::lock_guard lock(unregisteredMutex_);
            auto it = unregistered_.find(token);
            if (it == unregistered_.end()) return;
            // The reference taken here keeps the client alive past the erase, so that its
            // assertion is released after unregisteredMutex_ has been let go.
            fired = it->second;
            unregistered_.erase(it);
        }
        fired->releaseProcessAssertion();
        debug("%s::%s process assertion for unregistered client %@ should be released", "Acp2EAManager",
              "_unregisteredClientAssertionTimerFired", fired->bundleId());
    });
}

}  // namespace accessory
