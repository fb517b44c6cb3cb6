// textbundleworker against the app registry's service core in process and a
// stand-in consent service: an extension's localized values by plug-in UUID,
// the stop at a value that cannot be coded, and its containing app's photo
// consent, answered only to the extension, its app or an entitled caller.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/plugin_registry.h"
#include "platform/archive/error_object.h"
#include "platform/bundle/bundle.h"
#include "platform/consent/consent.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/paths/paths.h"
#include "platform/runtime/boxes.h"
#include "system/services/textbundleworker/text_bundle_worker.h"
#include "tests/support/app_bundles.h"
#include "tests/support/test_support.h"

namespace {

namespace appregistry = platform::appregistry;
namespace runtime = platform::runtime;
using platform::Value;
using sys::TextBundleWorker;

// Installs a host app and registers its keyboard extension, then asks the worker about the
// extension by the UUID the registry gave it. The setup is ordered: entitlement policy, registry,
// consent service, host app and last the plug-in, whose record supplies the UUID and both
// executable paths. The consent service answers with whatever records_ holds and notes in asked_
// which client it was asked about; the test thread and the service's queue share both under
// mutex_. The folder lies inside Host.app because the consent tests need a containing app.
constexpr const char *kPlugInFolder = "/Applications/Host.app/PlugIns/Keys.appex";

// Builds from the inside out: each pass wraps the value so far in a one-element array, so
// nested(2) is [["bottom"]] and nested(0) is the bare string.
Value nested(int depth) {
    Value v("bottom");
    for (int i = 0; i < depth; ++i) v = Value(Value::Array{v});
    return v;
}

class TextBundleWorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Grants this executable the install entitlement before the registry is asked to install
        // or register anything.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                     {{appregistry::kInstallEntitlement, Value(true)}}}}));
        auto registry = platform::ipc::Listener::create(appregistry::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(registry);
        registry_ = appregistry::AppRegistryServer::createWithListener(registry);
        consent_ = platform::ipc::Listener::create(platform::consent::kConsentServiceName,
                                                   platform::dispatch::Queue::createSerial("test.consent"));
        ASSERT_TRUE(consent_);
        // The handler runs on the peers' own queue, not on the test thread, which is why it locks
        // before it touches the fixture's members.
        peers_ = platform::ipc::PeerSet::serve(*consent_, platform::dispatch::Queue::createSerial("test.consent.peers"),
                                               [this](const auto &peer, const Value &message) {
                                                   // Built from the request, so that the answer goes
                                                   // back to the call that waits for it.
                                                   Value reply = platform::ipc::createReply(message);
                                                   std::lock_guard lock(mutex_);
                                                   asked_.push_back(message.get("client")->stringValue());
                                                   // The same records go out whichever client is asked
                                                   // about, so the wrong client would show only in
                                                   // asked_.
                                                   reply.set("services", Value(records_));
                                                   peer->send(reply);
                                               });
        // Activated only once the handler is attached, so no peer can arrive without one to serve
        // it.
        consent_->activate();

        auto host = corvel::testing::simpleAppBundle("com.example.host", "Host");
        ASSERT_TRUE(corvel::testing::writeAppBundle(host));
        appregistry::ApplicationRecord app{"com.example.host", "Host", {}, {}};
        app.bundleFolder = host.folder;
        // The host goes in before the plug-in is registered, so that the plug-in's record can name
        // its containing app, as asserted below.
        ASSERT_TRUE(appregistry::installApplication(app));
        corvel::testing::TestAppBundle keys;
        keys.folder = kPlugInFolder;
        keys.info = {{"CFBundleIdentifier", Value("com.example.host.keys")},
                     {"CFBundleExecutable", Value("Keys")},
                     {"CFBundleDisplayName", Value("Keys")},
                     {"NSPhotoLibraryUsageDescription", Value("Pictures for stickers")},
                     {"QFExtension", Value(Value::Dictionary{{"QFExtensionPointIdentifier", Value("com.ovrin.keyboard-service")}})}};
        // Too deep for any archive; only the bundle's own strings hold it
        // (the registry's records could not carry it).
        keys.localized["de"] = {{"CFBundleDisplayName", Value("Tasten")}, {"Deep", nested(300)}};
        // Differs from both the German name and the plain "Keys" of the info dictionary, so a
        // result shows which of the three sources it came from.
        keys.localized["en"] = {{"CFBundleDisplayName", Value("Keys EN")}};
        ASSERT_TRUE(corvel::testing::writeAppBundle(keys));
        auto record = appregistry::registerPlugInAtPath(kPlugInFolder);
        ASSERT_TRUE(record);
        ASSERT_TRUE(record->hasContainingBundle());
        uuid_ = record->uuid;
        // The caller paths come from the registry's record and not from kPlugInFolder, which is
        // relative to the temporary root.
        plugInExecutable_ = record->bundlePath + "/Keys";
        appExecutable_ = record->containingBundlePath + "/Host";
    }
    void TearDown() override {
        // The handler uses mutex_, records_ and asked_, which are declared after peers_ and so
        // destroyed before it. Ending the peers here comes ahead of that.
        peers_->end();
        consent_->cancel();
        registry_->cancel();
        // The preferred languages are set for the whole process; without the reset a later test
        // would inherit the German preference.
        platform::bundle::setPreferredLanguages({});
    }
    void consentRecords(Value::Array records) {
        std::lock_guard lock(mutex_);
        records_ = std::move(records);
    }
    static Value record(const char *service, bool granted) {
        return Value(Value::Dictionary{{"service", Value(service)}, {"granted", Value(granted)}});
    }

