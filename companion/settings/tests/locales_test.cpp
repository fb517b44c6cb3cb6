// The locales answer over locale libraries the test gives, and once over
// the platform's own.

#include <gtest/gtest.h>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_locales_messages.h"
#include "platform/locale/locale.h"
#include "platform/log/log.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using corvel::testing::waitUntil;

namespace {

class LocalesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.availableLocaleIdentifiers = [this] { return identifiers; };
        device.systemLanguages = [] { return std::vector<std::string>{"en", "de"}; };
        device.supportedCalendars = [] { return std::vector<std::string>{"gregorian", "buddhist"}; };
        device.componentsFromLocaleIdentifier = [](const std::string &identifier) {
            return locale::componentsFromLocaleIdentifier(identifier);
        };
        device.numberingSystemsForLocaleID = [this](const std::string &identifier) {
            auto found = numbering.find(identifier);
            return found == numbering.end() ? std::vector<std::string>{} : found->second;
        };
        device.defaultCalendarForLocaleID = [this](const std::string &identifier) -> std::optional<std::string> {
            calendarQueries.push_back(identifier);
            auto found = calendars.find(identifier);
            if (found == calendars.end()) return std::nullopt;
            return found->second;
        };
    }

    std::shared_ptr<TSSQuibServer> start() {
        auto options = testServerOptions(relay, device);
        auto server = TSSQuibServer::create(options);
        EXPECT_TRUE(server);
        return server;
    }

    std::optional<TSSLocalesInfoRespMsg> ask(const std::shared_ptr<TSSQuibServer> &server, Bytes request = {}) {
        const size_t before = relay->count();
        deliver(server, *relay, incoming(22, std::move(request), "locales-1"));
        if (!waitUntil([&] { return relay->count() == before + 1; })) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, 23);
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        TSSLocalesInfoRespMsg response;
        EXPECT_TRUE(response.readFromData(sent.data));
        return response;
    }

    corvel::testing::TempRoot root;
    std::shared_ptr<RecordingRelay> relay = std::make_shared<RecordingRelay>();
    TSSDevicePort device;
    std::vector<std::string> identifiers;
    std::map<std::string, std::vector<std::string>> numbering;
    std::map<std::string, std::string> calendars;
    std::vector<std::string> calendarQueries;
};

