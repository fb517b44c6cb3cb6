// filerelayagent and the loopback HTTPS attachment server: the agent in this
// process for its limits, confinement and idle exit, and the launched
// deliverable for an encrypted upload and its download.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "messaging/transfer/file_relay_agent.h"
#include "platform/chatcore/chat_core.h"
#include "platform/crypto/digest.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/transfer/transfer.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "tests/support/http_test_server.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace tr = platform::transfer;

namespace {

// Drives a file relay agent over IPC against a local HTTPS server that keeps uploads in memory and
// hands them back to the matching owner. A send reply carries the URL, owner, signature and
// perhaps a key, and the receive helper turns that reply into the download request, so a download
// needs an earlier send. Most tests run the agent in this process on a serial queue with a counter
// in place of process exit; the last one has the launcher start the real binary. Both are reached
// by the same service name and share the fixture's temporary root, preferences and entitlement
// policy.
constexpr const char *kFolder = "/var/mobile/Library/SMS/Attachments";

// The attachment server: uploads kept by owner, downloads checked by owner
// and signature.
class AttachmentServer {
  public:
    // Both handlers capture this object and take the same mutex as storedBody(), because requests
    // are served while the test thread looks at the stored bodies.
    AttachmentServer() {
        auto options = corvel::testing::testAuthorityHttpsOptions();
        server = std::make_unique<corvel::testing::HttpTestServer>(options);
        server->route("/upload", [this](const corvel::testing::HttpRequest &r) {
            std::lock_guard lock(mutex);
            const std::string id = r.header("X-Transfer-ID");
            // A second upload under the same ID replaces the first, so tests that compare or count
            // bodies use distinct IDs.
            stored[id] = r.body;
            // The answer ties the owner and the download URL to the transfer ID: an upload with ID
            // t1 gets owner-t1 and a URL ending in /download?id=t1. The download handler
            // recomputes the same owner string instead of storing it.
            const std::string body = "{\"ownerID\": \"owner-" + id + "\", \"signature\": \"0a0b\", \"url\": \"" +
                                     server->url("/download?id=" + id) + "\"}";
            return corvel::testing::HttpAnswer::text(200, body);
        });
        server->route("/download", [this](const corvel::testing::HttpRequest &r) {
            std::lock_guard lock(mutex);
            const auto at = r.target.find("id=");
            // Takes everything after "id=", which works because the URL handed out above ends with
            // the ID. A target without it yields an empty ID.
            const std::string id = at == std::string::npos ? std::string() : r.target.substr(at + 3);
            auto it = stored.find(id);
            // An unknown ID, a wrong owner and a wrong signature get the same 404, so a client
            // that drops or alters one of these fields sees a failed download.
            if (it == stored.end() || r.header("X-Owner-ID") != "owner-" + id || r.header("X-Signature") != "0a0b")
                return corvel::testing::HttpAnswer::text(404, "no");
            corvel::testing::HttpAnswer answer;
            answer.body = it->second;
            // The gate is handed to the server with the answer and not waited on here. Waiting
            // inside the handler would keep the mutex and block the other handlers and
            // storedBody().
            if (hold) answer.holdBeforeHeaders = hold;
            return answer;
        });
    }
    Bytes storedBody(const std::string &id) {
        std::lock_guard lock(mutex);
        // An unknown ID reads as an empty body, the same as an empty upload. Tests that must tell
        // the two apart count requests instead.
        return stored.count(id) ? stored[id] : Bytes();
    }
    std::unique_ptr<corvel::testing::HttpTestServer> server;
    // Null means that downloads are answered at once. Change it with the mutex held, since the
    // download handler reads it under that lock.
    std::shared_ptr<corvel::testing::Gate> hold;
    std::mutex mutex;
    std::map<std::string, Bytes> stored;
};

class FileRelayAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        namespace authorities = platform::trust::testing;
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        server = std::make_unique<AttachmentServer>();
        ASSERT_TRUE(server->server->listening());
        // The URL can be written once the server is listening, and it must be in the preferences
        // before a test starts its first transfer.
        ASSERT_TRUE(prefs::setValue(tr::kTransferSettingsDomain, tr::kTransferServerURLKey, Value(server->server->url(""))));
        ASSERT_TRUE(prefs::synchronize(tr::kTransferSettingsDomain));
        fs::create_directories(root.resolve(kFolder) + "/in");
    }
    // The connections are cancelled first. The empty block then waits for work already on the
    // serial queue, so that the agent is let go after those blocks have run. Tests that fail early
    // may leave some of these members null, hence the checks.
    void TearDown() override {
        if (client) client->cancel();
        if (listener) listener->cancel();
        if (queue) queue->sync([] {});
        agent.reset();
        if (launcher.running()) {
            launcher.signal(SIGTERM);
            launcher.wait(15s);
        }
    }

    void policy(bool entitled, bool withAgent = false) {
        std::map<std::string, Value::Dictionary> p;
        // Indexing creates the entry, so an unentitled run still writes this binary into the
        // policy, with no entitlements in it.
        auto &self = p[corvel::testing::selfPath()];
        if (entitled) self[messaging::kFileRelayClientEntitlement] = Value(true);
        // The launched agent gets an entry of its own with no entitlements, under its path with
        // links resolved.
        if (withAgent) p[fs::canonical(FILERELAYAGENT_PATH).string()] = {};
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, p));
    }
    // The agent in this process.
    void startHere(bool entitled = true, std::chrono::milliseconds idleDelay = 300ms) {
        // An ASSERT in a helper returns from that helper alone. The wrapper makes this function
        // stop too, and callers wrap startHere() for the same reason.
        ASSERT_NO_FATAL_FAILURE(policy(entitled));
        queue = dispatch::Queue::createSerial("test main");
        exits = std::make_shared<std::atomic<int>>(0);
        auto count = exits;
        // Exit is replaced by a counter, since a real exit on idleness would end the test process.
        // The closure holds its own share of the counter and so does not depend on the fixture's
        // lifetime.
        agent = messaging::FileRelayAgent::create(
            {.mainQueue = queue, .idleDelay = idleDelay, .exit = [count](int) { ++*count; }});
        listener = ipc::Listener::create(messaging::kFileRelayServiceName, queue);
        ASSERT_TRUE(listener);
        agent->serve(listener);
        connect();
    }
    // Used for the in-process agent and for the launched one, as both answer to the same service
    // name. Events without a message type, such as connection errors, are not counted as progress.
    void connect() {
        client = ipc::Connection::createForService(messaging::kFileRelayServiceName, nullptr);
        client->setEventHandler([this](const Value &event) {
            if (event.get("__message_type__")) ++progress;
        });
        client->activate();
    }
    Value ask(Value::Dictionary request) { return client->sendWithReplySync(Value(std::move(request)), 60s); }
    Value send(const std::string &name, bool encrypt, const std::string &id) {
        return ask({{"isSend", true}, {"encryptFile", encrypt}, {"transferURL", std::string(kFolder) + "/" + name},
                    {"ID", id}, {"topic", "com.example.topic"}});
    }
    // Builds the download request from a send reply. Fields missing from that reply become empty
    // values, so passing the reply of a failed send gives a request that can be refused, not a
    // null dereference. The key is added only when one is given; without it the request says
    // nothing of decryption.
    Value receive(const Value &sent, const std::string &id, const std::string &path, Bytes key = {}) {
        Value::Dictionary r{{"urlString", sent.get("requestURLString") ? sent.get("requestURLString")->stringValue() : ""},
                            {"ownerID", sent.get("ownerID") ? sent.get("ownerID")->stringValue() : ""},
                            {"signature", sent.get("signature") ? *sent.get("signature") : Value(Bytes{})},
                            {"transferID", id},
                            {"receivePath", path},
                            {"topic", "com.example.topic"}};
        if (!key.empty()) r["decryptionKey"] = key;
        return ask(std::move(r));
    }
    void file(const std::string &name, const std::string &content) {
        ASSERT_TRUE(paths::writeFileWhole(root.resolve(kFolder) + "/" + name, content));
    }
    // A reply with no success entry counts as failure, which covers replies that carry an IPC
    // error instead of the agent's answer.
    static bool ok(const Value &reply) { return reply.get("success") && reply.get("success")->boolValue(); }
    // Returns 0 when the reply has no error or no code, so 0 alone does not prove success.
    static int64_t code(const Value &reply) {
        const Value *e = reply.get("error");
        return e && e->get("code") ? e->get("code")->intValue() : 0;
    }

    // Declared first and therefore destroyed last, after the server, agent and connections that
    // work with files below it.
    corvel::testing::TempRoot root;
    std::unique_ptr<AttachmentServer> server;
    std::shared_ptr<dispatch::Queue> queue;
    std::shared_ptr<messaging::FileRelayAgent> agent;
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<ipc::Connection> client;
    std::shared_ptr<std::atomic<int>> exits;
    // Atomic because the client's event handler raises it on another queue while the test thread
    // polls it.
    std::atomic<int> progress{0};
    corvel::testing::ChildProcess launcher;
};

