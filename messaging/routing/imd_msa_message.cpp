/*
 * Copies database records into message and attachment objects that the routing code then only
 * reads. The database overload fetches the attachments and passes them to the vector overload,
 * which does the filling and settles whether the message uses a feature SMS cannot carry.
 */
#include "messaging/routing/imd_msa_message.h"

#include "messaging/routing/routing_preferences.h"
#include "platform/base/format.h"

namespace messaging {

namespace cd = platform::chatdb;
using platform::Value;

namespace {

// Zero or a negative value means no date; 2500000000 becomes 2.5 seconds.
std::optional<Value::Date> dateOf(int64_t nanoseconds) {
    if (nanoseconds <= 0) return std::nullopt;
    return Value::Date{static_cast<double>(nanoseconds) / 1e9};
}

}  // namespace

std::shared_ptr<IMDMSAAttachment> IMDMSAAttachment::initWithAttachment(const cd::AttachmentRecord *record) {
    if (!record) return nullptr;
    auto a = std::make_shared<IMDMSAAttachment>();
    a->guid_ = record->guid;
    a->path_ = record->path;
    a->uti_ = record->utiType;
    a->mime_ = record->mimeType;
    a->outgoing_ = record->isOutgoing;
    a->sticker_ = record->isSticker;
    a->hide_ = record->hideAttachment;
    return a;
}

std::shared_ptr<IMDMSAMessage> IMDMSAMessage::initWithMessageInChat(const cd::MessageRecord *message,
                                                                    const cd::ChatRecord *chat,
                                                                    const cd::ChatDatabase &db) {
    // Checked here as well as in the other overload, because rowID is read for the attachment
    // query.
    if (!message || !chat) return nullptr;
    return initWithMessageInChat(message, chat, db.attachmentsForMessage(message->rowID));
}

std::shared_ptr<IMDMSAMessage> IMDMSAMessage::initWithMessageInChat(const cd::MessageRecord *message,
                                                                    const cd::ChatRecord *chat,
                                                                    const std::vector<cd::AttachmentRecord> &attachments) {
    if (!message || !chat) return nullptr;
    // Only item type 0 is a message; other items give null, which callers must expect.
    if (message->itemType != 0) {
        message_services_log().error("Tried to create an IMDSMSAMessage from a non message item");
        return nullptr;
    }
    auto m = std::shared_ptr<IMDMSAMessage>(new IMDMSAMessage());
    m->rowID_ = message->rowID;
    m->itemType_ = message->itemType;
    m->guid_ = message->guid;
    m->subject_ = message->subject;
    m->service_ = message->service;
    m->senderLogin_ = message->senderLogin;
    m->date_ = dateOf(message->date);
    m->dateDelivered_ = dateOf(message->dateDelivered);
    m->flags_ = message->flags;
    m->error_ = message->error;
    m->chatGUID_ = chat->guid;
    m->chatProperties_ = cd::ChatPropertiesFromData(chat->propertyData);
    m->participants_ = chat->handles;
    for (const auto &record : attachments) {
        auto attachment = IMDMSAAttachment::initWithAttachment(&record);
        // An attachment without a GUID has no key in the map, so it is logged and left out while
        // the message is still built.
        if (!attachment || attachment->GUID().empty()) {
            message_services_log().error("Unable to create attachment for message (%s)", m->guid_);
            continue;
        }
        // std::move is only a cast here; the pointer is emptied by the assignment, after the key
        // has been read. A repeated GUID replaces the earlier attachment.
        m->attachments_[attachment->GUID()] = std::move(attachment);
    }
    // One sign is enough: the flag bit (0x200001 has it, 0x100001 does not), the record's own
    // field, or a balloon other than a rich link. The loop then looks for a sticker only if none
    // of these applied.
    bool chatrelOnly = (m->flags_ & kIMMessageFlagChatrelOnly) != 0 || message->chatrelOnly != 0 ||
                       (!message->balloonBundleID.empty() &&
                        message->balloonBundleID != kIMRichLinkBalloonPluginIdentifier);
    for (auto it = m->attachments_.begin(); !chatrelOnly && it != m->attachments_.end(); ++it)
        chatrelOnly = it->second->isSticker();
    m->chatrelOnly_ = chatrelOnly;
    return m;
}

double IMDMSAMessage::timeSinceSent() const {
    // A message without a date yields the whole current Unix time, far beyond the default upper
    // interval of 600 seconds, so the routing walk treats it as too old.
    const double sent = date_ ? date_->unixTime() : 0;
    return Value::Date::now().unixTime() - sent;
}

std::string IMDMSAMessage::description() const {
    return platform::format("<IMDMSAMessage %p guid=%s service=%s row=%lld attachments=%zu>",
                            static_cast<const void *>(this), guid_, service_, static_cast<long long>(rowID_),
                            attachments_.size());
}

}  // namespace messaging
