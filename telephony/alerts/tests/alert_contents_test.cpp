// The alert contents' rules: subtypes, the record of a visual voicemail
// and its audio, transcripts with unsure words blanked, the message URL.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "platform/runtime/boxes.h"
#include "telephony/alerts/alert_contents.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;
using platform::Value;

// One table covers subtypes 0 to 4 and two values outside them, 5 and -1, so the fallback is held
// as firmly as the real cases: no actions, no launch address and no assistant service, but still
// page 2. A new subtype needs a row here.
TEST(AlertContents, SubtypesGiveTheirActionsHeaderTabAndAssistantService) {
    using A = TPHAlertAction;
    struct Case {
        int64_t subtype;
        std::vector<A> actions;
        std::optional<std::string> url;
        int64_t tab;
        std::optional<int64_t> service;
    };
    // Subtype 3 lists its actions although they are meant for a visual voicemail alone: this
    // lookup sees only the subtype, and the record identifier is judged elsewhere.
    const Case cases[] = {
        {0, {A::ReturnCall, A::MessageBack}, "vocarra-recents:", 2, 1},
        {1, {A::ReturnVidoraAudioCall, A::MessageBack}, "vocarra-recents:", 2, 2},
        {2, {A::ReturnVidoraAudioCall, A::MessageBack}, "vocarra-recents:", 2, 3},
        {3, {A::ReturnCall, A::MessageBack}, "vocarra-voicemails:", 5, 1},
        {4, {}, "vocarra-recents:", 2, std::nullopt},
        {5, {}, std::nullopt, 2, std::nullopt},
        {-1, {}, std::nullopt, 2, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto info = TPHAlertSubtypeInfo(c.subtype);
        EXPECT_EQ(info.actions, c.actions) << c.subtype;
        EXPECT_EQ(info.launchURL, c.url) << c.subtype;
        EXPECT_EQ(info.tab, c.tab) << c.subtype;
        EXPECT_EQ(info.assistantService, c.service) << c.subtype;
    }
    EXPECT_EQ(TPHAlertSubtypeInfo(3).subtitleKey, "PLAYBACK_VOICEMAIL");
    EXPECT_EQ(TPHAlertSubtypeInfo(4).subtitleKey, "BB_DATAPROVIDER_MISSED_CALL");
}

// Follows one voicemail from its bulletin to its file. Paths under /var/mobile are looked up
// through the temporary root, so the audio is checked there.
TEST(AlertContents, AVisualVoicemailsRecordAndItsBoundedAudio) {
    corvel::testing::TempRoot root;
    const Value context(Value::Dictionary{{kContextContactInfo, Value("+15550117")},
                                          {kContextVoicemailDuration, Value(int64_t(42))}});
    auto record = TPHVoicemailRecordForBulletin(3, "voicemail 17", context, true);
    ASSERT_TRUE(record);
    // The 17 at the end of the record identifier is the source of all three numbers, and of the
    // file name 17.amr checked below.
    EXPECT_EQ(record->voicemailNumber, 17);
    EXPECT_EQ(record->identifier, 17);
    EXPECT_EQ(record->remoteUID, 17);
    EXPECT_EQ(record->duration, 42);
    EXPECT_EQ(record->flags, 2);
    EXPECT_EQ(record->date, 0);
    EXPECT_EQ(record->sender, "+15550117");
    EXPECT_EQ(record->callbackNumber, "+15550117");
    EXPECT_EQ(record->dataPath, "/var/mobile/Library/Voicemail/17.amr");
    // The transcript object is there because the last argument was true; it carries the
    // voicemail's number so that the two can be matched.
    ASSERT_TRUE(record->voicemailTranscript);
    EXPECT_EQ(record->voicemailTranscript->voicemailNumber, 17);

    // Durations are cut toward zero and held between 0 and INT32_MAX: 2.9 gives 2, -5 gives 0,
    // 1e12 gives 2147483647. The limits and the NaN case have to be settled before the conversion,
    // because casting a double outside the integer's range is undefined in C++.
    for (auto [seconds, expected] : std::initializer_list<std::pair<double, int32_t>>{
             {2.9, 2}, {-5, 0}, {1e12, INT32_MAX}, {std::nan(""), 0}, {-INFINITY, 0}, {INFINITY, INT32_MAX}}) {
        const Value timed(Value::Dictionary{{kContextVoicemailDuration, Value(seconds)}});
        EXPECT_EQ(TPHVoicemailRecordForBulletin(3, "voicemail 17", timed, false)->duration, expected) << seconds;
    }

    // Both halves of the rule are tried alone: the right subtype with the wrong prefix, then the
    // right prefix with the wrong subtype. Neither yields a record.
    EXPECT_FALSE(TPHVoicemailRecordForBulletin(3, "call 17", context, false)) << "not a visual voicemail";
    EXPECT_FALSE(TPHVoicemailRecordForBulletin(0, "voicemail 17", context, false)) << "a missed call";
    // Only the last word counts. "x 9z" ends in "9z", read as 9 up to the letter; two spaces leave
    // an empty word in the middle and 12 still comes last; a lone "voicemail" has no digits and
    // gives 0. Twenty nines overflow and stop at INT64_MAX, and a minus sign is kept.
    for (auto [id, n] : std::initializer_list<std::pair<const char *, int64_t>>{
             {"voicemail 17", 17}, {"voicemail", 0}, {"voicemail x 9z", 9}, {"voicemail  12", 12},
             {"voicemail 99999999999999999999", INT64_MAX}, {"voicemail -4", -4}})
        EXPECT_EQ(TPHVoicemailNumberFromRecordID(id), n) << id;

    const platform::Bytes audio(100, 7);
    ASSERT_TRUE(TPHWriteVoicemailAudio(*record, audio));
    EXPECT_EQ(corvel::testing::readFile(root.resolve("/var/mobile/Library/Voicemail/17.amr")).size(), 100u);
    EXPECT_FALSE(TPHWriteVoicemailAudio(*record, audio, 99)) << "over the bound";
    // This path begins with the voicemail folder and then climbs out of it, so a check of the
    // prefix alone would let it through. The record is copied first, which leaves the good one
    // unchanged.
    auto elsewhere = *record;
    elsewhere.dataPath = "/var/mobile/Library/Voicemail/../../Preferences/x.amr";
    EXPECT_FALSE(TPHWriteVoicemailAudio(elsewhere, audio));
    EXPECT_FALSE(std::filesystem::exists(root.resolve("/var/mobile/Library/Preferences/x.amr")));
}

// Gives one mark for each byte of the string, not for each visible character, so expected lengths
// have to be counted in UTF-8 bytes.
std::string underlined(const platform::ui::QFAttributedString &text) {
    std::string marks;
    for (size_t i = 0; i < text.string().size(); ++i) {
        auto attributes = text.attributesAtIndex(i);
        marks += attributes.count(platform::ui::QFUnderlineStyleAttributeName) ? '_' : '.';
    }
    return marks;
}

TEST(AlertContents, UnsureWordsBecomeUnbreakableUnderlinedBlanks) {
    const std::string nbsp = "\xC2\xA0", joiner = "\xE2\x81\xA0";
    struct Case {
        const char *name;
        std::string text;
        std::vector<TPHTranscriptSegment> segments;
        std::string formatted;
    };
    // A blank of n units has n spaces and n-1 joiners. In "hello", location 3 with length 5 would
    // end at 8, past the 5 units, so nothing changes. In the overlap case the first blank covers 5
    // to 7, so the segments starting at 6 and at 0 are both skipped. The emoji is two UTF-16 units
    // but four bytes, which puts "ok" at location 3.
    const Case cases[] = {
        {"two unsure words", "call me at noon", {{1, 5, 2}, {2, 8, 2}, {1, 11, 4}},
         "call " + nbsp + joiner + nbsp + " at " + nbsp + joiner + nbsp + joiner + nbsp + joiner + nbsp},
        {"length one", "a b", {{1, 2, 1}}, "a " + nbsp},
        {"outside the text", "hello", {{1, 3, 5}, {1, -1, 2}, {1, 9, 1}, {1, 0, 0}}, "hello"},
        {"sure words stay", "hello", {{3, 0, 5}}, "hello"},
        {"overlapping or behind the one before", "call me at noon", {{1, 5, 2}, {1, 6, 3}, {1, 0, 4}},
         "call " + nbsp + joiner + nbsp + " at noon"},
        {"after a character of two units", "\xF0\x9F\x98\x80 ok", {{1, 3, 2}}, "\xF0\x9F\x98\x80 " + nbsp + joiner + nbsp},
    };
    for (const auto &c : cases) {
        auto formatted = PHVoicemailFormatTranscript(c.text, c.segments);
        EXPECT_EQ(formatted->string(), c.formatted) << c.name;
    }
    // "call " is 5 plain bytes, "me" becomes 2*2 + 3 = 7 underlined ones, " at " is 4 plain, and
    // "noon" becomes 4*2 + 3*3 = 17 underlined.
    auto two = PHVoicemailFormatTranscript("call me at noon", {{1, 5, 2}, {1, 11, 4}});
    // In bytes: a no-break space is two, a word joiner three.
    EXPECT_EQ(underlined(*two), std::string(5, '.') + std::string(7, '_') + std::string(4, '.') + std::string(17, '_'));
}

// Plus and at signs stay readable, while spaces, brackets and the characters that divide an
// address are escaped. Without that, "x?body=hi" would turn part of the contact into a query that
// fills in the message.
TEST(AlertContents, TheMessageAddressKeepsTheContactAsItsPathAlone) {
    EXPECT_EQ(TPHMessageBackURL("+1 (555) 0100"), "sms:+1%20%28555%29%200100");
    EXPECT_EQ(TPHMessageBackURL("ada@example.com"), "sms:ada@example.com");
    EXPECT_EQ(TPHMessageBackURL("x?body=hi&y#z/"), "sms:x%3Fbody%3Dhi%26y%23z%2F");
}

}  // namespace
