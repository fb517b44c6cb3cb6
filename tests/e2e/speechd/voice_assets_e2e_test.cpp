// Voice assets installed through the asset catalogue: catalogfetchd and
// corvel-speechd run as processes with their shipped entitlements; the
// catalogue knows two voices, whose archives come from a loopback HTTPS
// server. `corvel-speechd install-voice` installs one; the speech service,
// told by the voice-installed notification, finds it with its folder and
// makes its engine anew. A voice that cannot be installed, that the
// catalogue does not know, or whose download the catalogue leaves when it
// goes away, is reported as such and installs nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/assets/asset_client.h"
#include "platform/crypto/digest.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/speech/speech_service.h"
#include "platform/speech/voice_assets.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace speech = platform::speech;

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 60s;
// The voice that installs. kBroken below is in the same catalogue but its entry does not fit its
// archive, so its installation has to fail.
constexpr const char *kItalian = "com.example.voice.it-IT.custom";
constexpr const char *kBroken = "com.example.voice.fr-FR.custom";
const std::string kRepository = "/private/var/FetchAsset/Assets/com_ovrin_FetchAsset_VoiceServices_Voice";

// Asks the service to speak, so that its speech thread runs; true once the
// request is accepted.
bool speak(const std::string &text) {
    namespace runtime = platform::runtime;
    // Nothing is exported on this connection: the caller needs only the reply, not the callbacks
    // about the speech.
    auto connection = platform::proxy::Connection::createWithServiceName(speech::kSpeechServiceName);
    connection->setRemoteObjectInterface(speech::TTSSpeechServiceRemoteInterface());
    connection->resume();
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> accepted;
    auto request = std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
        {"id", std::make_shared<runtime::QFNumber>(int64_t(1))}, {"text", std::make_shared<runtime::QFString>(text)}});
    connection->remoteObjectProxy()->callWithReply(
        runtime::selector("startSpeechRequest:reply:"), {request},
        [&](const std::vector<runtime::Id> &results, const std::optional<platform::Error> &error) {
            auto n = results.empty() ? nullptr : runtime::cast<runtime::QFNumber>(results[0]);
            std::lock_guard lock(mutex);
            // A failed call, an empty reply and a value that is not a number all come out as
            // false, which still ends the wait.
            accepted = !error && n && n->integerValue() == 1;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kWait, [&] { return accepted.has_value(); });
    // No answer within kWait also reads as not accepted. The value is copied before the lock is
    // given up.
    const bool yes = accepted.value_or(false);
    // Released before invalidate, so that a reply handler still running can take the mutex and
    // finish.
    lock.unlock();
    connection->invalidate();
    return yes;
}

