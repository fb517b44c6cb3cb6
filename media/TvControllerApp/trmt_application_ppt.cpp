// The application's performance-test hooks: the platform's test harness
// names a test at launch (CORVEL_UI_RUN_TEST) and times it from the
// started and finished calls, or, for "TestReconnectAndControl", from the
// file the test writes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "media/TvControllerApp/trmt_application.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace media {

using namespace platform::runtime::literals;
using namespace platform::ui;
using namespace platform::remoteui;
using platform::runtime::send;

namespace {

const platform::log::Handle &pptLog() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.TvControllerApp", "ppt");
    return *h;
}

// Falls back to 0 when the options are null or no dictionary, or when the key is missing or holds
// no number, so callers cannot tell a missing option from a zero.
int64_t integerOption(const Id &options, const char *key) {
    auto dict = platform::runtime::cast<platform::runtime::QFDictionary>(options);
    auto number = dict ? platform::runtime::cast<platform::runtime::QFNumber>(dict->objectForKey(key)) : nullptr;
    return number ? number->integerValue() : 0;
}

// Observes a notification on the main queue until the handler says it is
// done; the registration ends with it.
void observeUntil(const std::string &name, const std::function<bool()> &done) {
    // The block needs the token to remove its own registration, but the token exists only once the
    // registering call returns. The shared box lets the block, created first, read it later.
    auto token = std::make_shared<Id>();
    auto finished = std::make_shared<bool>(false);
    *token = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        name, nullptr, platform::dispatch::Queue::main(), [token, finished, done](const std::shared_ptr<QFNotification> &) {
            // A false answer from the handler keeps the registration for the next notification.
            // The flag keeps a delivery that was already queued at removal from running the
            // handler again.
            if (*finished || !done()) return;
            *finished = true;
            QFNotificationCenter::defaultCenter()->removeObserver(*token);
            *token = nullptr;
        });
}

}  // namespace

// Writes the time as both name and content: "Dec29 9:05:01.250" goes into
// "/tmp/TvControllerAppPPT-Dec29 9:05:01.250" below the resolved root. Failures are logged and
// returned as false.
bool TRMTWritePerformanceTestStartTime(const std::string &formatted) {
    const std::string path = platform::paths::resolve(std::string(kTRMTPerformanceTestFilePrefix) + formatted);
    platform::paths::makeDirectories(platform::paths::resolve("/tmp"), 01777);
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_TRUNC
    // clears an earlier file of the same name so no old bytes remain behind the new ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        pptLog().error("Cannot write %s", path);
        return false;
    }
    size_t done = 0;
    while (done < formatted.size()) {
        // write may take fewer bytes than asked, so each round goes on from the count already
        // written. An error or a zero result ends the loop, and the comparison after the close
        // then reports the short file.
        const ssize_t n = ::write(fd, formatted.data() + done, formatted.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done == formatted.size()) return true;
    pptLog().error("Cannot write %s", path);
    return false;
}

bool TRMTApplication::runTestOptions(const std::string &name, const Id &options) {
    // The hooks connect to players and send them commands: only for the harness.
    if (!UIApplication::_testHooksEnabled()) {
        pptLog().error("Test hooks are off; not running %s", name);
        return false;
    }
    // The callbacks hold the application weakly, so a test still waiting does not keep it alive;
    // if it is gone when they run, they do nothing.
    std::weak_ptr<TRMTApplication> weak = selfOf(this);
    if (name == "ScrollDiscoveryView" || name == "ScrollEditView") {
        runScrollTest(name, options);
    } else if (name == "TestReconnect") {
        send<void(bool)>(_controlViewController(), "_reconnectWithZoom:"_sel, true);
        startedTest(name);
        // The command and the finish both wait for the control screen to appear. Sent earlier, the
        // command could find no control screen on top and be dropped silently.
        _waitForConnectionWithCompletion([weak, name] {
            auto self = weak.lock();
            if (!self) return;
            self->_sendControlCommand();
            self->finishedTest(name);
        });
    } else if (name == "TestReconnectAndControl") {
        runReconnectAndControl(name);
    } else if (name == "TestDiscoveryConnection") {
        // Started before the search, so the time covers discovery, connection and the first
        // command. The two waits are nested because selecting a row makes sense only once a device
        // is available.
        startedTest(name);
        _performBlockAfterDiscoveringFirstDevice([weak, name] {
            auto self = weak.lock();
            if (!self) return;
            self->_connectToFirstDeviceWithCompletion([weak, name] {
                auto self = weak.lock();
                if (!self) return;
                self->_sendControlCommand();
                self->finishedTest(name);
            });
        });
    }
    // Reached for unknown names too, so true means the hooks are on and does not confirm that a
    // test started.
    return true;
}

void TRMTApplication::runScrollTest(const std::string &name, const Id &options) {
    std::weak_ptr<TRMTApplication> weak = selfOf(this);
    const int64_t iterations = integerOption(options, "iterations"), offset = integerOption(options, "offset");
    // The discovery screen is looked up when the delay ends, not when the test is requested; if it
    // or the application is gone by then, nothing scrolls.
    auto scroll = [weak, name, iterations, offset] {
        auto self = weak.lock();
        auto discovery = self ? platform::runtime::cast<TRUDiscoveryViewController>(self->_discoveryViewController()) : nullptr;
        if (!discovery) return;
        send<void(std::string, int64_t, int64_t)>(discovery->tableView(), "_performScrollTest:iterations:delta:"_sel, name,
                                                  iterations, offset);
    };
    auto main = platform::dispatch::Queue::main();
    if (name == "ScrollDiscoveryView") {
        main->after(std::chrono::seconds(2), scroll);
        return;
    }
    // The edit test has two stages: at 2 s the edit press is queued, and the scroll follows 2 s
    // later, about 4 s after the request. The second delay is set inside the first block so that
    // it counts from there and leaves the table time to enter editing.
    main->after(std::chrono::seconds(2), [weak, main, scroll] {
        auto self = weak.lock();
        if (!self) return;
        // The edit press comes on a later turn, as a zero-delay perform would.
        main->async([weak] {
            auto self = weak.lock();
            if (Id discovery = self ? self->_discoveryViewController() : nullptr)
                send<void(Id)>(discovery, "_handleOrbEdit:"_sel, nullptr);
        });
        main->after(std::chrono::seconds(2), scroll);
    });
}

