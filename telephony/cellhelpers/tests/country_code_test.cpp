// The civic address: coordinates reverse-geocoded from a table of regions,
// the country code alone for (0, 0), bad coordinates, an error or the
// time-out, and only the latest of two waiting requests answered; the
// telephony service is served in this process and records what it gets.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/maps/geocoder.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/telephony/call_service.h"
#include "platform/value/plist.h"
#include "telephony/cellhelpers/country_code.h"
#include "telephony/cellhelpers/mobile_helper_routines.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace mig = platform::mig;
using namespace telephony;
using platform::Value;
using namespace std::chrono_literals;

class TelephonyStandIn {
  public:
    TelephonyStandIn() {
        listener_ = platform::ipc::Listener::create(platform::telephony::kTelephonyServiceName, nullptr);
        listener_->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            auto peer = e.peer;
            peer->setEventHandler([this, weak = std::weak_ptr<platform::ipc::Connection>(peer)](const Value &m) {
                auto p = weak.lock();
                Value reply = platform::ipc::createReply(m);
                if (!p || reply.isNull()) return;
                std::vector<std::string> posted;
                std::lock_guard l(mutex_);
                Value answer = service_.handle(m, {true, false}, &posted);
                for (const auto &[k, v] : *answer.asDictionary()) reply.set(k, v);
                p->send(reply);
            });
            peer->activate();
        });
        listener_->activate();
    }
    ~TelephonyStandIn() { listener_->cancel(); }
    std::vector<std::string> civic() {
        std::lock_guard l(mutex_);
        std::vector<std::string> out;
        std::vector<std::string> posted;
        Value log = service_.handle(Value(Value::Dictionary{{"Operation", Value("Log")}}), {true, true}, &posted);
        for (const Value &c : *log.get("CivicInfo")->asArray())
            out.push_back(c.get("CountryCode")->stringValue() + "|" + c.get("State")->stringValue() + "|" +
                          c.get("City")->stringValue() + "|" + c.get("PostalCode")->stringValue());
        return out;
    }
    size_t exceptions() {
        std::lock_guard l(mutex_);
        std::vector<std::string> posted;
        Value log = service_.handle(Value(Value::Dictionary{{"Operation", Value("Log")}}), {true, true}, &posted);
        return log.get("IdentifierExceptions")->asArray()->size();
    }

  private:
    std::shared_ptr<platform::ipc::Listener> listener_;
    std::mutex mutex_;
    platform::telephony::CallService service_;
};

class CountryCodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The geocoder's delay and the time-out are main-queue deadlines:
        // the main run loop delivers them on the test clock without waiting.
        clock_ = platform::dispatch::TestClock::install();
        CountryCodeSetTimeout(5s);
        ASSERT_TRUE(platform::prefs::setValue(platform::maps::kCountryConfigurationDomain,
                                              platform::maps::kCountryCodeKey, Value("XA")));
    }
    void TearDown() override {
        CountryCodeSetTimeout(kCountryCodeTimeout);
        clock_.reset();
    }
    void regions(Value::Array list, double delay = 0, const char *error = nullptr) {
        Value table(Value::Dictionary{{"Regions", Value(std::move(list))}, {"DelaySeconds", Value(delay)}});
        if (error) table.set("Error", Value(error));
        fs::create_directories(root_.resolve("/Library/Maps"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(platform::maps::kRegionsFile), table,
                                                         platform::plist::Format::Xml));
    }
    static Value region(double lat, Value::Dictionary fields) {
        fields["MinLatitude"] = Value(lat - 1);
        fields["MaxLatitude"] = Value(lat + 1);
        fields["MinLongitude"] = Value(-10.0);
        fields["MaxLongitude"] = Value(10.0);
        return Value(std::move(fields));
    }
    // Runs the main queue until the service has `count` records, then a
    // little longer on the test clock so that anything extra would show.
    std::vector<std::string> civicAfter(size_t count, std::chrono::milliseconds settle = 300ms) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (telephony_.civic().size() < count && std::chrono::steady_clock::now() < end)
            platform::dispatch::RunLoop::main().runFor(20ms);
        platform::dispatch::RunLoop::main().runFor(settle);
        return telephony_.civic();
    }
    corvel::testing::TempRoot root_;
    TelephonyStandIn telephony_;
    std::unique_ptr<platform::dispatch::TestClock> clock_;
};