TEST_F(FileRelayAgentTest, PlainRoundTripWithProgressAndTheForcedFailure) {
    ASSERT_NO_FATAL_FAILURE(startHere());
    file("note.txt", "hello attachment");
    Value sent = send("note.txt", false, "t1");
    ASSERT_TRUE(ok(sent)) << sent.description();
    EXPECT_FALSE(sent.contains("encryptionKey"));
    // "hello attachment" is 5 + 1 + 10 = 16 bytes, and a plain send reports the size of the file
    // as it stands.
    EXPECT_EQ(sent.get("fileSize")->intValue(), 16);
    const std::string text = "hello attachment";
    EXPECT_EQ(server->storedBody("t1"), Bytes(text.begin(), text.end()));
    // Progress goes out before the reply, but the client hands events to
    // its own queue, so the count may lag the reply.
    EXPECT_TRUE(waitUntil([&] { return progress.load() > 0; }, 20s));

    Value got = receive(sent, "t1", std::string(kFolder) + "/in/note.txt");
    ASSERT_TRUE(ok(got)) << got.description();
    EXPECT_EQ(got.get("path")->stringValue(), std::string(kFolder) + "/in/note.txt");
    EXPECT_EQ(readFile(root.resolve(kFolder) + "/in/note.txt"), "hello attachment");

    // The same send reply was downloaded successfully just above, so the preference is the one
    // thing that changed, apart from the target name. The special error domain shows that the
    // failure is the forced one.
    ASSERT_TRUE(prefs::setValue(messaging::kFileRelayPreferencesDomain, "FailAttachmentDownload", Value(true)));
    ASSERT_TRUE(prefs::synchronize(messaging::kFileRelayPreferencesDomain));
    Value forced = receive(sent, "t1", std::string(kFolder) + "/in/again.txt");
    EXPECT_FALSE(ok(forced));
    EXPECT_EQ(forced.get("error")->get("domain")->stringValue(), "com.ovrin.private.filerelayagentForcedFailure");
}

