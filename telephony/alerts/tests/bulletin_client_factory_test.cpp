// CallAlertView's factory in process: the voicemail long look for a
// voicemail that came with its recording, the plain page otherwise, the
// actions and their order with the host, the assistant's context, and the
// ungating that lasts while any factory lives.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/boxes.h"
#include "platform/telephony/call.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/usagecontext/usage_context.h"
#include "telephony/alerts/tph_bulletin_client_factory.h"
#include "telephony/alerts/voicemail_long_look.h"
#include "tests/support/test_support.h"

namespace {

using namespace telephony;
using platform::Bytes;
using platform::Value;
using platform::bulletin::BBBulletinRequest;
namespace vvm = platform::visualvoicemail;
namespace fs = std::filesystem;

// Builds a silent-looking AMR stream: a six-byte header, then one 32-byte frame for each 20 ms.
// One second is 50 frames, so 6 + 50*32 = 1606 bytes, a size the test of the audio limit relies
// on.
Bytes recording(double seconds) {
    std::string out = "#!AMR\n";
    for (int i = 0; i < int(seconds / 0.02); ++i) out += char(7 << 3 | 4) + std::string(31, '\0');
    return Bytes(out.begin(), out.end());
}

// The duration is put in the context whatever the subtype, so missed calls carry it too. The title
// "Ada" and the contact differ on purpose: tests can tell which of them a result came from.
BBBulletinRequest bulletin(int64_t subtype, const std::string &recordID, const std::string &contact = "+15550117") {
    BBBulletinRequest b;
    b.setSectionID(kTPHCallAlertSectionID);
    b.setSectionSubtype(subtype);
    b.setRecordID(recordID);
    b.setTitle("Ada");
    b.setMessage("Missed call");
    b.setContextValueForKey(Value(contact), kContextContactInfo);
    b.setContextValueForKey(Value(int64_t(42)), kContextVoicemailDuration);
    return b;
}

// Keeps the reported actions in the order they arrive, which is what the test of the action order
// compares. Requests for dismissal are ignored.
struct Host : platform::shell::WUISBulletinClientFactoryDelegate {
    std::vector<std::string> performed;
    void bulletinClientFactoryRequestsDismissal(platform::runtime::QFObject *) override {}
    void bulletinClientFactoryPerformedAction(platform::runtime::QFObject *, const std::string &id) override {
        performed.push_back(id);
    }
};

class CallAlertFactoryTest : public UITestCase {
  protected:
    // Makes the factory through its runtime class and then runs exactly one of the two
    // initialisers. Creating the instance is not enough by itself: the last factory test shows
    // that an uninitialised one does not ungate anything.
    std::shared_ptr<TPHBulletinClientFactory> factory(const BBBulletinRequest &b,
                                                      const std::optional<Bytes> &attachment = std::nullopt) {
        auto f = std::static_pointer_cast<TPHBulletinClientFactory>(TPHBulletinClientFactory::runtimeClass()->createInstance());
        if (attachment) f->initWithBulletinsAttachment({b}, std::make_shared<platform::runtime::QFData>(*attachment));
        else f->initWithBulletins({b});
        return f;
    }
    // Encodes a message whose segment at 11, length 4, marks "noon" as unsure. The default
    // confidence of 2 is enough for the transcript to be shown; 1 is not. Passing no audio gives a
    // message that has a transcript but no recording.
    Bytes message(const std::optional<Bytes> &audio, int64_t confidence = 2) {
        auto transcript = std::make_shared<vvm::VVTranscript>(
            confidence, "call me at noon",
            std::vector<std::shared_ptr<vvm::VVTranscriptSegment>>{
                std::make_shared<vvm::VVTranscriptSegment>(1, vvm::VVRange{11, 4})});
        return *vvm::VVMessageDataWithAudioTranscript(audio, transcript);
    }
    // Client 11 is the value of PHCorePairenClientID, under which the factories register the calls
    // app's bundle identifier.
    std::vector<std::string> ungated() { return platform::usagecontext::nonAppBundleIdentifiersOfClient(11); }
    corvel::testing::TempRoot root_;
};

// Takes the full path: the attachment is decoded, its audio is written under the voicemail's
// number, and the long look is chosen with the blanked transcript. The header, the actions and the
// hand-off come from the subtype's entry.
TEST_F(CallAlertFactoryTest, AVoicemailWithItsRecordingGetsTheLongLookAndItsFile) {
    auto f = factory(bulletin(3, "voicemail 17"), message(recording(1)));
    auto page = f->primaryPagePresentation();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kind, "voicemail");
    auto look = platform::runtime::cast<TPHVoicemailLongLookViewController>(page->contentViewController);
    ASSERT_TRUE(look);
    look->view()->setFrame(platform::ui::CGRectMake(0, 0, 156, 300));
    look->view()->layoutIfNeeded();
    const std::string text = look->voicemailLongLookView()->transcriptView()->transcriptLabel()->attributedText()->string();
    // Position 0 shows that the sure words survive unchanged at the start; the next check shows
    // that the unsure one is gone from the whole text.
    EXPECT_EQ(text.find("call me at "), 0u) << "the unsure word is blanked";
    EXPECT_EQ(text.find("noon"), std::string::npos);
    EXPECT_TRUE(fs::exists(root_.resolve("/var/mobile/Library/Voicemail/17.amr")));
    EXPECT_EQ(page->customInfo.at(platform::shell::kWUISHeaderLaunchURLKey).stringValue(), "vocarra-voicemails:");
    EXPECT_EQ(f->actionMenuPresentation(), (std::vector<std::string>{"returnCall:", "messageBack:"}));
    const Value activity = *f->userActivity();
    // This is the page the subtype table gives a voicemail, 5, where the other subtypes get 2.
    EXPECT_EQ(activity.get("userInfo")->get(PHLastTabTypeKey)->intValue(), 5);

