// osrefreshcleaner's work in process: the boot-instance check, the clean-up
// of prepared updates (what is spared and what goes), demoted apps, and the
// NVRAM clean-up with a refused delete.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libintl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/appregistry/demoted_restore.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/telephony/postponement_ticket.h"
#include "platform/value/plist.h"
#include "software/update/cleaner_service.h"
#include "software/update/last_update_result.h"
#include "software/update/nvram_store.h"
#include "software/update/program_runner.h"
#include "software/update/update_checkpoints.h"
#include "tests/support/test_support.h"

namespace {

using namespace software::update;
using platform::Value;
namespace fs = std::filesystem;
using corvel::testing::readFile;

Value bytes(const std::string &s) { return Value(platform::Bytes(s.begin(), s.end())); }

class CleanerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        set_nvram_store(store_);
        set_update_log_copier([this](const std::string &line) {
            std::lock_guard lock(mutex_);
            log_ += line;
        });
        fs::create_directories(root_.resolve(kUpdateStagingDirectory));
    }
    void TearDown() override {
        set_update_log_copier(nullptr);
        set_nvram_store(nullptr);
    }
    void facts(const Value::Dictionary &answers) {
        fs::create_directories(fs::path(platform::devicefacts::factsFilePath()).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(), Value(answers),
                                                         platform::plist::Format::Xml));
    }
    void write(const std::string &devicePath, const std::string &text) {
        fs::create_directories(fs::path(root_.resolve(devicePath)).parent_path());
        ASSERT_TRUE(platform::paths::writeFileWhole(root_.resolve(devicePath), text));
    }
    void writePlist(const std::string &devicePath, const Value::Dictionary &d) {
        fs::create_directories(fs::path(root_.resolve(devicePath)).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(devicePath), Value(d), platform::plist::Format::Xml));
    }
    bool exists(const std::string &devicePath) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(root_.resolve(devicePath), ec));
    }
    bool logged(const std::string &what) {
        std::lock_guard lock(mutex_);
        return log_.find(what) != std::string::npos;
    }
    void clearLog() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<MemoryNvramStore> store_ = std::make_shared<MemoryNvramStore>();
    std::mutex mutex_;
    std::string log_;
};

