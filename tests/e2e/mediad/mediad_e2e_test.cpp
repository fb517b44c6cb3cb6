// The media service as the running system has it: corvel-mediad alone opens
// the store, and checks at each request what the peer holds. A peer with
// neither of its entitlements is refused reads and edits alike; the control
// corvel-mediactl (its control entitlement) edits; a reader with the library
// entitlement (as accylinkd holds it) reads and drives the player, but
// cannot edit nor read what the player was told. Malformed requests get an
// error that names what is wrong, and the service goes on. Under the
// launcher, the control's sample job starts the service on demand, and fills
// the library of a fresh root only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/now_playing.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace ml = platform::medialib;
using corvel::testing::ChildProcess;
using corvel::testing::LoggedProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

// The daemon is driven in three ways whose rights are compared: raw request dictionaries sent by
// ask(), the typed Store and NowPlayingStore clients in this process, and the control tool run as
// a child. The first fixture starts the daemon alone, after writing a policy that maps program
// paths to entitlements; a case chooses its own rights by listing self() there or leaving it out.
// The second fixture boots a small system from copied descriptions, adds this process to the
// policy, and follows the sample job through the log. start() or boot() comes before any client is
// opened.
const std::string kReadRefusal = "missing entitlement 'com.ovrin.corvel-mediad.library' or "
                                 "'com.ovrin.corvel-mediad.control'";
// Only one entitlement is named here, because the library entitlement lets a peer read but not
// edit.
const std::string kEditRefusal = "missing entitlement 'com.ovrin.corvel-mediad.control'";

// The policy is keyed by program path; the link gives this test's absolute path, however it was
// started.
std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Value request(const char *type, Value::Dictionary fields = {}) {
    // Set last, so it replaces any "requestType" among the fields. The cases that need a wrong or
    // absent type build their dictionary directly.
    fields["requestType"] = type;
    return Value(std::move(fields));
}

// status stays -1 when the tool did not exit by itself: it was ended by a signal or was still
// running at the time limit.
struct Ran {
    int status = -1;
    std::string out, err;
};

class MediaServiceProcessTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) std::cerr << "--- corvel-mediad's log ---\n" << daemon_.text() << "\n";
    }

    // Writes the policy, starts the daemon and waits until it takes peers.
    void start(const std::map<std::string, Value::Dictionary> &policy) {
        // Written before the daemon starts, so that the first request is already judged by it.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, policy));
        daemon_ = LoggedProcess::start(root_, "corvel-mediad", CORVEL_MEDIAD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(ml::kServiceName)); }));
    }

    // One request as any peer sends it: the whole answer.
    static Value ask(const Value &message) {
        // Every request has a connection of its own, so no answer depends on what was sent before
        // it.
        auto c = platform::ipc::Connection::createForService(ml::kServiceName, nullptr);
        // An empty Value means that no connection could be made.
        if (!c) return {};
        c->setEventHandler([](const Value &) {});
        c->activate();
        Value reply = c->sendWithReplySync(message, 10s);
        c->cancel();
        return reply;
    }
    static std::string errorOf(const Value &message) {
        Value reply = ask(message);
        const Value *e = reply.get("error");
        // A reply without an error becomes a text that matches no expected refusal, so a failed
        // comparison prints what the service answered instead.
        return e ? e->stringValue() : "(no error) " + reply.description();
    }

    // corvel-mediactl with its standard output and error.
    Ran mediactl(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/mediactl.out", err = root_.path() + "/mediactl.err";
        // The shell only redirects. The tool's path is $0 and its arguments are "$@", so spaces
        // and quotes in them are not parsed again: "Long Song" stays one argument. exec puts the
        // tool in the shell's place, so the status is the tool's own. Both files are truncated at
        // each run, so a result never holds text from an earlier one.
        std::vector<std::string> argv = {"-c", "exec \"$0\" \"$@\" >\"" + out + "\" 2>\"" + err + "\"",
                                         CORVEL_MEDIACTL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = ChildProcess::start("/bin/sh", argv);
        auto status = child.wait(30s);
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(out), readFile(err)};
    }

    corvel::testing::TempRoot root_;
    LoggedProcess daemon_;
};

