// The diagnosis report service in process and as corvel-diagnosisd, and
// the check a client makes of the path its reply names.

#include "platform/diagnosis/diagnosis_service.h"

#include <archive.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace platform::diagnosis {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The entitlement policy is keyed by executable path. The tests act as client from this very
// process, so its own path is the one to grant to.
std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Reads entry headers until the first result that is not ARCHIVE_OK, be it the end or an error. A
// file that cannot be opened as a ZIP therefore gives an empty set, which is why callers use
// empty() to mean "not a readable report".
std::set<std::string> namesIn(const std::string &zip) {
    std::set<std::string> out;
    archive *a = archive_read_new();
    archive_read_support_format_zip(a);
    if (archive_read_open_filename(a, zip.c_str(), 4096) == ARCHIVE_OK)
        for (archive_entry *e; archive_read_next_header(a, &e) == ARCHIVE_OK;) out.insert(archive_entry_pathname(e));
    archive_read_free(a);
    return out;
}

// Each call opens a connection of its own, blocks the test thread for up to 30 seconds, and
// cancels the connection before handing back the reply.
Value ask(Value::Dictionary request) {
    auto c = ipc::Connection::createForService(kTroveshotServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value reply = c->sendWithReplySync(Value(std::move(request)), 30s);
    c->cancel();
    return reply;
}

// The one form handle() goes on to archive: "run" must equal "troveshot" and "compress" must be
// true.
const Value::Dictionary kRequest = {{"run", Value("troveshot")}, {"compress", Value(true)}};

class DiagnosisServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One root for the program; each case starts with no reports.
        std::error_code ec;
        // Afterwards the folder does not exist. makeArchive() creates it on demand, but a case
        // that plants files in it before a request must create it first.
        fs::remove_all(paths::resolve(kTroveshotOutputFolder), ec);
        fs::create_directories(paths::resolve("/var/log/sub"));
        std::ofstream(paths::resolve("/var/log/system.log")) << "booted\n";
        std::ofstream(paths::resolve("/var/log/sub/more.log")) << "more\n";
    }
    // Replaces the policy with a single entry for this executable; with client false the entry is
    // there but grants nothing. A failed ASSERT in a helper leaves only the helper, so the case
    // itself runs on.
    void grant(bool client) {
        Value::Dictionary e;
        if (client) e[kClientEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
    }
    // Runs the service inside the test process on its own serial queue. Call it after grant() and
    // after planting files, so that the first request finds both in place.
    void serve() {
        auto listener = ipc::Listener::create(kTroveshotServiceName, dispatch::Queue::createSerial("test.troveshot"));
        ASSERT_TRUE(listener);
        service_ = TroveshotService::createWithListener(listener);
    }
    // cancel() waits for work_ to drain, so no report is still being written into the shared root
    // when the next case's SetUp clears the folder. The destructor's second cancel() finds
    // cancelled_ set and only waits again.
    void TearDown() override {
        if (service_) service_->cancel();
    }
    corvel::testing::TempRoot &root_ = corvel::testing::processTempRoot();
    // Null until serve() succeeds; cases that check paths alone or start the daemon never set it.
    std::shared_ptr<TroveshotService> service_;
};

TEST_F(DiagnosisServiceTest, AReportIsAZipOfTheLogsInTheOutputFolderAndOnlyTheNewestAreKept) {
    grant(true);
    serve();
    std::vector<std::string> made;
    // Six reports with four kept, so the fifth and sixth each push out the oldest. The path has to
    // be checked inside the loop: troveshotPathFromReply() needs the file to exist, and the first
    // two are gone by the end.
    for (size_t i = 0; i < kKeptArchives + 2; ++i) {
        Value reply = ask(kRequest);
        auto path = troveshotPathFromReply(reply);
        ASSERT_TRUE(path) << reply.description();
        made.push_back(*path);
    }
    auto names = namesIn(made.back());
    // Entries sit under one folder named like the archive without ".zip", and each log folder goes
    // in by its last name alone: /var/log/system.log becomes <top>/log/system.log.
    const std::string top = fs::path(made.back()).stem().string();
    EXPECT_TRUE(names.count(top + "/log/system.log")) << made.back();
    EXPECT_TRUE(names.count(top + "/log/sub/more.log"));
    size_t left = 0;
    for (const auto &e : fs::directory_iterator(paths::resolve(kTroveshotOutputFolder))) left += e.path().extension() == ".zip";
    EXPECT_EQ(left, kKeptArchives);
    EXPECT_TRUE(fs::exists(made.back()));
}

