/*
 * Decides which undelivered messages can go out as SMS or MMS, and when. getRoutableMessages
 * fetches candidates past a stored watermark on the caller's thread, then sorts them on the main
 * queue into ready, still waiting and too old; the handler gets the ready ones and the shortest
 * remaining wait. canSendMessage judges content against the carrier settings, both for that walk
 * and for shouldSendMessage. Waiting times come from the server bag unless a preference overrides
 * them, and messages that are too old move the watermark for the next fetch.
 */
#include "messaging/routing/imd_msa_routing_agent.h"

#include <cmath>
#include <limits>

#include "messaging/routing/routing_preferences.h"
#include "platform/chatcore/chat_core.h"
#include "platform/relay/server_bag.h"

namespace messaging {

namespace cc = platform::chatcore;
namespace cd = platform::chatdb;
using platform::Value;

namespace {

const platform::log::Handle &log() { return message_services_log(); }

bool isAudiovisual(const IMDMSAAttachment &a) { return cc::IMUTITypeConformsToAudiovisualContent(a.UTIType()); }

}  // namespace

// Never destroyed, so blocks queued by the shared agent can capture a plain this.
IMDMSASMSRoutingAgent &IMDMSASMSRoutingAgent::smsRoutingAgent() {
    static auto *agent = new IMDMSASMSRoutingAgent();
    return *agent;
}

// Adds the recipient checks to canSendMessage: exactly one participant, and that one a phone
// number. The candidate walk makes its own recipient check and calls canSendMessage directly.
bool IMDMSASMSRoutingAgent::shouldSendMessage(const IMDMSAMessage &message) {
    const auto &participants = message.participants();
    if (participants.size() != 1) {
        log().notice("Cannot send message (%s) via SMS because it has an incorrect number of recipients (%d)",
                     message.GUID(), static_cast<int>(participants.size()));
        return false;
    }
    if (!cc::IMStringIsPhoneNumber(participants.front())) {
        log().notice("Cannot send message (%s) via SMS because it is not to a phone number: %s", message.GUID(),
                     participants.front());
        return false;
    }
    return canSendMessage(message);
}

bool IMDMSASMSRoutingAgent::canSendMessage(const IMDMSAMessage &message) {
    if (message.ChatrelOnly()) {
        log().notice("Message (%s) cannot be sent via SMS because it uses an Chatrel only feature", message.GUID());
        return false;
    }
    const cc::IMCarrierSettings carrier = cc::IMCopyCarrierSettings();
    if (!carrier.smsEnabled) {
        log().notice("Message (%s) cannot be sent via SMS because sms is not enabled", message.GUID());
        return false;
    }
    const auto &attachments = message.attachments();
    // Plain text needs only SMS. A subject alone, even without attachments, already requires MMS
    // and goes through the checks below.
    if (attachments.empty() && message.subject().empty()) return true;
    if (!carrier.mmsEnabled) {
        log().notice("Message (%s) cannot be sent via SMS because it needs MMS which is not enabled", message.GUID());
        return false;
    }
    if (static_cast<int64_t>(attachments.size()) > carrier.maxSlides) {
        log().notice("Message (%s) cannot be sent via MMS because it has too many attachments (%d)", message.GUID(),
                     static_cast<int>(attachments.size()));
        return false;
    }
    int images = 0, audio = 0, video = 0;
    bool failed = false;
    for (const auto &[guid, attachment] : attachments) {
        const bool sendable = _attachmentCanBeSentViaMMS(*attachment);
        // The order matters: a type is counted once, under the first test it passes, so audio that
        // also conforms to audiovisual content counts as audio.
        if (cc::IMUTITypeConformsToImage(attachment->UTIType()))
            ++images;
        else if (cc::IMUTITypeConformsToAudio(attachment->UTIType()))
            ++audio;
        else if (isAudiovisual(*attachment))
            ++video;
        if (!sendable) {
            log().notice("Attachment (%s) cannot be sent via MMS", guid);
            failed = true;
            // One unsendable attachment rejects the whole message, so the counts need not be
            // completed.
            break;
        }
    }
    if (failed) return false;
    const int total = static_cast<int>(attachments.size());
    // Audio or video must travel alone: one video passes, a video with one image does not. Several
    // images are judged by the limit below.
    if ((audio > 0 || video > 0) && total >= 2) {
        log().notice("Cannot send message (%s) via MMS because it has too may rich attachments (video:%d  audio:%d  "
                     "total:%d)",
                     message.GUID(), video, audio, total);
        return false;
    }
    // Allows one image per 102400 bytes of 95% of the carrier's size: 1048576 bytes give 9.73, so
    // 9 images. A limit of 100000 gives 0.93, which std::max raises to 1, so a single image is not
    // refused for its count. The first branch also keeps a float too large for int out of the
    // cast.
    const float limit = static_cast<float>(static_cast<double>(carrier.maxBytes) * 0.95 / 102400.0);
    // A limit past any count of images allows them all.
    const int maxImages = limit >= static_cast<float>(std::numeric_limits<int>::max())
                              ? std::numeric_limits<int>::max()
                              : std::max(1, static_cast<int>(std::floor(limit)));
    if (images > maxImages) {
        log().notice("Cannot send message (%s) via MMS because it has too may images (total:%d  max:%d)",
                     message.GUID(), images, maxImages);
        return false;
    }
    return true;
}

bool IMDMSASMSRoutingAgent::__isSendableType(const std::string &uti) {
    return cc::IMUTITypeConformsToImage(uti) || cc::IMUTITypeConformsToAudio(uti) ||
           cc::IMUTITypeConformsToAudiovisualContent(uti) || cc::IMUTITypeConformsToVCard(uti);
}

// Runs the type test first, so files are looked into only for types that can be sent. The first
// failing test decides and is logged.
bool IMDMSASMSRoutingAgent::_attachmentCanBeSentViaMMS(const IMDMSAAttachment &attachment) {
    if (!__isSendableType(attachment.UTIType())) {
        log().notice("UTI type (%s) is not sendable via MMS", attachment.UTIType());
        return false;
    }
    if (!__attachmentPassesMMSRestrictions(attachment)) {
        log().notice("Attachment does not pass MMS restrictions");
        return false;
    }
    if (!__attachmentPassesDurationRestrictions(attachment)) {
        log().notice("Attachment does not pass duration restrictions");
        return false;
    }
    return true;
}

bool IMDMSASMSRoutingAgent::__attachmentPassesMMSRestrictions(const IMDMSAAttachment &attachment) {
    // Outside restricted mode neither size nor dimensions are read.
    if (!cc::IMMMSRestrictedModeEnabled()) return true;
    // Files only inside the attachments folder and through no link; any
    // other path reads as missing.
    const uint64_t size = cc::IMAttachmentFileSize(attachment.path()).value_or(0);
    // Both stay 0 for anything but an image, and for an image whose properties cannot be read.
    uint64_t width = 0, height = 0;
    if (cc::IMUTITypeConformsToImage(attachment.UTIType()))
        if (auto image = cc::IMAttachmentImageProperties(attachment.path())) {
            width = image->width;
            height = image->height;
        }
    return cc::IMMMSPartCanBeSent(attachment.mimeType(), size, width, height);
}

bool IMDMSASMSRoutingAgent::__attachmentPassesDurationRestrictions(const IMDMSAAttachment &attachment) {
    const bool audiovisual = isAudiovisual(attachment);
    if (!audiovisual && !cc::IMUTITypeConformsToAudio(attachment.UTIType())) return true;
    // Without a path, or with a duration that is unknown or not positive, there is nothing to
    // compare and the attachment passes.
    if (attachment.path().empty()) return true;
    const auto duration = cc::IMAttachmentMediaDuration(attachment.path());
    if (!duration || *duration <= 0) return true;
    // A type that passes both the audio and the audiovisual test is measured against the video
    // maximum.
    const double maximum = audiovisual ? cc::IMMMSMaximumVideoDurationInSeconds() : cc::IMMMSMaximumAudioDurationInSeconds();
    log().info("Comparing media duration (%f) against maximum: %f", *duration, maximum);
    // A maximum of 0 or less means no limit. Otherwise the duration must be strictly below it:
    // with a maximum of 60, 59.9 passes and 60 does not.
    return maximum <= 0 || *duration < maximum;
}

// Reads a whole number from the server bag and keeps it between minimum and the largest int32.
// With default 600 and minimum 30, a value of 10 gives 30, 45.9 is cut to 45, and a missing or
// non-numeric one gives 600. The default is returned as it is, without being held to the minimum.
int32_t IMDMSASMSRoutingAgent::_bagValueForKeyDefaultValueMinimumValue(const char *key, int32_t defaultValue,
                                                                      int32_t minimum) {
    auto bag = platform::relay::RLYServerBag::sharedInstanceForBagType(platform::relay::kRLYServerBagTypeRelay);
    const Value value = bag ? bag->objectForKey(key) : Value();
    std::optional<int64_t> number;
    if (value.asInt())
        number = *value.asInt();
    else if (value.isReal() && value.realValue() > -9.2e18 && value.realValue() < 9.2e18)
        number = static_cast<int64_t>(value.realValue());  // out of range (or not a number) reads as absent
    if (!number) return defaultValue;
    if (*number >= minimum) return static_cast<int32_t>(std::min<int64_t>(*number, std::numeric_limits<int32_t>::max()));
    return minimum;
}

// The age in seconds at which a message is given up; the bag can change it but not bring it below
// 30.
double IMDMSASMSRoutingAgent::_upperDowngradeInterval() {
    return _bagValueForKeyDefaultValueMinimumValue("vx-auto-resend-as-sms-timeout-upper", 600, 30);
}

// True only when the chat has a last downgrade time and at least one manual or automatic
// downgrade. The time's value is not looked at, only its presence; a missing count reads as 0.
bool IMDMSASMSRoutingAgent::_messageHasDowngradeMarkers(const IMDMSAMessage &message) {
    const Value &properties = message.chatProperties();
    if (!properties.contains(kIMChatPropertyLastDowngradedMessageTime)) return false;
    const Value *manual = properties.get(kIMChatPropertyManualDowngradeCount);
    const Value *automatic = properties.get(kIMChatPropertyAutoDowngradeCount);
    const int64_t manualCount = manual ? manual->intValue() : 0, autoCount = automatic ? automatic->intValue() : 0;
    if (manualCount < 1 && autoCount < 1) return false;
    log().info("Message with GUID {%s} has %d manual and %d auto downgrade markers. Shortening downgrade interval.",
               message.GUID(), static_cast<int>(manualCount), static_cast<int>(autoCount));
    return true;
}

IMDMSASMSRoutingAgent::Waits IMDMSASMSRoutingAgent::_currentWaits() {
    Waits w;
    const Value override = IMGetCachedDomainValueForKey(kChatrelDaemonDomain, "DowngradeSeconds");
    // Unlike the bag values the override has no minimum: 0 or a negative number makes a message
    // due at once.
    if (override.isNumber()) w.override = override.realValue();
    w.shortened = _bagValueForKeyDefaultValueMinimumValue("vx-auto-resend-as-sms-timeout-shortened", 25, 20);
    w.lower = _bagValueForKeyDefaultValueMinimumValue("vx-auto-resend-as-sms-timeout-lower", 300, 20);
    return w;
}

// The override wins over everything, then the shortened wait for chats with downgrade markers,
// then the normal one. Without an override or bag values that is 25 seconds with markers and 300
// without.
double IMDMSASMSRoutingAgent::_lowerDowngradeIntervalForMessageWaits(const IMDMSAMessage &message, const Waits &w) {
    if (w.override) {
        log().info("Using defaults-overridden downgrade interval (%f) for message with GUID {%s}", *w.override,
                   message.GUID());
        return *w.override;
    }
    return _messageHasDowngradeMarkers(message) ? w.shortened : w.lower;
}

// Reads the settings anew for a single message; a walk over many passes in one set of Waits
// instead, so that its messages are judged alike.
double IMDMSASMSRoutingAgent::_lowerDowngradeIntervalForMessage(const IMDMSAMessage &message) {
    return _lowerDowngradeIntervalForMessageWaits(message, _currentWaits());
}

int32_t IMDMSASMSRoutingAgent::_undeliveredMessageWaterMark(int64_t sequenceNumber) {
    return static_cast<int32_t>(IMDLoadWatermark(kDowngradeWatermark, sequenceNumber));
}

// Stores under the same key that _undeliveredMessageWaterMark loads, so the value written after
// one walk bounds the next fetch.
void IMDMSASMSRoutingAgent::_updateUndeliveredMessageWaterMark(int32_t watermark) {
    log().notice("Updating undelivered message watermark to %d", watermark);
    IMDStoreWatermark(kDowngradeWatermark, watermark);
}

IMDMSAMessageList IMDMSASMSRoutingAgent::_getCandidateMessages() {
    IMDMSAMessageList out;
    auto db = cd::ChatDatabase::shared();
    // No database gives an empty list, which the caller cannot tell from having no candidates.
    if (!db) return out;
    const int32_t watermark = _undeliveredMessageWaterMark(db->sequenceNumber());
    const auto candidates = db->undeliveredOneToOneChatrelCandidatesAbove(watermark);
    log().notice("Found %d potential SMS downgrade messages", static_cast<int>(candidates.size()));
    for (const auto &c : candidates) {
        // Rows without a chat are skipped, as are those initWithMessageInChat refuses, so the list
        // holds no null pointers and the walk can dereference each entry.
        if (!c.firstChat) continue;
        if (auto m = IMDMSAMessage::initWithMessageInChat(&c.message, &*c.firstChat, c.attachments))
            out.push_back(std::move(m));
    }
    return out;
}

// Sorts candidates by age and returns the ready ones with the shortest wait among the rest. With
// an upper interval of 600 and a lower one of 300, a message sent 100 seconds ago waits 200 more,
// one sent 350 seconds ago is ready, and one sent 600 seconds ago is skipped. The lower interval
// has to stay below the upper, or messages grow too old before they are due.
std::pair<IMDMSAMessageList, double> IMDMSASMSRoutingAgent::_routableMessagesFromCandidates(
    const IMDMSAMessageList &candidates) {
    IMDMSAMessageList ready;
    int32_t smallestSkipped = std::numeric_limits<int32_t>::max();
    bool skipped = false;
    std::optional<double> shortest;
    const double upper = _upperDowngradeInterval();
    const Waits waits = _currentWaits();  // one walk, one reading of the settings
    for (const auto &message : candidates) {
        bool eligible = true;
        const auto &participants = message->participants();
        const std::string &sender = message->senderLogin();
        if (participants.empty() || !cc::IMStringIsPhoneNumber(participants.front())) {
            log().debug("Message (%s) is not to a phone number, not downgrading", message->GUID());
            // Only noted here, not skipped yet, because the age check below has to see ineligible
            // messages too.
            eligible = false;
        } else if (!sender.empty() && sender.rfind("p:", 0) != 0 && sender.rfind("P:", 0) != 0) {
            log().debug("Message (%s) is not from a phone number (sender:'%s'), not downgrading to SMS", message->GUID(),
                       sender);
            eligible = false;
        } else if (!canSendMessage(*message)) {
            log().debug("Message (%s) cannot be sent via SMS/MMS, not downgrading", message->GUID());
            eligible = false;
        }
        const double sinceSent = message->timeSinceSent();
        // Comes before the eligibility test, so that messages which could never be sent still move
        // the watermark once they are old enough.
        if (sinceSent >= upper) {
            log().debug("Message (%s) was sent %f seconds ago, skipping since it's over %f seconds old", message->GUID(),
                       sinceSent, upper);
            const auto row = static_cast<int32_t>(static_cast<uint32_t>(message->rowID() & 0xffffffff));
            // The smallest skipped row is kept, not the largest: if rows 12 and 15 are too old, 12
            // is stored, so a waiting row 13 is not passed over.
            if (row <= smallestSkipped) smallestSkipped = row;
            skipped = true;
            continue;
        }
        if (!eligible) continue;
        const double lower = _lowerDowngradeIntervalForMessageWaits(*message, waits);
        const double wait = lower - sinceSent;
        if (wait > 0) {
            log().debug("Scheduling message with GUID: (%s) to fire in %7.3f seconds", message->GUID(), wait);
            // Only positive waits are recorded, so the 0 returned when there are none cannot be
            // mistaken for a real wait.
            shortest = shortest ? std::min(*shortest, wait) : wait;
        } else {
            log().debug("Message with GUID: (%s) is ready to be sent immediately (downgradeInterval:%7.3f  "
                       "timeSinceSent:%7.3f)",
                       message->GUID(), lower, sinceSent);
            ready.push_back(message);
        }
    }
    if (skipped) _updateUndeliveredMessageWaterMark(smallestSkipped);
    return {std::move(ready), shortest.value_or(0)};
}

// Candidates are loaded before the hop to the main queue; the walk and the handler run on that
// queue, mainQueue_ if one was set.
void IMDMSASMSRoutingAgent::getRoutableMessages(IMDMSARoutableHandler handler) {
    auto candidates = _getCandidateMessages();
    auto main = mainQueue_ ? mainQueue_ : platform::dispatch::Queue::main();
    main->async([this, candidates = std::move(candidates), handler = std::move(handler)] {
        log().info("Got candidate messages: %d", static_cast<int>(candidates.size()));
        // The handler is called here too, with an empty list and 0, so a caller waiting for an
        // answer gets one. The settings are not read and the watermark stays as it is.
        if (candidates.empty()) {
            handler({}, 0);
            return;
        }
        auto [ready, interval] = _routableMessagesFromCandidates(candidates);
        handler(ready, interval);
    });
}

}  // namespace messaging
