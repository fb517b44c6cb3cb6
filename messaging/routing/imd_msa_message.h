#pragma once
// The routing agent's read-only view of the messages database: a message
// with its chat (IMDMSAMessage) and its attachments (IMDMSAAttachment),
// filled once from the records.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/chatdb/chat_database.h"
#include "platform/value/value.h"

namespace messaging {

// The balloon plug-in of rich links, which SMS carries as a plain link.
inline constexpr const char *kIMRichLinkBalloonPluginIdentifier = "com.ovrin.messages.URLBalloonProvider";
inline constexpr uint64_t kIMMessageFlagChatrelOnly = 0x200000;

class IMDMSAAttachment {
  public:
    // Null without a record.
    static std::shared_ptr<IMDMSAAttachment> initWithAttachment(const platform::chatdb::AttachmentRecord *record);

    const std::string &GUID() const { return guid_; }
    const std::string &path() const { return path_; }
    const std::string &UTIType() const { return uti_; }
    const std::string &mimeType() const { return mime_; }
    bool isOutgoing() const { return outgoing_; }
    bool isSticker() const { return sticker_; }
    bool hideAttachment() const { return hide_; }

  private:
    std::string guid_, path_, uti_, mime_;
    bool outgoing_ = false, sticker_ = false, hide_ = false;
};

class IMDMSAMessage {
  public:
    // Null when either record is missing or the record is no message item.
    static std::shared_ptr<IMDMSAMessage> initWithMessageInChat(const platform::chatdb::MessageRecord *message,
                                                                const platform::chatdb::ChatRecord *chat,
                                                                const std::vector<platform::chatdb::AttachmentRecord> &attachments);
    // The same, reading the message's attachments from the database.
    static std::shared_ptr<IMDMSAMessage> initWithMessageInChat(const platform::chatdb::MessageRecord *message,
                                                                const platform::chatdb::ChatRecord *chat,
                                                                const platform::chatdb::ChatDatabase &db);

    int64_t rowID() const { return rowID_; }
    int64_t itemType() const { return itemType_; }
    const std::string &GUID() const { return guid_; }
    const std::string &subject() const { return subject_; }
    const std::string &service() const { return service_; }
    const std::string &senderLogin() const { return senderLogin_; }
    const std::optional<platform::Value::Date> &date() const { return date_; }
    const std::optional<platform::Value::Date> &dateDelivered() const { return dateDelivered_; }
    uint64_t flags() const { return flags_; }
    uint32_t error() const { return error_; }
    const std::string &chatGUID() const { return chatGUID_; }
    const std::vector<std::string> &participants() const { return participants_; }
    const platform::Value &chatProperties() const { return chatProperties_; }
    const std::map<std::string, std::shared_ptr<IMDMSAAttachment>> &attachments() const { return attachments_; }
    bool ChatrelOnly() const { return chatrelOnly_; }

    // Seconds since the message's date (a missing date counts as 0, which
    // makes the message look very old).
    double timeSinceSent() const;
    std::string description() const;

  private:
    int64_t rowID_ = 0, itemType_ = 0;
    std::string guid_, subject_, service_, senderLogin_, chatGUID_;
    std::optional<platform::Value::Date> date_, dateDelivered_;
    uint64_t flags_ = 0;
    uint32_t error_ = 0;
    std::vector<std::string> participants_;
    platform::Value chatProperties_ = platform::Value::dictionary();
    std::map<std::string, std::shared_ptr<IMDMSAAttachment>> attachments_;
    bool chatrelOnly_ = false;
};

}  // namespace messaging
