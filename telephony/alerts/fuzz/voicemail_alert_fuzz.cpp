// A phone alert as the shell hands it to CallAlertView, any property list
// {"subtype", "recordID", "context", "attachment"}: the factory decodes the
// attachment as a visual-voicemail message with its transcript, builds the
// voicemail's record (its recording written under a folder of the fuzzer's
// own), the transcript's text, actions, custom info, hand-off and the
// assistant's context.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/log/log.h"
#include "platform/runtime/boxes.h"
#include "platform/value/plist.h"
#include "telephony/alerts/tph_bulletin_client_factory.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("voicemail-alert-fuzz");
        return true;
    }();
    (void)ready;
    auto v = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!v || !v->isDictionary()) return 0;
    platform::bulletin::BBBulletinRequest bulletin;
    bulletin.setSectionID(telephony::kTPHCallAlertSectionID);
    if (const auto *s = v->get("subtype"); s && s->isInt()) bulletin.setSectionSubtype(s->intValue());
    if (const auto *r = v->get("recordID"); r && r->isString()) bulletin.setRecordID(r->stringValue());
    if (const auto *c = v->get("context"); c && c->asDictionary())
        for (const auto &[key, value] : *c->asDictionary()) bulletin.setContextValueForKey(value, key);
    bulletin.setTitle("caller");

    auto factory = std::static_pointer_cast<telephony::TPHBulletinClientFactory>(
        telephony::TPHBulletinClientFactory::runtimeClass()->createInstance());
    const auto *attachment = v->get("attachment");
    if (attachment && attachment->asData())
        factory->initWithBulletinsAttachment({bulletin}, std::make_shared<platform::runtime::QFData>(*attachment->asData()));
    else
        factory->initWithBulletins({bulletin});

    if (auto record = factory->_voiceMailMeta(bulletin)) {
        if (record->voicemailNumber != telephony::TPHVoicemailNumberFromRecordID(bulletin.recordID())) abort();
        (void)record->description();
    }
    if (!factory->attributedStringForVoicemailTranscript(factory->transcript())) abort();
    (void)factory->actionItems();
    (void)factory->customInfo();
    (void)factory->userActivity();
    (void)factory->createVeyraContext();
    if (const auto it = bulletin.context().find(telephony::kContextContactInfo);
        it != bulletin.context().end() && it->second.isString()) {
        const std::string url = telephony::TPHMessageBackURL(it->second.stringValue());
        // Only the message scheme, and nothing that could start another part.
        if (url.rfind("sms:", 0) != 0 || url.find_first_of("/?#", 4) != std::string::npos) abort();
    }
    return 0;
}