TEST_F(MediaServiceProcessTest, APeerWithNeitherEntitlementIsRefusedReadsAndEdits) {
    // Only the tool is listed, which leaves this process with no entitlement.
    start({{CORVEL_MEDIACTL_PATH, {{ml::kControlEntitlement, Value(true)}}}});
    EXPECT_FALSE(ml::Store::open());
    EXPECT_FALSE(ml::NowPlayingStore::open());

    ml::Item item;
    item.persistentID = 0x10;
    item.title = "Song";
    // The library "X" does not exist, yet the expected answer is the missing entitlement: rights
    // are checked before the library is looked up. recordPlay is refused with the read text
    // although it records something, since driving the player goes with the library entitlement.
    const std::vector<std::pair<Value, std::string>> cases = {
        {request("open"), kReadRefusal},
        {request("libraries"), kReadRefusal},
        {request("item", {{"library", Value("X")}, {"persistentID", Value(1u)}}), kReadRefusal},
        {request("nowPlaying.playback"), kReadRefusal},
        {request("recordPlay", {{"app", Value("com.ovrin.Music")}, {"queue", Value("all")}}), kReadRefusal},
        {request("played"), kEditRefusal},
        {request("setRadioEnabled", {{"enabled", Value(true)}}), kEditRefusal},
        {request("putItem", {{"library", Value("X")}, {"item", Value(Value::Dictionary{{"persistentID", Value(1u)}})}}),
         kEditRefusal},
        {request("nowPlaying.stop"), kEditRefusal},
    };
    for (const auto &[message, refusal] : cases) EXPECT_EQ(errorOf(message), refusal) << message.description();

    // Nothing was changed or recorded: the control sees the fresh store.
    const Ran libraries = mediactl({"libraries"});
    EXPECT_EQ(libraries.status, 0);
    // The refused setRadioEnabled asked for true.
    EXPECT_NE(libraries.out.find("radio off"), std::string::npos) << libraries.out;
    const Ran played = mediactl({"played"});
    EXPECT_EQ(played.status, 0);
    // The refused recordPlay left no line.
    EXPECT_EQ(played.out, "");
    EXPECT_TRUE(daemon_.logged("Refused a request from"));
}