// The clock set back after the last reports: the new one is still the one
// that stays, with the newest of the others.
TEST_F(DiagnosisServiceTest, TheNewReportStaysThoughOlderOnesBearLaterTimes) {
    grant(true);
    const std::string folder = paths::resolve(kTroveshotOutputFolder);
    fs::create_directories(folder);
    const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24);
    std::vector<std::string> older;
    // Five files, each a minute newer than the one before, so the order by time has no ties.
    // Pruning keeps the new report and three others: i + 4 > 5 holds for i = 2, 3 and 4, and files
    // 0 and 1 must go.
    for (size_t i = 0; i < kKeptArchives + 1; ++i) {
        older.push_back(folder + "/troveshot_" + std::to_string(9000000000000 + i) + "_1.zip");
        std::ofstream(older.back()) << "PK";
        fs::last_write_time(older.back(), later + std::chrono::minutes(i));
    }
    serve();
    Value reply = ask(kRequest);
    auto path = troveshotPathFromReply(reply);
    ASSERT_TRUE(path) << reply.description();
    EXPECT_FALSE(namesIn(*path).empty());
    // The newest of the others by time stay beside it.
    for (size_t i = 0; i < older.size(); ++i)
        EXPECT_EQ(fs::exists(older[i]), i + kKeptArchives > older.size()) << older[i];
}

// Reports asked together are made one after another, often within one
// millisecond: each is a file of its own, never written over by the next.
TEST_F(DiagnosisServiceTest, ReportsAskedTogetherEachGetAFileOfTheirOwn) {
    grant(true);
    serve();
    auto c = ipc::Connection::createForService(kTroveshotServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    constexpr size_t kAsked = 16;
    // Reply handlers append while the test thread polls the size, so both take this lock. Once the
    // wait has seen all sixteen replies, no handler is left to run and the loop below reads them
    // without it.
    std::mutex mutex;
    std::vector<Value> replies;
    for (size_t i = 0; i < kAsked; ++i)
        c->sendWithReply(Value(kRequest), nullptr, [&](const Value &reply) {
            std::lock_guard lock(mutex);
            replies.push_back(reply);
        });
    ASSERT_TRUE(corvel::testing::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return replies.size() == kAsked;
        },
        60s));
    c->cancel();
    // Only the newest few stay, so the names are read from the replies.
    std::set<std::string> paths;
    for (const Value &reply : replies) {
        ASSERT_TRUE(reply.get("success") && reply.get("success")->boolValue()) << reply.description();
        // The path is taken as it stands because troveshotPathFromReply() would refuse the reports
        // already pruned. The names differ since each stamp is at least one above the last: with
        // lastStamp_ at 1000 and the clock still at 1000, the next report gets 1001.
        paths.insert(reply.get("path")->stringValue());
    }
    EXPECT_EQ(paths.size(), kAsked);
    EXPECT_TRUE(troveshotPathFromReply(replies.back())) << replies.back().description();
    size_t left = 0;
    for (const auto &e : fs::directory_iterator(paths::resolve(kTroveshotOutputFolder))) left += e.path().extension() == ".zip";
    EXPECT_EQ(left, kKeptArchives);
}