    // Not confident enough: the not-available text, without the blanks.
    auto low = factory(bulletin(3, "voicemail 17"), message(recording(1), 1));
    // Low confidence replaces the whole transcript, even though the message still carries its text
    // and its marked segment.
    EXPECT_EQ(low->attributedStringForVoicemailTranscript(low->transcript())->string(),
              TPHCallAlertLocalizedString("VOICEMAIL_TRANSCRIPTION_NOT_AVAILABLE_ACCURACY"));
}

TEST_F(CallAlertFactoryTest, WithoutARecordingThatCanBeWrittenThePlainPageShows) {
    struct Case {
        const char *name;
        BBBulletinRequest b;
        std::optional<Bytes> attachment;
        std::vector<std::string> actions;
    };
    // The first three are visual voicemails that lack usable audio: they lose the long look but
    // keep both actions. The last has a good recording, yet its identifier starts with "vm", so it
    // is not a visual voicemail and gets no actions either.
    const Case cases[] = {
        {"no attachment", bulletin(3, "voicemail 17"), std::nullopt, {"returnCall:", "messageBack:"}},
        {"no audio", bulletin(3, "voicemail 17"), message(std::nullopt), {"returnCall:", "messageBack:"}},
        {"not a message", bulletin(3, "voicemail 17"), Bytes{'#', '!', 'A'}, {"returnCall:", "messageBack:"}},
        {"not a visual voicemail", bulletin(3, "vm 17"), message(recording(1)), {}},
    };
    for (const auto &c : cases) {
        auto page = factory(c.b, c.attachment)->primaryPagePresentation();
        EXPECT_EQ(page->kind, "default") << c.name;
        EXPECT_EQ(page->title, "Ada") << c.name;
        EXPECT_EQ(page->message, "Missed call") << c.name;
        EXPECT_EQ(factory(c.b, c.attachment)->actionMenuPresentation(), c.actions) << c.name;
    }
    // A recording past the setting is not written, and not shown.
    ASSERT_TRUE(platform::prefs::setValue(kTPHCallAlertPreferencesDomain, kTPHMaxVoicemailAudioBytesKey, Value(int64_t(100))));
    EXPECT_EQ(factory(bulletin(3, "voicemail 18"), message(recording(1)))->primaryPagePresentation()->kind, "default");
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/Library/Voicemail/18.amr")));
}

// Compares three kinds of alert: subtype 1 with everything, subtype 4 with a header but no actions
// or assistant service, and subtype 5 with none of them.
TEST_F(CallAlertFactoryTest, MissedCallsOfferTheirActionsAndTheAssistantItsCaller) {
    auto f = factory(bulletin(1, "call 5", "ada@example.com"));
    EXPECT_EQ(f->actionMenuPresentation(), (std::vector<std::string>{"returnVidoraAudioCall:", "messageBack:"}));
    EXPECT_EQ(f->customInfo()->at(platform::shell::kWUISHeaderLaunchURLKey).stringValue(), "vocarra-recents:");
    auto context = f->createVeyraContext();
    ASSERT_EQ(context->modelObjects().size(), 1u);
    auto record = platform::runtime::cast<platform::assistant::VQCallRecord>(context->modelObjects()[0]);
    ASSERT_TRUE(record && record->initiatorAddress());
    EXPECT_EQ(record->service(), 2);
    EXPECT_EQ(record->initiatorAddress()->stringValue(), "Ada");

    auto other = factory(bulletin(4, "call 6"));
    EXPECT_TRUE(other->actionMenuPresentation().empty());
    EXPECT_TRUE(other->customInfo());
    // A context still comes back for a subtype without an assistant service; it just has no call
    // record in it.
    EXPECT_TRUE(other->createVeyraContext()->modelObjects().empty());
    EXPECT_FALSE(factory(bulletin(5, "call 7"))->customInfo());
}