TEST_F(CleanerTest, ANewBootInstanceRecordsTheLastUpdatesResult) {
    struct Case {
        const char *name;
        const char *stored;  // boot_uuid, null: none
        const char *taken;   // /tmp/boot_uuid, null: none
        const char *current; // null: no answer
        const char *line;
        bool recorded;
    } cases[] = {
        {"a different hash", "0123", nullptr, "abcd", "This is a new boot instance.", true},
        {"a stored prefix of the current hash", "abc", nullptr, "abcdef", "This is the same boot instance.", false},
        {"the taken-over hash", nullptr, "0000", "abcd", "This is a new boot instance.", true},
        {"neither file", nullptr, nullptr, "abcd", "Not first boot.", false},
        {"no current hash", "0123", nullptr, nullptr, "Current boot hash is NULL, mysteriously.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_.resolve(kBootUuidFile));
        fs::remove(root_.resolve(kTakenBootUuidFile));
        fs::remove(root_.resolve(kLastUpdateResultPath));
        clearLog();
        if (c.stored) write(kBootUuidFile, c.stored);
        if (c.taken) write(kTakenBootUuidFile, c.taken);
        Value::Dictionary answers;
        if (c.current) answers["BootManifestHash"] = Value(c.current);
        facts(answers);
        store_->variables_ = {{"ota-result", bytes("ZUV 12")}, {"ota-step-names", bytes("prep")},
                              {"ota-uuid", bytes("u")}, {"auto-boot-x86-once", bytes("1")}};
        check_boot_instance();
        EXPECT_TRUE(logged(c.line)) << log_;
        EXPECT_EQ(exists(kLastUpdateResultPath), c.recorded);
        if (c.recorded) {
            auto result = platform::plist::readFile(root_.resolve(kLastUpdateResultPath));
            ASSERT_TRUE(result);
            EXPECT_EQ(*result, Value(Value::Dictionary{{"ota-result", Value("ZUV 12")}, {"ota-step-names", Value("prep")}}));
        }
        if (c.stored && c.current) {
            // Taken over: the stored hash moves to /tmp.
            EXPECT_FALSE(exists(kBootUuidFile));
            EXPECT_EQ(readFile(root_.resolve(kTakenBootUuidFile)), c.stored);
        }
        EXPECT_FALSE(store_->variables_.count("auto-boot-x86-once"));
    }
}

TEST_F(CleanerTest, AResultVariableThatIsNoTextLeavesTheOthersRecorded) {
    write(kBootUuidFile, "0123");
    facts({{"BootManifestHash", Value("abcd")}});
    store_->variables_ = {{"ota-result", bytes("ZUV 12")}, {"ota-failure-reason", bytes("cut \xe2\x82")}};
    check_boot_instance();
    auto result = platform::plist::readFile(root_.resolve(kLastUpdateResultPath));
    ASSERT_TRUE(result) << log_;
    EXPECT_EQ(*result, Value(Value::Dictionary{{"ota-result", Value("ZUV 12")}}));
    EXPECT_TRUE(logged("NVRAM variable ota-failure-reason is not UTF-8; not recorded"));
}

TEST_F(CleanerTest, PreparedUpdatesNobodyWantsAreRemoved) {
    struct Case {
        const char *name;
        Value::Dictionary updatePlist;
        const char *bootCommand;
        bool sparedA;       // zarezirarirude-A stays
        bool restCleaned;   // downloads gone, Update.plist gone
        const char *line;
    } cases[] = {
        {"a staged update already gone", {{"update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-gone")}},
         "upgrade", false, true, "has already been cleaned up"},
        {"a suspended update", {{"suspended-update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-A")}},
         nullptr, true, false, "Suspended update at"},
        {"a pending update", {{"update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-A")}}, "upgrade", true,
         false, "Pending update at"},
        {"a boot command of another case", {{"update-path", Value("/var/DiroziDurevivoDerazi/zarezirarirude-A")}},
         "Upgrade", false, true, "boot-command: 'Upgrade'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        for (const char *d : {"zarezirarirude-A", "zarezirarirude-B", "nested/zarezirarirude-C", "other"})
            fs::create_directories(root_.resolve(std::string(kUpdateStagingDirectory) + d + "/payload"));
        write(std::string(kUpdateDownloadsPath) + "/u.zip", "zip");
        write(std::string(kUpdatePartitionMount) + "/kernelcache", "k");
        writePlist(kUpdatePlistPath, c.updatePlist);
        store_->variables_.clear();
        if (c.bootCommand) store_->variables_["boot-command"] = bytes(c.bootCommand);

        std::optional<Error> error;
        ASSERT_TRUE(cleanup_prepare_path(false, &error)) << (error ? error->description() : "");
        EXPECT_TRUE(logged(c.line)) << log_;
        EXPECT_EQ(exists("/var/DiroziDurevivoDerazi/zarezirarirude-A/payload"), c.sparedA);
        EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/zarezirarirude-B"));
        EXPECT_FALSE(exists("/var/DiroziDurevivoDerazi/nested/zarezirarirude-C"));
        EXPECT_TRUE(exists("/var/DiroziDurevivoDerazi/other/payload"));
        EXPECT_EQ(exists(kUpdateDownloadsPath), !c.restCleaned);
        EXPECT_EQ(exists(kUpdatePlistPath), !c.restCleaned);
        EXPECT_EQ(exists(std::string(kUpdatePartitionMount) + "/kernelcache"), !c.restCleaned);
    }
}

TEST_F(CleanerTest, PurgingRemovesTheStagingRecordsAndALinkIsRemovedNotFollowed) {
    for (const char *p : {kUpdatePlistPath, kPreflightPlistPath, kBrainPathPlistPath, kLastUpdateResultPath})
        write(p, "x");
    // A link in a staged update's place: the link goes, what it points at stays.
    write("/var/mobile/kept/file", "mine");
    fs::create_directory_symlink(root_.resolve("/var/mobile/kept"),
                                 root_.resolve(std::string(kUpdateStagingDirectory) + "zarezirarirude-link"));
    fs::create_directories(root_.resolve(kUpdateDownloadsPath));
    fs::create_directory_symlink(root_.resolve("/var/mobile/kept"), root_.resolve(std::string(kUpdateDownloadsPath) + "/l"));
    std::optional<Error> error;
    ASSERT_TRUE(cleanup_prepare_path(true, &error));
    for (const char *p : {kUpdatePlistPath, kPreflightPlistPath, kBrainPathPlistPath, kLastUpdateResultPath})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(readFile(root_.resolve("/var/mobile/kept/file")), "mine");
    EXPECT_FALSE(exists(kUpdateDownloadsPath));
}

