#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "diagnostics/reporting/reporting_backends.h"
#include "diagnostics/reporting/rtc_reporting_backend.h"
#include "diagnostics/reporting/tests/owd_test_adaptor.h"
#include "platform/archive/value_objects.h"
#include "platform/powerlog/powerlog.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "platform/runtime/runtime.h"
#include "platform/sandbox/sandbox.h"
#include "platform/value/plist.h"
#include "tests/support/gzip_text.h"
#include "tests/support/test_support.h"

namespace diagnostics {

PLATFORM_RUNTIME_REGISTER(OWDAdaptor) {
    c.method<&OWDAdaptor::sendMessageWithMethodRespCodeDict>("sendMessageWithMethod:respCode:dict:");
}

namespace {

namespace fs = std::filesystem;
using corvel::testing::gunzip;
namespace rtc = platform::rtcreporting;

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

std::shared_ptr<RTCReportingBackend> make(const std::string &name, int32_t clientType = 7,
                                          const Value &profile = Value::dictionary()) {
    return RTCReportingBackend::newBackendWithNameProfileProductFamilyClientType(name, profile, "Wristlet", clientType);
}

void writeFacts(const corvel::testing::TempRoot &root, Value::Dictionary facts) {
    fs::create_directories(root.resolve("/etc/corvel"));
    platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"), Value(std::move(facts)),
                                         platform::plist::Format::Xml);
}

TEST(RTCReportingBackendTest, TheFactoryMakesTheBackendOfEachName) {
    corvel::testing::TempRoot root;
    EXPECT_TRUE(std::dynamic_pointer_cast<OWDBackend>(make("owd", 7)));
    EXPECT_TRUE(std::dynamic_pointer_cast<OWDBackend>(make("owd", 11)));
    EXPECT_TRUE(std::dynamic_pointer_cast<OWDBackend>(make("owd", 13)));
    for (int32_t type : {0, 5, 12, -1, 24}) EXPECT_FALSE(make("owd", type)) << type;
    EXPECT_TRUE(std::dynamic_pointer_cast<PowerLogBackend>(make("powerlog")));
    EXPECT_TRUE(std::dynamic_pointer_cast<UploadBackend>(make("upload", 7, dict({{"post_url", Value("https://u.example")}}))));
    EXPECT_FALSE(make("upload"));
    // Without the address or the client list their profiles need.
    for (const char *unconfigured : {"dashboard", "httppost", "httppost2", "qrs"})
        EXPECT_FALSE(make(unconfigured)) << unconfigured;
    EXPECT_FALSE(make("nonesuch"));
    EXPECT_FALSE(make(""));

    writeFacts(root, {{"ProductType", Value("Deskora")}});
    EXPECT_FALSE(make("owd", 7));
    EXPECT_TRUE(make("powerlog"));
}

// Records the event numbers the base hands on.
class Numbered : public RTCReportingBackend {
  public:
    using RTCReportingBackend::RTCReportingBackend;
    std::vector<uint16_t> events;
    std::optional<std::string> sendMessageTimestampMethodRespCodeEventIDFlag(const Value &, const timeval &, uint16_t,
                                                                               uint16_t, uint16_t eventID,
                                                                               int32_t) override {
        events.push_back(eventID);
        return std::nullopt;
    }
};

TEST(RTCReportingBackendTest, EventNumbersStartAtOneAndWrap) {
    auto b = std::make_shared<Numbered>("n", Value::dictionary(), "Wristlet");
    for (int i = 0; i < 65537; ++i) b->sendMessageTimestampMethodRespCodeFlag(Value(), timeval{}, 1, 1, 0);
    ASSERT_EQ(b->events.size(), 65537u);
    EXPECT_EQ(b->events[0], 1);
    EXPECT_EQ(b->events[65534], 65535);
    EXPECT_EQ(b->events[65535], 0);
    EXPECT_EQ(b->events[65536], 1);
}

TEST(RTCReportingBackendTest, SelfVersionStateAndTimestamp) {
    auto b = std::make_shared<RTCReportingBackend>("b", Value::dictionary(), "Wristlet");
    struct Case {
        const char *text;
        uint8_t major, middle, minor;
    };
    for (const Case &c : {Case{"8", 8, 0, 0}, Case{"1.2.3.4", 1, 2, 3}, Case{"8.0", 8, 0, 0}, Case{"", 0, 0, 0},
                          Case{"x.7", 0, 7, 0}}) {
        b->setSelfVersion(c.text);
        EXPECT_EQ(b->selfVersionMajor(), c.major) << c.text;
        EXPECT_EQ(b->selfVersionMiddle(), c.middle) << c.text;
        EXPECT_EQ(b->selfVersionMinor(), c.minor) << c.text;
    }
    EXPECT_EQ(b->state(), RTCReportingBackendStatePending);
    b->updateState();
    EXPECT_EQ(b->state(), RTCReportingBackendStateEnabled);
    b->setState(RTCReportingBackendStateSampledOut);
    EXPECT_EQ(b->state(), RTCReportingBackendStateSampledOut);
    b->setStartTimestamp(timeval{10, 500000});
    EXPECT_DOUBLE_EQ(b->startTimeStamp(), 10.5);
    bool called = false;
    EXPECT_FALSE(b->flushMessagesWithCompletion([&](auto text, auto error) { called = !text && !error; }));
    EXPECT_TRUE(called);
    EXPECT_FALSE(b->uploadFileAtPathExtensionToken("/x", "t"));
    EXPECT_FALSE(b->uploadLogData(Value::array()));
}

TEST(RTCReportingBackendTest, AllowAndDenyLists) {
    auto b = std::make_shared<RTCReportingBackend>("b", Value::dictionary(), "Wristlet");
    EXPECT_TRUE(b->isWhitelistedEvent(5));
    EXPECT_FALSE(b->isBlacklistedEvent(5));
    b->setEventWhitelist(Value::Array{});
    b->setEventBlacklist(Value::Array{});
    EXPECT_FALSE(b->isWhitelistedEvent(5));
    EXPECT_FALSE(b->isBlacklistedEvent(5));
    b->setEventWhitelist(Value::Array{Value(int64_t{5}), Value(7.0), Value("5x")});
    b->setEventBlacklist(Value::Array{Value(uint64_t{9})});
    EXPECT_TRUE(b->isWhitelistedEvent(5));
    EXPECT_TRUE(b->isWhitelistedEvent(7));
    EXPECT_FALSE(b->isWhitelistedEvent(6));
    EXPECT_TRUE(b->isBlacklistedEvent(9));
    EXPECT_FALSE(b->isBlacklistedEvent(5));
}

TEST(RTCReportingBackendTest, SamplingFactorIsOneOfTheHundredAndOneSteps) {
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        RTCReportingBackend b("b", Value::dictionary(), "Wristlet");
        const double f = b.samplingFactor();
        const double hundredths = f * 100;
        ASSERT_NEAR(hundredths, std::round(hundredths), 1e-9) << f;
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
        seen.insert(static_cast<int>(std::round(hundredths)));
    }
    EXPECT_GT(seen.size(), 90u);
}