TEST_F(MediaServiceProcessTest, TheControlEditsAndAReaderReadsAndDrivesThePlayerButCannotEdit) {
    // The tool holds control and this process only the library entitlement, so each edit below has
    // to go through mediactl() to succeed.
    start({{CORVEL_MEDIACTL_PATH, {{ml::kControlEntitlement, Value(true)}}},
           {self(), {{ml::kLibraryEntitlement, Value(true)}}}});
    // The tool takes "device" in place of the device library's identifier, and the item's ID in
    // hexadecimal; it prints IDs in decimal, so 0x10 is shown as 16 further down.
    ASSERT_EQ(mediactl({"item", "device", "0x10", "title=Song"}).status, 0);
    ASSERT_EQ(mediactl({"radio", "on"}).status, 0);
    ASSERT_EQ(mediactl({"now-playing", "sample"}).status, 0);

    auto reader = ml::Store::open();
    ASSERT_TRUE(reader);
    const std::string device = reader->deviceLibrary()->uniqueIdentifier;
    ASSERT_TRUE(reader->item(device, 0x10));
    EXPECT_EQ(reader->item(device, 0x10)->title, "Song");
    EXPECT_TRUE(reader->radioEnabled());
    EXPECT_TRUE(reader->recordPlay({"com.ovrin.Music", "items 16"}));
    EXPECT_TRUE(reader->setPlayerState(ml::PlayerState::Playing));

    // Edits and the player's log are the control's.
    ml::Item other;
    other.persistentID = 0x11;
    // The typed client reports a refusal as plain false; the raw requests below show the reason.
    EXPECT_FALSE(reader->putItem(device, other));
    EXPECT_FALSE(reader->deleteItem(device, 0x10));
    EXPECT_FALSE(reader->setRadioEnabled(false));
    // A refused read looks like an empty list here. The play recorded above does exist, as the
    // tool shows further down.
    EXPECT_TRUE(reader->played().empty());
    EXPECT_EQ(errorOf(request("deleteItem", {{"library", Value(device)}, {"persistentID", Value(0x10u)}})),
              kEditRefusal);
    EXPECT_EQ(errorOf(request("played")), kEditRefusal);
    // The refused edits changed nothing: the item is still there, the new one is not, and the
    // radio is still on.
    EXPECT_TRUE(reader->item(device, 0x10));
    EXPECT_FALSE(reader->item(device, 0x11));
    EXPECT_TRUE(reader->radioEnabled());

    // The revision log is a library's; a misspelt library is an error, not an empty log.
    const Ran changes = mediactl({"changes", "device"});
    EXPECT_EQ(changes.status, 0);
    // One line only: adding item 0x10 was revision 1. Neither the radio setting, the recorded play
    // nor the refused edits added to this library's log.
    EXPECT_EQ(changes.out, "1 item 16\n");
    const Ran misspelt = mediactl({"changes", device + "X"});
    // One letter added to the real identifier gives a name that is close but belongs to no
    // library.
    EXPECT_EQ(misspelt.status, 1);
    EXPECT_EQ(misspelt.out, "");
    // So is an edit of one: the tool names the library it does not find.
    for (const std::vector<std::string> &edit : std::vector<std::vector<std::string>>{
             {"item", device + "X", "0x12"},
             {"delete-item", device + "X", "0x10"},
             {"playlist", device + "X", "0x20", "name=Mix"},
             {"delete-playlist", device + "X", "0x20"},
             {"reset", device + "X"}}) {
        const Ran ran = mediactl(edit);
        EXPECT_EQ(ran.status, 1) << edit[0];
        EXPECT_EQ(ran.err, "corvel-mediactl: no library " + device + "X\n") << edit[0];
    }
    // delete-item was given this very ID and reset would have emptied a library, so neither fell
    // back to the device library.
    EXPECT_TRUE(reader->item(device, 0x10));

    const Ran played = mediactl({"played"});
    // The app and the queue text come back just as the reader recorded them.
    EXPECT_EQ(played.out, "com.ovrin.Music items 16\n");
    EXPECT_EQ(mediactl({"player"}).out, "playing\n");

    // Now playing: the reader reads and seeks; playing something is the control's.
    auto nowPlaying = ml::NowPlayingStore::open();
    ASSERT_TRUE(nowPlaying);
    ASSERT_TRUE(nowPlaying->playback());
    EXPECT_EQ(nowPlaying->queue().size(), 3u);
    EXPECT_TRUE(nowPlaying->seek(30));
    EXPECT_EQ(nowPlaying->playback()->elapsed, 30);
    EXPECT_FALSE(nowPlaying->stop());
    // Even the playback that is already current is refused, and the empty track list with it; the
    // queue size checked at the end shows that it was not applied.
    EXPECT_FALSE(nowPlaying->play(*nowPlaying->playback(), {}));
    // Empty because the reader may not see this log. The tool reads the same log next and finds
    // the seek in it.
    EXPECT_TRUE(nowPlaying->requests().empty());
    EXPECT_EQ(mediactl({"now-playing", "requests"}).out, "elapsed 30\n");
    EXPECT_EQ(nowPlaying->queue().size(), 3u);
}

// The position "now-playing show" prints, read from its "elapsed=" field.
double shownElapsed(const std::string &shown) {
    const size_t at = shown.find("elapsed=");
    // The number starts after the eight characters of "elapsed=", and strtod stops at the first
    // character that does not belong to it: "elapsed=12.5 x" gives 12.5. Without the field the
    // answer is -1, below any real position, so the wait for a position above 0.05 goes on.
    return at == std::string::npos ? -1 : std::strtod(shown.c_str() + at + 8, nullptr);
}

TEST_F(MediaServiceProcessTest, TheControlShowsThePositionOfATrackAsItPlaysAndHoldsItWhilePaused) {
    start({{CORVEL_MEDIACTL_PATH, {{ml::kControlEntitlement, Value(true)}}}});
    // Ten minutes long, so the track cannot run out while the case looks at it.
    ASSERT_EQ(mediactl({"now-playing", "track", "Long Song", "600"}).status, 0);
    // Playing, the position moves on from where the track started.
    std::string shown;
    EXPECT_TRUE(waitUntil([&] {
        shown = mediactl({"now-playing", "show"}).out;
        // shown keeps the output of the last try, which the checks after the wait go on to use.
        return shownElapsed(shown) > 0.05;
    })) << shown;
    EXPECT_NE(shown.find(" playing "), std::string::npos) << shown;
    EXPECT_LT(shownElapsed(shown), 600) << shown;

    // Paused, it holds where the pause found it, whenever it is looked at.
    ASSERT_EQ(mediactl({"now-playing", "pause"}).status, 0);
    const std::string paused = mediactl({"now-playing", "show"}).out;
    EXPECT_NE(paused.find(" paused "), std::string::npos) << paused;
    // The pause came after the last look, so the held position may be later than that one but not
    // earlier.
    EXPECT_GE(shownElapsed(paused), shownElapsed(shown)) << paused;
    const double held = shownElapsed(paused);
    const std::string later = mediactl({"now-playing", "show"}).out;
    // Starting the tool again takes time, so a position that still moved would differ here.
    EXPECT_DOUBLE_EQ(shownElapsed(later), held) << later;
}