// Lays out a catalogue of two voices, starts the daemons against it and gives the cases the means
// to install a voice, count log lines and see whether the notification was posted.
class VoiceAssetsE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // One root for the program; each case lays its own catalogue.
        for (const char *folder : {"/private/var/FetchAsset", "/var/FetchAsset"})
            fs::remove_all(root_.resolve(folder));
        namespace authorities = platform::trust::testing;
        // Makes the test authority's root a system anchor, so that the download over HTTPS can
        // verify the server's certificate.
        ASSERT_TRUE(authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder));
        auto options = corvel::testing::testAuthorityHttpsOptions();
        options.documentRoot = work_ + "/served";
        fs::create_directories(options.documentRoot);
        server_ = std::make_unique<corvel::testing::HttpTestServer>(options);
        ASSERT_TRUE(server_->listening());

        // An Italian voice named after the engine's own, and a French one
        // whose archive does not match its catalogue entry.
        const std::string broker = "defit\nlanguage it-IT Italiano\nvoice it female compact\n";
        const std::string data = "espeak it\n";
        ASSERT_TRUE(corvel::testing::writeArchive(options.documentRoot + "/it.zip", corvel::testing::ArchiveKind::kZip,
                                                  {{"AssetData/broker.hdr", broker}, {"AssetData/voice_it.dat", data}}));
        // The archive itself is well formed; the fault lies in the catalogue entry made for it
        // below.
        ASSERT_TRUE(corvel::testing::writeArchive(options.documentRoot + "/fr.zip", corvel::testing::ArchiveKind::kZip,
                                                  {{"AssetData/broker.hdr", "deffr\n"}}));
        // The entries are made last because they need the archives on disk, for size and digest,
        // and the running server, for its address. The unarchived size is the sum of the two
        // files' lengths.
        const Value italian = entry(kItalian, "it", "it-IT", broker.size() + data.size(), false);
        // The 6 is the length of "deffr" and its newline, so the digest is the one thing wrong in
        // this entry.
        const Value broken = entry(kBroken, "fr", "fr-FR", 6, true);
        fs::create_directories(root_.resolve(kRepository));
        // The file is named xml but written as a binary property list.
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            root_.resolve(kRepository + "/com_ovrin_FetchAsset_VoiceServices_Voice.xml"),
            Value(Value::Dictionary{{"AssetType", Value(speech::kTTSVoiceAssetType)},
                                    {"Assets", Value(Value::Array{italian, broken})}}),
            platform::plist::Format::Binary));

        // The test program gets the client's right alone, while both daemons run with the
        // entitlements they ship with, so one missing there shows up here.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), {{speech::kSpeechServiceClientEntitlement, Value(true)}}},
                    {CATALOGFETCHD_PATH, corvel::testing::entitlementsInFile(CATALOGFETCHD_ENTITLEMENTS)},
                    {SPEECHD_PATH, corvel::testing::entitlementsInFile(SPEECHD_ENTITLEMENTS)}}));
        const fs::path bundle = root_.resolve("/System/Library/Speech/Services/VoiceRenderPlugin.bundle");
        // The root is shared by the cases of this program, so the bundle may be there from an
        // earlier one; copying onto its files again without the overwrite option would fail.
        if (!fs::exists(bundle)) {
            fs::create_directories(bundle.parent_path());
            fs::copy(VOICERENDER_BUNDLE, bundle, fs::copy_options::recursive);
            fs::copy(std::string(DELIVERABLES_DIR) + "/corvel-speechd/root/System", root_.resolve("/System"),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }

        scheduler_ = ChildProcess::start(CORVEL_ACTIVITYD_PATH);
        // The catalogue daemon has to accept connections before the speech daemon starts, because
        // the latter asks it for the voices while starting up.
        catalog_ = ChildProcess::startWithOutputIn(work_ + "/catalogfetchd.log", CATALOGFETCHD_PATH);
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::assets::kServiceName));
        }, kWait)) << readFile(work_ + "/catalogfetchd.log");
        // Started directly, without the launcher, so the allowed folder and the bundle are given
        // as arguments.
        speechd_ = ChildProcess::startWithOutputIn(
            speechdLog(), SPEECHD_PATH,
            {"--allow", "/System/Library/Speech/Services", "/System/Library/Speech/Services/VoiceRenderPlugin.bundle"});
        // Serving, with the catalogue's voices read once.
        ASSERT_TRUE(waitUntil([&] { return logged("Voice assets from the catalogue: 2, 0 installed") == 1; }, kWait))
            << readFile(speechdLog());
        // Registered once the daemons are up, so the cases begin with no installation seen.
        ASSERT_EQ(platform::notify::registerCheck(speech::kTTSVoiceResourceInstalledNotification, &token_), 0u);
    }
    void TearDown() override {
        platform::notify::cancel(token_);
        // The speech daemon ends first, then the catalogue it depends on, then the scheduler. One
        // case kills the catalogue itself, hence the check that a process still runs.
        for (ChildProcess *p : {&speechd_, &catalog_, &scheduler_})
            if (p->running()) {
                p->signal(SIGTERM);
                p->wait(20s);
            }
        // The server goes after the daemons that download from it, and its folder only after the
        // server.
        server_.reset();
        fs::remove_all(work_);
    }

    // Describes an archive already in the served folder, reading its size and digest from the file
    // itself. The archive must therefore be written before this is called.
    Value entry(const char *identifier, const char *file, const char *language, size_t unarchived, bool corrupt) {
        const std::string zip = readFile(work_ + "/served/" + file + ".zip");
        platform::Bytes measured(zip.begin(), zip.end());
        // One extra zero byte before hashing gives a digest the archive cannot have. The download
        // size below still comes from the unchanged archive, so only the digest disagrees.
        if (corrupt) measured.push_back(0);
        return Value(Value::Dictionary{{"VoiceName", Value(std::string(file) + "-custom")},
                                       {"VoiceIdentifier", Value(identifier)},
                                       {"Languages", Value(Value::Array{Value(language)})},
                                       {"VoiceType", Value(2)},
                                       {"Gender", Value(2)},
                                       {"Footprint", Value(2)},
                                       {"_ContentVersion", Value(3)},
                                       {"__BaseURL", Value(server_->url("/"))},
                                       {"__RelativePath", Value(std::string(file) + ".zip")},
                                       {"_DownloadSize", Value(int64_t(zip.size()))},
                                       {"_UnarchivedSize", Value(int64_t(unarchived))},
                                       {"_Measurement", Value(platform::crypto::sha1(measured))},
                                       {"_MeasurementAlgorithm", Value("SHA-1")}});
    }
    std::string speechdLog() const { return work_ + "/corvel-speechd.log"; }
    // Counts over the whole log since the daemon started, so a result of 1 means once in the case
    // so far, not once since the last look.
    size_t logged(const std::string &text) const { return corvel::testing::occurrences(readFile(speechdLog()), text); }
    // The verb's exit status (-1 when it did not end) and what it printed.
    std::pair<int, std::string> installVoice(const std::string &identifier) {
        // A numbered file for each run, so the output of a second installation is not mixed with
        // that of the first.
        const std::string out = work_ + "/install-" + std::to_string(++installs_) + ".out";
        auto verb = ChildProcess::startWithOutputIn(out, SPEECHD_PATH, {"install-voice", identifier});
        const auto status = verb.wait(kWait);
        // A verb killed by a signal gives -1 just as one that ran out of time does; neither can be
        // taken for the exit status 1 of a reported failure.
        return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(out)};
    }
    bool posted() {
        bool was = false;
        platform::notify::check(token_, &was);
        return was;
    }

    // One root for the whole process, held by reference, which is why SetUp removes the installed
    // assets of earlier cases.
    corvel::testing::TempRoot &root_ = corvel::testing::processTempRoot();
    // Initialised from root_, so it has to stay declared after it.
    const std::string work_ = root_.path() + "/voice-assets-test";
    std::unique_ptr<corvel::testing::HttpTestServer> server_;
    ChildProcess scheduler_, catalog_, speechd_;
    int token_ = 0;
    int installs_ = 0;
};

