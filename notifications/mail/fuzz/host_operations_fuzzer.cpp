// InboxAlertHost's host operations in any order with any arguments, against
// a mail service that answers with the message, its content or their
// failure as the input says: each step is an operation byte and a text of
// the input. The body must take anything without crashing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "notifications/mail/tmbc_remote_message_body_server_view_controller.h"
#include "platform/log/log.h"
#include "platform/mailkit/mail_service.h"
#include "platform/ui/input.h"

namespace {

namespace mk = platform::mailkit;
using notifications::TMBCRemoteMessageBodyServerViewController;

// Answers at once, as the input tells it to.
struct FuzzMailService : mk::TMKMailService {
    // Bit 1 leaves a message request unanswered, 2 adds cc recipients, 4 and 8 become the
    // message's status, 16 reports a content failure, 32 content and 64 a deletion; 128 makes the
    // account archive instead of trash.
    uint8_t mode = 0;
    std::string text;
    void requestMessageWithId(const std::string &id) override {
        auto d = delegate();
        if (!d || (mode & 1)) return;
        mk::TMKMessage m;
        m.messageId = id;
        m.from = text;
        m.subject = text;
        m.accountId = "acct";
        m.to = {text};
        if (mode & 2) m.cc = {"a@example.com", text};
        m.status = mode & 12;
        d->tikoMailServiceDidReplyWithMessage(this, m);
        // These follow inside the same request, so the controller may hear of a failure, of
        // content and of a deletion before its own call to the service returns.
        if (mode & 16) d->tikoMailServiceDidReplyWithMessageContentLoadFailedForMessageWithId(this, id);
        if (mode & 32) d->tikoMailServiceDidReceiveContentForMessageWithId(this, id);
        if (mode & 64) d->tikoMailServiceDidDeleteMessageWithId(this, id);
    }
    void requestAccounts() override {
        if (auto d = delegate()) {
            mk::TMKAccount a;
            a.accountId = "acct";
            a.archiveInsteadOfTrash = mode & 128;
            a.emailAddresses = {text};
            d->tikoMailServiceDidReplyWithAccountsError(this, {a}, std::nullopt);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One service for the whole process: the client maker is global, and handing out the same
    // object each time lets the loop below steer the service that the controller talks to.
    static auto *service = [] {
        platform::log::setStderrEnabled(false);
        auto s = new std::shared_ptr<FuzzMailService>(std::make_shared<FuzzMailService>());
        mk::TMKMailService::setClientMaker([s] { return *s; });
        mk::setComposerPresenter([](const mk::TMKComposeRequest &, std::function<void(bool)> done) {
            if (done) done(true);
        });
        return s;
    }();
    // The store is shared by the process, so content left by an earlier input would change what
    // this one does.
    mk::TMKContentStore::sharedStore().removeAll();
    auto host = std::make_shared<notifications::TMBCRemoteMessageBodyHost>();
    auto controller = TMBCRemoteMessageBodyServerViewController::createWithHost(host);
    size_t at = 0;
    for (int step = 0; step < 16 && at + 2 <= size; ++step) {
        // Both bytes serve twice. The high four bits of op and the low four of length become the
        // service's mode: op 0x35 with length 0x12 gives 0x23, so no message answer, while 0x35 %
        // 12 is 5, a dismissal.
        const uint8_t op = data[at], length = data[at + 1];
        at += 2;
        // A length beyond the end is cut: with 5 bytes in all and a length of 200, the text is the
        // last 3 bytes.
        const size_t n = std::min<size_t>(length, size - at);
        const std::string text(reinterpret_cast<const char *>(data + at), n);
        at += n;
        (*service)->mode = static_cast<uint8_t>(op >> 4 | length << 4);
        (*service)->text = text;
        // Stored before the operation, so a show in the same step can find it. Op 0x85 does both:
        // 0x85 % 12 is 1, and with 0x40 and 0x20 clear the text goes in as raw bytes with no valid
        // main alternative.
        if (op & 0x80) {
            mk::TMKMessageContent content;
            content.messageId = text;
            content.mainAlternativeValid = op & 0x40;
            content.textData = (op & 0x20) ? mk::archiveMessageText(text)
                                           : platform::Value::Bytes(text.begin(), text.end());
            mk::TMKContentStore::sharedStore().setContent(content);
        }
        switch (op % 12) {
        case 0: controller->prepareForBulletin(); break;
        case 1:
            controller->showMessageWithIDFallbackFromFallbackSubjectFallbackMessageSnippetFallbackAccountIdContentToBeSynced(
                text, text, text, text, "acct", op & 0x10);
            break;
        case 2: controller->showFakeMessageWithIDFromSubjectMessageBody(text, text, text, text); break;
        case 3: controller->setPresentationMode(length % 3); break;
        case 4: controller->animateInLongLookWithDuration(static_cast<double>(length) / 100); break;
        case 5: controller->animateDismissLongLook(); break;
        case 6: controller->markMessageAsRead(); break;
        case 7: controller->notifyForcingDisplay(); break;
        case 8: controller->respondWithSelectedReplyOption(length % 5); break;
        default:
            // Remainders 9 to 11 land here. The empty check must come first, since a remainder by
            // a count of zero is undefined; length 7 with 3 items picks item 1.
            if (auto view = controller->contentView(); view && !view->actionItems().empty())
                view->bulletinActionMenuDidSelectItem(view->actionItems()[length % view->actionItems().size()]);
            break;
        }
        platform::ui::input::settle();
    }
    return 0;
}