// A pipe or socket among the logs (a logger's own) is left out of the
// report; the logs beside it are all in it.
TEST_F(DiagnosisServiceTest, AReportHoldsEveryLogBesideAPipeAndASocket) {
    grant(true);
    const std::string logs = paths::resolve("/var/log/crowded");
    fs::remove_all(logs);
    fs::create_directories(logs);
    // Directory order is unspecified. With thirty files some are likely to be listed after the
    // pipe or socket, so a copy that stopped at either would come out short.
    for (int i = 0; i < 30; ++i) std::ofstream(logs + "/f" + std::to_string(i) + ".log") << "line " << i << "\n";
    // Opening a pipe for reading normally blocks until a writer appears. copyLogs() looks at the
    // entry's type first and so does not open it.
    ASSERT_EQ(::mkfifo((logs + "/pipe").c_str(), 0644), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = logs + "/socket";
    // sun_path is a fixed array; the strict comparison leaves room for the terminating null that
    // strcpy writes.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's entry in the folder; nothing needs to listen on it.
    ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    serve();
    Value reply = ask(kRequest);
    ::close(socket);
    auto path = troveshotPathFromReply(reply);
    // Done before the ASSERT, which would return early. SetUp does not clear this folder, so it
    // would otherwise turn up in later cases' reports.
    fs::remove_all(logs);
    ASSERT_TRUE(path) << reply.description();
    const auto names = namesIn(*path);
    const std::string top = fs::path(*path).stem().string();
    size_t found = 0;
    for (int i = 0; i < 30; ++i) found += names.count(top + "/log/crowded/f" + std::to_string(i) + ".log");
    EXPECT_EQ(found, 30u);
    EXPECT_FALSE(names.count(top + "/log/crowded/pipe"));
    EXPECT_TRUE(names.count(top + "/log/system.log"));
}

TEST_F(DiagnosisServiceTest, WhatARunEndedPartWayLeftIsClearedByTheNext) {
    grant(true);
    const std::string folder = paths::resolve(kTroveshotOutputFolder);
    // Laid out as makeArchive() leaves it: a hidden staging folder holding one of the same name
    // without the dot, and a hidden partial ZIP beside it. The stamp is not the new run's, so only
    // the sweep by the ".troveshot_" prefix can remove them.
    const std::string staged = folder + "/.troveshot_1000_4242";
    fs::create_directories(staged + "/troveshot_1000_4242/log");
    std::ofstream(staged + "/troveshot_1000_4242/log/system.log") << "booted\n";
    std::ofstream(folder + "/.troveshot_1000_4242.zip") << "PK";
    // Matches neither the sweep's prefix nor the pruning's "troveshot_" and ".zip", so it must
    // survive both.
    std::ofstream(folder + "/kept.txt") << "not the service's";
    serve();
    auto path = troveshotPathFromReply(ask(kRequest));
    ASSERT_TRUE(path);
    std::vector<std::string> hidden;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().filename().string());
    // The new run's own staging folder and partial file must be gone too. The message is evaluated
    // only on failure, when front() has an element to return.
    EXPECT_TRUE(hidden.empty()) << hidden.front();
    EXPECT_TRUE(fs::exists(folder + "/kept.txt"));
    EXPECT_TRUE(fs::exists(*path));
}

TEST_F(DiagnosisServiceTest, OtherRequestsAndUnentitledClientsAreRefused) {
    grant(false);
    serve();
    Value refused = ask(kRequest);
    EXPECT_FALSE(refused.get("success") && refused.get("success")->boolValue()) << refused.description();
    // With the entitlement granted, the requests below are meant to be refused for their content:
    // an unknown "run", "compress" set to false, and no "run" at all.
    grant(true);
    for (const Value::Dictionary &bad : {Value::Dictionary{{"run", Value("other")}, {"compress", Value(true)}},
                                         Value::Dictionary{{"run", Value("troveshot")}, {"compress", Value(false)}},
                                         Value::Dictionary{{"compress", Value(true)}}}) {
        Value reply = ask(bad);
        // Requires an actual answer from the service, so that a lost reply does not pass for a
        // refusal.
        ASSERT_TRUE(reply.get("success")) << reply.description();
        EXPECT_FALSE(reply.get("success")->boolValue());
    }
}