TEST_F(CleanerTest, ThePostponementTicketIsReleasedWhenThereIsABaseband) {
    facts({{"HasBaseband", Value(true)}});
    std::optional<Error> error;
    ASSERT_TRUE(cleanup_prepare_path(false, &error));
    EXPECT_EQ(platform::telephony::postponementTicketReleases(), 1);
    ASSERT_TRUE(platform::telephony::setPostponementTicketReleaseFailure({2, 17}));
    EXPECT_FALSE(cleanup_prepare_path(false, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kUpdateErrorInternal);
    EXPECT_EQ(error->localizedDescription(), "Failed to release postponement ticket lock: 2.17");
}

TEST_F(CleanerTest, DemotedAppsWithEveryStepAreRestored) {
    const Value::Array all = {Value("ConstructedTemporaryContainer"), Value("MovedLibrary"), Value("MovedDocuments"),
                              Value("UninstalledApplication"), Value("InstalledPlaceholder"), Value("RestoredLibrary"),
                              Value("RestoredDocuments")};
    Value::Array six(all.begin(), all.end() - 1);
    writePlist(kDemotionRecordPath, {{"com.example.full", Value(all)},
                                     {"com.example.six", Value(six)},
                                     {"MelistoStoreAutoUpdatesEnabled", Value(true)}});
    std::optional<Error> error;
    ASSERT_TRUE(restore_demoted_apps(&error));
    EXPECT_EQ(platform::appregistry::restoredDemotedApplications(), std::vector<std::string>{"com.example.full"});
    EXPECT_FALSE(exists(kDemotionRecordPath));

    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *text;
    } cases[] = {
        {"a failed restore",
         [] { platform::appregistry::setDemotedRestoreFailure("com.example.full", std::string("no room")); },
         "failed to enqueue restore of application 'com.example.full': no room"},
        {"a restore that never ends", [] { platform::appregistry::holdDemotedRestore("com.example.full"); },
         "timed out waiting for demoted applications to be restored"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        writePlist(kDemotionRecordPath, {{"com.example.full", Value(all)}});
        error.reset();
        EXPECT_FALSE(restore_demoted_apps(&error, std::chrono::milliseconds(200)));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kUpdateErrorCleanup);
        EXPECT_EQ(error->localizedDescription(), c.text);
        EXPECT_TRUE(exists(kDemotionRecordPath));
    }

    // A record that does not parse restores nothing and is not a failure.
    write(kDemotionRecordPath, "not a plist");
    error.reset();
    EXPECT_TRUE(restore_demoted_apps(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "failed to deserialize demotion record");
}

// Runs the step; true when it ended without waiting on the pipe, else lets
// whatever waits on it go and gives false.
template <typename F>
bool endsWithoutWaitingOn(const std::string &pipe, F step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return true;
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    do {
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    } while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
    if (reader >= 0) ::close(reader);
    return false;
}

// Anyone may put a pipe in /tmp where the taken-over boot hash goes, and the
// mobile user one where its media store preferences go: each is refused at
// once, never opened until someone else reads or writes it.
TEST_F(CleanerTest, APipeWhereTheBootHashOrTheStorePreferencesGoIsRefusedNotWaitedFor) {
    facts({{"BootManifestHash", Value("abcd")}});
    const std::string taken = root_.resolve(kTakenBootUuidFile);
    fs::create_directories(fs::path(taken).parent_path());
    ASSERT_EQ(::mkfifo(taken.c_str(), 0666), 0);

    // Nothing stored: the pipe is no taken-over hash.
    EXPECT_TRUE(endsWithoutWaitingOn(taken, [] { check_boot_instance(); })) << "the pipe was read";
    EXPECT_TRUE(logged("Not first boot.")) << log_;

    // A stored hash is still compared when it cannot be moved to the pipe.
    clearLog();
    write(kBootUuidFile, "0123");
    EXPECT_TRUE(endsWithoutWaitingOn(taken, [] { check_boot_instance(); })) << "the pipe was written";
    EXPECT_TRUE(logged("Failed to open /tmp/boot_uuid")) << log_;
    EXPECT_TRUE(logged("This is a new boot instance.")) << log_;
    EXPECT_FALSE(exists(kBootUuidFile));

    const std::string prefsFile = platform::prefs::pathForDomain(kMediaStoreDomain);
    fs::create_directories(fs::path(prefsFile).parent_path());
    ASSERT_EQ(::mkfifo(prefsFile.c_str(), 0666), 0);
    writePlist(kDemotionRecordPath, {{"MelistoStoreAutoUpdatesEnabled", Value(false)}});
    std::optional<Error> error;
    bool restored = true;
    EXPECT_TRUE(endsWithoutWaitingOn(prefsFile, [&] { restored = restore_demoted_apps(&error); }))
        << "the preferences pipe was opened";
    EXPECT_FALSE(restored);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kUpdateErrorCleanup);
}

