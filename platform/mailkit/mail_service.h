#pragma once
// The wrist mail kit's service side as the mail views use it: message,
// account and content records, the mail service client with its delegate,
// the content store, the composer and the usage reporter.
//
// How the client reaches the mail service is the kit's: the process's client
// maker makes every client (TMKMailService::setClientMaker); by default it is
// a client of corvel-maild (mail_wire.h), which answers nothing while the
// service cannot be reached, so views show what they were given.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::mailkit {

// Message state bits and deletion states.
inline constexpr uint64_t kTMKMessageStateUnread = 1;
inline constexpr uint64_t kTMKMessageStateFlagged = 8;
inline constexpr uint64_t kTMKMessageDeletionStateTrashed = 512;
inline constexpr uint64_t kTMKMessageDeletionStateArchived = 1024;

// Composer sending types.
inline constexpr int64_t kTMKSendingTypeReply = 2;
inline constexpr int64_t kTMKSendingTypeReplyAll = 3;

struct TMKMessage {
    std::string messageId;
    std::string messageIdHeader;
    std::string from;
    std::string subject;
    std::string preview;
    std::string accountId;
    std::string conversationId;
    std::vector<std::string> to;
    std::vector<std::string> cc;
    double dateReceived = 0;
    double dateSent = 0;
    uint64_t status = 0;
    bool hasState(uint64_t bit) const { return (status & bit) != 0; }
    void addState(uint64_t bit) { status |= bit; }
    void removeState(uint64_t bit) { status &= ~bit; }
};

struct TMKAccount {
    std::string accountId;
    bool archiveInsteadOfTrash = false;
    std::vector<std::string> emailAddresses;
};

struct TMKMessageContent {
    std::string messageId;
    bool mainAlternativeValid = false;
    std::vector<std::string> attachments;
    bool partiallyLoaded = false;
    // A keyed archive of the body's text (a string root).
    Value::Bytes textData;
};

// The body text of a content record's text data; none when it does not
// unarchive to a text.
std::optional<std::string> unarchiveMessageText(const Value::Bytes &textData);
Value::Bytes archiveMessageText(const std::string &text);

class TMKMailService;

// What the mail service reports; called on a queue of the client's.
class TMKMailServiceDelegate {
  public:
    virtual ~TMKMailServiceDelegate() = default;
    virtual void tikoMailServiceDidReplyWithMessage(TMKMailService *, const TMKMessage &) {}
    virtual void tikoMailServiceDidAddNewMessage(TMKMailService *, const TMKMessage &) {}
    virtual void tikoMailServiceDidReplyWithAccountsError(TMKMailService *, const std::vector<TMKAccount> &,
                                                          const std::optional<std::string> & /*error*/) {}
    virtual void tikoMailServiceDidUpdateMessage(TMKMailService *, const TMKMessage &) {}
    virtual void tikoMailServiceDidDeleteMessageWithId(TMKMailService *, const std::string &) {}
    virtual void tikoMailServiceDidUpdateAccount(TMKMailService *, const TMKAccount &) {}
    virtual void tikoMailServiceDidReceiveContentForMessageWithId(TMKMailService *, const std::string &) {}
    virtual void tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(TMKMailService *,
                                                                                     const std::string &) {}
    virtual void tikoMailServiceDidReceiveImageAttachmentForMessageWithIdContentId(TMKMailService *,
                                                                                   const std::string &,
                                                                                   const std::string &) {}
    virtual void tikoMailServiceDidReportSendingComposedMessageStartedWithIdReferenceMessageId(
        TMKMailService *, const std::string &, const std::string &) {}
};

// The client of the mail service's message updates.
class TMKMailService : public std::enable_shared_from_this<TMKMailService> {
  public:
    using Maker = std::function<std::shared_ptr<TMKMailService>()>;
    // A client from the process's maker.
    static std::shared_ptr<TMKMailService> messageUpdatesClient();
    // An empty maker restores the default (corvel-maild's client).
    static void setClientMaker(Maker maker);

    virtual ~TMKMailService() = default;
    std::shared_ptr<TMKMailServiceDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<TMKMailServiceDelegate> &d);
    virtual void requestMessageWithId(const std::string &) {}
    virtual void requestAccounts() {}
    virtual void updateStatusOfMessages(const std::vector<TMKMessage> &) {}
    virtual void deleteMessages(const std::vector<TMKMessage> &) {}

  private:
    mutable std::mutex mutex_;
    std::weak_ptr<TMKMailServiceDelegate> delegate_;
};

// The default maker's clients (mail_client.cpp).
std::shared_ptr<TMKMailService> makeIpcMailService();

// Contents that reached the wrist, by message identifier.
class TMKContentStore {
  public:
    static TMKContentStore &sharedStore();
    std::optional<TMKMessageContent> contentForMessageId(const std::string &messageId) const;
    void setContent(const TMKMessageContent &content);
    void removeAll();

  private:
    mutable std::mutex mutex_;
    std::vector<TMKMessageContent> contents_;
};

// The composer of a reply; done(cancelled) once.
struct TMKComposeRequest {
    int64_t sendingType = kTMKSendingTypeReply;
    TMKMessage reference;
    std::vector<std::string> replyAllExclusions;
};
using TMKComposerPresenter = std::function<void(const TMKComposeRequest &, std::function<void(bool cancelled)>)>;
void setComposerPresenter(TMKComposerPresenter presenter);
// Without a presenter the composer is cancelled at once.
void presentComposer(const TMKComposeRequest &request, std::function<void(bool cancelled)> done);

// Usage of mail notifications: action codes 0 to 9 and the rendered
// notification's four flags.
struct TMKRenderedNotificationReport {
    bool localContent = false, mailboxSynced = false, messageSynced = false, contentDownloaded = false;
};
class TMKUsageReporter {
  public:
    static TMKUsageReporter &sharedReporter();
    void reportNotificationAction(int64_t code);
    void reportRenderedNotification(const TMKRenderedNotificationReport &report);
    std::vector<int64_t> actions() const;
    std::vector<TMKRenderedNotificationReport> renderedReports() const;
    void reset();

  private:
    mutable std::mutex mutex_;
    std::vector<int64_t> actions_;
    std::vector<TMKRenderedNotificationReport> rendered_;
};

}  // namespace platform::mailkit
