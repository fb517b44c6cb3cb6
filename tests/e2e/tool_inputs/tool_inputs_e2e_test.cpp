// Control tools read the files a person names (an artwork, a badge model, a
// profile, a flash statistics list, a long look's attachment): given a folder
// instead, each says it cannot read it and exits 1, never aborting. A
// mistyped command or a thing that is not there is told on standard error,
// with status 2 for bad use and 1 for a failure, never a silent 0.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/medialib/now_playing.h"
#include "platform/medialib/tests/in_process_media_service.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

// Runs the children start(i) starts, i from 0 to count - 1, a few at once
// (most of a tool's time here is its process's start), and gives each
// one's wait status in order: none for one that ran past the time-out,
// which is killed.
std::vector<std::optional<int>> runEach(size_t count, const std::function<ChildProcess(size_t)> &start,
                                        std::chrono::milliseconds timeout) {
    constexpr size_t kAtOnce = 4;
    std::vector<ChildProcess> children(count);
    std::vector<std::chrono::steady_clock::time_point> deadlines(count);
    std::vector<std::optional<int>> statuses(count);
    std::vector<size_t> running;
    size_t next = 0;
    while (next < count || !running.empty()) {
        for (; next < count && running.size() < kAtOnce; ++next) {
            deadlines[next] = std::chrono::steady_clock::now() + timeout;
            children[next] = start(next);
            running.push_back(next);
        }
        // Until one ends or runs out of time.
        auto done = [&](size_t i) { return !children[i].running() || std::chrono::steady_clock::now() >= deadlines[i]; };
        waitUntil([&] { return std::any_of(running.begin(), running.end(), done); }, timeout);
        for (auto it = running.begin(); it != running.end();) {
            const size_t i = *it;
            if (!done(i)) {
                ++it;
                continue;
            }
            if (children[i].running()) {
                children[i].signal(SIGKILL);
                children[i].wait(10s);
            } else {
                statuses[i] = children[i].wait(0ms);
            }
            it = running.erase(it);
        }
    }
    return statuses;
}

std::string errorsFile(const TempRoot &root, size_t i) {
    return root.path() + "/errors-" + std::to_string(i) + ".txt";
}

// Each case's program with its arguments (see runEach), its standard error
// alone in errorsFile(root, i).
template <typename Case, size_t N>
std::vector<std::optional<int>> runEachForErrors(const TempRoot &root, const Case (&cases)[N]) {
    return runEach(N, [&](size_t i) {
        std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", cases[i].program};
        shell.insert(shell.end(), cases[i].args.begin(), cases[i].args.end());
        return ChildProcess::startWithOutputIn(errorsFile(root, i), "/bin/sh", shell);
    }, 30s);
}

TEST(ToolInputsEndToEnd, AFolderGivenForAFileIsAnErrorAndStatusOne) {
    TempRoot root;
    // The now-playing control reaches the media service before it reads.
    platform::medialib::testing::InProcessMediaService media(
        root, {{MEDIACTL_PATH, {{platform::medialib::kControlEntitlement, platform::Value(true)}}}});
    ASSERT_TRUE(media.running());
    const std::string folder = root.path() + "/a-folder";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string bulletin = root.path() + "/bulletin.plist";

    struct Case {
        const char *program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {DEVREGCTL_PATH, {"storage", "1", "2", folder}},
        {HEALTHCTL_PATH, {"add-badge", "com.example.badge", folder}},
        {MANAGEDCONFIGCTL_PATH, {"install-profile", folder}},
        {MEDIACTL_PATH, {"now-playing", "track", "Song", "12", folder}},
        {SHELLD_PATH, {"longlook", "present", "--attachment", folder, bulletin}},
    };
    auto output = [&](size_t i) { return root.path() + "/output-" + std::to_string(i) + ".txt"; };
    const auto statuses = runEach(std::size(cases), [&](size_t i) {
        return ChildProcess::startWithOutputIn(output(i), cases[i].program, cases[i].args);
    }, 30s);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const auto &status = statuses[i];
        ASSERT_TRUE(status) << c.program;
        if (!WIFEXITED(*status)) {
            ADD_FAILURE() << c.program << " ended by signal " << WTERMSIG(*status);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*status), 1) << c.program;
        const std::string text = readFile(output(i));
        EXPECT_NE(text.find("cannot read " + folder + ": Is a directory"), std::string::npos) << c.program << ": " << text;
    }
}

