// The plug-in loop's own cost: 20 test plug-ins that answer true at once,
// each run in its runner process as a migration runs them, against
// starting and reaping 20 runners that load nothing, in the same run:
// run_over_spawn. And the roll-back client's rotating log against plain
// writes (rdlog_over_write, below), and PhotoLibraryMover's camera-roll
// step against plain renames (photos_over_rename, below).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/timed_loop.h"
#include "platform/dispatch/group.h"
#include "platform/migration/migration_environment.h"
#include "platform/migration/runner.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "software/migration/data_migration_plugin.h"
#include "platform/medialib/photo_files.h"
#include "software/migration/plugins/PhotoLibraryMover/photo_library_mover.h"
#include "software/migration/plugins/ReplayStateMover/rd_log.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;
constexpr int kPlugins = 20;

// Lays out kPlugins bundles under a temporary root and a plug-in object for each. The benchmarks
// reach it through Run::rig(), so the files are not made again for each iteration.
struct Rig {
    corvel::testing::TempRoot root;
    std::vector<std::shared_ptr<software::DataMigrationPlugin>> plugins;
    std::string missing;
    Rig() {
        // Set before anything else in the rig, so the variable is in place before the first runner
        // is started.
        setenv(platform::migration::kRunnerPathVariable, PLUGINSHIFTRUNNER_PATH, 1);
        const std::string folder = root.resolve(platform::migration::kPluginDirectory);
        fs::create_directories(root.resolve("/var/tmp"));
        for (int i = 0; i < kPlugins; ++i) {
            // The name has to agree in four places: bundle folder, executable, Info.plist and
            // identifier. For i = 3 that is Bench3.migrator, holding a file Bench3, with the
            // identifier com.ovrin.bench.Bench3.
            const std::string name = "Bench" + std::to_string(i);
            const std::string bundle = folder + "/" + name + ".migrator";
            fs::create_directories(bundle);
            // All bundles hold the same test binary; what they do is chosen by the behaviour key
            // in the property list below.
            fs::copy_file(TEST_MIGRATOR_PATH, bundle + "/" + name, fs::copy_options::overwrite_existing);
            platform::plist::writeFileAtomically(
                bundle + "/Info.plist",
                Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.ovrin.bench." + name)},
                                        {"CFBundleExecutable", Value(name)},
                                        {"PrincipalClass", Value("TestMigrator")},
                                        {"MigrationTestBehaviour", Value("instant")}}),
                platform::plist::Format::Xml);
            auto rep = std::make_shared<software::DMPluginRep>(
                software::DMPluginRep{name + ".migrator", "com.ovrin.bench." + name, bundle});
            plugins.push_back(software::DataMigrationPlugin::initWithIdentifierFileSystemRepIsUserAgnostic(
                "com.ovrin.bench." + name, rep, false));
        }
        // This path is never created, so a runner sent there has no plug-in to load and its cost
        // is that of the process and the exchange.
        missing = folder + "/Missing.migrator";
    }
};

using Run = corvel::bench::RigRun<Rig>;

// A runner started, handed a bundle that is not there, answered, reaped.
void BM_SpawnAndReapRaw(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        for (int i = 0; i < kPlugins; ++i) {
            auto c = platform::migration::RunnerConnection::create();
            if (!c) return false;
            // Starts at 0, so the wait below blocks until the reply handler signals. The handler
            // holds the semaphore by reference, and waiting keeps it in scope until then. The
            // answer itself is ignored, as a missing bundle is expected to fail.
            platform::dispatch::Semaphore done(0);
            c->runPluginAtPathWithContext(r.missing, {}, nullptr,
                                          [&](bool, const std::optional<platform::Error> &) { done.signal(); });
            done.wait();
            // Ends the connection before the next one is created, so the runners follow one
            // another as the plug-ins do.
            c->invalidate();
        }
        return true;
    };
    // Kept under the name "spawn", the same name BM_RunTwentyPlugins gives for its ratio. The two
    // strings must stay equal.
    Run::baseline(state, once, "a runner did not start", "spawn");
}

void BM_RunTwentyPlugins(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        // The call's result tests true when there is an error, so a true value here means failure
        // and ends the round.
        for (auto &p : r.plugins)
            if (p->performMigrationWithContext({})) return false;
        return true;
    };
    Run::againstBaseline(state, once, "a plug-in did not succeed", "run_over_spawn", "spawn");
}

// Benchmarks run in the order they are registered, so the baseline has to come before the
// benchmark that is divided by it. The same holds for the two pairs further down.
BENCHMARK(BM_SpawnAndReapRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunTwentyPlugins)->Unit(benchmark::kMillisecond);

// The roll-back client's log: 100,000 messages through the rotating files
// (rotation and compression included) against the same lines written with
// write(2) to one file, in the same run: rdlog_over_write.
constexpr int kLogMessages = 100000;

// Both log benchmarks build their text here, so each pays the same formatting cost and the ratio
// is about the writing.
std::string logLine(int i) { return platform::format("backstepd bench message %d of the rotating log, %s", i, "padding"); }

void BM_WriteLinesRaw(benchmark::State &state) {
    Rig &r = Run::rig();
    const std::string path = r.root.path() + "/raw.log";
    auto once = [&] {
        // O_TRUNC empties the file at each iteration, so it does not grow from one to the next.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = true;
        // Stops at the first failed write. A short write counts as failure too, because the length
        // written must equal the line's.
        for (int i = 0; i < kLogMessages && ok; ++i) {
            const std::string line = logLine(i) + "\n";
            ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        }
        ::close(fd);
        return ok;
    };
    Run::baseline(state, once, "the raw file could not be written", "write");
}

