// The newer sensor's plug-in takes each report kind only at its exact
// length, copies it, and hands it to the controller on the primary queue.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "heartrate/plugin/ambrel/ambrel_ferrox_controller.h"
#include "heartrate/plugin/entry/ferrox_plugin.h"
#include "heartrate/plugin/link/log_channels.h"
#include "platform/log/log.h"
#include "platform/sensor/ferrox_device.h"
#include "platform/sensor/sensor_hid.h"
#include "tests/support/test_support.h"

namespace heartrate {
namespace {

// What reached the controller, by operation.
class RecordingController : public AmbrelFerroxController {
  public:
    // The number is how many bytes take copies from the pointer, since the operation is told no
    // length. It has to match the length the plug-in accepts for that kind: a larger one would
    // read past the report, a smaller one would leave its tail unchecked.
    void processHALPacket(const uint8_t *p) override { take("HAL", p, 378); }
    void processHeartRatePacket(const uint8_t *p) override { take("HR", p, 37); }
    void processAlgsShortDebugPacket(const uint8_t *p) override { take("short debug", p, 34); }
    void processAlgsLongDebugPacket(const uint8_t *p) override { take("long debug", p, 534); }
    void processQuorlitePacket(const uint8_t *p) override { take("quorlite", p, 28); }
    void processTachogramStatsPacket(const uint8_t *p) override { take("tachogram stats", p, 50); }
    void processTachogramPulsePacket(const uint8_t *p) override { take("tachogram pulse", p, 34); }
    void processGreenEscalationPacket(const uint8_t *p) override { take("escalation", p, 16); }
    void processGreenDeescalationPacket(const uint8_t *p) override { take("de-escalation", p, 16); }
    void processBgTachResetPacket(const uint8_t *p) override { take("bg tach reset", p, 16); }
    void processBghrWalkingLogPacket(const uint8_t *p) override { take("walking log", p, 24); }
    void processAlgsModeSwitchPacket(const uint8_t *p) override { take("mode switch", p, 11); }
    void processQuorliteLogPacket(const uint8_t *p) override { take("quorlite log", p, 21); }

    // Filled on the primary queue without a lock. Read or clear it only once the queue has
    // drained, as the fixture's taken() makes sure.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> taken;

    // Whether `count` reports have come, waiting up to the timeout for them.
    bool waitForCount(size_t count, std::chrono::seconds timeout = std::chrono::seconds(10)) {
        // The count runs from the controller's creation and clearing the record does not reset it,
        // so callers pass the total sent so far, not the size of the latest burst.
        std::unique_lock lock(countMutex_);
        return counted_.wait_for(lock, timeout, [&] { return count_ >= count; });
    }

  private:
    void take(const char *what, const uint8_t *p, size_t n) {
        // The record is added before the count goes up, so once waitForCount sees a count, that
        // many reports are already in the list.
        taken.emplace_back(what, std::vector<uint8_t>(p, p + n));
        std::lock_guard lock(countMutex_);
        ++count_;
        counted_.notify_all();
    }