TEST_F(FileRelayAgentTest, SizeLimitMissingFilesAndFailedEncryption) {
    ASSERT_NO_FATAL_FAILURE(startHere());
    // The limit is checked before anything is sent: with no server the
    // largest allowed file reaches the controller, one byte more does not.
    ASSERT_TRUE(prefs::removeValue(tr::kTransferSettingsDomain, tr::kTransferServerURLKey));
    ASSERT_TRUE(prefs::synchronize(tr::kTransferSettingsDomain));
    // The two sizes sit on either side of the limit. The one equal to it must fail with the
    // no-server code, which shows it passed the size check; one byte more must fail with the
    // too-large code.
    for (uint64_t size : {messaging::kFileRelayMaxFileSize, messaging::kFileRelayMaxFileSize + 1}) {
        const std::string path = root.resolve(kFolder) + "/big.bin";
        fs::remove(path);
        { std::ofstream(path).close(); }
        // Extending an empty file sets its length without writing the content, which keeps a file
        // of the maximum size cheap.
        fs::resize_file(path, size);
        Value reply = send("big.bin", false, "big");
        EXPECT_FALSE(ok(reply));
        EXPECT_EQ(code(reply), size > messaging::kFileRelayMaxFileSize ? tr::kIMTransferErrorTooLarge
                                                                        : tr::kIMTransferErrorNoServer)
            << size;
        EXPECT_EQ(reply.get("fileSize")->intValue(), static_cast<int64_t>(size));
    }
    // With the URL back in place, the failures below can no longer be put down to a missing
    // server.
    ASSERT_TRUE(prefs::setValue(tr::kTransferSettingsDomain, tr::kTransferServerURLKey, Value(server->server->url(""))));
    ASSERT_TRUE(prefs::synchronize(tr::kTransferSettingsDomain));

    // A missing file fails in the controller.
    Value missing = send("missing.txt", false, "m");
    EXPECT_FALSE(ok(missing));
    EXPECT_EQ(code(missing), tr::kIMTransferErrorFile);

    // A copy that cannot be sealed: failure, and nothing reaches the server.
    file("secret.txt", "secret");
    const std::string transferFolder = paths::resolve(tr::kTransferFolder);
    fs::create_directories(fs::path(transferFolder).parent_path());
    // An ordinary file now stands where the transfer folder belongs, so there is nowhere to put
    // the sealed copy. The agent must report a crypto error and not fall back to sending the file
    // in the clear.
    ASSERT_TRUE(paths::writeFileWhole(transferFolder, "in the way"));
    Value failed = send("secret.txt", true, "s");
    EXPECT_FALSE(ok(failed));
    EXPECT_EQ(code(failed), tr::kIMTransferErrorCrypto);
    // Covers the whole test: the two big files, the missing one and the unsealed one must all have
    // stopped before the upload request.
    EXPECT_EQ(server->server->requestCount("/upload"), 0u);
}

