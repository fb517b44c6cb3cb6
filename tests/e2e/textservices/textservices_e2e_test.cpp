// lexiconworker and textbundleworker as the text frameworks meet them: the
// launcher starts each at its first connection. lexiconworker reads and
// writes the dictionary preferences over IPC and leaves other commands
// unanswered; textbundleworker gives an extension's localized values by its
// plug-in UUID and its containing app's photo consent only to an entitled
// caller.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/archive/error_object.h"
#include "platform/consent/consent.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/paths/paths.h"
#include "platform/proxy/connection.h"
#include "platform/runtime/boxes.h"
#include "platform/value/plist.h"
#include "system/services/textbundleworker/text_bundle_worker.h"
#include "tests/support/app_bundles.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace appregistry = platform::appregistry;
namespace runtime = platform::runtime;

namespace {

// Runs the two text services and the app registry under one launcher and talks to them as a client
// would. SetUp() writes the policy and launch descriptions before it starts the launcher, then
// waits for the sockets of the two text services. lexicon() and call() open their connections at
// first use and keep them for the rest of the test, so later requests travel on the same
// connection as earlier ones. policy() can be called again in mid-test to change what this program
// is entitled to. TearDown() closes the connections and the test's own consent listener before it
// stops the launcher.
constexpr auto kWait = 60s;

class TextServicesE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        policy(false);
        // The name is used twice: for the installed description and for the folder under
        // DELIVERABLES_DIR that its launch.plist is taken from.
        for (const auto &[name, program] : {std::pair{"lexiconworker", LEXICONWORKER_PATH},
                                            std::pair{"textbundleworker", TEXTBUNDLEWORKER_PATH},
                                            std::pair{"corvel-appregistryd", APPREGISTRYD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        // Only the two services under test are waited for; the app registry is reached later,
        // through the install calls.
        for (const char *service : {"com.ovrin.lexiconworker", sys::kTextbundleworkerServiceName})
            ASSERT_TRUE(waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::paths::runtimeDir() + "/" + service); }, kWait))
                << readFile(log_);
    }
    // A test uses only some of these members, so each is checked for null. The launcher goes last,
    // after the test's own ends are closed.
    void TearDown() override {
        if (proxy_) proxy_->invalidate();
        if (lexicon_) lexicon_->cancel();
        if (peers_) peers_->end();
        if (consent_) consent_->cancel();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    // Writes the whole policy anew on each call, so the entries of the two services have to be
    // repeated along with this program's. The install entitlement is there in both variants
    // because the test itself registers the app and its extension; `photoStatus` changes only the
    // photo entitlement.
    void policy(bool photoStatus) {
        Value::Dictionary self{{appregistry::kInstallEntitlement, Value(true)}};
        if (photoStatus) self[sys::kTextBundlePhotoStatusEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), self},
                    {fs::canonical(TEXTBUNDLEWORKER_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "textbundleworker")},
                    {fs::canonical(APPREGISTRYD_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd")}}));
    }
    // With `wantsReply` false the message is only sent and a null Value is returned, so the result
    // then says nothing about how the service took it.
    Value lexicon(Value::Dictionary message, bool wantsReply = true) {
        if (!lexicon_) {
            lexicon_ = platform::ipc::Connection::createForService("com.ovrin.lexiconworker", nullptr);
            lexicon_->setEventHandler([](const Value &) {});
            lexicon_->activate();
        }
        if (!wantsReply) {
            EXPECT_TRUE(lexicon_->send(Value(std::move(message))));
            return Value();
        }
        return lexicon_->sendWithReplySync(Value(std::move(message)), kWait);
    }
    // One call on textbundleworker, waited for.
    std::vector<runtime::Id> call(const char *selector, std::vector<runtime::Id> arguments) {
        if (!proxy_) {
            proxy_ = platform::proxy::Connection::createWithServiceName(sys::kTextbundleworkerServiceName);
            proxy_->setRemoteObjectInterface(sys::QFExtensionBundleHelperInterface());
            proxy_->resume();
        }
        // The lock, the condition and the result are shared with the reply handler rather than
        // held on the stack: a reply that comes after the wait has run out still finds them alive.
        auto shared = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto result = std::make_shared<std::optional<std::vector<runtime::Id>>>();
        proxy_->remoteObjectProxy()->callWithReply(
            runtime::selector(selector), std::move(arguments),
            [shared, result](const std::vector<runtime::Id> &results, const std::optional<platform::Error> &error) {
                std::lock_guard lock(shared->first);
                EXPECT_FALSE(error) << error->description();
                *result = results;
                // The result is set on an error too, so the waiter wakes at once instead of
                // waiting out kWait; the failed expectation above has already recorded the error.
                shared->second.notify_all();
            });
        std::unique_lock lock(shared->first);
        // The predicate also covers a reply that arrived before the wait began, whose notification
        // would otherwise be missed.
        EXPECT_TRUE(shared->second.wait_for(lock, kWait, [&] { return result->has_value(); })) << readFile(log_);
        // Empty after a time-out, so the callers check the size before they index.
        return result->value_or(std::vector<runtime::Id>{});
    }

    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::string log_;
    std::shared_ptr<platform::ipc::Connection> lexicon_;
    std::shared_ptr<platform::proxy::Connection> proxy_;
    std::shared_ptr<platform::ipc::Listener> consent_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
};

TEST_F(TextServicesE2ETest, LexiconworkerServesTheDictionaryPreferences) {
    // Read before anything is written: an unset key gives a dictionary without `value` or
    // `savedVersion`, not an error.
    Value unset = lexicon({{"command", "read_preference"}, {"key", "Lang"}, {"checkVersion", true}});
    ASSERT_TRUE(unset.isDictionary()) << readFile(log_);
    ASSERT_FALSE(platform::ipc::isErrorEvent(unset)) << platform::ipc::errorDescription(unset) << readFile(log_);
    EXPECT_FALSE(unset.get("value"));
    EXPECT_FALSE(unset.get("savedVersion"));

    // The preference travels as data holding a binary plist, not as a plain array, and is parsed
    // again below before it is compared.
    const Value stored(Value::Array{Value("en"), Value("fr")});
    lexicon({{"command", "update_preference"}, {"key", "Lang"},
             {"value", Value(*platform::plist::serialize(stored, platform::plist::Format::Binary))}},
            false);
    // An unknown command is not answered (an answer would come before the
    // next one's), and the connection goes on.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared because the handler may still run after the test body has ended, for
    // instance when TearDown() cancels the connection. An error event of that kind does not count
    // as an answer.
    lexicon_->sendWithReply(Value(Value::Dictionary{{"command", "download_assets"}}), nullptr,
                            [answered](const Value &reply) {
                                if (!platform::ipc::isErrorEvent(reply)) *answered = true;
                            });
    // The name with an X at its end is expected to be served as a read as well: the checks below
    // need the stored value from it. It also follows the update on the same connection, so it
    // shows that the update was taken.
    Value read = lexicon({{"command", "read_preferenceX"}, {"key", "Lang"}, {"checkVersion", true}});
    EXPECT_FALSE(*answered);
    ASSERT_TRUE(read.get("value")) << read.description();
    EXPECT_EQ(platform::plist::parse(*read.get("value")->asData()), stored);
    // Absent before the write, the saved version is now there and is 0.
    EXPECT_EQ(read.get("savedVersion")->uintValue(9), 0u);
}

TEST_F(TextServicesE2ETest, TextbundleworkerServesValuesAndPhotoConsentOnlyToAnEntitledCaller) {
    // The launcher's app registry: the host app and its extension.
    auto host = corvel::testing::simpleAppBundle("com.example.host", "Host");
    ASSERT_TRUE(corvel::testing::writeAppBundle(host));
    appregistry::ApplicationRecord app{"com.example.host", "Host", {}, {}};
    app.bundleFolder = host.folder;
    ASSERT_TRUE(appregistry::installApplication(app)) << readFile(log_);
    corvel::testing::TestAppBundle keys;
    // The extension lies in the PlugIns folder of Host.app, which makes the host its containing
    // app.
    keys.folder = "/Applications/Host.app/PlugIns/Keys.appex";
    keys.info = {{"CFBundleIdentifier", Value("com.example.host.keys")}, {"CFBundleExecutable", Value("Keys")},
                 {"CFBundleDisplayName", Value("Keys")},
                 {"QFExtension", Value(Value::Dictionary{{"QFExtensionPointIdentifier", Value("com.ovrin.keyboard-service")}})}};
    ASSERT_TRUE(corvel::testing::writeAppBundle(keys));
    // The UUID given at registration is what the calls below name the extension by.
    auto record = appregistry::registerPlugInAtPath(keys.folder);
    ASSERT_TRUE(record) << readFile(log_);
    auto uuid = std::make_shared<runtime::QFUUID>(record->uuid.bytes);

    // consentd, played by the test.
    consent_ = platform::ipc::Listener::create(platform::consent::kConsentServiceName,
                                               platform::dispatch::Queue::createSerial("test.consent"));
    ASSERT_TRUE(consent_);
    // Answers whatever it is asked with photos granted. The refusal below can therefore not come
    // from the consent answer, only from the missing entitlement.
    peers_ = platform::ipc::PeerSet::serve(*consent_, platform::dispatch::Queue::createSerial("test.consent.peers"),
                                           [](const auto &peer, const Value &message) {
                                               Value reply = platform::ipc::createReply(message);
                                               reply.set("services",
                                                         Value(Value::Array{Value(Value::Dictionary{
                                                             {"service", Value(sys::kCNSServicePhotos)},
                                                             {"granted", Value(true)}})}));
                                               peer->send(reply);
                                           });
    consent_->activate();

    // Two arguments for three selector parts: the last part, `completion:`, is the reply handler
    // that call() supplies. What the completion receives comes back as the vector, here the
    // dictionary and an error.
    auto values = call("__localizedInfoDictionaryObjectForKeys:withPlugInUUID:completion:",
                       {std::make_shared<runtime::QFArray>(
                            std::vector<runtime::Id>{std::make_shared<runtime::QFString>("CFBundleDisplayName")}),
                        uuid});
    ASSERT_EQ(values.size(), 2u);
    auto dictionary = runtime::cast<runtime::QFDictionary>(values[0]);
    ASSERT_TRUE(dictionary) << readFile(log_);
    EXPECT_EQ(dictionary->objectForKey("CFBundleDisplayName")->description(), "Keys");

    const char *photo = "__queryPhotoServiceAuthorizationStatusForPlugInUUID:completion:";
    // A refusal is an ordinary reply, false with an error object, so the connection stays usable
    // and the expectation in call() that there is no error still holds.
    auto refused = call(photo, {uuid});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_FALSE(runtime::cast<runtime::QFNumber>(refused[0])->boolValue());
    auto error = runtime::cast<platform::archive::QFError>(refused[1]);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), sys::kTextBundleErrorNotPermitted);

    // Rewritten while the service runs and the connection stays open: the next call on the same
    // proxy has to see the new entitlement.
    policy(true);
    auto granted = call(photo, {uuid});
    ASSERT_EQ(granted.size(), 2u);
    EXPECT_TRUE(runtime::cast<runtime::QFNumber>(granted[0])->boolValue()) << readFile(log_);
    EXPECT_FALSE(granted[1]);

    // The caller is entitled by now, so this error is about a UUID that no plug-in was registered
    // with, and its code differs from the refusal's.
    auto unknown = call(photo, {std::make_shared<runtime::QFUUID>(Value::Uuid::random().bytes)});
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(runtime::cast<platform::archive::QFError>(unknown[1])->code(), -1);
}

}  // namespace
