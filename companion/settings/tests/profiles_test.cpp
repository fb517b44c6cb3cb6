// The configuration-profile requests over profiles installed in the
// managed-configuration stand-in under the test's root.

#include <gtest/gtest.h>

#include "companion/settings/tests/settings_test_support.h"
#include "companion/settings/tss_keyed_archiver_util.h"
#include "companion/settings/tss_profiles_messages.h"
#include "platform/archive/error_object.h"
#include "platform/log/log.h"
#include "platform/managedconfig/profiles.h"
#include "platform/runtime/boxes.h"

using namespace companion;
using namespace platform;
using namespace settings_testing;
using corvel::testing::waitUntil;
namespace mc = platform::managedconfig;

namespace {

Bytes profile(const std::string &identifier, Value::Dictionary extra = {}) {
    extra["Identifier"] = Value(identifier);
    return *plist::serialize(Value(std::move(extra)), plist::Format::Binary);
}

class ProfilesTest : public QuibServerTest {
  protected:
    void install(const Bytes &data) {
        Error error;
        ASSERT_TRUE(mc::MCProfileConnection::sharedConnection().installProfileDataOutError(data, &error));
    }

    // The reply's payload, after checking its type and options.
    std::optional<Bytes> ask(uint16_t type, const Bytes &request, const std::string &from = kPhoneID) {
        const size_t before = relay->count();
        deliver(server, *relay, incoming(type, request, "profiles-1", from));
        if (!waitUntil([&] { return relay->count() == before + 1; })) return std::nullopt;
        auto sent = relay->last();
        EXPECT_EQ(sent.type, type + 1);
        EXPECT_FALSE(sent.options.at(RLYSendMessageOptionBypassPairenKey).boolValue());
        return sent.data;
    }

};

TEST_F(ProfilesTest, NothingInstalledIsAZeroByteListing) {
    auto data = ask(11, {});
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->empty());
}

TEST_F(ProfilesTest, TheManagementProfileAloneIsFieldOneOnly) {
    install(profile("com.example.mdm", {{"Kind", Value("device-management")}, {"Name", Value("Management")}}));
    auto data = ask(11, {});
    ASSERT_TRUE(data);
    TSSProfilesInfoRespMsg response;
    ASSERT_TRUE(response.readFromData(*data));
    ASSERT_TRUE(response.hasMdmProfile());
    EXPECT_EQ(response.mdmProfile()->friendlyName(), std::string("Management"));
    EXPECT_EQ(response.configProfilesCount(), 0u);
    EXPECT_FALSE(response.dictionaryRepresentation().contains("configProfile"));
}

TEST_F(ProfilesTest, ThreeProfilesInTheServicesOrderWithOnlyTheirOwnFields) {
    install(profile("p.one", {{"Name", Value("One")}, {"ExpiryDate", Value(Value::Date{12345.0})}}));
    install(profile("p.two", {{"Organization", Value("Example")}, {"UUID", Value("U-2")}}));
    install(profile("p.three", {{"Description", Value("Third")}}));
    auto data = ask(11, Bytes{0x48, 0x01});  // an unknown field is skipped
    ASSERT_TRUE(data);
    TSSProfilesInfoRespMsg response;
    ASSERT_TRUE(response.readFromData(*data));
    EXPECT_FALSE(response.hasMdmProfile());
    ASSERT_EQ(response.configProfilesCount(), 3u);
    EXPECT_EQ(response.configProfileAtIndex(0)->identifier(), std::string("p.one"));
    EXPECT_EQ(response.configProfileAtIndex(1)->identifier(), std::string("p.two"));
    EXPECT_EQ(response.configProfileAtIndex(2)->identifier(), std::string("p.three"));
    EXPECT_EQ(response.configProfileAtIndex(1)->dictionaryRepresentation(),
              Value(Value::Dictionary{{"identifier", Value("p.two")},
                                      {"UUID", Value("U-2")},
                                      {"organization", Value("Example")}}));
    EXPECT_EQ(response.configProfileAtIndex(2)->profileDescription(), std::string("Third"));
    EXPECT_FALSE(response.configProfileAtIndex(2)->hasExpiryDate());
    // The expiry date travels archived and reads back as the reader's record.
    auto info = response.configProfileAtIndex(0)->toMCProfileInfo();
    EXPECT_EQ(info.expiryDate, (Value::Date{12345.0}));
    EXPECT_EQ(info.friendlyName, std::string("One"));
}

TEST_F(ProfilesTest, DataOfAnInstalledProfileAndAnEmptyReplyForAnUnknownOne) {
    const Bytes installed = profile("p.one", {{"Name", Value("One")}});
    install(installed);
    TSSProfileDataReqMsg request;
    request.setIdentifier(std::string("p.one"));
    auto data = ask(13, request.data());
    ASSERT_TRUE(data);
    TSSProfileDataRespMsg response;
    ASSERT_TRUE(response.readFromData(*data));
    EXPECT_EQ(response.profileData(), installed);

    log::MemorySink sink;
    request.setIdentifier(std::string("p.none"));
    data = ask(13, request.data());
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->empty());
    EXPECT_TRUE(sink.contains("Replying: {profileData: (0 bytes)}"));
}