// A download that does not open with its key is failed, and neither it nor
// a decrypted file stays in the attachments folder: the client was told
// of no path to clean up.
TEST_F(FileRelayAgentTest, ADownloadThatCannotBeDecryptedLeavesNoFileBehind) {
    ASSERT_NO_FATAL_FAILURE(startHere());
    file("photo.jpg", "a photo");
    Value sent = send("photo.jpg", true, "k1");
    ASSERT_TRUE(ok(sent)) << sent.description();
    ASSERT_TRUE(sent.get("encryptionKey") && sent.get("encryptionKey")->asData());
    Bytes wrong = *sent.get("encryptionKey")->asData();
    // Flipping the first byte keeps the length right, so this key fails when the content is
    // opened. The 16-byte key in the table is wrong by its length alone.
    wrong[0] ^= 0xFF;
    const struct {
        const char *name;
        Bytes key;
    } cases[] = {{"another key", wrong}, {"a key of the wrong length", Bytes(16, 7)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Value got = receive(sent, "k1", std::string(kFolder) + "/in/photo.jpg", c.key);
        EXPECT_FALSE(ok(got)) << got.description();
        EXPECT_EQ(code(got), tr::kIMTransferErrorCrypto);
        EXPECT_EQ(got.get("path") ? got.get("path")->stringValue() : std::string(), "");
        // Checks the whole folder and not just the target name, so a leftover sealed file or
        // partial file under another name is caught too.
        EXPECT_TRUE(fs::is_empty(root.resolve(kFolder) + "/in"));
    }
}

TEST_F(FileRelayAgentTest, FilesOnlyInsideTheAttachmentsFolderThroughNoLink) {
    ASSERT_NO_FATAL_FAILURE(startHere());
    const std::string outside = root.path() + "/private.txt";
    ASSERT_TRUE(paths::writeFileWhole(outside, "private"));
    // The link itself lies inside the attachments folder, so a check of the path's text alone
    // would accept it. Refusing it takes a look at what the path really leads to.
    fs::create_symlink(outside, root.resolve(kFolder) + "/link.txt");
    for (const std::string &path : {std::string("/etc/passwd"), std::string(kFolder) + "/../../../../private.txt",
                                   std::string(kFolder) + "/link.txt", outside}) {
        Value reply = ask({{"isSend", true}, {"transferURL", path}, {"ID", "x"}});
        EXPECT_FALSE(ok(reply)) << path;
        EXPECT_EQ(reply.get("fileSize")->intValue(), 0) << path << ": a refused file's size is not told";
    }
    EXPECT_EQ(server->server->requestCount("/upload"), 0u);

    file("note.txt", "n");
    Value sent = send("note.txt", false, "n1");
    ASSERT_TRUE(ok(sent));
    fs::create_directory_symlink(root.path(), root.resolve(kFolder) + "/up");
    // The last two paths stay near the allowed folder but name no file: one ends in "..", the
    // other in a slash.
    for (const std::string &path : {root.path() + "/out.txt", std::string(kFolder) + "/up/out.txt",
                                   std::string(kFolder) + "/in/..", std::string(kFolder) + "/in/"}) {
        Value reply = receive(sent, "n1", path);
        EXPECT_FALSE(ok(reply)) << path;
    }
    EXPECT_FALSE(fs::exists(root.path() + "/out.txt"));

    // A link or hard link planted beside a download's target, under a
    // fixed name, is never written through.
    for (const bool hard : {false, true}) {
        const std::string name = hard ? "hard.txt" : "soft.txt";
        const std::string target = root.resolve(kFolder) + "/in/" + name;
        if (hard)
            fs::create_hard_link(outside, target + ".partial");
        else
            fs::create_symlink(outside, target + ".partial");
        // The download has to succeed despite the planted entry. The target must hold the uploaded
        // "n" while the outside file keeps "private", so neither refusing nor writing through the
        // entry would pass.
        Value got = receive(sent, "n1", std::string(kFolder) + "/in/" + name);
        EXPECT_TRUE(ok(got)) << name << got.description();
        EXPECT_EQ(readFile(target), "n") << name;
        EXPECT_EQ(readFile(outside), "private") << name;
    }
}

// A client's folder exchanged, again and again, with a link out of the
// attachments folder: a file the agent found missing is never read
// through the link afterwards, plain or sealed.
TEST_F(FileRelayAgentTest, AFileFoundMissingIsNotReadThroughALinkSwappedInAfterwards) {
    ASSERT_NO_FATAL_FAILURE(startHere());
    const std::string outside = root.path() + "/private";
    fs::create_directories(outside);
    ASSERT_TRUE(paths::writeFileWhole(outside + "/secret.txt", "private"));
    const std::string folder = root.resolve(kFolder);
    // The real folder d stays empty and secret.txt exists behind the link e alone. Whichever of
    // the two bears the name d at a given moment, a correct send has no file to deliver.
    fs::create_directory(folder + "/d");
    fs::create_directory_symlink(outside, folder + "/e");
    for (const bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "sealed" : "plain");
        std::atomic<int> round{0}, sent{0};
        corvel::testing::runWhileSwapping(folder + "/d", folder + "/e", 400, [&] {
            // The round number gives each attempt its own ID, such as p0, p1 and later s0, so
            // attempts do not share a transfer.
            const std::string id = (encrypt ? "s" : "p") + std::to_string(round++);
            if (ok(send("d/secret.txt", encrypt, id))) ++sent;
        });
        EXPECT_EQ(sent.load(), 0) << "of " << round.load() << " sends";
    }
    // The server's own count backs up the replies: an upload that was sent but then reported as
    // failed would still show here.
    EXPECT_EQ(server->server->requestCount("/upload"), 0u);
}