TEST(RTCReportingBackendTest, SHA256DigestsEveryUTF8Byte) {
    EXPECT_EQ(RTCReportingBackend::convertIntoSHA256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(RTCReportingBackend::convertIntoSHA256("\xc3\xa9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
    EXPECT_NE(RTCReportingBackend::convertIntoSHA256("\xc3\xa9"), RTCReportingBackend::convertIntoSHA256("\xc3"));
}

TEST(PowerLogBackendTest, MessagesBecomeRegisteredEventsButMethodZeroAndEmptyOnesDoNot) {
    corvel::testing::TempRoot root;
    auto b = make("powerlog");
    const Value payload = dict({{"ClientData", dict({{"k", Value(int64_t{1})}})}});
    b->sendMessageTimestampMethodRespCodeFlag(payload, timeval{}, 0, 1, 0);
    b->sendMessageTimestampMethodRespCodeFlag(Value::dictionary(), timeval{}, 4, 1, 0);
    b->sendMessageTimestampMethodRespCodeFlag(payload, timeval{}, 4, 2, 0);
    auto events = platform::powerlog::registeredEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventClass, 28);
    EXPECT_EQ(events[0].name, "AvHostD-RTC");
    Value expected = payload;
    expected.set("method", Value(uint64_t{4}));
    expected.set("respCode", Value(uint64_t{2}));
    expected.set("event", Value(uint64_t{3}));
    EXPECT_EQ(events[0].payload, expected);
}

TEST(OWDBackendTest, MessagesReachTheAdaptorAsGiven) {
    corvel::testing::TempRoot root;
    {
        std::lock_guard lock(OWDAdaptor::mutex());
        OWDAdaptor::calls().clear();
    }
    auto b = make("owd", 13);
    ASSERT_TRUE(b);
    const Value payload = dict({{"SharedData", dict({{"s", Value("v")}})}});
    EXPECT_FALSE(b->sendMessageTimestampMethodRespCodeFlag(payload, timeval{}, 0, 1, 0));
    std::lock_guard lock(OWDAdaptor::mutex());
    ASSERT_EQ(OWDAdaptor::calls().size(), 1u);
    EXPECT_EQ(OWDAdaptor::calls()[0].method, 0);
    EXPECT_EQ(OWDAdaptor::calls()[0].respCode, 1);
    EXPECT_EQ(OWDAdaptor::calls()[0].dict, payload);
}

// Takes the backends' requests and answers as a test says.
class RecordingConnectivity : public ReportingSessionConnectivityInterface {
  public:
    std::vector<platform::urlload::URLRequest> requests;
    std::optional<Bytes> answer;
    void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                       PostCompletion completion) override {
        requests.push_back(request);
        completion(answer, std::nullopt, std::nullopt);
    }
};

class UploadBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = std::dynamic_pointer_cast<UploadBackend>(
            make("upload", 7, dict({{"post_url", Value("https://upload.example/post")},
                                    {"display_url", Value("https://upload.example/show")}})));
        ASSERT_TRUE(backend_);
        backend_->setSessionID(4242);
        backend_->setUdid(udid_);
        backend_->setClientCredentials(::getuid(), ::getgid());
        backend_->setReportingSessionConnectivityDelegate(connectivity_);
        dir_ = root_.path() + "/client";
        fs::create_directories(dir_);
    }
    std::string file(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    static std::string token(const std::string &path) {
        return platform::sandbox::issueFileReadExtension(platform::sandbox::kAppSandboxReadClass, path);
    }
    corvel::testing::TempRoot root_;
    char udid_[41] = "0123456789abcdef0123456789abcdef01234567";
    std::shared_ptr<UploadBackend> backend_;
    std::shared_ptr<RecordingConnectivity> connectivity_ = std::make_shared<RecordingConnectivity>();
    std::string dir_;
};