TEST_F(ProfilesTest, ARefusedInstallCarriesTheServicesErrorAndAGoodOneInstalls) {
    TSSInstallProfileReqMsg request;
    request.setProfileData(Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'l', 'i', 's', 't'});
    auto data = ask(15, request.data());
    ASSERT_TRUE(data);
    TSSInstallProfileRespMsg response;
    ASSERT_TRUE(response.readFromData(*data));
    auto error = runtime::cast<archive::QFError>(
        TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({archive::QFError::runtimeClass()}, response.error()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), mc::kMCProfileErrorDomain);
    EXPECT_EQ(error->code(), mc::kMCProfileErrorMalformed);

    // More than the service takes is refused the same way.
    request.setProfileData(Bytes(mc::kMaxProfileDataSize + 1, ' '));
    data = ask(15, request.data());
    ASSERT_TRUE(data);
    ASSERT_TRUE(response.readFromData(*data));
    error = runtime::cast<archive::QFError>(
        TSSKeyedArchiverUtil::unarchiveObjectOfClassesWithData({archive::QFError::runtimeClass()}, response.error()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), mc::kMCProfileErrorTooLarge);

    log::MemorySink sink;
    request.setProfileData(profile("p.secret", {{"Name", Value("Sekrit-Name-7")}}));
    data = ask(15, request.data());
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->empty());
    EXPECT_TRUE(mc::MCProfileConnection::sharedConnection().installedProfileDataWithIdentifier(std::string("p.secret")));
    // The profile's content is never logged.
    EXPECT_FALSE(sink.contains("Sekrit-Name-7"));
}

TEST_F(ProfilesTest, AnInstallOrARemovalFromAnotherDeviceIsDroppedUnanswered) {
    TSSInstallProfileReqMsg request;
    request.setProfileData(profile("p.foreign"));
    deliver(server, *relay, incoming(15, request.data(), "profiles-1", "another-device"));
    server->profilesInfoQueue()->sync([] {});
    EXPECT_EQ(relay->count(), 0u);
    EXPECT_FALSE(mc::MCProfileConnection::sharedConnection().installedProfileDataWithIdentifier(std::string("p.foreign")));

    install(profile("p.kept"));
    TSSRemoveProfileReqMsg remove;
    remove.setIdentifier(std::string("p.kept"));
    deliver(server, *relay, incoming(17, remove.data(), "profiles-2", "another-device"));
    server->profilesInfoQueue()->sync([] {});
    EXPECT_EQ(relay->count(), 0u);
    EXPECT_TRUE(mc::MCProfileConnection::sharedConnection().installedProfileDataWithIdentifier(std::string("p.kept")));
}

TEST_F(ProfilesTest, RemoveIsAlwaysAnsweredEmpty) {
    install(profile("p.one"));
    for (const char *identifier : {"p.one", "p.none"}) {
        TSSRemoveProfileReqMsg request;
        request.setIdentifier(std::string(identifier));
        auto data = ask(17, request.data());
        ASSERT_TRUE(data);
        EXPECT_TRUE(data->empty());
    }
    EXPECT_FALSE(mc::MCProfileConnection::sharedConnection().installedProfileDataWithIdentifier(std::string("p.one")));
}

TEST_F(ProfilesTest, ATruncatedVarintGetsNoReplyAndOpensNoTransaction) {
    log::MemorySink sink;
    for (uint16_t type : {11, 13, 15, 17}) deliver(server, *relay, incoming(type, Bytes{0x48, 0x80}, "profiles-1"));
    server->profilesInfoQueue()->sync([] {});
    EXPECT_EQ(relay->count(), 0u);
    EXPECT_EQ(sink.count("Could not parse incoming protobuf"), 4u);
}

TEST(ProfilesMessagesTest, RecordsAndMergesFollowTheCodec) {
    mc::MCProfileInfo info;
    info.identifier = "p";
    info.friendlyName = "Name";
    TSSProfilesInfoRespMsgProfileInfo record(info);
    EXPECT_FALSE(record.hasExpiryDate());
    EXPECT_EQ(record.toMCProfileInfo(), info);
    // A field 6 that is no archived date gives no date.
    record.setExpiryDate(Bytes{1, 2, 3});
    EXPECT_FALSE(record.toMCProfileInfo().expiryDate);
    record.setExpiryDate(TSSKeyedArchiverUtil::archiveObject(std::make_shared<runtime::QFString>("not a date")));
    EXPECT_FALSE(record.toMCProfileInfo().expiryDate);

    TSSProfilesInfoRespMsg a, b;
    b.setMdmProfile(std::make_shared<TSSProfilesInfoRespMsgProfileInfo>(info));
    b.addConfigProfile(std::make_shared<TSSProfilesInfoRespMsgProfileInfo>(info));
    a.mergeFrom(b);
    a.mergeFrom(b);
    EXPECT_EQ(a.configProfilesCount(), 2u);
    TSSProfilesInfoRespMsg read;
    ASSERT_TRUE(read.readFromData(a.data()));
    EXPECT_TRUE(read.isEqual(a));
    EXPECT_EQ(read.hash(), a.hash());
}

}  // namespace