    std::mutex countMutex_;
    std::condition_variable counted_;
    size_t count_ = 0;
};

class AmbrelPlugInTest : public ::testing::Test {
  protected:
    // The log's stderr output is off because the tests provoke errors on purpose; they look at
    // what the memory sink caught instead. TearDown turns it on again for whatever runs next in
    // the process.
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        plugin = std::make_shared<AmbrelFerroxPlugIn>();
        plugin->attachToDevice(nullptr, nullptr, queue);
        plugin->setAmbrelControllerForTesting(controller);
    }
    void TearDown() override { platform::log::setStderrEnabled(true); }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> taken() {
        // An empty block on a serial queue returns only after the work queued before it, so the
        // list can then be copied without a lock. Do not call this while the queue is suspended:
        // the block could not run and the test would hang.
        queue->sync([] {});
        return controller->taken;
    }

    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("test.ambrel.primary");
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::shared_ptr<AmbrelFerroxPlugIn> plugin;
    platform::log::MemorySink sink;
};

using Op = void (AmbrelFerroxPlugIn::*)(const uint8_t *, size_t);

TEST_F(AmbrelPlugInTest, EveryKindAtItsLengthOneShortAndOneLong) {
    struct Row {
        Op op;
        size_t length;
        const char *taken;
        const char *error;
    };
    // The lengths are written out as numbers, not taken from the record types, so a change in a
    // record's size shows up here as a failure.
    const Row rows[] = {
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxHALPacketOfLength, 378, "HAL", "received a Ferrox HAL packet of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxHRPacketOfLength, 37, "HR", "received an HR input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxQuorlitePacketOfLength, 28, "quorlite",
         "received a quorlite input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramStatsPacketOfLength, 50, "tachogram stats",
         "received a tachogram stats input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramPulsePacketOfLength, 34, "tachogram pulse",
         "received a tachogram pulse input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxGreenEscalationPacketOfLength, 16, "escalation",
         "received an escalation input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxGreenDeescalationPacketOfLength, 16, "de-escalation",
         "received de-escalation input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxBgTachResetPacketOfLength, 16, "bg tach reset",
         "received a background tachogram reset input report of the wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxBghrWalkingLogPacketOfLength, 24, "walking log",
         "received a bghr-walking logging input report of wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxAlgsModeSwitchPacketOfLength, 11, "mode switch",
         "received an algs mode switch input report of wrong size"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxQuorliteLogPacketOfLength, 21, "quorlite log",
         "received a quorlite log input report of wrong size"},
    };
    // Larger than the longest length tried, 379 for a HAL packet one byte too long, so even the
    // oversized reports lie wholly within real memory.
    std::vector<uint8_t> buffer(600, 0x33);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.taken);
        controller->taken.clear();
        sink.clear();
        // For the HR row this sends 36 and then 38 bytes. Neither may reach the controller, and
        // each must log the row's error once with its own numbers, "(36 instead of 37)" and "(38
        // instead of 37)".
        for (size_t n : {r.length - 1, r.length + 1}) ((*plugin).*r.op)(buffer.data(), n);
        EXPECT_TRUE(taken().empty());
        EXPECT_EQ(sink.count(r.error), 2u);
        EXPECT_EQ(sink.count("(" + std::to_string(r.length - 1) + " instead of " + std::to_string(r.length) + ")"), 1u);
        EXPECT_EQ(sink.count("(" + std::to_string(r.length + 1) + " instead of " + std::to_string(r.length) + ")"), 1u);
        ((*plugin).*r.op)(buffer.data(), r.length);
        auto t = taken();
        // An assertion rather than an expectation, because the next line indexes the first
        // element.
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].first, r.taken);
    }
}

// Unlike the other kinds, a debug report that does not fit is dropped without an error. The sink
// is not cleared between cases, so the check at the end covers all of them together.
TEST_F(AmbrelPlugInTest, DebugReportsByIdentifierAndLengthWithoutALog) {
    struct Case {
        uint8_t firstByte;
        uint32_t id;
        size_t length;
        const char *taken;  // nullptr: dropped
    };
    // Identifier and length must agree: 0x91 goes with 34 bytes and 0x90 with 534, and the swapped
    // pairs are dropped. The fifth case has a fitting identifier and length, but its first byte is
    // 0x91 where the identifier says 0x90. The last two try an empty report and an identifier that
    // is neither of the two.
    const Case cases[] = {
        {0x91, 0x91, 34, "short debug"}, {0x90, 0x90, 534, "long debug"}, {0x90, 0x90, 34, nullptr},
        {0x91, 0x91, 534, nullptr},      {0x91, 0x90, 534, nullptr},      {0x91, 0x91, 0, nullptr},
        {0x92, 0x92, 34, nullptr},
    };
    std::vector<uint8_t> buffer(600, 0);
    for (const Case &c : cases) {
        controller->taken.clear();
        buffer[0] = c.firstByte;
        plugin->aeAmbrelFerroxAlgsDebugPacketReportIDOfLength(buffer.data(), c.id, c.length);
        auto t = taken();
        if (c.taken) {
            ASSERT_EQ(t.size(), 1u);
            EXPECT_EQ(t[0].first, c.taken);
        } else {
            EXPECT_TRUE(t.empty()) << int(c.id) << " " << c.length;
        }
    }
    // The plug-in's own records: the process's other clients may log theirs.
    for (const auto &r : sink.records())
        if (r.subsystem == kPlugInLogSubsystem) {
            EXPECT_NE(r.level, platform::log::Level::Error) << r.message;
        }
}

