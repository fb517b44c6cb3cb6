// prefsteward's requests on the store, and its service as an entitled and an
// unentitled client meet it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "platform/accessibility/accessibility_settings.h"
#include "platform/analytics/diagnostic_submission.h"
#include "platform/devservices/devservices_constants.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "system/services/prefsteward/prefsteward.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
namespace prefs = platform::prefs;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

std::string errorOf(const Value &result) {
    const Value *e = result.get("Error");
    return e ? e->stringValue() : "";
}

std::string selfPath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(PrefstewardRequests, ErrorsComeInTheirOrder) {
    corvel::testing::TempRoot root;
    struct Case {
        const char *what;
        Value request;
        const char *error;
    };
    const Value k("Key"), v(int64_t(1)), d("com.example.domain"), notString(int64_t(7));
    std::vector<Case> cases = {
        {"no operation", dict({{"PreferenceKey", k}}), "MissingOperation"},
        {"operation not a string", dict({{"Operation", notString}}), "MissingOperation"},
        {"unknown", dict({{"Operation", Value("Frobnicate")}}), "UnknownOperation"},
        {"set: nothing", dict({{"Operation", Value("SetPreference")}}), "MissingPreferenceKey"},
        {"set: key not a string", dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", notString},
                                         {"PreferenceValue", v}, {"PreferenceApplicationID", d}}),
         "MissingPreferenceKey"},
        {"set: no value, no domain", dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", k}}),
         "MissingPreferenceValue"},
        {"set: no domain", dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", k}, {"PreferenceValue", v}}),
         "MissingPreferenceApplicationID"},
        {"copy: no key", dict({{"Operation", Value("CopyPreference")}, {"PreferenceApplicationID", d}}),
         "MissingPreferenceKey"},
        {"copy: absent", dict({{"Operation", Value("CopyPreference")}, {"PreferenceKey", k}, {"PreferenceApplicationID", d}}),
         "MissingPreferenceValue"},
        {"copy domain: no domain", dict({{"Operation", Value("CopyPreferenceDomain")}}),
         "MissingPreferenceApplicationID"},
        {"remove: no key, no domain", dict({{"Operation", Value("RemovePreference")}}), "MissingPreferenceKey"},
        {"remove: no domain", dict({{"Operation", Value("RemovePreference")}, {"PreferenceKey", k}}),
         "MissingPreferenceApplicationID"},
        {"remove domain: domain not a string",
         dict({{"Operation", Value("RemovePreferenceDomain")}, {"PreferenceApplicationID", notString}}),
         "MissingPreferenceApplicationID"},
    };
    for (const auto &c : cases) EXPECT_EQ(errorOf(sys::handle_request(c.request)), c.error) << c.what;
}

TEST(PrefstewardRequests, TheFiveOperationsActOnTheStore) {
    corvel::testing::TempRoot root;
    const std::string domain = "com.example.domain";
    Value set = sys::handle_request(dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", Value("A")},
                                          {"PreferenceValue", Value("one")}, {"PreferenceApplicationID", Value(domain)}}));
    EXPECT_EQ(set, Value::dictionary());
    EXPECT_EQ(prefs::copyValue(domain, "A"), Value("one"));
    prefs::setValue(domain, "B", Value(int64_t(2)));

    Value copy = sys::handle_request(
        dict({{"Operation", Value("CopyPreference")}, {"PreferenceKey", Value("A")}, {"PreferenceApplicationID", Value(domain)}}));
    EXPECT_EQ(copy, dict({{"PreferenceValue", Value("one")}}));

    Value all = sys::handle_request(dict({{"Operation", Value("CopyPreferenceDomain")}, {"PreferenceApplicationID", Value(domain)}}));
    EXPECT_EQ(all, dict({{"PreferenceValue", dict({{"A", Value("one")}, {"B", Value(int64_t(2))}})}}));

    Value removed = sys::handle_request(
        dict({{"Operation", Value("RemovePreference")}, {"PreferenceKey", Value("A")}, {"PreferenceApplicationID", Value(domain)}}));
    EXPECT_EQ(removed, Value::dictionary());
    EXPECT_TRUE(prefs::copyValue(domain, "A").isNull());

    Value wiped = sys::handle_request(dict({{"Operation", Value("RemovePreferenceDomain")}, {"PreferenceApplicationID", Value(domain)}}));
    EXPECT_EQ(wiped, Value::dictionary());
    EXPECT_TRUE(prefs::copyAll(domain).empty());
    // An empty or missing domain is no failure.
    EXPECT_EQ(sys::handle_request(dict({{"Operation", Value("RemovePreferenceDomain")},
                                        {"PreferenceApplicationID", Value("com.example.never")}})),
              Value::dictionary());
}