TEST_F(FileRelayAgentTest, OverlappingTransfersKeepTheAgentAlive) {
    // The idle check runs 3 s after the last transfer ended, on the test
    // clock: it is moved past the check only once the next transfer started.
    auto clock = dispatch::TestClock::install();
    ASSERT_NO_FATAL_FAILURE(startHere(true, 3s));
    platform::log::MemorySink sink;
    file("a.txt", "a");
    Value sent = send("a.txt", false, "a");
    ASSERT_TRUE(ok(sent));
    // The check is armed on the agent's queue after the reply is sent.
    queue->sync([] {});
    // A download held at the server while the check after the upload runs.
    // Set under the server's lock and kept: the request is counted before its
    // handler runs, so a hold taken away after the count could be missed.
    auto gate = std::make_shared<corvel::testing::Gate>();
    {
        std::lock_guard lock(server->mutex);
        server->hold = gate;
    }
    std::atomic<bool> held{false};
    auto second = ipc::Connection::createForService(messaging::kFileRelayServiceName, nullptr);
    second->setEventHandler([](const Value &) {});
    second->activate();
    // Sent without waiting, because no reply can come until the gate opens and this same thread
    // has to open it. The flag set by the reply handler tells later that the download ended.
    second->sendWithReply(Value(Value::Dictionary{{"urlString", sent.get("requestURLString")->stringValue()},
                                                  {"ownerID", sent.get("ownerID")->stringValue()},
                                                  {"signature", *sent.get("signature")},
                                                  {"transferID", "a"},
                                                  {"receivePath", std::string(kFolder) + "/in/held.txt"}}),
                          nullptr, [&held](const Value &) { held = true; });
    // Once the request has reached the server, the transfer is surely under way in the agent, so
    // moving the clock now makes the first check run with one transfer open.
    ASSERT_TRUE(server->server->waitForRequests("/download", 1, 20s));
    clock->advance(3s);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("Idle check: 1 transfers remain"); }, 20s));
    EXPECT_EQ(exits->load(), 0);
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return held.load(); }, 30s));
    queue->sync([] {});
    EXPECT_EQ(exits->load(), 0) << "the check waits its 3 s after the download too";
    // The second 3 s count from the end of the download. The first check fell due at 3 s and found
    // one transfer, and this one falls due with none left, so the exit counter must rise.
    clock->advance(3s);
    ASSERT_TRUE(waitUntil([&] { return exits->load() > 0; }, 20s));
    EXPECT_EQ(readFile(root.resolve(kFolder) + "/in/held.txt"), "a");
    second->cancel();
}