TEST_F(AmbrelPlugInTest, AReportIsCopiedBeforeTheDeviceReusesItsBuffer) {
    std::vector<uint8_t> buffer(37, 0x11);
    // With the queue held, both reports are still waiting when the buffer is overwritten. Had only
    // the pointer been kept, the first would arrive as 0x99 bytes as well.
    queue->suspend();
    plugin->aeAmbrelFerroxHRPacketOfLength(buffer.data(), buffer.size());
    std::fill(buffer.begin(), buffer.end(), 0x99);
    plugin->aeAmbrelFerroxHRPacketOfLength(buffer.data(), buffer.size());
    queue->resume();
    auto t = taken();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].second, std::vector<uint8_t>(37, 0x11));
    EXPECT_EQ(t[1].second, std::vector<uint8_t>(37, 0x99));
}


TEST_F(AmbrelPlugInTest, ABurstOfMixedKindsReachesTheControllerInOrderEachIntact) {
    struct Item {
        Op op;
        size_t length;
        const char *taken;  // nullptr: the wrong size, dropped
    };
    const Item burst[] = {
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramPulsePacketOfLength, 34, "tachogram pulse"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramStatsPacketOfLength, 50, "tachogram stats"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxHALPacketOfLength, 378, "HAL"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxAlgsModeSwitchPacketOfLength, 11, "mode switch"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramStatsPacketOfLength, 49, nullptr},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxQuorliteLogPacketOfLength, 21, "quorlite log"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxHRPacketOfLength, 37, "HR"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxGreenEscalationPacketOfLength, 16, "escalation"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxBghrWalkingLogPacketOfLength, 24, "walking log"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramPulsePacketOfLength, 34, "tachogram pulse"},
    };
    // Each report's bytes tell it apart: its place in the burst, then a count.
    auto bytesOf = [](size_t place, size_t length) {
        std::vector<uint8_t> b(length);
        // The sum wraps at 256, but 31 is odd, so the 30 places of the three rounds all begin with
        // different bytes: place 1 begins with 31, and place 9 with 279 - 256 = 23. A swapped or
        // repeated report therefore shows even between two of the same kind.
        for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(place * 31 + i);
        return b;
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    // The whole first round piles up behind the suspended queue and is taken in one go after the
    // resume.
    queue->suspend();
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < std::size(burst); ++i) {
            const size_t place = size_t(round) * std::size(burst) + i;
            std::vector<uint8_t> b = bytesOf(place, burst[i].length);
            // The member pointer first: g++ 12's bounds check of burst[i]
            // within the call through it reads a stray index.
            const Op op = burst[i].op;
            ((*plugin).*op)(b.data(), b.size());
            // The 49-byte statistics report uses up a place but is not expected, so nine of each
            // round's ten reports arrive, 27 in all. The bytes are saved here, before the buffer
            // is overwritten below.
            if (burst[i].taken) expected.emplace_back(burst[i].taken, b);
            std::fill(b.begin(), b.end(), 0xEE);  // the device reuses its buffer
        }
        // Later rounds come while the first drain runs, and after it.
        if (round == 0) queue->resume();
        // Drains the queue, so the third round starts with it idle, where the second could meet it
        // still at work.
        if (round == 1) queue->sync([] {});
    }
    EXPECT_EQ(taken(), expected);
}

// Long runs of reports, each run begun at a different place of the copies'
// buffer by a lead-in of short reports: every report reaches the controller
// whole and in order, those that waited for the queue and those that came
// while it took them.
TEST_F(AmbrelPlugInTest, LongRunsFromManyStartsReachTheControllerWholeAndInOrder) {
    struct Item {
        Op op;
        size_t length;
        const char *taken;
    };
    const Item leadIn{&AmbrelFerroxPlugIn::aeAmbrelFerroxAlgsModeSwitchPacketOfLength, 11, "mode switch"};
    const Item hr{&AmbrelFerroxPlugIn::aeAmbrelFerroxHRPacketOfLength, 37, "HR"};
    const Item mix[] = {
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramPulsePacketOfLength, 34, "tachogram pulse"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxTachogramStatsPacketOfLength, 50, "tachogram stats"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxHALPacketOfLength, 378, "HAL"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxQuorliteLogPacketOfLength, 21, "quorlite log"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxBghrWalkingLogPacketOfLength, 24, "walking log"},
        {&AmbrelFerroxPlugIn::aeAmbrelFerroxGreenEscalationPacketOfLength, 16, "escalation"},
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    size_t place = 0;
    auto send = [&](const Item &item) {
        std::vector<uint8_t> b(item.length);
        // The term place / 251 keeps the pattern from repeating every 256 reports: place 0 begins
        // with 0, and place 256 with 1792 + 1, which wraps to 1. The place is not reset between
        // runs, so a run's bytes differ from those of the run before.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(place * 7 + i * 13 + place / 251);
        ++place;
        ((*plugin).*item.op)(b.data(), b.size());
        expected.emplace_back(item.taken, b);
    };
    // One run is 500 + 60 * 6 = 860 reports, or 49,880 bytes of report data, with lengths from 16
    // to 378 bytes in the mixed part.
    auto sendRun = [&] {
        for (int i = 0; i < 500; ++i) send(hr);
        for (int i = 0; i < 60; ++i)
            for (const Item &item : mix) send(item);
    };
    // Each further lead-in report shifts what follows by 11 bytes of report data, so the last pass
    // puts 37 * 11 = 407 bytes ahead of the first HR report.
    for (int lead = 0; lead < 38; ++lead) {
        SCOPED_TRACE(lead);
        controller->taken.clear();
        expected.clear();
        // The lead-in and first run wait in full while the queue is held; the second run is sent
        // after the resume, while the queue may still be taking the first.
        queue->suspend();
        for (int i = 0; i < lead; ++i) send(leadIn);
        sendRun();
        queue->resume();
        sendRun();
        const auto t = taken();
        ASSERT_EQ(t.size(), expected.size());
        // Compared one by one and stopped at the first mismatch, which names the report; comparing
        // whole lists would print thousands of bytes.
        for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], expected[i]) << "report " << i;
    }
}