// hostgated counts an answer without "Error" as done: a pairing date or a
// host's setting the store did not take must not be answered so.
TEST(PrefstewardRequests, AChangeTheStoreRefusesAnswersAnError) {
    corvel::testing::TempRoot root;
    const std::string blocked = "com.example.blocked";
    // A folder where the domain's file goes: neither a write nor a removal lands.
    ASSERT_TRUE(platform::paths::makeDirectories(prefs::pathForDomain(blocked), 0755));
    struct Case {
        const char *what;
        const char *operation;
        Value key;
        Value domain;
    };
    const std::vector<Case> cases = {
        {"set: the file cannot be written", "SetPreference", Value("A"), Value(blocked)},
        {"set: no such domain name", "SetPreference", Value("A"), Value("com.example/../../x")},
        {"set: an empty key", "SetPreference", Value(""), Value("com.example.domain")},
        {"remove: the file cannot be written", "RemovePreference", Value("A"), Value(blocked)},
        {"remove: no such domain name", "RemovePreference", Value("A"), Value("com.example/../../x")},
    };
    for (const auto &c : cases) {
        Value request = dict({{"Operation", Value(c.operation)}, {"PreferenceKey", c.key},
                              {"PreferenceApplicationID", c.domain}});
        if (std::string(c.operation) == "SetPreference") request.set("PreferenceValue", Value(int64_t(1)));
        EXPECT_FALSE(errorOf(sys::handle_request(request)).empty()) << c.what;
    }
    EXPECT_TRUE(prefs::copyAll("com.example.domain").empty());
}

TEST(PrefstewardRequests, WithoutADomainTheAnyApplicationDomainIsRead) {
    corvel::testing::TempRoot root;
    prefs::setValue(sys::kPrefstewardAnyApplication, "AppleLocale", Value("en_GB"));
    Value copy = sys::handle_request(dict({{"Operation", Value("CopyPreference")}, {"PreferenceKey", Value("AppleLocale")}}));
    EXPECT_EQ(copy, dict({{"PreferenceValue", Value("en_GB")}}));
    Value notString = sys::handle_request(dict({{"Operation", Value("CopyPreference")},
                                                {"PreferenceKey", Value("AppleLocale")},
                                                {"PreferenceApplicationID", Value(int64_t(3))}}));
    EXPECT_EQ(notString, copy);
}

TEST(PrefstewardRequests, AccessibilityAndCrashCopyGoToTheirSettings) {
    corvel::testing::TempRoot root;
    namespace ds = platform::devservices;
    sys::handle_request(dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", Value("ReaderRate")},
                              {"PreferenceValue", Value(0.75)}, {"PreferenceApplicationID", Value(ds::kHostgateAccessibilityDomainKey)}}));
    EXPECT_EQ(platform::accessibility::_AXSAccessibilityCopyMelistoPreference("ReaderRate"), Value(0.75));

    Value crash = dict({{"Operation", Value("CopyPreference")}, {"PreferenceKey", Value(ds::kHostgateMobileDeviceCrashCopyKey)},
                        {"PreferenceApplicationID", Value(ds::kHostgateMobileDeviceCrashCopyDomainKey)}});
    EXPECT_EQ(sys::handle_request(crash), dict({{"PreferenceValue", Value(false)}}));
    platform::analytics::setDiagnosticLogSubmissionEnabled(true);
    EXPECT_EQ(sys::handle_request(crash), dict({{"PreferenceValue", Value(true)}}));
}