TEST_F(CleanerTest, CleanupNvramDeletesEveryVariableEvenAfterARefusal) {
    for (const auto &name : cleaner_nvram_variables()) store_->variables_[name] = bytes("v");
    for (const auto &[key, name] : UMEventCheckpoint::sharedInstance().orderedMapping())
        store_->variables_[name] = bytes("c");
    store_->variables_["boot-args"] = bytes("keep");
    std::optional<Error> error;
    ASSERT_TRUE(cleanup_nvram(&error));
    EXPECT_EQ(store_->variables_, (Value::Dictionary{{"boot-args", bytes("keep")}}));
    EXPECT_EQ(store_->syncs_, 2);  // its own, and the checkpoints'

    for (const auto &name : cleaner_nvram_variables()) store_->variables_[name] = bytes("v");
    store_->failDeletes_ = {"ota-context"};
    EXPECT_FALSE(cleanup_nvram(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kKernelReturnErrorDomain);
    EXPECT_EQ(error->code(), store_->failCode_);
    EXPECT_TRUE(logged("clearing NVRAM variable failed\n"));
    EXPECT_EQ(store_->variables_.size(), 2u);  // the refused one and boot-args
    EXPECT_TRUE(store_->variables_.count("ota-context"));
}

TEST(ProgramRunnerTest, OutputStatusAndSignals) {
    std::string output;
    EXPECT_EQ(run_program({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
                          [&](const char *chunk, size_t length) { output.append(chunk, length); }),
              3);
    EXPECT_NE(output.find("out\n"), std::string::npos);
    EXPECT_NE(output.find("err\n"), std::string::npos);
    EXPECT_EQ(run_program({"/bin/sh", "-c", "kill -9 $$"}, nullptr), -1);
    output.clear();
    EXPECT_EQ(run_program({"/nonexistent/tool"}, [&](const char *chunk, size_t length) { output.append(chunk, length); }),
              1);
    EXPECT_NE(output.find("execv: /nonexistent/tool: "), std::string::npos);
}

// Ends every child of this process; a child stuck before its exec is a
// copy of the test, whose pipe end keeps run_program reading.
void killChildren() {
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) ::kill(std::stoi(name), SIGKILL);
    }
}

// Between fork and exec a child of a process with other threads may take no
// lock another thread could have held as it forked. The message catalogs'
// lock is one: a thread binding a text domain holds it now and then.
TEST(ProgramRunnerTest, AFailedExecIsToldWhileAnotherThreadBindsATextDomain) {
    std::atomic<bool> stop = false;
    std::thread binder([&] {
        while (!stop) ::bindtextdomain("corvel-program-runner-test", "/nonexistent");
    });
    int told = 0;
    for (int i = 0; i < 20; ++i) {
        auto run = std::async(std::launch::async, [] {
            std::string output;
            const int status = run_program({"/nonexistent/tool"},
                                           [&](const char *chunk, size_t length) { output.append(chunk, length); });
            return std::make_pair(status, output);
        });
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            do killChildren();
            while (run.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
            ADD_FAILURE() << "the child of run " << i << " never reached its exit";
            break;
        }
        const auto [status, output] = run.get();
        if (status == 1 && output.find("execv: /nonexistent/tool: No such file or directory") != std::string::npos)
            ++told;
    }
    stop = true;
    binder.join();
    EXPECT_EQ(told, 20);
}

}  // namespace
