/*
 * Holds the kit's process-wide state: the client maker, the composer presenter, the content store
 * and the usage reporter. Each of these is allocated once and never destroyed, so code that runs
 * during process exit can still reach it. The maker and the presenter are copied under their mutex
 * and called after it is released, so either may install a replacement without deadlocking. The
 * store and the reporter hand out copies, so a caller's result stays as it was when others write
 * later.
 */
#include "platform/mailkit/mail_service.h"

#include <array>

#include "platform/analytics/analytics.h"
#include "platform/archive/keyed_archive.h"
#include "platform/runtime/boxes.h"
#include "platform/value/plist.h"

namespace platform::mailkit {

// Nullopt means there is no text to read; an archived empty string still comes back as an empty
// string, so callers must test the optional and not the text.
std::optional<std::string> unarchiveMessageText(const Value::Bytes &textData) {
    auto text = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<runtime::QFString>(
        std::span<const uint8_t>(textData.data(), textData.size()));
    if (!text) return std::nullopt;
    return text->string();
}

// A failed archiving is not reported: it gives empty bytes.
Value::Bytes archiveMessageText(const std::string &text) {
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<runtime::QFString>(text));
    return data.value_or(Value::Bytes{});
}

namespace {
// Guards maker(); take it for every read or write of that function object, which another thread
// may be replacing.
std::mutex &makerMutex() {
    static auto *m = new std::mutex;
    return *m;
}
TMKMailService::Maker &maker() {
    static auto *m = new TMKMailService::Maker;
    return *m;
}
std::mutex &composerMutex() {
    static auto *m = new std::mutex;
    return *m;
}
TMKComposerPresenter &composer() {
    static auto *p = new TMKComposerPresenter;
    return *p;
}
}  // namespace

// Tries the installed maker first and falls back to the IPC client both when no maker is set and
// when the maker returns null.
std::shared_ptr<TMKMailService> TMKMailService::messageUpdatesClient() {
    Maker make;
    {
        std::lock_guard lock(makerMutex());
        make = maker();
    }
    if (make)
        if (auto client = make()) return client;
    return makeIpcMailService();
}

void TMKMailService::setClientMaker(Maker m) {
    std::lock_guard lock(makerMutex());
    maker() = std::move(m);
}

// The returned pointer keeps the delegate alive while the caller uses it; it is null when none was
// set or the delegate is gone.
std::shared_ptr<TMKMailServiceDelegate> TMKMailService::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// Kept weakly, so the service does not extend the delegate's life: its owner must hold it. Null
// clears it.
void TMKMailService::setDelegate(const std::shared_ptr<TMKMailServiceDelegate> &d) {
    std::lock_guard lock(mutex_);
    delegate_ = d;
}

TMKContentStore &TMKContentStore::sharedStore() {
    static auto *store = new TMKContentStore;
    return *store;
}

std::optional<TMKMessageContent> TMKContentStore::contentForMessageId(const std::string &messageId) const {
    std::lock_guard lock(mutex_);
    for (const auto &c : contents_)
        if (c.messageId == messageId) return c;
    return std::nullopt;
}

// Replaces the record in place when the identifier is known, so there is one record per message
// and the first match in contentForMessageId is the only one.
void TMKContentStore::setContent(const TMKMessageContent &content) {
    std::lock_guard lock(mutex_);
    for (auto &c : contents_)
        if (c.messageId == content.messageId) {
            c = content;
            return;
        }
    contents_.push_back(content);
}

void TMKContentStore::removeAll() {
    std::lock_guard lock(mutex_);
    contents_.clear();
}

void setComposerPresenter(TMKComposerPresenter presenter) {
    std::lock_guard lock(composerMutex());
    composer() = std::move(presenter);
}

// With a presenter, calling done becomes the presenter's duty; without one, done(true) reports a
// cancel before this returns.
void presentComposer(const TMKComposeRequest &request, std::function<void(bool)> done) {
    TMKComposerPresenter present;
    {
        std::lock_guard lock(composerMutex());
        present = composer();
    }
    if (present) return present(request, std::move(done));
    if (done) done(true);
}

TMKUsageReporter &TMKUsageReporter::sharedReporter() {
    static auto *reporter = new TMKUsageReporter;
    return *reporter;
}

// The code is recorded under the lock and the event is sent outside it. Code 12, for example, is
// recorded too, but gets a payload built for this call because the table covers 0 to 9.
void TMKUsageReporter::reportNotificationAction(int64_t code) {
    {
        std::lock_guard lock(mutex_);
        actions_.push_back(code);
    }
    if (code < 0 || code > 9) {
        Value payload = Value::dictionary();
        payload.set("action", code);
        return analytics::sendEvent("com.ovrin.mailkit.notification.action", payload);
    }
    // Ten payloads only: each is serialized once.
    static const auto *payloads = [] {
        auto *all = new std::array<std::optional<Bytes>, 10>;
        for (int64_t c = 0; c < 10; ++c) {
            Value payload = Value::dictionary();
            payload.set("action", c);
            (*all)[c] = plist::serialize(payload, plist::Format::Binary);
        }
        return all;
    }();
    // A slot without bytes sends no event, although the code stays recorded; the table is built
    // once, so that slot stays empty.
    if (const auto &bytes = (*payloads)[code])
        analytics::sendSerializedEvent("com.ovrin.mailkit.notification.action", *bytes);
}

void TMKUsageReporter::reportRenderedNotification(const TMKRenderedNotificationReport &report) {
    {
        std::lock_guard lock(mutex_);
        rendered_.push_back(report);
    }
    // Sixteen payloads only, one per set of the four flags: each is
    // serialized once, not at every rendered notification.
    static const auto *payloads = [] {
        auto *all = new std::array<std::optional<Bytes>, 16>;
        // The index is the flag set itself: the bits tested here must match those put together
        // from the report below.
        for (int flags = 0; flags < 16; ++flags) {
            Value payload = Value::dictionary();
            payload.set("localContent", (flags & 1) != 0);
            payload.set("mailboxSynced", (flags & 2) != 0);
            payload.set("messageSynced", (flags & 4) != 0);
            payload.set("contentDownloaded", (flags & 8) != 0);
            (*all)[flags] = plist::serialize(payload, plist::Format::Binary);
        }
        return all;
    }();
    // For example, localContent and messageSynced give 1 | 4 = 5, and slot 5 was built with just
    // those two entries true.
    const int flags = (report.localContent ? 1 : 0) | (report.mailboxSynced ? 2 : 0) |
                      (report.messageSynced ? 4 : 0) | (report.contentDownloaded ? 8 : 0);
    if (const auto &bytes = (*payloads)[flags])
        analytics::sendSerializedEvent("com.ovrin.mailkit.notification.rendered", *bytes);
}

std::vector<int64_t> TMKUsageReporter::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::vector<TMKRenderedNotificationReport> TMKUsageReporter::renderedReports() const {
    std::lock_guard lock(mutex_);
    return rendered_;
}

// Clears the recorded history only; the serialized payloads stay for later reports.
void TMKUsageReporter::reset() {
    std::lock_guard lock(mutex_);
    actions_.clear();
    rendered_.clear();
}

}  // namespace platform::mailkit