Value messageWith(const Value &request, platform::plist::Format format) {
    Value m = Value::dictionary();
    m.set(sys::kPrefstewardMessage, Value(*platform::plist::serialize(request, format)));
    return m;
}

TEST(PrefstewardMessages, AnXmlRequestGetsABinaryReplyAndOtherPayloadsNone) {
    corvel::testing::TempRoot root;
    auto bytes = sys::prefsteward_reply_bytes(
        messageWith(dict({{"Operation", Value("Nope")}}), platform::plist::Format::Xml));
    ASSERT_TRUE(bytes);
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 6), "bplist");
    EXPECT_EQ(*platform::plist::parse(*bytes), dict({{"Error", Value("UnknownOperation")}}));

    Value array = Value::array();
    array.push(Value("Operation"));
    EXPECT_FALSE(sys::prefsteward_reply_bytes(messageWith(array, platform::plist::Format::Binary)));
    EXPECT_FALSE(sys::prefsteward_reply_bytes(Value::dictionary()));
    Value notPlist = Value::dictionary();
    notPlist.set(sys::kPrefstewardMessage, Value(platform::Bytes{'x', 'y'}));
    EXPECT_FALSE(sys::prefsteward_reply_bytes(notPlist));
}

class PrefstewardService : public ::testing::Test {
  protected:
    void serve(bool entitled) {
        platform::Value::Dictionary ents;
        if (entitled) ents[sys::kPrefstewardEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), ents}}));
        listener_ = platform::ipc::Listener::create(sys::kPrefstewardServiceName, nullptr);
        ASSERT_TRUE(listener_);
        sys::prefsteward_serve(listener_);
    }
    Value exchange(const Value &message) {
        auto conn = platform::ipc::Connection::createForService(sys::kPrefstewardServiceName, nullptr);
        conn->setEventHandler([](const Value &) {});
        conn->activate();
        Value reply = conn->sendWithReplySync(message, std::chrono::seconds(10));
        conn->cancel();
        return reply;
    }
    void TearDown() override {
        if (listener_) listener_->cancel();
    }
    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::ipc::Listener> listener_;
};

TEST_F(PrefstewardService, AnEntitledClientIsAnswered) {
    serve(true);
    Value reply = exchange(messageWith(dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", Value("K")},
                                             {"PreferenceValue", Value("v")}, {"PreferenceApplicationID", Value("com.example.d")}}),
                                       platform::plist::Format::Xml));
    const Value *body = reply.get(sys::kPrefstewardReply);
    ASSERT_TRUE(body && body->isData()) << reply.description();
    EXPECT_EQ(*platform::plist::parse(*body->asData()), Value::dictionary());
    EXPECT_EQ(prefs::copyValue("com.example.d", "K"), Value("v"));
}

TEST_F(PrefstewardService, AnArrayPayloadEndsTheConnectionUnanswered) {
    serve(true);
    Value array = Value::array();
    array.push(Value(int64_t(1)));
    Value reply = exchange(messageWith(array, platform::plist::Format::Binary));
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply)) << reply.description();
}

TEST_F(PrefstewardService, AnUnentitledClientGetsNothingAndChangesNothing) {
    serve(false);
    Value reply = exchange(messageWith(dict({{"Operation", Value("SetPreference")}, {"PreferenceKey", Value("K")},
                                             {"PreferenceValue", Value("v")}, {"PreferenceApplicationID", Value("com.example.d")}}),
                                       platform::plist::Format::Binary));
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply)) << reply.description();
    EXPECT_FALSE(reply.get(sys::kPrefstewardReply));
    EXPECT_TRUE(prefs::copyValue("com.example.d", "K").isNull());
}

}  // namespace
