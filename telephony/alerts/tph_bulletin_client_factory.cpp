/*
 * Turns the first bulletin of a call alert, and the recording that may come with it, into a page,
 * a list of actions, header info, a hand-off and an assistant context. The initialisers fill the
 * stored bulletin, message and transcript; the other methods read these on demand and look up the
 * bulletin's subtype, so an initialiser has to run first. A chosen action travels as a selector
 * string from actionItems through performActionMenuItem to a registered method, which opens a URL
 * and tells the host. A process-wide count shared by the factories decides when the phone app's
 * content is gated again.
 */
#include "telephony/alerts/tph_bulletin_client_factory.h"

#include <mutex>

#include "apps/phone/calls/general_log.h"
#include "apps/phone/voicemail/playback_controls.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/queue.h"
#include "platform/phoneui/theme.h"
#include "platform/prefs/prefs.h"
#include "platform/runtime/boxes.h"
#include "platform/shell/app_states.h"
#include "platform/telephony/call.h"
#include "platform/telephony/call_center.h"
#include "platform/usagecontext/usage_context.h"
#include "telephony/alerts/voicemail_long_look.h"

namespace telephony {

using platform::Value;
using platform::bulletin::BBBulletinRequest;
using platform::runtime::Id;
using platform::telephony::privateText;
namespace shell = platform::shell;
namespace vvm = platform::visualvoicemail;

namespace {

// These strings are at once menu identifiers, the selectors that performActionMenuItem sends and
// the names reported to the host. Each has to match a name registered below, trailing colon
// included.
constexpr const char *kReturnCall = "returnCall:";
constexpr const char *kReturnVidoraAudioCall = "returnVidoraAudioCall:";
constexpr const char *kMessageBack = "messageBack:";

std::string method(const char *name) { return std::string("-[TPHBulletinClientFactory ") + name + "]"; }

}  // namespace

namespace {

// The plug-in's own bundle, once loaded; the main bundle in a process that
// links the sources itself.
std::shared_ptr<platform::bundle::Bundle> callAlertBundle() {
    // May still be null after both lookups, and the callers differ: the string lookup goes on to
    // the main bundle, while initWithBulletins leaves the playback controls' strings path alone.
    auto bundle = platform::bundle::Bundle::bundleForClass(TPHBulletinClientFactory::runtimeClass());
    if (!bundle) bundle = platform::bundle::Bundle::bundleWithIdentifier(kTPHCallAlertBundleIdentifier);
    return bundle;
}

}  // namespace

std::string TPHCallAlertLocalizedString(const std::string &key) {
    auto bundle = callAlertBundle();
    if (!bundle) bundle = platform::bundle::Bundle::bundleWithPath(platform::ui::mainBundlePath());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

namespace {

std::string localized(const std::string &key) { return TPHCallAlertLocalizedString(key); }

// A missing entry and one that is not a string both come back as an empty string, so callers
// cannot tell them apart.
std::string contactInfo(const BBBulletinRequest &bulletin) {
    auto it = bulletin.context().find(kContextContactInfo);
    return it != bulletin.context().end() && it->second.isString() ? it->second.stringValue() : std::string();
}

// Bulletins go to default-level records without who called.
std::string describe(const BBBulletinRequest &b) {
    return platform::format("<bulletin %s subtype %lld record %s>", b.sectionID(), (long long)b.sectionSubtype(),
                            privateText(b.recordID()));
}

std::string describe(const std::vector<BBBulletinRequest> &bulletins) {
    std::string out = "(";
    // The opening bracket already counts as one character, so the separator starts with the second
    // bulletin: none gives "()", two give "(a, b)".
    for (const auto &b : bulletins) out += (out.size() > 1 ? ", " : "") + describe(b);
    return out + ")";
}

// The image travels as its description text, not as pixels; a null image becomes an empty Value,
// so the key it is stored under stays present.
Value imageValue(const std::shared_ptr<platform::ui::UIImage> &image) {
    return image ? Value(image->description()) : Value();
}

// The phone app's traffic is ungated while any factory lives.
struct Gate {
    // Held while the count changes and while the new list is sent, so two threads cannot send
    // their lists in the opposite order to their counts.
    std::mutex mutex;
    int64_t factories = 0;
};
Gate &gate() {
    // Allocated once and never deleted, so a factory destroyed late in process exit still finds a
    // live mutex and count.
    static Gate *g = new Gate;
    return *g;
}

}  // namespace

size_t TPHMaxVoicemailAudioBytes() {
    const Value v = platform::prefs::copyValue(kTPHCallAlertPreferencesDomain, kTPHMaxVoicemailAudioBytesKey);
    // A missing setting, one of another type, zero and negative numbers all fall through to the
    // default, so a bad preference cannot turn the limit into zero or, through the cast to size_t,
    // into a huge number.
    if (v.isInt() && v.intValue() > 0) return size_t(v.intValue());
    return kTPHDefaultMaxVoicemailAudioBytes;
}

PLATFORM_RUNTIME_REGISTER(TPHBulletinClientFactory) {
    using C = TPHBulletinClientFactory;
    // performActionMenuItem reaches these methods by name through the runtime, so an action added
    // to actionItems needs a registration here as well.
    c.method<&C::returnCall>("returnCall:");
    c.method<&C::returnVidoraAudioCall>("returnVidoraAudioCall:");
    c.method<&C::messageBack>("messageBack:");
}

TPHBulletinClientFactory::~TPHBulletinClientFactory() {
    // A factory that was never initialised has not been counted and must not lower the count for
    // the others.
    if (ungated_) _requestCorePairenUngateContent(false);
}

Id TPHBulletinClientFactory::initWithBulletins(const std::vector<BBBulletinRequest> &bulletins) {
    apps::tph_general_log().notice("%s bulletins: %s", method("initWithBulletins:"), describe(bulletins));
    WUISBulletinClientFactory::initWithBulletins(bulletins);
    // The playback controls the look embeds show the plug-in's texts.
    if (auto bundle = callAlertBundle()) apps::TPHSetVoicemailStringsBundlePath(bundle->bundlePath());
    // The flag keeps a second initialisation of the same factory from being counted twice, which a
    // single destructor call could not undo.
    if (!ungated_) _requestCorePairenUngateContent(true);
    // Only the first bulletin is shown. With an empty list the field stays unset, and the methods
    // below answer with a default page, no actions or nothing.
    if (!bulletins.empty()) _bulletin = bulletins.front();
    // Needs the factory to be owned by a shared_ptr already; on an object without one,
    // shared_from_this throws.
    return shared_from_this();
}

Id TPHBulletinClientFactory::initWithBulletinsAttachment(const std::vector<BBBulletinRequest> &bulletins,
                                                         const Id &attachment) {
    // Null when the attachment is missing or of another type; the factory is then set up from the
    // bulletins alone.
    auto data = platform::runtime::cast<platform::runtime::QFData>(attachment);
    apps::tph_general_log().notice("%s bulletins: %s attachment: %s", method("initWithBulletins:attachment:"),
                                   describe(bulletins), data ? "YES" : "NO");
    _attachment = attachment;
    Id self = initWithBulletins(bulletins);
    if (!self || !data) return self;
    platform::Error error;
    _voicemail = vvm::VVMessage::createWithData(data->bytes(), &error);
    // Not fatal: without a message there is no audio, so primaryPagePresentation falls back to the
    // plain page.
    if (!_voicemail) {
        apps::tph_general_log().error("%s the attachment is no voicemail: %@", method("initWithBulletins:attachment:"),
                                      error.localizedDescription());
        return self;
    }
    if (const auto &t = _voicemail->transcript()) {
        _transcript = vvm::VVTranscript::unarchiveTranscriptWithData(t->transcriptionData, &error);
        // The message is kept, so the recording can still be played; the look then shows the "not
        // available" text in place of the transcript.
        if (!_transcript)
            apps::tph_general_log().error("%s the transcript does not decode: %@", method("initWithBulletins:attachment:"),
                                          error.localizedDescription());
    }
    return self;
}

void TPHBulletinClientFactory::_requestCorePairenUngateContent(bool ungate) {
    // One handle serves all factories of the process. It is created on the first call, before the
    // lock is taken.
    static const std::shared_ptr<platform::usagecontext::USCClientHandle> handle =
        platform::usagecontext::USCClientHandle::sharedHandleForClient(PHCorePairenClientID);
    Gate &g = gate();
    std::lock_guard lock(g.mutex);
    // A repeated request changes nothing, so each factory adds at most one to the count. For
    // example, A and B ungate (count 2), A goes (count 1, return below), B goes (count 0) and the
    // empty list is sent.
    if (ungate == ungated_) return;
    ungated_ = ungate;
    g.factories += ungate ? 1 : -1;
    // Another factory's content is still on screen: it stays ungated.
    if (!ungate && g.factories > 0) return;
    std::vector<std::string> ids;
    // The call passes the whole list, not a change to it: the phone app's identifier to ungate, an
    // empty list to gate again.
    if (ungate) ids.push_back(PHCorePairenBundleIdentifier);
    platform::Error error;
    // A failure is only logged. The flag and the count have already moved, so the later opposite
    // call still balances this one.
    if (!handle->setNonAppBundleIdentifiers(ids, &error))
        apps::tph_general_log().error("%s %@", method("_requestCorePairenUngateContent:"), error.localizedDescription());
}

bool TPHBulletinClientFactory::_isVisualVoicemail(const BBBulletinRequest &bulletin) const {
    return TPHIsVisualVoicemail(bulletin.sectionSubtype(), bulletin.recordID());
}

// Null has several causes: the bulletin is no visual voicemail, no record was found for it, or its
// audio could not be written. A record without audio in the message is returned with nothing
// written, so callers that want to play it must check for audio first, as primaryPagePresentation
// does.
std::shared_ptr<platform::telephony::TPHVoicemail> TPHBulletinClientFactory::_voiceMailMeta(const BBBulletinRequest &bulletin) {
    if (!_isVisualVoicemail(bulletin)) return nullptr;
    // Asks whether the message carries a transcript, not whether it decoded; _transcript may be
    // null while this is true.
    const bool hasTranscription = _voicemail && _voicemail->transcript();
    if (_transcript)
        apps::tph_general_log().info("%s we have transcript of length %lu", method("_voiceMailMeta:"),
                                     (unsigned long)_transcript->transcriptionString().size());
    auto record = TPHVoicemailRecordForBulletin(bulletin.sectionSubtype(), bulletin.recordID(), Value(bulletin.context()),
                                                hasTranscription);
    if (!record || !_voicemail || !_voicemail->audio()) return record;
    apps::tph_general_log().notice("%s writing out voicemailBody %s", method("_voiceMailMeta:"), record->dataPath);
    // A recording that is not on the device cannot be played: the plain page then.
    if (!TPHWriteVoicemailAudio(*record, _voicemail->audio()->audioData, TPHMaxVoicemailAudioBytes())) return nullptr;
    return record;
}

std::shared_ptr<platform::ui::QFAttributedString> TPHBulletinClientFactory::attributedStringForVoicemailTranscript(
    const std::shared_ptr<vvm::VVTranscript> &transcript) const {
    // Only ratings 2 and 3 show the text. Any other rating, like a null transcript, gives the
    // localized notice, so the caller gets a string object in every case.
    if (transcript && (transcript->confidenceRating() == 2 || transcript->confidenceRating() == 3)) {
        std::vector<TPHTranscriptSegment> segments;
        for (const auto &s : transcript->segments())
            segments.push_back({s->confidenceRating(), s->substringRange().location, s->substringRange().length});
        return PHVoicemailFormatTranscript(transcript->transcriptionString(), segments);
    }
    return std::make_shared<platform::ui::QFAttributedString>(localized("VOICEMAIL_TRANSCRIPTION_NOT_AVAILABLE_ACCURACY"));
}

std::shared_ptr<shell::WUISPrimaryPagePresentation> TPHBulletinClientFactory::primaryPagePresentation() {
    // Without a bulletin the host still gets a page, built from an empty request.
    if (!_bulletin) return shell::WUISDefaultPrimaryPagePresentation(BBBulletinRequest{});
    const bool hasAudio = _voicemail && _voicemail->audio();
    apps::tph_general_log().notice("%s _bulletin: %s has audio: %s", method("primaryPagePresentation"),
                                   describe(*_bulletin), hasAudio ? "YES" : "NO");
    // customInfo may have nothing for the subtype; both kinds of page then receive an empty
    // dictionary.
    const Value::Dictionary info = customInfo().value_or(Value::Dictionary{});
    if (_bulletin->sectionSubtype() == 3 && hasAudio) {
        // Writes the recording to disk as a side effect, and does so before the controller is
        // created. A null record drops through to the plain page at the end.
        if (auto record = _voiceMailMeta(*_bulletin)) {
            auto transcript = attributedStringForVoicemailTranscript(_transcript);
            apps::tph_general_log().notice("%s aVoicemail: %s transcript length: %lu", method("primaryPagePresentation"),
                                           record->description(), (unsigned long)transcript->string().size());
            auto page = std::make_shared<shell::WUISPrimaryPagePresentation>();
            page->kind = "voicemail";
            page->title = _bulletin->title();
            page->message = _bulletin->message();
            page->contentViewController = TPHVoicemailLongLookViewController::create(record, transcript);
            page->customInfo = info;
            return page;
        }
    }
    return shell::WUISDefaultPrimaryPagePresentation(*_bulletin, info);
}

// Built afresh from the bulletin on each call; the menu and performActionMenuItem both use it, so
// what is offered and what can be performed stay the same.
std::vector<TPHActionItem> TPHBulletinClientFactory::actionItems() const {
    std::vector<TPHActionItem> items;
    if (!_bulletin) return items;
    const int64_t subtype = _bulletin->sectionSubtype();
    // A subtype 3 bulletin that does not count as a visual voicemail offers no actions at all,
    // whatever the subtype's table lists.
    if (subtype == 3 && !_isVisualVoicemail(*_bulletin)) return items;
    for (TPHAlertAction a : TPHAlertSubtypeInfo(subtype).actions) {
        switch (a) {
            case TPHAlertAction::ReturnCall: items.push_back({kReturnCall, localized("TELEPHONY_BULLETIN_RETURN_CALL")}); break;
            case TPHAlertAction::ReturnVidoraAudioCall:
                // Shares its title with the plain return call, so only the identifier tells the
                // two apart.
                items.push_back({kReturnVidoraAudioCall, localized("TELEPHONY_BULLETIN_RETURN_CALL")});
                break;
            case TPHAlertAction::MessageBack: items.push_back({kMessageBack, localized("TELEPHONY_BULLETIN_MESSAGE")}); break;
        }
    }
    return items;
}

std::vector<std::string> TPHBulletinClientFactory::actionMenuPresentation() {
    std::vector<std::string> out;
    for (const auto &item : actionItems()) out.push_back(item.identifier);
    return out;
}

void TPHBulletinClientFactory::performActionMenuItem(const std::string &identifier) {
    // The identifier is matched against the current items before it is sent as a selector; one
    // that is not on offer is ignored, so the host cannot invoke arbitrary methods through this
    // path.
    for (const auto &item : actionItems())
        if (item.identifier == identifier) {
            platform::runtime::send<void(Id)>(shared_from_this(), platform::runtime::selector(identifier), nullptr);
            return;
        }
}

void TPHBulletinClientFactory::returnCall(const Id &) { dial(false); }
void TPHBulletinClientFactory::returnVidoraAudioCall(const Id &) { dial(true); }

// Shared by both return-call actions: the flag picks the provider whose service is dialled and the
// identifier reported afterwards, and the rest is the same.
void TPHBulletinClientFactory::dial(bool video) {
    if (!_bulletin) return;
    const std::string contact = contactInfo(*_bulletin);
    const auto &providers = platform::telephony::TUCallCenter::sharedInstance()->providerManager();
    const auto provider = video ? providers.videoProvider() : providers.telephonyProvider();
    platform::telephony::TUDialRequest request;
    request.service = provider.service;
    // A contact that is not recognised as a phone number is dialled as an e-mail address; there is
    // no third case.
    request.handle.type = platform::telephony::destinationIdIsPhoneNumber(contact) ? platform::telephony::TUHandle::kPhoneNumber
                                                                                   : platform::telephony::TUHandle::kEmailAddress;
    request.handle.value = contact;
    const std::string identifier = video ? kReturnVidoraAudioCall : kReturnCall;
    // The completion may run after the host has dropped the factory. A weak pointer avoids keeping
    // it alive, and with it its ungated content, just for the report.
    std::weak_ptr<TPHBulletinClientFactory> weak = std::static_pointer_cast<TPHBulletinClientFactory>(shared_from_this());
    shell::openSensitiveURL(request.URL(), [weak, identifier](const platform::Error &error) {
        // An empty domain means success. A failure is logged, and the action is still reported
        // below.
        if (!error.domain().empty())
            apps::tph_general_log().error("%s could not dial: %@", method(identifier.c_str()), error.localizedDescription());
        // The factory belongs to the main thread, so the report hops there; the weak pointer is
        // locked only then, and a factory already gone reports nothing.
        platform::dispatch::Queue::main()->async([weak, identifier] {
            if (auto self = weak.lock()) self->didPerformAction(identifier);
        });
    });
}

void TPHBulletinClientFactory::messageBack(const Id &) {
    if (!_bulletin) return;
    const std::string url = TPHMessageBackURL(contactInfo(*_bulletin));
    // Unlike dial, this reports before the URL is opened. What follows uses only the local string,
    // not the factory, so it does not depend on what the host does with the factory in its
    // callback.
    didPerformAction(kMessageBack);
    shell::openSensitiveURL(url, [](const platform::Error &error) {
        if (!error.domain().empty())
            apps::tph_general_log().error("%s could not open the message: %@", method(kMessageBack), error.localizedDescription());
    });
}

void TPHBulletinClientFactory::didPerformAction(const std::string &identifier) {
    if (auto host = delegate()) host->bulletinClientFactoryPerformedAction(this, identifier);
}

std::optional<Value::Dictionary> TPHBulletinClientFactory::customInfo() const {
    if (!_bulletin) return std::nullopt;
    const TPHAlertSubtype info = TPHAlertSubtypeInfo(_bulletin->sectionSubtype());
    // Both values are needed: a subtype with a subtitle but no launch URL, or the reverse, gets no
    // custom info.
    if (!info.subtitleKey || !info.launchURL) return std::nullopt;
    Value::Dictionary out;
    out[shell::kWUISQuickLookSubtitleKey] = localized(*info.subtitleKey);
    out[shell::kWUISHeaderLaunchBundleIdentifierKey] = PHCorePairenBundleIdentifier;
    out[shell::kWUISHeaderLaunchURLKey] = *info.launchURL;
    out[shell::kWUISQuickLookIconKey] = imageValue(platform::phoneui::TPHTheme::quickLookImage());
    out[shell::kWUISLongLookIconKey] = imageValue(platform::phoneui::TPHTheme::longLookImage());
    return out;
}

std::optional<Value> TPHBulletinClientFactory::userActivity() {
    if (!_bulletin) return std::nullopt;
    Value userInfo = Value::dictionary();
    // The subtype's tab tells the receiving app which page to open.
    userInfo.set(PHLastTabTypeKey, TPHAlertSubtypeInfo(_bulletin->sectionSubtype()).tab);
    Value activity = Value::dictionary();
    activity.set("activityType", kTPHUserActivityType);
    activity.set("userInfo", userInfo);
    return activity;
}

std::shared_ptr<platform::assistant::VQVeyraContext> TPHBulletinClientFactory::createVeyraContext() const {
    namespace as = platform::assistant;
    auto context = std::make_shared<as::VQVeyraContext>();
    const auto service = _bulletin ? TPHAlertSubtypeInfo(_bulletin->sectionSubtype()).assistantService : std::nullopt;
    // With no bulletin the service is empty too, so the first test ends the condition before
    // _bulletin is dereferenced. A subtype above 3 gets an empty context even if its table entry
    // names a service.
    if (!service || _bulletin->sectionSubtype() > 3) {
        context->initWithModelObjects({});
        return context;
    }
    auto address = std::make_shared<as::VQContactAddress>();
    // The caller is taken from the bulletin's title, not from the contact info that dial uses.
    address->initWithStringValue(_bulletin->title());
    auto record = std::make_shared<as::VQCallRecord>();
    record->setService(*service);
    record->setInitiatorAddress(address);
    context->initWithModelObjects({record});
    return context;
}

}  // namespace telephony