// Daemons that take no words print their usage when asked (status 0) and
// refuse any other word as bad use (status 2), rather than starting.
TEST(ToolInputsEndToEnd, DaemonsAnswerHelpAndRefuseWordsTheyDoNotTake) {
    struct Case {
        const char *program, *name, *usage;
    };
    const Case cases[] = {{CATALOGFETCHD_PATH, "catalogfetchd", "catalogfetchd"},
                          {ASSETPULLD_PATH, "assetpulld", "assetpulld"},
                          {RELAYD_PATH, "corvel-relayd", "corvel-relayd"},
                          {NOTIFYD_PATH, "corvel-notifyd", "corvel-notifyd"},
                          {KEYSTORED_PATH, "corvel-keystored", "corvel-keystored"},
                          {DEVREGD_PATH, "corvel-devregd", "corvel-devregd"},
                          {LAUNCHD_PATH, "corvel-launchd", "corvel-launchd"},
                          {AVHOSTD_PATH, "avhostd", "avhostd"},
                          {WEBCACHED_PATH, "webcached", "webcached"},
                          // Its request comes on descriptor 3 from the migration daemon.
                          {PLUGINSHIFTRUNNER_PATH, "corvel-pluginshiftrunner", "corvel-pluginshiftrunner"},
                          // Their one word is the early boot's.
                          {PROTCLASSD_PATH, "protclassd", "protclassd [--init]"},
                          {DEVICEWIPER_PATH, "devicewiper", "devicewiper [--init]"}};
    const std::pair<std::string, int> words[] = {{"--help", 0}, {"--bogus", 2}, {"serve", 2}};
    // Each run in a root of its own, made as it starts; the roots go last
    // made first, so each gives the environment back to the one before.
    struct Roots {
        std::vector<std::unique_ptr<TempRoot>> made;
        ~Roots() {
            while (!made.empty()) made.pop_back();
        }
    } roots;
    auto output = [&](size_t run) { return roots.made[run]->path() + "/output.txt"; };
    const size_t runs = std::size(cases) * std::size(words);
    const auto statuses = runEach(runs, [&](size_t run) {
        roots.made.push_back(std::make_unique<TempRoot>());
        return ChildProcess::startWithOutputIn(output(run), cases[run / std::size(words)].program,
                                               {words[run % std::size(words)].first});
    }, 10s);
    for (size_t run = 0; run < runs; ++run) {
        const Case &c = cases[run / std::size(words)];
        const auto &[word, status] = words[run % std::size(words)];
        const auto &ended = statuses[run];
        ASSERT_TRUE(ended) << c.name << " " << word << " started: " << readFile(output(run));
        ASSERT_TRUE(WIFEXITED(*ended)) << c.name << " " << word;
        EXPECT_EQ(WEXITSTATUS(*ended), status) << c.name << " " << word;
        EXPECT_EQ(readFile(output(run)), "usage: " + std::string(c.usage) + "\n") << c.name << " " << word;
    }
}