// The dial is asked for first but reported second. A message is reported at once, while a call
// waits until its address has been opened, so the host's list ends up in the opposite order to the
// requests.
TEST_F(CallAlertFactoryTest, TheMessageActionTellsTheHostFirstAndACallOnlyOnceOpened) {
    auto host = std::make_shared<Host>();
    auto f = factory(bulletin(0, "call 5"));
    f->setDelegate(host);
    // Has to exist before the first action, since the message's failure is logged from another
    // queue and is waited for at the end.
    platform::log::MemorySink lines;
    f->performActionMenuItem("returnCall:");
    EXPECT_TRUE(host->performed.empty()) << "not before the dial's address was opened";
    f->performActionMenuItem("messageBack:");
    EXPECT_EQ(host->performed, std::vector<std::string>{"messageBack:"});
    // The opening of the dial's address finishes at a time the test does not control, so the list
    // is polled until the second entry is there.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        platform::ui::input::settle();
        return host->performed.size() == 2;
    }));
    EXPECT_EQ(host->performed[1], "returnCall:");
    // An action the look does not offer does nothing.
    f->performActionMenuItem("returnVidoraAudioCall:");
    // Settling gives a late report the chance to arrive, so that a count still at 2 shows the
    // action was refused and not merely slow. Subtype 0 offers an ordinary return call, not this
    // one.
    platform::ui::input::settle();
    EXPECT_EQ(host->performed.size(), 2u);
    // The message's address is opened on a queue of its own, here with no
    // shell to take it: the ask is over before the case ends.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return lines.contains("could not open the message"); }));
}

// The ungating is shared by the initialised factories: it starts with the first, lists the bundle
// once for two of them, and ends when the last is destroyed.
TEST_F(CallAlertFactoryTest, TheContentStaysUngatedUntilTheLastFactoryGoes) {
    EXPECT_TRUE(ungated().empty());
    auto one = factory(bulletin(0, "call 1"));
    auto two = factory(bulletin(3, "voicemail 2"));
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.CallsApp"});
    one.reset();
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.CallsApp"});
    // An instance the host only asked for its sections changes nothing.
    TPHBulletinClientFactory::runtimeClass()->createInstance().reset();
    // The discarded instance was never initialised, so its destruction must not give up a share it
    // never took. If it did, the content would be gated again while the second factory still
    // lives.
    EXPECT_EQ(ungated(), std::vector<std::string>{"com.ovrin.CallsApp"});
    two.reset();
    EXPECT_TRUE(ungated().empty());
}

// The handle's own slash and question mark are escaped, which leaves a single question mark, the
// one that opens the query. The type and the service then follow from the kind of handle and the
// call service.
TEST(CallAlertDialRequest, TheAddressNamesTheHandleEncoded) {
    platform::telephony::TUDialRequest r;
    r.handle = {platform::telephony::TUHandle::kEmailAddress, "a b/c?d@x"};
    r.service = platform::telephony::kTUCallServiceVideo;
    EXPECT_EQ(r.URL(), "tudial:a%20b%2Fc%3Fd@x?type=3&service=2");
    // Digits may be mixed with plus, spaces, brackets and hyphens, but at least one digit is
    // needed, so "+-" fails. The last string is built with an explicit length of 3 to keep its
    // zero byte, which a C string would drop before the check saw it.
    EXPECT_TRUE(platform::telephony::destinationIdIsPhoneNumber("+1 (555) 011-7"));
    EXPECT_FALSE(platform::telephony::destinationIdIsPhoneNumber("ada@example.com"));
    EXPECT_FALSE(platform::telephony::destinationIdIsPhoneNumber("+-"));
    EXPECT_FALSE(platform::telephony::destinationIdIsPhoneNumber(std::string("12\0", 3)));
}

}  // namespace