TEST_F(MediaServiceProcessTest, TheMigrationPeerValidatesTheDatabaseButNeitherReadsNorEditsTheLibrary) {
    start({{CORVEL_MEDIACTL_PATH, {{ml::kControlEntitlement, Value(true)}}},
           {self(), {{ml::kMigrationEntitlement, Value(true)}}}});
    auto migrator = ml::Store::open();
    // Migration rights are enough to open the store, although the library's contents stay refused
    // below.
    ASSERT_TRUE(migrator);
    // Has to be read before the validation, which raises the version from 0.
    EXPECT_EQ(migrator->databaseVersion(), 0u);
    EXPECT_EQ(migrator->databaseProperty(ml::kCloudDatabaseRevisionProperty), 0);
    EXPECT_TRUE(migrator->validateDatabase());
    EXPECT_EQ(migrator->databaseVersion(), ml::kLibraryDatabaseVersion);
    EXPECT_EQ(errorOf(request("libraries")), kReadRefusal);
    // This peer can bring the version up by validating, but cannot set it to a number of its
    // choice.
    EXPECT_EQ(errorOf(request("setDatabaseVersion", {{"version", Value(1u)}})), kEditRefusal);
    EXPECT_FALSE(migrator->setDatabaseProperty(ml::kCloudDatabaseRevisionProperty, 4));
    EXPECT_EQ(migrator->databaseProperty(ml::kCloudDatabaseRevisionProperty), 0);
}

TEST_F(MediaServiceProcessTest, AReaderCannotValidateTheDatabase) {
    start({{self(), {{ml::kLibraryEntitlement, Value(true)}}}});
    // Validation names another pair than reads do: the library entitlement is in neither place, so
    // a reader is refused.
    const std::string refusal = "missing entitlement 'com.ovrin.corvel-mediad.migrate' or 'com.ovrin.corvel-mediad.control'";
    EXPECT_EQ(errorOf(request("validateDatabase")), refusal);
    EXPECT_EQ(errorOf(request("databaseProperty", {{"key", Value("MLCloudDatabaseRevision")}})), refusal);
}

