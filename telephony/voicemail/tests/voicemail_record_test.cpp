// The voicemail record's dictionary form and its sync bytes, with their bounds.

#include <gtest/gtest.h>

#include "platform/telephony/voicemail_sync.h"
#include "platform/value/plist.h"

namespace {

using platform::Bytes;
using platform::Value;
using namespace platform::telephony;

TPHVoicemail sample() {
    TPHVoicemail v;
    v.voicemailNumber = 41;
    v.identifier = 7;
    v.remoteUID = 9001;
    v.date = 1234.5;
    v.sender = "Ada";
    v.callbackNumber = "+15550100";
    v.duration = 33;
    v.dataPath = "/var/mobile/Library/Voicemail/41.amr";
    v.flags = 3;
    v.voicemailTranscript = TPHVoicemailTranscript{41, "hello"};
    return v;
}

TEST(VoicemailRecord, DictionaryFormRoundTripsAndKeepsOffTheRequestKeys) {
    const TPHVoicemail v = sample();
    Value::Dictionary message{{"request_type", Value("vmdbMarkRead")}, {"arg0", Value(int64_t(2))}};
    v.attachToNbxObject(message);
    EXPECT_EQ(message.at("request_type"), Value("vmdbMarkRead"));
    EXPECT_EQ(message.at("arg0"), Value(int64_t(2)));
    EXPECT_EQ(*TPHVoicemail::voicemailWithMessage(Value(message)), v);

    EXPECT_EQ(*TPHVoicemail::voicemailWithMessage(TPHVoicemail().asNbxObject()), TPHVoicemail());
    EXPECT_EQ(*TPHVoicemail::voicemailWithMessage(Value(Value::Dictionary{})), TPHVoicemail());
    EXPECT_EQ(*TPHVoicemail::voicemailWithMessage(Value("not a dictionary")), TPHVoicemail());
    auto mistyped = TPHVoicemail::voicemailWithMessage(Value(Value::Dictionary{
        {kVoicemailKeySender, Value(int64_t(5))}, {kVoicemailKeyIdentifier, Value("7")}}));
    EXPECT_EQ(*mistyped, TPHVoicemail());
    // The caller and transcript stay out of the plain description.
    EXPECT_EQ(v.description().find("Ada"), std::string::npos);
    EXPECT_EQ(v.description().find("hello"), std::string::npos);
}

TEST(VoicemailRecord, SyncBytesRoundTripWithinTheirBounds) {
    TPHVoicemail v = sample();
    v.hasVoicemailBody = true;
    v.voicemailBody = TPHVoicemailBody{41, Bytes(1000, 0x23)};
    v.voicemailDescription = "a voicemail";
    auto bytes = TPHVMEncodeVoicemail(v);
    ASSERT_TRUE(bytes);
    auto back = TPHVMDecodeVoicemail(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);

    struct Case {
        const char *name;
        std::function<void(Value::Dictionary &)> change;
    };
    const Case refused[] = {
        {"recording too long", [](auto &d) { d["recording"] = Value(Bytes(kMaxVoicemailRecordingBytes + 1)); }},
        {"body without recording", [](auto &d) { d.erase("recording"); }},
        {"recording not data", [](auto &d) { d["recording"] = Value("x"); }},
        {"transcript too long",
         [](auto &d) { d[kVoicemailKeyTranscript] = Value(std::string(kMaxVoicemailTranscriptBytes + 1, 'a')); }},
        {"sender too long", [](auto &d) { d[kVoicemailKeySender] = Value(std::string(kMaxVoicemailTextBytes + 1, 'a')); }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        Value parsed = *platform::plist::parse(*bytes);
        Value::Dictionary d = *parsed.asDictionary();
        c.change(d);
        auto changed = platform::plist::serialize(Value(d), platform::plist::Format::Binary);
        ASSERT_TRUE(changed);
        EXPECT_FALSE(TPHVMDecodeVoicemail(*changed));
    }
    EXPECT_FALSE(TPHVMDecodeVoicemail(Bytes{'x', 'y'}));
    EXPECT_FALSE(TPHVMDecodeVoicemail(*platform::plist::serialize(Value("text"), platform::plist::Format::Binary)));
}

}  // namespace