    // Declared first and so destroyed last: the temporary root outlives the registry and the
    // consent listener.
    corvel::testing::TempRoot root_;
    std::shared_ptr<appregistry::AppRegistryServer> registry_;
    std::shared_ptr<platform::ipc::Listener> consent_;
    std::shared_ptr<platform::ipc::PeerSet> peers_;
    std::mutex mutex_;
    Value::Array records_;
    std::vector<std::string> asked_;
    Value::Uuid uuid_;
    std::string plugInExecutable_, appExecutable_;
};

TEST_F(TextBundleWorkerTest, InfoValuesAreLocalizedAndStopAtTheFirstThatCannotBeCoded) {
    // "de-CH" has no table of its own and must fall back to "de" before "en" is tried, which gives
    // "Tasten" and not "Keys EN".
    platform::bundle::setPreferredLanguages({"de-CH", "en"});
    auto [values, error] = TextBundleWorker::localizedInfoDictionaryValues(
        {"CFBundleDisplayName", "Missing", "NSPhotoLibraryUsageDescription"}, uuid_);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(values);
    // Comparing the whole dictionary also proves that "Missing" was left out without an error, and
    // that the usage description, which has no translation, came from the info dictionary.
    EXPECT_EQ(*values, (Value::Dictionary{{"CFBundleDisplayName", Value("Tasten")},
                                          {"NSPhotoLibraryUsageDescription", Value("Pictures for stickers")}}));

    // The display name comes before "Deep" and can be coded, yet it is not returned either: one
    // bad value voids the whole answer.
    auto [none, refused] = TextBundleWorker::localizedInfoDictionaryValues(
        {"CFBundleDisplayName", "Deep", "NSPhotoLibraryUsageDescription"}, uuid_);
    EXPECT_FALSE(none);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->domain(), "TypeloomErrorDomain");
    EXPECT_EQ(refused->code(), -1);
    EXPECT_EQ(refused->localizedDescription(), "Value of info dictionary key \"Deep\" for plugin with UUID " +
                                                   uuid_.string() + " does not conform to secure coding!");
}

TEST_F(TextBundleWorkerTest, AnUnknownPlugInIsMinusTwoForValuesAndMinusOneForPhotos) {
    const Value::Uuid unknown = Value::Uuid::random();
    const std::string text = "Unable to resolve plugin for UUID " + unknown.string();
    auto [values, error] = TextBundleWorker::localizedInfoDictionaryValues({"CFBundleDisplayName"}, unknown);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -2);
    EXPECT_EQ(error->localizedDescription(), text);
    // Passed as entitled, so the error is about the unknown UUID and not about the empty caller
    // path.
    auto [granted, photoError] = TextBundleWorker::photoServiceAuthorizationStatus(unknown, "", true);
    EXPECT_FALSE(granted);
    ASSERT_TRUE(photoError);
    EXPECT_EQ(photoError->code(), -1);
    EXPECT_EQ(photoError->localizedDescription(), text);

    // A registered plug-in whose bundle is gone: −1.
    std::filesystem::remove_all(root_.resolve(kPlugInFolder));
    // Only the files were removed, not the registration, so the UUID still resolves and the code
    // differs from the -2 of an unknown plug-in.
    auto [gone, goneError] = TextBundleWorker::localizedInfoDictionaryValues({"CFBundleDisplayName"}, uuid_);
    ASSERT_TRUE(goneError);
    EXPECT_EQ(goneError->code(), -1);
}