// Bursts of every length, each last report alone with nothing after it,
// while the queue takes the earlier ones and lets go: every report reaches
// the controller without another to follow it, whole and in order.
TEST_F(AmbrelPlugInTest, TheLastReportOfEveryBurstArrivesWithoutAnotherAfterIt) {
    // The fixed seed repeats the same burst lengths and pauses on every run with the same library;
    // how the threads interleave still varies.
    std::mt19937 rng(44);
    std::uniform_int_distribution<int> burstLength(1, 40);
    std::uniform_int_distribution<int> pause(0, 2000);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    size_t sent = 0;
    for (int round = 0; round < 2000; ++round) {
        const int n = burstLength(rng);
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> b(34);
            for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(sent * 5 + j);
            plugin->aeAmbrelFerroxTachogramPulsePacketOfLength(b.data(), b.size());
            expected.emplace_back("tachogram pulse", std::move(b));
            ++sent;
            // Reports a little apart, so the queue often finds none and lets
            // go just as the next one comes.
            for (int spin = pause(rng); spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        // Waits on the controller's count and not on the queue, since a sync would itself put work
        // on the queue and could hide a last report left lying. The count is the total over all
        // rounds, and a stranded report fails its round after ten seconds.
        ASSERT_TRUE(controller->waitForCount(sent)) << "round " << round << ": " << sent << " sent";
    }
    const auto t = taken();
    ASSERT_EQ(t.size(), expected.size());
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], expected[i]) << "report " << i;
}

// The device holds the plug-in's report delegate itself; the plug-in it
// holds only weakly: a report already on its way keeps the plug-in until it
// is handed on, and once the plug-in is gone its device's reports go nowhere.
TEST_F(AmbrelPlugInTest, TheDeviceHoldsThePlugInsReportDelegateButNotThePlugIn) {
    auto device = std::make_shared<platform::sensor::AEAmbrelFerroxDevice>();
    device->setRetainedInputDelegate(plugin->reportDelegate());
    std::vector<uint8_t> hr(37, 0x21);
    // The device is handed only bytes and a length, so the first byte has to name the report's
    // kind.
    hr[0] = platform::sensor::kReportHeartRate;
    device->handleInputReport(hr.data(), hr.size());
    ASSERT_EQ(taken().size(), 1u);

    // Holding the queue keeps the second report under way while the test gives up its own
    // reference; the plug-in must then live on through the waiting report alone.
    queue->suspend();
    device->handleInputReport(hr.data(), hr.size());
    std::weak_ptr<AmbrelFerroxPlugIn> gone = plugin;
    plugin.reset();
    EXPECT_FALSE(gone.expired());
    queue->resume();
    ASSERT_EQ(taken().size(), 2u);
    // Polled, because the last reference may be let go slightly after the report was recorded.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return gone.expired(); }));

    // The delegate is still held by the device, so this call reaches a live object that no longer
    // finds its plug-in. The fixture keeps the controller, so the count can still be read, and it
    // must stay at two.
    device->handleInputReport(hr.data(), hr.size());
    EXPECT_EQ(taken().size(), 2u);
}

}  // namespace
}  // namespace heartrate