TEST_F(VoiceAssetsE2ETest, AnInstalledVoiceReachesTheSpeechServiceWithItsFolder) {
    // The speech thread hears of installations while it runs.
    ASSERT_TRUE(speak("uno")) << readFile(speechdLog());
    // Speaking alone must not post the notification; otherwise the check after the installation
    // would prove nothing.
    EXPECT_FALSE(posted());
    const auto [status, out] = installVoice(kItalian);
    ASSERT_EQ(status, 0) << out << readFile(work_ + "/catalogfetchd.log");
    EXPECT_NE(out.find(std::string("Installed ") + kItalian), std::string::npos) << out;
    EXPECT_TRUE(posted());
    // A single request fetched the whole archive. The same count at the end of the case shows that
    // the second installation used no network.
    EXPECT_EQ(server_->requestCount("/it.zip"), 1u);

    // The service reloads its voices and makes its engine anew.
    ASSERT_TRUE(waitUntil([&] { return logged("Voice assets from the catalogue: 2, 1 installed") == 1; }, kWait))
        << readFile(speechdLog());
    ASSERT_TRUE(waitUntil([&] { return logged("Re-initializing vocalizer engine because new voice was installed") >= 1; },
                          kWait))
        << readFile(speechdLog());
    const std::string log = readFile(speechdLog());
    const std::string line = std::string("Voice asset ") + kItalian + " installed in ";
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // The folder is what stands between the prefix and the end of the line. The prefix is 56
    // characters long, so with at = 100 and the newline at 200 this takes 44 characters from
    // position 156.
    const std::string folder = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
    // The trailing slash matters: without it a sibling folder whose name merely begins like the
    // repository's would pass.
    EXPECT_EQ(folder.rfind(root_.resolve(kRepository) + "/", 0), 0u) << folder;
    // Reading the file back shows that the logged folder holds the voice's data directly and that
    // its content survived the download and the unpacking.
    EXPECT_EQ(readFile(folder + "/voice_it.dat"), "espeak it\n");
    EXPECT_EQ(logged(std::string("Voice asset ") + kBroken + " installed in "), 0u);

    // Installed already: nothing is fetched again, nothing posted.
    platform::notify::cancel(token_);
    // A fresh registration, so that the post of the first installation cannot be taken for one
    // made by the second.
    ASSERT_EQ(platform::notify::registerCheck(speech::kTTSVoiceResourceInstalledNotification, &token_), 0u);
    const auto [again, againOut] = installVoice(kItalian);
    // Asking for a voice that is already there is a success, not an error.
    EXPECT_EQ(again, 0) << againOut;
    EXPECT_FALSE(posted());
    EXPECT_EQ(server_->requestCount("/it.zip"), 1u);
}