TEST_F(MediaServiceProcessTest, MalformedRequestsGetAnErrorNamingTheFaultAndTheServiceGoesOn) {
    // With both entitlements held, no error below can come from a refusal; each one comes from the
    // request's own content.
    start({{self(), {{ml::kLibraryEntitlement, Value(true)}, {ml::kControlEntitlement, Value(true)}}}});
    auto store = ml::Store::open();
    ASSERT_TRUE(store);
    const std::string device = store->deviceLibrary()->uniqueIdentifier;
    ml::Item song;
    song.persistentID = 7;
    song.title = "Song";
    // A known item, compared in full at the end to show that no malformed request touched it.
    ASSERT_TRUE(store->putItem(device, song));

    // An item that is valid but for one field, so that only this field can be the cause. The
    // service's error names the outer field: a rating of 300 is reported as 'item', not 'rating'.
    auto itemWith = [](const char *key, Value value) {
        Value::Dictionary item{{"persistentID", Value(1u)}};
        item[key] = std::move(value);
        return Value(std::move(item));
    };
    // The expected text. For "item" and "persistentID" it reads: malformed request 'item': field
    // 'persistentID' missing, of the wrong type or out of range.
    auto malformed = [](const char *type, const char *field) {
        return std::string("malformed request '") + type + "': field '" + field +
               "' missing, of the wrong type or out of range";
    };
    // Several numbers are of the kind a silent narrowing would turn into a plausible value: 300
    // cut to 8 bits is 44, and 1 << 33 cut to 32 bits is 0. They have to be reported rather than
    // cut. The device library is a real one wherever the field at stake is another, so the library
    // is not what the error is about.
    const std::vector<std::pair<Value, std::string>> cases = {
        {Value(Value::Dictionary{}), "malformed request: no \"requestType\" string"},
        {Value(Value::Dictionary{{"requestType", Value(5)}}), "malformed request: no \"requestType\" string"},
        {request("dropEverything"), "unknown request 'dropEverything'"},
        {request("item", {{"library", Value(device)}}), malformed("item", "persistentID")},
        {request("item", {{"library", Value(device)}, {"persistentID", Value(-1)}}), malformed("item", "persistentID")},
        {request("items", {{"library", Value(7)}}), malformed("items", "library")},
        {request("changesSince", {{"library", Value(device)}, {"revision", Value(3)}}),
         malformed("changesSince", "revision")},
        {request("putItem", {{"library", Value(device)}, {"item", Value("song")}}), malformed("putItem", "item")},
        {request("putItem", {{"library", Value(device)}, {"item", itemWith("rating", Value(300))}}),
         malformed("putItem", "item")},
        {request("putItem", {{"library", Value(device)}, {"item", itemWith("title", Value(1.5))}}),
         malformed("putItem", "item")},
        {request("putItem", {{"library", Value(device)}, {"item", itemWith("playbackDuration", Value(NAN))}}),
         malformed("putItem", "item")},
        {request("putPlaylist", {{"library", Value(device)},
                                 {"playlist", Value(Value::Dictionary{{"persistentID", Value(2u)},
                                                                       {"items", Value(Value::Array{Value("x")})}})}}),
         malformed("putPlaylist", "playlist")},
        {request("setSubscriptionCapabilities", {{"capabilities", Value(uint64_t{1} << 40)}}),
         malformed("setSubscriptionCapabilities", "capabilities")},
        {request("setPlayerState", {{"state", Value(7)}}), malformed("setPlayerState", "state")},
        {request("setStationGroups", {{"groups", Value(Value::Array{Value(1)})}}),
         malformed("setStationGroups", "groups")},
        {request("setRadioEnabled", {{"enabled", Value(true)}, {"posts", Value("no")}}),
         malformed("setRadioEnabled", "posts")},
        {request("nowPlaying.seek", {{"seconds", Value("soon")}}), malformed("nowPlaying.seek", "seconds")},
        {request("nowPlaying.track", {{"index", Value(uint64_t{1} << 33)}}), malformed("nowPlaying.track", "index")},
        {request("nowPlaying.play",
                 {{"playback", Value(Value::Dictionary{{"app", Value("com.ovrin.Music")}})},
                  {"tracks", Value(Value::Array{Value(Value::Dictionary{{"persistentID", Value(1u)},
                                                                         {"artwork", Value("not bytes")}})})}}),
         malformed("nowPlaying.play", "tracks")},
    };
    // Each message is a new connection to the same daemon, so an answer also shows that it
    // survived the message before.
    for (const auto &[message, error] : cases) EXPECT_EQ(errorOf(message), error) << message.description();

    // A request that wants no answer is dropped; text is never SQL.
    auto c = platform::ipc::Connection::createForService(ml::kServiceName, nullptr);
    c->setEventHandler([](const Value &) {});
    c->activate();
    // True says only that the message was sent; that it had no effect is checked on the radio
    // below.
    EXPECT_TRUE(c->send(request("setRadioEnabled", {{"enabled", Value(true)}})));
    c->cancel();
    // Pasted into a query, this text would make the condition true for every library and so find
    // item 7.
    EXPECT_FALSE(store->item("' OR 1=1 --", 7));
    // Likewise, this one would match the device library and remove it; the count of libraries
    // below is still 1.
    EXPECT_FALSE(store->removeLibrary("x' OR is_device = 1 --"));

    EXPECT_TRUE(daemon_.process.running());
    EXPECT_EQ(store->item(device, 7), song);
    // Two requests carried enabled=true, one with a malformed "posts" and one that wanted no
    // answer. Neither was applied, not even in part.
    EXPECT_FALSE(store->radioEnabled());
    EXPECT_EQ(store->libraries().size(), 1u);
}