TEST_F(LocalesTest, NumberingSystemsOfLocalesWithTwoOrMoreInTheLibrarysOrder) {
    identifiers = {"en_US", "ar_EG", "hi_IN", "fr"};
    numbering = {{"en_US", {"latn"}}, {"ar_EG", {"arab", "latn"}}, {"hi_IN", {"latn", "deva"}}};
    auto response = ask(start());
    ASSERT_TRUE(response);
    ASSERT_EQ(response->numberingSystemsCount(), 2u);
    EXPECT_EQ(response->numberingSystemsAtIndex(0)->localeIdentifier(), "ar_EG");
    EXPECT_EQ(response->numberingSystemsAtIndex(0)->numberingSystems(), (std::vector<std::string>{"arab", "latn"}));
    EXPECT_EQ(response->numberingSystemsAtIndex(1)->localeIdentifier(), "hi_IN");
    EXPECT_EQ(response->numberingSystemsAtIndex(1)->numberingSystems(), (std::vector<std::string>{"latn", "deva"}));
    EXPECT_EQ(response->localeIdentifiers(), identifiers);
    EXPECT_EQ(response->systemLanguages(), (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(response->supportedCalendars(), (std::vector<std::string>{"gregorian", "buddhist"}));
}

TEST_F(LocalesTest, TheFirstLocaleOfACountryDecidesItsDefaultCalendar) {
    // "th" has no region; the first Swiss locale is Gregorian, so the
    // second is never asked; the first Thai one wins over the second.
    identifiers = {"th", "de_CH", "fr_CH", "th_TH", "en_TH", "fa_IR", "en_US"};
    calendars = {{"th", "buddhist"},   {"de_CH", "gregorian"}, {"fr_CH", "hebrew"}, {"th_TH", "buddhist"},
                 {"en_TH", "chinese"}, {"fa_IR", "persian"},   {"en_US", "gregorian"}};
    auto response = ask(start());
    ASSERT_TRUE(response);
    ASSERT_EQ(response->defaultCalendarsCount(), 2u);
    EXPECT_EQ(response->defaultCalendarsAtIndex(0)->locale(), "*_TH");
    EXPECT_EQ(response->defaultCalendarsAtIndex(0)->calendar(), "buddhist");
    EXPECT_EQ(response->defaultCalendarsAtIndex(1)->locale(), "*_IR");
    EXPECT_EQ(response->defaultCalendarsAtIndex(1)->calendar(), "persian");
    EXPECT_EQ(calendarQueries, (std::vector<std::string>{"de_CH", "th_TH", "fa_IR", "en_US"}));
}

TEST_F(LocalesTest, EmptyLibrariesGiveOnlyTheBuildVersionAndUnknownFieldsAreSkipped) {
    ASSERT_TRUE(writeFacts(root, {{"BuildVersion", Value("21S100")}}));
    device = TSSDevicePort{};
    auto server = start();
    // An unknown varint field 9.
    auto response = ask(server, Bytes{0x48, 0x01});
    ASSERT_TRUE(response);
    const Value d = response->dictionaryRepresentation();
    ASSERT_EQ(d.size(), TSSServer::systemBuildVersion().empty() ? 0u : 1u);
    EXPECT_EQ(response->hasBuildVersion(), !TSSServer::systemBuildVersion().empty());
}

TEST_F(LocalesTest, ATruncatedRequestIsDropped) {
    auto server = start();
    log::MemorySink sink;
    deliver(server, *relay, incoming(22, Bytes{0x48, 0x80}, "locales-1"));
    EXPECT_TRUE(waitUntil([&] { return sink.contains("Could not parse incoming protobuf"); }));
    ASSERT_TRUE(ask(server));
    EXPECT_EQ(relay->count(), 1u);
}

TEST_F(LocalesTest, ThePlatformsLibrariesAnswerWithThaiBuddhistAndArabicDigits) {
    device = TSSDevicePort::system();
    auto response = ask(start());
    ASSERT_TRUE(response);
    EXPECT_GT(response->localeIdentifiersCount(), 100u);
    bool thai = false, arabic = false;
    for (const auto &entry : response->defaultCalendars())
        thai = thai || (entry->locale() == "*_TH" && entry->calendar() == "buddhist");
    for (const auto &entry : response->numberingSystems())
        arabic = arabic || (entry->localeIdentifier() == "ar_EG" && entry->numberingSystemAtIndex(0) == "arab");
    EXPECT_TRUE(thai);
    EXPECT_TRUE(arabic);
}

TEST(LocalesMessagesTest, RoundTripAndMergeAppends) {
    TSSLocalesInfoRespMsg a, b;
    a.addSystemLanguages("en");
    auto cal = std::make_shared<TSSLocalesInfoRespMsgDefaultCal>();
    cal->setLocale("*_TH");
    cal->setCalendar("buddhist");
    a.addDefaultCalendars(cal);
    auto ns = std::make_shared<TSSLocalesInfoRespMsgNumberingSystemsForLocale>();
    ns->setLocaleIdentifier("ar");
    ns->addNumberingSystem("arab");
    ns->addNumberingSystem("latn");
    a.addNumberingSystems(ns);
    a.setBuildVersion("1A1");
    TSSLocalesInfoRespMsg read;
    ASSERT_TRUE(read.readFromData(a.data()));
    EXPECT_TRUE(read.isEqual(a));
    EXPECT_EQ(read.hash(), a.hash());
    b.addSystemLanguages("de");
    b.mergeFrom(a);
    EXPECT_EQ(b.systemLanguages(), (std::vector<std::string>{"de", "en"}));
    EXPECT_EQ(b.buildVersion(), std::string("1A1"));
    EXPECT_EQ(b.defaultCalendarsCount(), 1u);
    EXPECT_EQ(TSSLocalesInfoRespMsg::defaultCalendarsType(), "TSSLocalesInfoRespMsgDefaultCal");
}

}  // namespace