// The first case skips a camera record to reach the photo one. In the second a refusal stands
// before a grant, and the refusal wins, so records are not combined. With no photo record, or none
// at all, the answer is false without an error.
TEST_F(TextBundleWorkerTest, PhotoConsentIsTheFirstPhotoRecordOfTheContainingAppForThoseAllowedToAsk) {
    const struct {
        Value::Array records;
        bool granted;
    } cases[] = {{{record("kCNSServiceCamera", true), record(sys::kCNSServicePhotos, true)}, true},
                 {{record(sys::kCNSServicePhotos, false), record(sys::kCNSServicePhotos, true)}, false},
                 {{record("kCNSServiceCamera", true)}, false},
                 {{}, false}};
    for (const auto &c : cases) {
        consentRecords(c.records);
        // The extension and its app may ask without the entitlement; an unrelated path may ask
        // only with it.
        for (const auto &[caller, entitled] : std::vector<std::pair<std::string, bool>>{
                 {plugInExecutable_, false}, {appExecutable_, false}, {"/usr/bin/other", true}}) {
            auto [granted, error] = TextBundleWorker::photoServiceAuthorizationStatus(uuid_, caller, entitled);
            EXPECT_FALSE(error) << caller;
            EXPECT_EQ(granted, c.granted) << caller;
        }
    }
    {
        std::lock_guard lock(mutex_);
        ASSERT_FALSE(asked_.empty());
        // The client is the containing app, not the extension's own com.example.host.keys.
        EXPECT_EQ(asked_.front(), "com.example.host");
    }
    // Anyone else is told nothing, and consentd is not asked.
    consentRecords({record(sys::kCNSServicePhotos, true)});
    // The lambda releases the lock before the calls below. Held across them, it would block the
    // consent handler if the worker did ask.
    const size_t before = [&] {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }();
    // The second path begins with the same characters as the app's folder but lies in a different
    // one, so a bare string prefix is not enough to count as the app. The empty path stands for a
    // caller that is not known.
    for (const std::string &caller : {std::string("/usr/bin/other"), root_.resolve("/Applications/Host.app.evil/x"), std::string()}) {
        auto [granted, error] = TextBundleWorker::photoServiceAuthorizationStatus(uuid_, caller, false);
        EXPECT_FALSE(granted) << caller;
        ASSERT_TRUE(error) << caller;
        EXPECT_EQ(error->code(), sys::kTextBundleErrorNotPermitted);
    }
    std::lock_guard lock(mutex_);
    EXPECT_EQ(asked_.size(), before);
}

// The count is checked straight after the calls, with no wait, and the completions capture locals
// by reference, so each must run before its method returns.
TEST_F(TextBundleWorkerTest, TheExportedMethodsAnswerEveryRequestOnce) {
    auto worker = TextBundleWorker::sharedInstance();
    int calls = 0;
    worker->_localizedInfoDictionaryObjectForKeysWithPlugInUUIDCompletion(
        std::make_shared<runtime::QFArray>(std::vector<runtime::Id>{std::make_shared<runtime::QFString>("CFBundleDisplayName")}),
        std::make_shared<runtime::QFUUID>(uuid_.bytes), [&](runtime::Id values, runtime::Id error) {
            ++calls;
            EXPECT_FALSE(error);
            auto dictionary = runtime::cast<runtime::QFDictionary>(values);
            // In a lambda a failed assertion leaves only the lambda; the test goes on to the next
            // call.
            ASSERT_TRUE(dictionary);
            EXPECT_TRUE(dictionary->objectForKey("CFBundleDisplayName"));
        });
    // Called in process there is no peer to allow.
    worker->_queryPhotoServiceAuthorizationStatusForPlugInUUIDCompletion(
        std::make_shared<runtime::QFUUID>(uuid_.bytes), [&](bool granted, runtime::Id error) {
            ++calls;
            EXPECT_FALSE(granted);
            auto e = runtime::cast<platform::archive::QFError>(error);
            // The UUID is valid here, so the refusal can only concern the caller.
            ASSERT_TRUE(e);
            EXPECT_EQ(e->code(), sys::kTextBundleErrorNotPermitted);
        });
    // A null UUID must still be answered, with false and an error, or the caller would wait for a
    // completion that never comes.
    worker->_queryPhotoServiceAuthorizationStatusForPlugInUUIDCompletion(nullptr, [&](bool granted, runtime::Id error) {
        ++calls;
        EXPECT_FALSE(granted);
        EXPECT_TRUE(error);
    });
    EXPECT_EQ(calls, 3);
}

}  // namespace