// Reconnects, waits for the control screen, sends one command, writes the start time on a
// background queue and returns to the main queue to report. The timing comes from the file, so
// started and finished are reported back to back at the end.
void TRMTApplication::runReconnectAndControl(const std::string &name) {
    auto formatter = std::make_shared<QFDateFormatter>();
    formatter->setDateFormat(kTRMTPerformanceTestDateFormat);
    send<void(bool)>(_controlViewController(), "_reconnectWithZoom:"_sel, true);
    // The time is taken right after the reconnect request and kept; formatting it later, in the
    // completion, does not move it.
    Id start = currentDate();
    std::weak_ptr<TRMTApplication> weak = selfOf(this);
    _waitForConnectionWithCompletion([weak, name, formatter, start] {
        auto self = weak.lock();
        if (!self) return;
        self->_sendControlCommand();
        const std::string formatted = formatter->stringFromDate(start);
        // The text is formatted before the hop and captured by value, so the background work
        // touches neither the formatter nor the application.
        platform::dispatch::Queue::global()->async([weak, name, formatted] {
            TRMTWritePerformanceTestStartTime(formatted);
            platform::dispatch::Queue::main()->async([weak, name] {
                auto self = weak.lock();
                if (!self) return;
                self->startedTest(name);
                self->finishedTest(name);
            });
        });
    });
}

// Waits for the next appearance of a control screen: one already showing does not count. The
// handler returns true at once, so the completion runs a single time and the registration ends.
void TRMTApplication::_waitForConnectionWithCompletion(const std::function<void()> &completion) {
    observeUntil(TRUControlSessionViewControllerDidAppear, [completion] {
        if (completion) completion();
        return true;
    });
}

void TRMTApplication::_performBlockAfterDiscoveringFirstDevice(const std::function<void()> &block) {
    std::weak_ptr<TRMTApplication> weak = selfOf(this);
    // Shared by the observer and the direct call below, so the block runs once, whichever of them
    // finds the device first.
    auto ran = std::make_shared<bool>(false);
    auto check = [weak, block, ran] {
        auto self = weak.lock();
        // Returning the flag lets the observer end after the direct call has done the work: if a
        // device was listed already, the next update gets true here and drops its registration
        // without running the block again.
        if (*ran || !self || !send<bool>(self, "_hasDiscoveredAtLeastOneDevice"_sel)) return *ran;
        *ran = true;
        if (block) block();
        return true;
    };
    // Registering comes before the direct check, so an update cannot fall unnoticed between the
    // two.
    observeUntil(TRUDiscoveryViewControllerDidUpdateAvailableServices, check);
    // Once now as well: the device may be listed already.
    check();
}

// Reads availability from the table's cells, row by row in section 0, and stops at the first
// available service. Rows whose cell is null, of another type or without a service are passed
// over; no discovery screen gives false.
bool TRMTApplication::_hasDiscoveredAtLeastOneDevice() const {
    auto discovery = platform::runtime::cast<TRUDiscoveryViewController>(_discoveryViewController());
    if (!discovery) return false;
    auto table = discovery->tableView();
    const int64_t rows = table->numberOfRowsInSection(0);
    for (int64_t row = 0; row < rows; ++row) {
        auto cell = platform::runtime::cast<TRUDiscoveryCell>(
            table->cellForRowAtIndexPath(QFIndexPath::indexPathForRowInSection(row, 0)));
        if (cell && cell->service() && cell->service()->isAvailable()) return true;
    }
    return false;
}

// Opens row 0, whatever service it shows. Without a discovery screen or any row it returns early,
// and the completion is then never called.
void TRMTApplication::_connectToFirstDeviceWithCompletion(const std::function<void()> &completion) {
    auto discovery = platform::runtime::cast<TRUDiscoveryViewController>(_discoveryViewController());
    if (!discovery) return;
    auto table = discovery->tableView();
    if (table->numberOfRowsInSection(0) < 1) return;
    // The wait is set up before the row is selected, so the appearance that the selection brings
    // about cannot be missed.
    _waitForConnectionWithCompletion(completion);
    Id delegate = table->delegate();
    // The selection goes through the table's delegate, the same method a tap reaches, so the
    // connection takes the ordinary path.
    if (delegate && platform::runtime::respondsToSelector(delegate, "tableView:didSelectRowAtIndexPath:"_sel))
        send<void(Id, Id)>(delegate, "tableView:didSelectRowAtIndexPath:"_sel, Id(table),
                           Id(QFIndexPath::indexPathForRowInSection(0, 0)));
}

// Sends one touch move, direction 1 and repeat count 0, to the session of the top screen; if that
// is no control screen or has no session, it does nothing and reports nothing.
void TRMTApplication::_sendControlCommand() {
    auto navigation = platform::runtime::cast<UINavigationController>(_navigationController());
    auto top = navigation ? platform::runtime::cast<TRUControlSessionViewController>(navigation->topViewController()) : nullptr;
    if (auto session = top ? top->controlSession() : nullptr) session->sendTouchMoveWithDirectionRepeatCount(1, 0);
}

}  // namespace media