TEST_F(UploadBackendTest, AFileGoesGzippedWithItsNameAndTheSessionAsSequence) {
    const std::string path = file("report.txt", "the report\n");
    EXPECT_EQ(backend_->displayURL(), "https://upload.example/show");
    ASSERT_TRUE(backend_->uploadFileAtPathExtensionToken(path, token(path)));
    ASSERT_EQ(connectivity_->requests.size(), 1u);
    const auto &request = connectivity_->requests[0];
    EXPECT_EQ(request.url().absoluteString(),
              "https://upload.example/post?uuid=0123456789abcdef0123456789abcdef01234567&sequence=4242"
              "&description=Vidora%20QFRC%20log%20(Uploaded%20by%20VHQ)&filename=report.txt.gz&raw=true");
    EXPECT_EQ(request.HTTPMethod(), "POST");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Encoding"), "gzip");
    ASSERT_TRUE(request.HTTPBody());
    const Bytes plain = gunzip(*request.HTTPBody());
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "the report\n");
    EXPECT_TRUE(fs::exists(path)) << "no answer with \"success\": the file stays";

    const std::string second = file("b.txt", "b");
    connectivity_->answer = Bytes{'{', 's', 'u', 'c', 'c', 'e', 's', 's', '}'};
    ASSERT_TRUE(backend_->uploadFileAtPathExtensionToken(second, token(second)));
    EXPECT_FALSE(fs::exists(second));
}

TEST_F(UploadBackendTest, WhatIsRefusedBeforeAnythingIsSent) {
    const std::string empty = file("empty.txt", "");
    const std::string good = file("good.txt", "data");
    const std::string link = dir_ + "/link.txt";
    fs::create_symlink(good, link);
    const std::string unreadable = file("secret.txt", "secret");
    ::chmod(unreadable.c_str(), 0200);
    struct Case {
        const char *what;
        std::string path, token;
    };
    std::vector<Case> cases = {
        {"a folder", dir_, token(dir_)},
        {"an empty file", empty, token(empty)},
        {"no token", good, ""},
        {"a forged token", good, "sbx1;"},
        {"a token for another path", good, token(empty)},
        {"a link", link, token(link)},
        {"a missing file", dir_ + "/none", token(dir_ + "/none")},
    };
    if (::getuid() != 0) cases.push_back({"a file the client may not read", unreadable, token(unreadable)});
    for (const auto &c : cases) EXPECT_FALSE(backend_->uploadFileAtPathExtensionToken(c.path, c.token)) << c.what;
    EXPECT_TRUE(connectivity_->requests.empty());
    for (const auto &record : platform::sandbox::consumedExtensions()) EXPECT_TRUE(record.released) << record.path;
}

}  // namespace
}  // namespace diagnostics