// The media service and its control under the launcher, booted from a root
// that lasts across boots.
class MediaServiceUnderTheLauncher : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder handed to the boot program holds these two descriptions and no others, which
        // keeps the booted system to the service and its control.
        for (const char *name : {"corvel-mediad", "corvel-mediactl"}) {
            std::filesystem::create_directories(deliverables_ + "/" + name);
            for (const char *file : {"launch.plist", "entitlements.plist"})
                std::filesystem::copy_file(std::string(CORVEL_DELIVERABLES_DIR) + "/" + name + "/" + file,
                                           deliverables_ + "/" + name + "/" + file);
        }
    }

    // Boots; once the launcher has started the service, the test is let in
    // beside the system with these entitlements.
    void boot(const std::string &log, const Value::Dictionary &entitlements) {
        const std::string bin = std::filesystem::path(CORVEL_MEDIAD_PATH).parent_path().string();
        log_ = log;
        // exec lets the SIGTERM sent by stop() reach the boot program itself and not a shell
        // around it. The paths are passed as $0 to $3, so the shell does not split them.
        boot_ = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" --deliverables \"$1\" --bin \"$2\" >\"$3\" 2>&1",
                                                CORVEL_BOOT_PATH, deliverables_, bin, log});
        ASSERT_TRUE(waitUntil([&] { return logged("started <launch com.ovrin.corvel-mediad:"); }, 20s))
            << readFile(log);
        const std::string policyPath = root_.resolve("/etc/corvel/entitlements.plist");
        auto policy = platform::plist::readFile(policyPath);
        ASSERT_TRUE(policy && policy->isDictionary());
        // Added to the policy the system already has, not put in its place: the control has to
        // keep its own entitlement for the sample job to work.
        policy->set(self(), Value(entitlements));
        // Replaced in one step, because the running service may read the policy at any moment and
        // must not meet half a file.
        ASSERT_TRUE(platform::plist::writeFileAtomically(policyPath, *policy, platform::plist::Format::Xml));
    }
    void stop() {
        boot_.signal(SIGTERM);
        // Waits for the end, so that the next boot does not run beside this one in the same root.
        EXPECT_TRUE(boot_.wait(20s)) << readFile(log_);
    }
    bool logged(const std::string &text) const { return readFile(log_).find(text) != std::string::npos; }
    // How the sample job ended this boot ("" while it runs).
    std::string sampleJobEnd() const {
        const std::string text = readFile(log_);
        // The text the launcher puts before each event of this job, with its trailing space. From
        // a line that goes on with "exited with status 0", the part after this text up to the
        // line's end is returned: the length is the newline's position less the start and less the
        // prefix. Every boot writes a log of its own, so the end of an earlier boot's job is not
        // found here.
        const std::string ended = "<launch com.ovrin.corvel-mediactl.sample: " + std::string(CORVEL_MEDIACTL_PATH) + "> ";
        const size_t at = text.find(ended + "exited");
        if (at == std::string::npos) return "";
        return text.substr(at + ended.size(), text.find('\n', at) - at - ended.size());
    }

    corvel::testing::TempRoot root_;
    // Built from root_, and so declared after it: members are initialised in the order of their
    // declaration.
    const std::string deliverables_ = root_.path() + "/deliverables";
    std::string log_;
    ChildProcess boot_;
};

// The launcher holds the service's socket from the start; the control's
// sample job, run at load, is the first client and starts the service.
TEST_F(MediaServiceUnderTheLauncher, TheSampleJobStartsTheServiceOnDemand) {
    // A failed assertion inside boot() returns from boot() only; this wrapper is what ends the
    // case as well.
    ASSERT_NO_FATAL_FAILURE(boot(root_.path() + "/system.log", {{ml::kLibraryEntitlement, Value(true)}}));
    EXPECT_TRUE(waitUntil([&] {
        // Opened anew at each try, because the store may not let this process in, or may not be
        // filled yet, at the first ones.
        auto store = ml::Store::open();
        return store && store->radioEnabled() && store->libraries().size() == 2 && store->stationGroups().size() == 2;
    })) << readFile(log_);
    stop();
}