TEST_F(VoiceAssetsE2ETest, AVoiceThatCannotBeInstalledIsReportedAndInstallsNothing) {
    // Both cases exit with 1, so the text they print is what tells an unknown voice from one that
    // failed to install.
    struct Case {
        const char *what;
        std::string identifier;
        const char *said;
    } cases[] = {
        {"unknown to the catalogue", "com.example.voice.none", "the catalogue has no voice"},
        {"archive unlike its entry", kBroken, "Cannot install"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [status, out] = installVoice(c.identifier);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_FALSE(posted());
    }
    // The one line is from the start of the daemon; a second would mean that a failed installation
    // had made it reload its voices.
    EXPECT_EQ(logged("Voice assets from the catalogue:"), 1u);
    EXPECT_EQ(logged("Re-initializing vocalizer engine"), 0u);
}

TEST_F(VoiceAssetsE2ETest, AnInstallationEndsWhenTheCatalogueGoesAwayMidDownload) {
    // The archive's answer waits until the daemon is gone.
    auto gate = std::make_shared<corvel::testing::Gate>();
    // The handler keeps its own share of the gate. It serves the real archive and only delays it,
    // so the daemon's death is the one reason for the installation to fail.
    server_->route("/it.zip", [this, gate](const corvel::testing::HttpRequest &r) {
        auto answer = server_->fileAnswer(r, "it.zip");
        answer.holdBeforeHeaders = gate;
        return answer;
    });
    const std::string out = work_ + "/install-killed.out";
    // Started without waiting for it, unlike installVoice, because the catalogue has to be killed
    // while the verb is still running.
    auto verb = ChildProcess::startWithOutputIn(out, SPEECHD_PATH, {"install-voice", kItalian});
    // The request's arrival proves that the download has begun and now hangs on the gate.
    ASSERT_TRUE(server_->waitForRequests("/it.zip", 1, kWait)) << readFile(out);
    catalog_.signal(SIGKILL);
    // The daemon must be gone before the gate opens; otherwise the archive could still reach it
    // and be installed.
    ASSERT_TRUE(catalog_.wait(kWait));
    gate->open();
    // The verb has to notice the loss and end by itself; hanging until kWait runs out leaves no
    // status and fails the case.
    const auto status = verb.wait(kWait);
    ASSERT_TRUE(status) << readFile(out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(out);
    EXPECT_NE(readFile(out).find("Cannot install"), std::string::npos) << readFile(out);
    EXPECT_FALSE(posted());
}

}  // namespace