TEST(ToolInputsEndToEnd, BadUseAndMissingThingsAreToldOnStandardError) {
    TempRoot root;
    struct Case {
        const char *program;
        std::vector<std::string> args;
        int status;
        // The whole of standard error, or (with `whole` false) a part of it.
        std::string error;
        bool whole;
    };
    // A property list that reads but holds no message.
    const std::string noMessage = root.path() + "/no-message.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(noMessage, platform::Value::dictionary(), platform::plist::Format::Xml));
    const std::string eventUsage = "usage: corvel-vpnd event <name> <1..9>\n";
    const std::string dnsUsage = "usage: corvel-vpnd dns <host name> <4|6> <address>|error\n";
    const Case cases[] = {
        // A word that is neither a verb nor a dotted service name.
        {TELEPHONYCTL_PATH, {"bogus"}, 2, "usage: corvel-telephonyctl <root|mobile|SERVICE>", false},
        {TELEPHONYCTL_PATH, {"bogus", "5781569/36"}, 2, "usage: corvel-telephonyctl <root|mobile|SERVICE>", false},
        {CONTACTSCTL_PATH, {"favorite", "99999"}, 1, "corvel-contactsctl: No contact has the identifier 99999\n", true},
        {CONTACTSCTL_PATH, {"favorite", "99999", "1"}, 1, "corvel-contactsctl: No contact has the identifier 99999\n",
         true},
        {CLOUDKVCTL_PATH, {"read", "com.example.store", "missing"}, 1,
         "corvel-cloudkvctl: the store com.example.store has no key missing\n", true},
        // Out of the plug-in's event types, told before any request is sent.
        {VPND_PATH, {"event", "NAME", "12"}, 2, eventUsage, true},
        {VPND_PATH, {"event", "NAME", "0"}, 2, eventUsage, true},
        {VPND_PATH, {"event", "NAME", "5x"}, 2, eventUsage, true},
        {VPND_PATH, {"event", "NAME", "-3"}, 2, eventUsage, true},
        // A family other than 4 or 6, told before any request is sent.
        {VPND_PATH, {"dns", "vpn.corvel.test", "4x", "127.0.0.1"}, 2, dnsUsage, true},
        {VPND_PATH, {"dns", "vpn.corvel.test", "5", "error"}, 2, dnsUsage, true},
        {VPND_PATH, {"dns", "vpn.corvel.test", "99999999999", "error"}, 2, dnsUsage, true},
        // An address of the other family, or none at all.
        {VPND_PATH, {"dns", "vpn.corvel.test", "4", "::1"}, 2, dnsUsage, true},
        {VPND_PATH, {"dns", "vpn.corvel.test", "6", "127.0.0.1"}, 2, dnsUsage, true},
        {VPND_PATH, {"dns", "vpn.corvel.test", "4", "notanaddress"}, 2, dnsUsage, true},
        {VPND_PATH, {"dns", "vpn.corvel.test", "4", "300.1.1.1"}, 2, dnsUsage, true},
        // A repeat mask that is not a number, told before the service is asked.
        {TIMEAPPSCTL_PATH, {"alarm", "add", "07:30", "weekdays"}, 2, "usage: corvel-timeappsctl", false},
        {TIMEAPPSCTL_PATH, {"alarm", "add", "07:30", "31x", "Wake"}, 2, "usage: corvel-timeappsctl", false},
        {TIMEAPPSCTL_PATH, {"alarm", "update", "ctl-1-1", "07:30", "x"}, 2, "usage: corvel-timeappsctl", false},
        // A time of day past an int's range is bad use, not wrapped into 07:30.
        {TIMEAPPSCTL_PATH, {"alarm", "add", "4294967303:4294967326"}, 2, "usage: corvel-timeappsctl", false},
        {TIMEAPPSCTL_PATH, {"alarm", "update", "ctl-1-1", "4294967303:30"}, 2, "usage: corvel-timeappsctl", false},
        {TIMEAPPSCTL_PATH, {"alarm", "add", "07:30x"}, 2, "usage: corvel-timeappsctl", false},
        // A number out of an alarm's bounds is told with the bounds.
        {TIMEAPPSCTL_PATH, {"alarm", "add", "25:00"}, 2,
         "corvel-timeappsctl: not an alarm: the time is 00:00 to 23:59, the repeat mask 0 to 127 and the title at "
         "most 256 characters\n",
         false},
        {TIMEAPPSCTL_PATH, {"alarm", "add", "07:30", "999"}, 2, "corvel-timeappsctl: not an alarm: the time is", false},
        // A timer's length that is not a number is bad use, not a timer of no time.
        {TIMEAPPSCTL_PATH, {"timer", "start", ""}, 2, "usage: corvel-timeappsctl", false},
        {TIMEAPPSCTL_PATH, {"timer", "start", "5s"}, 2, "usage: corvel-timeappsctl", false},
        // A number no 64-bit setting holds is bad use, not the largest one.
        {MANAGEDCONFIGCTL_PATH, {"set", "passcodeKeyboardComplexity", "99999999999999999999"}, 2,
         "usage: corvel-managedconfigctl", false},
        {MANAGEDCONFIGCTL_PATH, {"set", "passcodeKeyboardComplexity", "-99999999999999999999"}, 2,
         "usage: corvel-managedconfigctl", false},
        {MANAGEDCONFIGCTL_PATH, {"remove-profile", "com.example.none"}, 1,
         "corvel-managedconfigctl: no profile com.example.none is installed\n", true},
        {IDSCTL_PATH, {"remove-account", "com.example.service", "no-such-account"}, 1,
         "corvel-idsctl: com.example.service has no account no-such-account\n", true},
        // A day past the store's day numbers is bad use, not another day.
        {ANALYTICSCTL_PATH, {"scalar", "com.example.key", "4294967297", "5"}, 2, "usage: corvel-analyticsctl", false},
        {ANALYTICSCTL_PATH, {"distribution", "com.example.key", "-2147483649", "1.5"}, 2, "usage: corvel-analyticsctl",
         false},
        // A time-out that is not a number is bad use, not a time-out of 0.
        {DEVREGCTL_PATH, {"sleep", "--timeout", "5s"}, 2, "usage: corvel-devregctl sleep", false},
        {DEVREGCTL_PATH, {"sleep", "--timeout", ""}, 2, "usage: corvel-devregctl sleep", false},
        // A workout type no integer holds is bad use, never converted.
        {HEALTHCTL_PATH, {"add-workout", "1e300", "now", "now"}, 2, "usage: corvel-healthctl", false},
        {HEALTHCTL_PATH, {"add-workout", "-1e19", "now", "now"}, 2, "usage: corvel-healthctl", false},
        // No amount or urgency is below 0: bad use, not the daemon's refusal.
        {CACHEDELETECTL_PATH, {"purge", "com.example.cache", "-5"}, 2, "usage: corvel-cachedeletectl", false},
        {CACHEDELETECTL_PATH, {"purge", "com.example.cache", "5", "-1"}, 2, "usage: corvel-cachedeletectl", false},
        {CACHEDELETECTL_PATH, {"purgeable", "com.example.cache", "-1"}, 2, "usage: corvel-cachedeletectl", false},
        // No call lasts or uses less than nothing, nor comes from an empty caller.
        {CALLHISTORYCTL_PATH, {"record", "call-1", "+15550100", "incoming", "--duration", "-5"}, 2,
         "usage: corvel-callhistoryctl", false},
        {CALLHISTORYCTL_PATH, {"add", "call-1", "+15550100", "incoming", "--bytes", "-1"}, 2,
         "usage: corvel-callhistoryctl", false},
        {CALLHISTORYCTL_PATH, {"record", "call-1", "", "missed"}, 2, "usage: corvel-callhistoryctl", false},
        // A mail file without its message record says just that; one that is not there, why.
        {MAILD_PATH, {"add", noMessage}, 1, "corvel-maild: " + noMessage + ": no message record\n", true},
        {MAILD_PATH, {"add", root.path() + "/none.plist"}, 1,
         "corvel-maild: " + root.path() + "/none.plist: cannot open " + root.path() + "/none.plist", false},
        // A tool without its verb says how it is used, and only that.
        {MIGRATIONCTL_PATH, {}, 2, "usage: corvel-migrationctl\n       corvel-migrationctl status\n", false},
        // An empty build is no build to migrate to.
        {MIGRATIONCTL_PATH, {"update", ""}, 2, "usage: corvel-migrationctl update <build>\n", true},
        {MIGRATIONCTL_PATH, {"restore", "", "cloud"}, 2,
         "usage: corvel-migrationctl restore <build> [different-device] [cloud]\n", true},
        // An empty message identifier, or a value with no key, is no request.
        {MIGRATIONCTL_PATH, {"ask", ""}, 2, "usage: corvel-migrationctl ask <msgID> [key=value ...]\n", true},
        {MIGRATIONCTL_PATH, {"ask", "1", "=5"}, 2, "usage: corvel-migrationctl ask <msgID> [key=value ...]\n", true},
        // Every verb, and what a placeholder stands for.
        {TELEPHONYCTL_PATH, {}, 2,
         "usage: corvel-telephonyctl <root|mobile|SERVICE> [--hold] NUMBER/SIZE[,OFFSET=VALUE]...\n"
         "       corvel-telephonyctl ring|place|connect|hold|end|set|calls|log|country ...\n",
         false},
        {MEDIACTL_PATH, {}, 2,
         "usage: corvel-mediactl libraries | add-shared <id> <name> | remove <id> | radio on|off | played | "
         "player [stopped|playing|paused] | item <lib> <pid> [title=T] [type=N] [album=A] [artist=R] [genre=G] "
         "[duration=S] [ad=ID] [cached] | delete-item <lib> <pid> | playlist <lib> <pid> [name=N] [items=P,P,...] "
         "[parent=P] [hidden] [folder] [mix] [smart] | ",
         false},
        // A word that is no command is bad use even with no media service to ask.
        {MEDIACTL_PATH, {"--help"}, 2, "usage: corvel-mediactl libraries | ", false},
        {MEDIACTL_PATH, {"librarys"}, 2, "usage: corvel-mediactl libraries | ", false},
        {MEDIACTL_PATH, {"now-playing", "--help"}, 2, "usage: corvel-mediactl now-playing sample | ", false},
        // The usage lists every option the verb takes.
        {APPREGISTRYD_PATH, {"install-bundle", root.path(), "--bogus", "1"}, 2,
         "corvel-appregistryd: unknown option\n"
         "usage: corvel-appregistryd install-bundle <folder> [--type User|System|Internal] [--vendor NAME] "
         "[--item NAME] [--tag TAG]... [--companion ID] [--containing ID] [--wristkit N] [--team ID] [--sdk VERSION]\n",
         true},
    };
    const auto statuses = runEachForErrors(root, cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string where =
            std::string(c.program) + (c.args.empty() ? "" : " " + c.args.front() + " " + c.args.back());
        const auto &status = statuses[i];
        ASSERT_TRUE(status) << where;
        if (!WIFEXITED(*status)) {
            ADD_FAILURE() << where << " ended by signal " << WTERMSIG(*status);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << where;
        const std::string text = readFile(errorsFile(root, i));
        if (c.whole) EXPECT_EQ(text, c.error) << where;
        else EXPECT_EQ(text.rfind(c.error, 0), 0u) << where << ": " << text;
    }
}

// A number past what the request's field holds, or one the tool's reader
// would have clamped or wrapped ("-1" as the largest), is bad use, told
// before anything is asked or changed, never the value it wraps to.
TEST(ToolInputsEndToEnd, ANumberPastWhatTheRequestHoldsIsBadUse) {
    TempRoot root;
    platform::medialib::testing::InProcessMediaService media(
        root, {{MEDIACTL_PATH, {{platform::medialib::kControlEntitlement, platform::Value(true)}}}});
    ASSERT_TRUE(media.running());
    struct Case {
        const char *program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {MEDIACTL_PATH, {"subscription", "4294967297"}},
        {MEDIACTL_PATH, {"subscription", "-1"}},
        {MEDIACTL_PATH, {"item", "device", "7", "type=4294967297"}},
        {MEDIACTL_PATH, {"item", "device", "7", "duration=long"}},
        {MEDIACTL_PATH, {"item", "device", "7", "duration=-5"}},
        {MEDIACTL_PATH, {"item", "device", "99999999999999999999"}},
        {CACHEDELETECTL_PATH, {"purgeable", "com.example.cache", "4294967297"}},
        {CACHEDELETECTL_PATH, {"purge", "com.example.cache", "99999999999999999999"}},
        {SHELLD_PATH, {"trigger", "com.example.trigger", "count:int=99999999999999999999"}},
        {DEVREGCTL_PATH, {"thermal", "99999999999999999999"}},
        {DEVREGCTL_PATH, {"battery", "--level", "99999999999999999999"}},
        {DEVREGCTL_PATH, {"secure-element", "--write-count", "-99999999999999999999"}},
        {SHELLD_PATH, {"battery", "nan", "7200"}},
        {SHELLD_PATH, {"battery", "3600", "1e39"}},
        {SHELLD_PATH, {"battery", "-3600", "7200"}},
        {BACKSTEPD_PATH, {"callbacks", "99999999999999999999"}},
        {BACKSTEPD_PATH, {"callbacks", ""}},
        {MIGRATIONCTL_PATH, {"ask", "99999999999999999999"}},
        {MIGRATIONCTL_PATH, {"ask", "1", "limit=-99999999999999999999"}},
        // Not numbers of a call's time, though strtod reads them.
        {CALLHISTORYCTL_PATH, {"record", "call-1", "+15550100", "missed", "--date", "nan"}},
        {CALLHISTORYCTL_PATH, {"record", "call-1", "+15550100", "missed", "--duration", "inf"}},
        {SHELLD_PATH, {"tap", "nan", "5"}},
        {SHELLD_PATH, {"trigger", "com.example.trigger", "at:real=inf"}},
        {SHELLD_PATH, {"trigger", "com.example.trigger", "at:date=+nan"}},
        {DEVREGCTL_PATH, {"sleep", "--timeout", "nan"}},
        {VIGORLITED_PATH, {"send", "setRate:", "nan"}},
        // A minus sign before an unsigned number, which strtoul wraps to a small one.
        {SHELLD_PATH, {"set", "com.example.app", "-18446744073709551584"}},
        {SHELLD_PATH, {"context", "-18446744073709551615", root.path() + "/context.png"}},
        {ALERTD_PATH, {"respond", "alert-1", "-18446744073709551615"}},
        {DEVREGCTL_PATH, {"bluetooth-hci", "--fail", "-18446744073709551615"}},
        {BTD_PATH, {"connect", "00:11:22:33:44:55", "-18446744073709551615"}},
        {MAILD_PATH, {"update", "message-1", " -1"}},
        // A passkey that is not the six digits shown, told before any pairing is asked.
        {BTD_PATH, {"le-pair", "12345", "12x456"}},
        {BTD_PATH, {"le-pair", "12345", "1234567"}},
        // An empty word, which strtol and strtod read as 0.
        {NETWORKD_PATH, {"link-quality", ""}},
        {NTPSIM_PATH, {"--offset", ""}},
        {PHONESIM_PATH, {"--commit-delay", ""}},
    };
    const auto statuses = runEachForErrors(root, cases);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string where = std::string(c.program) + " " + c.args.front() + " " + c.args.back();
        const auto &status = statuses[i];
        ASSERT_TRUE(status) << where;
        ASSERT_TRUE(WIFEXITED(*status)) << where << " ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 2) << where << ": " << readFile(errorsFile(root, i));
    }
    // Nothing of them reached the library.
    auto store = platform::medialib::Store::open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->subscriptionCapabilities(), 0u);
}