TEST_F(FileRelayAgentTest, UnentitledClientsAreCut) {
    ASSERT_NO_FATAL_FAILURE(startHere(false));
    file("note.txt", "n");
    Value reply = send("note.txt", false, "u");
    // The client is refused at the connection, so the reply carries the IPC error entry. An
    // ordinary failure from the agent would carry its own error instead and would not satisfy this
    // check.
    EXPECT_TRUE(reply.contains(ipc::kErrorKey)) << reply.description();
    EXPECT_EQ(server->server->requestCount("/upload"), 0u);
}

TEST_F(FileRelayAgentTest, LaunchedAgentSendsEncryptedAndDecryptsOnReceipt) {
    ASSERT_NO_FATAL_FAILURE(policy(true, true));
    // The launch description and the policy must be in place before the launcher starts, and the
    // wait below ends when the service's socket accepts, so connect() does not run too early.
    ASSERT_TRUE(corvel::testing::installLaunchDescription(root, "filerelayagent", FILERELAYAGENT_LAUNCH_PLIST,
                                                          FILERELAYAGENT_PATH));
    const std::string log = root.path() + "/launcher.log";
    launcher = corvel::testing::ChildProcess::startWithOutputIn(log, LAUNCHD_PATH);
    ASSERT_TRUE(waitUntil([] {
        return corvel::testing::socketAccepting(ipc::serviceSocketPath(messaging::kFileRelayServiceName));
    }, 30s)) << readFile(log);
    connect();

    // A long run of one letter makes unsealed content easy to spot. Eight q's in a row in 200,028
    // bytes of sealed data would be an extremely unlikely accident.
    const std::string content(200000, 'q');
    file("photo.jpg", content);
    Value sent = send("photo.jpg", true, "e1");
    ASSERT_TRUE(ok(sent)) << sent.description() << readFile(log);
    ASSERT_TRUE(sent.get("encryptionKey") && sent.get("encryptionKey")->asData());
    const Bytes key = *sent.get("encryptionKey")->asData();
    EXPECT_EQ(key.size(), 32u);
    const Bytes uploaded = server->storedBody("e1");
    // 200,000 bytes of content become 200,028 on the server, so the sealing adds a fixed 28 bytes
    // and the content is not compressed.
    EXPECT_EQ(uploaded.size(), content.size() + 28);  // nonce and tag
    EXPECT_EQ(std::string(uploaded.begin(), uploaded.end()).find("qqqqqqqq"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(paths::resolve(tr::kTransferFolder)));  // the sealed copy is gone

    Value got = receive(sent, "e1", std::string(kFolder) + "/in/photo.jpg", key);
    ASSERT_TRUE(ok(got)) << got.description() << readFile(log);
    EXPECT_EQ(readFile(root.resolve(kFolder) + "/in/photo.jpg"), content);
    // After a successful download the target stands alone, with no file of the same name plus
    // .download beside it.
    EXPECT_FALSE(fs::exists(root.resolve(kFolder) + "/in/photo.jpg.download"));
    // Progress goes out before the reply, but the client hands events to
    // its own queue, so the count may lag the reply.
    EXPECT_TRUE(waitUntil([&] { return progress.load() > 0; }, 20s));
}

}  // namespace