// Needs no service: the replies are built by hand and only the client's check runs.
TEST_F(DiagnosisServiceTest, OnlyARegularFileDirectlyInTheOutputFolderIsTaken) {
    const std::string folder = paths::resolve(kTroveshotOutputFolder);
    fs::create_directories(folder + "/sub");
    std::ofstream(folder + "/good.zip") << "PK";
    std::ofstream(folder + "/sub/deep.zip") << "PK";
    std::ofstream(paths::resolve("/var/secret")) << "secret";
    fs::remove(folder + "/link.zip");
    fs::create_symlink(paths::resolve("/var/secret"), folder + "/link.zip");
    const std::string out = std::string(kTroveshotOutputFolder);
    struct Case {
        Value path;
        bool success;
        bool taken;
    };
    // Only the first row passes. The rest fail in turn on: success being false, a parent other
    // than the folder, a path that changes when normalised (it comes to /var/secret), a link, a
    // directory, a missing file, two paths outside the folder, a relative path, and a value that
    // is not a string.
    for (const Case &c : std::vector<Case>{{Value(out + "/good.zip"), true, true},
                                           {Value(out + "/good.zip"), false, false},
                                           {Value(out + "/sub/deep.zip"), true, false},
                                           {Value(out + "/../../secret"), true, false},
                                           {Value(out + "/link.zip"), true, false},
                                           {Value(out + "/sub"), true, false},
                                           {Value(out + "/missing.zip"), true, false},
                                           {Value("/var/secret"), true, false},
                                           {Value(paths::resolve("/var/secret")), true, false},
                                           {Value("good.zip"), true, false},
                                           {Value(int64_t(7)), true, false}}) {
        Value reply(Value::Dictionary{{"success", Value(c.success)}, {"path", c.path}});
        EXPECT_EQ(troveshotPathFromReply(reply).has_value(), c.taken) << reply.description();
    }
    EXPECT_FALSE(troveshotPathFromReply(Value(Value::Array{})));
    // A folder that is itself a link is not the output folder.
    fs::remove_all(folder);
    fs::create_directories(paths::resolve("/var/elsewhere"));
    std::ofstream(paths::resolve("/var/elsewhere/x.zip")) << "PK";
    // Through this link x.zip is a regular file with a well-formed name, so a check of the file
    // alone would accept it; the folder itself has to be a real directory.
    fs::create_symlink(paths::resolve("/var/elsewhere"), folder);
    EXPECT_FALSE(troveshotPathFromReply(Value(Value::Dictionary{{"success", Value(true)}, {"path", Value(out + "/x.zip")}})));
    fs::remove(folder);
}

TEST_F(DiagnosisServiceTest, TheDaemonAnswersAsItsPeersAskIt) {
    // Both executables go into one call: the daemon looks for the client's entitlement and this
    // process looks for the daemon's.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{selfPath(), {{kClientEntitlement, Value(true)}}}, {CORVEL_DIAGNOSISD_PATH, {{kServerEntitlement, Value(true)}}}}));
    auto daemon = corvel::testing::ChildProcess::start(CORVEL_DIAGNOSISD_PATH);
    // The child needs time to open its socket; connecting earlier could find nobody there.
    ASSERT_TRUE(corvel::testing::waitUntil(
        [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kTroveshotServiceName)); }));
    auto c = ipc::Connection::createForService(kTroveshotServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    Value reply = c->sendWithReplySync(Value(kRequest), 30s);
    EXPECT_TRUE(c->hasEntitlement(kServerEntitlement));
    c->cancel();
    auto path = troveshotPathFromReply(reply);
    ASSERT_TRUE(path) << reply.description();
    EXPECT_FALSE(namesIn(*path).empty());
    // The daemon must also end on SIGTERM within ten seconds, not merely answer.
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(10s));
}

}  // namespace
}  // namespace platform::diagnosis
