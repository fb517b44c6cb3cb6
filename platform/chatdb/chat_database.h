#pragma once
// The messages database (namespace platform::chatdb): messages, chats with
// their handles and property data, and attachments, in SQLite under the
// data root ("/var/mobile/Library/SMS/sms.db", class C: shut until the
// first unlock since boot). Every value is bound, never spliced into SQL.
//
// Dates are counts of 10^-9 s since the reference date (2001-01-01); 0 is
// no date. Message flags: kMessageFlagFromMe (0x4) and the others the
// messaging stack sets. The sequence number grows with every message ever
// added (it is the message table's autoincrement counter), 0 for an empty
// store.
//
// The database-server process (chatstoreagent) marks itself with
// IMDSetIsRunningInDatabaseServerProcess and hands its peers' events to
// IMDXPCEventHandlerForPeer; before the first unlock, a temporary
// unprotected database (class D, beside the real one) stands in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::ipc {
class Connection;
}

namespace platform::chatdb {

inline constexpr const char *kChatDatabasePath = "/var/mobile/Library/SMS/sms.db";
inline constexpr const char *kTemporaryUnprotectedDatabasePath = "/var/mobile/Library/SMS/sms-temp.db";
inline constexpr const char *kChatDatabaseErrorDomain = "com.ovrin.platform.chatdb";

inline constexpr uint64_t kMessageFlagFromMe = 0x4;

struct MessageRecord {
    int64_t rowID = 0;
    int64_t itemType = 0;  // 0: a message
    std::string guid, text, subject, service, senderLogin, balloonBundleID;
    int64_t date = 0, dateDelivered = 0;
    int64_t datePlayed = 0;  // the second timestamp of the expiry computation
    uint64_t flags = 0;
    uint32_t error = 0;
    int64_t expireState = 0;
    int64_t chatrelOnly = 0;  // the Chatrel-only marker, 0 when unset
    bool isSent = false, isDelivered = false;
    std::string handle;  // the conversation partner's identifier
};

struct ChatRecord {
    int64_t rowID = 0;
    std::string guid;
    Bytes propertyData;  // a binary property list, or empty
    std::vector<std::string> handles;  // identifiers, in the chat's order
};

struct AttachmentRecord {
    int64_t rowID = 0;
    std::string guid, path, utiType, mimeType;
    bool isOutgoing = false, isSticker = false, hideAttachment = false;
};

class ChatDatabase {
  public:
    // The store at path (default: the real one, resolved under the root);
    // null, with the error, when it cannot be opened (shut while locked:
    // EPERM in the reason). create makes a missing store.
    static std::shared_ptr<ChatDatabase> open(Error *error = nullptr, bool create = true,
                                              const std::string &devicePath = kChatDatabasePath);
    // The process's connection to the real store, opened again when the
    // data root moves or the file is replaced; made only by the database
    // server; null when it cannot be opened.
    static std::shared_ptr<ChatDatabase> shared();
    ~ChatDatabase();
    ChatDatabase(const ChatDatabase &) = delete;
    ChatDatabase &operator=(const ChatDatabase &) = delete;

    std::optional<MessageRecord> messageWithGUID(const std::string &guid) const;
    std::optional<ChatRecord> chatWithGUID(const std::string &guid) const;
    // The chats a message belongs to, oldest first.
    std::vector<ChatRecord> chatsForMessage(int64_t messageRowID) const;
    std::vector<AttachmentRecord> attachmentsForMessage(int64_t messageRowID) const;

    // Listings by row above a watermark, in row order.
    std::vector<MessageRecord> expiringOrExpiredMessagesAbove(int64_t watermark) const;
    std::vector<MessageRecord> unsentUnfailedMessagesAbove(int64_t watermark) const;
    std::vector<MessageRecord> undeliveredOneToOneChatrelMessagesAbove(int64_t watermark) const;

    // The same listing with each message's first chat and its attachments,
    // read in three queries whatever the number of messages; none when the
    // chats or attachments cannot be read whole.
    struct Candidate {
        MessageRecord message;
        std::optional<ChatRecord> firstChat;
        std::vector<AttachmentRecord> attachments;
    };
    std::vector<Candidate> undeliveredOneToOneChatrelCandidatesAbove(int64_t watermark) const;

    int64_t sequenceNumber() const;
    int64_t messageCount() const;
    // Messages with from < rowID <= to, in row order.
    std::vector<MessageRecord> messagesBetweenRowIDs(int64_t from, int64_t to) const;
    // The same, or nothing when the store fails before the end of the range.
    std::optional<std::vector<MessageRecord>> wholeMessagesBetweenRowIDs(int64_t from, int64_t to) const;

    // Writing, for the messaging stack's tools and tests: the new row, or 0.
    int64_t addChat(const ChatRecord &chat);
    int64_t addMessage(const MessageRecord &message, const std::string &chatGUID);
    int64_t addAttachment(const AttachmentRecord &attachment, const std::string &messageGUID);
    // Several writes in one transaction (a seed of thousands of rows).
    bool beginTransaction();
    bool commitTransaction();
    void rollbackTransaction();

    struct Impl;

  private:
    explicit ChatDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Chat property data: the chat's property dictionary, from its data (an
// empty dictionary when the data is empty or does not parse as one).
Value ChatPropertiesFromData(const Bytes &data);

// --- the records calls of the messaging persistence library.

using IMDMessageRecordRef = std::shared_ptr<const MessageRecord>;
using IMDHandleRecordRef = std::shared_ptr<const std::string>;

int64_t IMDMessageRecordCountMessages();
// Nothing when the store cannot be read.
std::optional<std::vector<IMDMessageRecordRef>> IMDMessageRecordCopyMessagesBetweenRowIDs(int64_t from, int64_t to);
// Reads the chosen fields of one record (any out-value may be null): the
// leading integer (0 for a message item, else its item type), the row, the
// date, the text and the flags.
void IMDMessageRecordBulkCopy(const IMDMessageRecordRef &record, int64_t *leading, int64_t *rowID, int64_t *date,
                              std::string *text, uint64_t *flags);
IMDHandleRecordRef IMDMessageRecordCopyHandle(const IMDMessageRecordRef &record);
std::string IMDHandleRecordCopyID(const IMDHandleRecordRef &handle);

// --- the database-server process.

void IMDSetIsRunningInDatabaseServerProcess(bool running);
bool IMDIsRunningInDatabaseServerProcess();
bool IMDTemporaryUnprotectedDatabaseExists();
// Removes the temporary database and its journal files; true when none is left.
bool IMDDeleteTemporaryUnprotectedDatabase();
bool IMDAuditTokenTaskHasEntitlement(const std::shared_ptr<ipc::Connection> &peer, const std::string &entitlement);
// Answers one event of a database peer: {"selector": "messageCount"} →
// {"count"}; {"selector": "messagesBetween", "from", "to"} → {"messages":
// [{"rowID", "guid", "date", "text", "flags", "handle"}]}; anything else,
// a store that cannot be opened and a range it fails to read to its end, →
// {"error": <code>}. Error events are dropped.
void IMDXPCEventHandlerForPeer(const std::shared_ptr<ipc::Connection> &peer, const Value &event);

}  // namespace platform::chatdb