// The sample fills a fresh library once; what the user then changes in it
// is still so after the next boot, whose sample job only plays the queue.
TEST_F(MediaServiceUnderTheLauncher, TheNextBootKeepsWhatTheUserChangedInTheSampleLibrary) {
    const Value::Dictionary both = {{ml::kLibraryEntitlement, Value(true)}, {ml::kControlEntitlement, Value(true)}};
    ASSERT_NO_FATAL_FAILURE(boot(root_.path() + "/first.log", both));
    // The sample has to be finished before the edits below, or it could still add what they
    // remove.
    ASSERT_TRUE(waitUntil([&] { return !sampleJobEnd().empty(); }, 20s)) << readFile(log_);
    ASSERT_EQ(sampleJobEnd(), "exited with status 0");
    std::string device;
    {
        auto store = ml::Store::open();
        ASSERT_TRUE(store && store->deviceLibrary());
        device = store->deviceLibrary()->uniqueIdentifier;
        ASSERT_TRUE(store->item(device, 0x5A01));
        ASSERT_TRUE(store->setRadioEnabled(false));
        // Only one of the sample's items goes; 0x5A02 stays, so the next boot finds a library that
        // is changed but not empty.
        ASSERT_TRUE(store->deleteItem(device, 0x5A01));
        ASSERT_TRUE(store->setStationGroups({}));
    }
    stop();

    ASSERT_NO_FATAL_FAILURE(boot(root_.path() + "/second.log", both));
    ASSERT_TRUE(waitUntil([&] { return !sampleJobEnd().empty(); }, 20s)) << readFile(log_);
    EXPECT_EQ(sampleJobEnd(), "exited with status 0");
    auto store = ml::Store::open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->radioEnabled());
    EXPECT_FALSE(store->item(device, 0x5A01));
    // What the user did not touch is kept too.
    EXPECT_TRUE(store->item(device, 0x5A02));
    EXPECT_TRUE(store->stationGroups().empty());
    auto nowPlaying = ml::NowPlayingStore::open();
    ASSERT_TRUE(nowPlaying);
    // The sample job did run on this boot: the queue has its three tracks again.
    EXPECT_EQ(nowPlaying->queue().size(), 3u);
    stop();
}

// A sample cut short by a full disk leaves part of it in the library; the
// next boot's sample job finishes it, though the library is no longer empty.
TEST_F(MediaServiceUnderTheLauncher, TheNextBootFinishesASampleCutShort) {
    const Value::Dictionary both = {{ml::kLibraryEntitlement, Value(true)}, {ml::kControlEntitlement, Value(true)}};
    ASSERT_NO_FATAL_FAILURE(boot(root_.path() + "/first.log", both));
    ASSERT_TRUE(waitUntil([&] { return !sampleJobEnd().empty(); }, 20s)) << readFile(log_);
    std::string device;
    {
        // The user empties the library, then asks for the sample again on a
        // disk with no room for its files: cut short after its first changes.
        auto store = ml::Store::open();
        ASSERT_TRUE(store && store->deviceLibrary());
        device = store->deviceLibrary()->uniqueIdentifier;
        // Everything the sample put in is taken out, piece by piece: three items, a playlist, the
        // second library and the station groups.
        for (uint64_t pid : {0x5A01, 0x5A02, 0x5A03}) ASSERT_TRUE(store->deleteItem(device, pid));
        ASSERT_TRUE(store->deletePlaylist(device, 0x5B01));
        ASSERT_TRUE(store->removeLibrary("5A4D504C45534852"));
        ASSERT_TRUE(store->setStationGroups({}));
        // A file size limit of 0 makes the tool's first write to a regular file raise SIGXFSZ,
        // which kills it. Requests over the socket are not files, so those sent before that write
        // still reach the service, which runs without the limit. ulimit -c 0 keeps the killed tool
        // from leaving a core file, and exec makes the signal show in the child's own status.
        ChildProcess full = ChildProcess::start(
            "/bin/sh", {"-c", "ulimit -c 0; ulimit -f 0; exec \"$0\" sample --if-empty", CORVEL_MEDIACTL_PATH});
        const auto status = full.wait(20s);
        // This signal and no other: an ordinary exit would mean that the sample had finished or
        // had failed for some other reason.
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << (status ? *status : -1);
        // The half-done state the case needs: the second library is back, so the sample had begun,
        // but its first item is still absent.
        ASSERT_EQ(store->libraries().size(), 2u);
        ASSERT_FALSE(store->item(device, 0x5A01));
    }
    stop();

    ASSERT_NO_FATAL_FAILURE(boot(root_.path() + "/second.log", both));
    ASSERT_TRUE(waitUntil([&] { return !sampleJobEnd().empty(); }, 20s)) << readFile(log_);
    EXPECT_EQ(sampleJobEnd(), "exited with status 0");
    auto store = ml::Store::open();
    ASSERT_TRUE(store);
    for (uint64_t pid : {0x5A01, 0x5A02, 0x5A03}) EXPECT_TRUE(store->item(device, pid)) << pid;
    // One playlist and two groups: finishing the sample added what was absent without doubling
    // anything.
    EXPECT_EQ(store->playlists(device).size(), 1u);
    EXPECT_EQ(store->stationGroups().size(), 2u);
    stop();
}

}  // namespace