TEST_F(CountryCodeTest, ZeroOrBadCoordinatesSendTheCountryCodeAlone) {
    regions({region(0, {{"CountryCode", Value("ZZ")}})});
    RequestCivicInfoFromLatitudeLongitude(0, 0);
    RequestCivicInfoFromLatitudeLongitude(std::nan(""), 1);
    RequestCivicInfoFromLatitudeLongitude(95, 1);
    EXPECT_EQ(civicAfter(3), (std::vector<std::string>{"XA|||", "XA|||", "XA|||"}));
    EXPECT_EQ(telephony_.exceptions(), 3u);
}

TEST_F(CountryCodeTest, AnAddressGivesItsFieldsAndALocalityAloneTakesTheConfiguredCountry) {
    regions({region(10, {{"CountryCode", Value("QQ")}, {"AdministrativeArea", Value("North")},
                         {"Locality", Value("Harbour")}, {"PostCode", Value("1234")}}),
             region(20, {{"Locality", Value("Hill")}}), region(30, {{"NoAddress", Value(true)}})});
    platform::log::MemorySink sink;
    RequestCivicInfoFromLatitudeLongitude(10, 1);
    EXPECT_EQ(civicAfter(1).back(), "QQ|North|Harbour|1234");
    RequestCivicInfoFromLatitudeLongitude(20, 1);
    EXPECT_EQ(civicAfter(2).back(), "XA||Hill|");
    RequestCivicInfoFromLatitudeLongitude(30, 1);
    EXPECT_EQ(civicAfter(3).back(), "XA|||");
    EXPECT_TRUE(sink.contains("mapItem didn't get a structured address"));
    RequestCivicInfoFromLatitudeLongitude(50, 1);
    EXPECT_EQ(civicAfter(4).back(), "XA|||");
    EXPECT_TRUE(sink.contains("_RequestCivicInfoFromLatitudeLongitude didn't get any mapItems"));
    EXPECT_TRUE(sink.contains("sendCivicInfoToSondrix sent civic info to Telvane successfully"));
}

TEST_F(CountryCodeTest, AnErrorOrTheTimeOutSendsTheCountryCodeOnce) {
    CountryCodeSetTimeout(300ms);
    regions({region(10, {{"Locality", Value("Harbour")}})}, 0, "no network");
    platform::log::MemorySink sink;
    RequestCivicInfoFromLatitudeLongitude(10, 1);
    // The time-out that follows finds nothing waiting.
    EXPECT_EQ(civicAfter(1, 600ms), (std::vector<std::string>{"XA|||"}));
    EXPECT_TRUE(sink.contains("_RequestCivicInfoFromLatitudeLongitude error: (com.ovrin.platform.maps error 1: no network)"));
    regions({region(10, {{"Locality", Value("Harbour")}})}, 0.8);
    RequestCivicInfoFromLatitudeLongitude(10, 1);
    EXPECT_EQ(civicAfter(2, 900ms), (std::vector<std::string>{"XA|||", "XA|||"}));
    EXPECT_TRUE(sink.contains("wasn't waiting for response from GEO"));
}

TEST_F(CountryCodeTest, OnlyTheLatestOfTwoWaitingRequestsIsAnswered) {
    regions({region(10, {{"Locality", Value("First")}}), region(20, {{"Locality", Value("Second")}})}, 0.2);
    RequestCivicInfoFromLatitudeLongitude(10, 1);
    RequestCivicInfoFromLatitudeLongitude(20, 1);
    EXPECT_EQ(civicAfter(1, 500ms), (std::vector<std::string>{"XA||Second|"}));
}

TEST_F(CountryCodeTest, TheCopyRoutineAnswersTheConfiguredCodeOrNothing) {
    mig::Subsystem table = MobileHelperSessionTable();
    auto copy = [&] {
        mig::Message m = mig::makeRequest(kMobileHelperFirstRoutine + 19, 24);
        EXPECT_TRUE(mig::normalizeReceived(m, 0x77));
        return mig::dispatch(table, m);
    };
    mig::Message reply = copy();
    ASSERT_EQ(reply.size(), 100u);
    EXPECT_EQ(reply.string(36, 64), "XA");
    ASSERT_TRUE(platform::prefs::setValue(platform::maps::kCountryConfigurationDomain, platform::maps::kCountryCodeKey,
                                          Value(std::string(80, 'C'))));
    EXPECT_EQ(copy().string(36, 64), std::string(63, 'C'));
    ASSERT_TRUE(platform::prefs::removeValue(platform::maps::kCountryConfigurationDomain, platform::maps::kCountryCodeKey));
    EXPECT_EQ(copy().string(36, 64), "");
}

}  // namespace