// A request the migration service never answers (none runs here) is a
// failure, status 1 and the reason said, not an empty reply and status 0.
TEST(ToolInputsEndToEnd, AMigrationRequestNobodyAnswersIsAFailure) {
    TempRoot root;
    const std::string output = root.path() + "/migrationctl.txt";
    auto child = ChildProcess::startWithOutputIn(output, MIGRATIONCTL_PATH, {"ask", "1"});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << readFile(output);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << readFile(output);
    EXPECT_NE(readFile(output).find("corvel-migrationctl: no answer: "), std::string::npos) << readFile(output);
}

// A replay interval past what the simulator's timer holds is refused at
// start, status 2, before the sensor is attached.
TEST(ToolInputsEndToEnd, ASensorReplayIntervalPastTheTimerIsBadUse) {
    TempRoot root;
    const std::string output = root.path() + "/sensorsim.txt";
    auto child = ChildProcess::startWithOutputIn(output, SENSORSIM_PATH, {"--interval", "99999999999999"});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status) << readFile(output);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(readFile(output).find("--interval takes at most 9223372036854 ms"), std::string::npos)
        << readFile(output);
}

// What the sensor is started as is said whole: a word that is no number,
// or a configuration past what the registry's ConfigID holds, is bad use,
// never another sensor or rate.
TEST(ToolInputsEndToEnd, ASensorNumberThatIsNoNumberIsBadUse) {
    TempRoot root;
    struct Case {
        std::vector<std::string> args;
        const char *environment;
    };
    const Case cases[] = {
        {{"--config", "older"}, nullptr},         {{"--config", "4294967298"}, nullptr},
        {{"--config", "-1"}, nullptr},            {{"--config", "2x"}, nullptr},
        {{"--interval", "40ms"}, nullptr},        {{"--hr-interval", "1000ms"}, nullptr},
        {{"--hr-interval", "-5"}, nullptr},       {{"--bpm", "72bpm"}, nullptr},
        {{"--speed", "2x"}, nullptr},             {{}, "CORVEL_SENSOR_CONFIG=older"},
        {{}, "CORVEL_SENSOR_CONFIG=4294967298"},
    };
    auto output = [&](size_t i) { return root.path() + "/sensorsim-" + std::to_string(i) + ".txt"; };
    const auto statuses = runEach(std::size(cases), [&](size_t i) {
        const Case &c = cases[i];
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" 2>&1", SENSORSIM_PATH};
        if (c.environment) args = {"-c", std::string(c.environment) + " exec \"$0\" \"$@\" 2>&1", SENSORSIM_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        return ChildProcess::startWithOutputIn(output(i), "/bin/sh", args);
    }, 30s);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const std::string where = c.environment ? c.environment : c.args.front() + " " + c.args.back();
        const auto &status = statuses[i];
        if (!status) {
            ADD_FAILURE() << where << " ran on: " << readFile(output(i));
            continue;
        }
        ASSERT_TRUE(WIFEXITED(*status)) << where << " ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WEXITSTATUS(*status), 2) << where << ": " << readFile(output(i));
    }
}

}  // namespace