void BM_RDLogMessages(benchmark::State &state) {
    Rig &r = Run::rig();
    software::initialize_logging("com.ovrin.bench.rdlog");
    // Level 5 is also the level the messages below are logged at; change the two together.
    platform::prefs::setValue("com.ovrin.bench.rdlog", software::kRDLogLevelKey, Value(int64_t(5)));
    auto once = [&] {
        // The line goes in as an argument of "%@" and not as the format, so nothing in it is read
        // as a format specifier.
        for (int i = 0; i < kLogMessages; ++i) software::_RDLog(5, "%@", logLine(i));
        // Waiting here puts the compressions inside the timed iteration. Without it the loop could
        // end with work still outstanding, and the ratio would come out too low.
        return software::RDWaitForCompressions(60000);
    };
    auto seconds = corvel::bench::secondsPerIteration(state, once, "a compression did not end");
    std::error_code ec;
    // Cleared away after the timing; a failed removal is ignored through the error code and does
    // not throw.
    fs::remove_all(r.root.resolve(software::kRDLogDirectory), ec);
    Run::ratio(state, "rdlog_over_write", seconds, "write");
}

BENCHMARK(BM_WriteLinesRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RDLogMessages)->Unit(benchmark::kMillisecond);

// PhotoLibraryMover's camera-roll step over 5,000 file groups (a photo and
// its thumbnail where the old layout kept it; classification, done when the
// plug-in is made, is not timed) against a plain loop renaming the same
// 5,000 thumbnails into the metadata folder, in the same run:
// photos_over_rename.
constexpr int kFileGroups = 5000;

// Pads the number to four digits, so the stems run from IMG_0000 to IMG_4999 for 5,000 groups.
std::string groupStem(int i) { return platform::format("IMG_%04d", i); }

// A fresh camera roll; false when it cannot be made.
bool makeCameraRoll(bool withPhotos) {
    std::error_code ec;
    // Starts from nothing, because the iteration before has moved its files into the metadata
    // folder.
    fs::remove_all(platform::medialib::mediaDirectory(), ec);
    const std::string folder = software::PhotoLibraryMoverUpgradeshiftd::cameraFolder() + "/100OVRIN";
    fs::create_directories(folder, ec);
    // rename(2) does not create directories, so the raw loop needs its target folder to exist
    // beforehand.
    fs::create_directories(platform::medialib::photoDataDirectory() + "/Metadata/DCIM/100OVRIN", ec);
    for (int i = 0; i < kFileGroups; ++i) {
        for (const char *ext : {".THM", ".JPG"}) {
            // The raw loop moves thumbnails alone, so it gets 5,000 files; the plug-in's step gets
            // photos as well, 10,000 in all.
            if (!withPhotos && std::string(ext) == ".JPG") continue;
            // The files stay empty, as a rename does not depend on their content. If the folder
            // above could not be made, the first open fails and the function returns false.
            const int fd = ::open((folder + "/" + groupStem(i) + ext).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return false;
            ::close(fd);
        }
    }
    return true;
}

// timed is called once per iteration with the timer paused, after the files are in place, and
// returns the callable that is measured. Setup therefore goes in the outer function and the work
// in the inner one. The result is the mean in seconds, or nothing once the benchmark has been
// marked as failed.
template <class Timed>
std::optional<double> timedSeconds(benchmark::State &state, bool withPhotos, Timed timed) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!makeCameraRoll(withPhotos)) {
            state.SkipWithError("the camera roll could not be made");
            return std::nullopt;
        }
        auto run = timed();
        state.ResumeTiming();
        // A clock of its own beside the benchmark's timer, since the mean has to be handed back to
        // the caller for the ratio.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = run();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            state.SkipWithError("the step failed");
            return std::nullopt;
        }
    }
    return total / static_cast<double>(state.iterations());
}

void BM_RenameThumbnailsRaw(benchmark::State &state) {
    // Called only so that the rig and its temporary root exist before makeCameraRoll clears the
    // media directory.
    Run::rig();
    auto seconds = timedSeconds(state, false, [] {
        return [] {
            const std::string folder = software::PhotoLibraryMoverUpgradeshiftd::cameraFolder() + "/100OVRIN";
            const std::string metadata = platform::medialib::photoDataDirectory() + "/Metadata/DCIM/100OVRIN";
            for (int i = 0; i < kFileGroups; ++i)
                if (::rename((folder + "/" + groupStem(i) + ".THM").c_str(),
                             (metadata + "/" + groupStem(i) + ".THM").c_str()) != 0)
                    return false;
            return true;
        };
    });
    // A failed run keeps no baseline, so no ratio is built on a broken measurement.
    if (seconds) Run::keepBaseline(*seconds, "rename");
}

void BM_PhotosCameraRollStep(benchmark::State &state) {
    Run::rig();
    // Held outside the lambdas because the measured one uses it by reference after the outer one
    // has returned. Each new mover replaces the last while the timer is paused, so tearing down
    // the old one is not counted.
    std::unique_ptr<software::PhotoLibraryMoverUpgradeshiftd> mover;
    auto seconds = timedSeconds(state, true, [&] {
        mover = std::make_unique<software::PhotoLibraryMoverUpgradeshiftd>();
        // The group count is checked first: a photo and its thumbnail form one group, so 10,000
        // files must give 5,000. A mover that found fewer would have less to do and look faster
        // than it is.
        return [&] { return mover->_fileGroupsToMigrate().size() == kFileGroups && mover->_migrateCameraRollFiles(); };
    });
    Run::ratio(state, "photos_over_rename", seconds, "rename");
}

// Three iterations are fixed because each one first creates thousands of files: 15,000 in all for
// the raw loop and 30,000 for the plug-in's step.
BENCHMARK(BM_RenameThumbnailsRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PhotosCameraRollStep)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv) { return Run::main(argc, argv); }
