#pragma once
// The shell's long-look content host: the full-screen look at a
// notification. Content plug-ins (bundles in kLongLookPluginsFolder) give a
// factory class deriving from WUISBulletinClientFactory; for a bulletin the
// host makes one factory of the first plug-in whose sectionIDsSupported holds
// the bulletin's section, asks it for its first page and waits for it (the
// wait grows by the factory's extendedPrimaryPagePresentationTimeout, then
// ends with primaryPagePresentationWillExpire), offers it later bulletins of
// the same section (addBulletin), and tells it of the dismissal. A bulletin
// no plug-in takes gets the host's plain page: title, message, attachment.
//
// Main thread only; every completion a factory is given runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/value/value.h"

namespace platform::shell {

// A device path, resolved under the data root.
inline constexpr const char *kLongLookPluginsFolder = "/System/Library/LongLookPlugins";

// Custom-info keys of a page (WUISPrimaryPagePresentation::customInfo).
// Colours are "#rrggbbaa" texts.
inline constexpr const char *kWUISLongLookPlatterColorKey = "WUISLongLookPlatterColor";
inline constexpr const char *kWUISLongLookTitleColorKey = "WUISLongLookTitleColor";
// A boolean: whether the header platter's corners are rounded (true unless set).
inline constexpr const char *kWUISLongLookHeaderRoundedCornersKey = "WUISLongLookHeaderRoundedCorners";
inline constexpr const char *kWUISQuickLookSubtitleColorKey = "WUISQuickLookSubtitleColor";
inline constexpr const char *kWUISQuickLookCoalescedSubtitleFormatKey = "WUISQuickLookCoalescedSubtitleFormat";
inline constexpr const char *kWUISLongLookIconKey = "WUISLongLookIcon";
inline constexpr const char *kWUISQuickLookIconKey = "WUISQuickLookIcon";
inline constexpr const char *kWUISQuickLookSubtitleKey = "WUISQuickLookSubtitle";
inline constexpr const char *kWUISHeaderLaunchBundleIdentifierKey = "WUISHeaderLaunchBundleIdentifier";
inline constexpr const char *kWUISHeaderLaunchURLKey = "WUISHeaderLaunchURL";
inline constexpr const char *kWUISHeaderLaunchAnnotationKey = "WUISHeaderLaunchAnnotation";

// Why a long look went away.
enum WUISBulletinDismissalReason : uint64_t {
    // Auto-dismissed without having been displayed.
    kWUISDismissalReasonAutoDismissedWithoutDisplay = 0,
    kWUISDismissalReasonUserDismissed = 1,
    kWUISDismissalReasonActionPerformed = 2,
    kWUISDismissalReasonTimedOut = 3,
    kWUISDismissalReasonReplaced = 4,
    // The notification server withdrew a bulletin the look shows.
    kWUISDismissalReasonWithdrawn = 5,
};

// One page of a long look: the texts it shows, the view controller that
// draws it (none for the host's plain page) and the factory's custom info.
class WUISPrimaryPagePresentation : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISPrimaryPagePresentation, runtime::QFObject)
    // Which look the page is, as its maker names it ("default", "static",
    // "dynamic", ...).
    std::string kind;
    std::string title;
    std::string message;
    // An image shown on the page, or the address of an audio-visual
    // attachment.
    runtime::Id attachment;
    std::string audioVisualAttachmentURL;
    runtime::Id contentViewController;
    Value::Dictionary customInfo;
    std::string description() const override;
};

// The host's plain page for a bulletin: its title and message.
std::shared_ptr<WUISPrimaryPagePresentation> WUISDefaultPrimaryPagePresentation(
    const bulletin::BBBulletinRequest &bulletin, const Value::Dictionary &customInfo = {});

// The host side of a factory: what it asks of the host.
class WUISBulletinClientFactoryDelegate {
  public:
    virtual ~WUISBulletinClientFactoryDelegate() = default;
    virtual void bulletinClientFactoryRequestsDismissal(runtime::QFObject *factory) = 0;
    virtual void bulletinClientFactoryPerformedAction(runtime::QFObject *, const std::string &) {}
    // Text input for a reply: done(sent, response info) on the main thread.
    // Without a host that takes text, nothing is sent.
    virtual void bulletinClientFactoryRequestsTextInput(runtime::QFObject *,
                                                        std::function<void(bool, const Value &)> done) {
        if (done) done(false, Value());
    }
};

using WUISPrimaryPageCompletion = std::function<void(std::shared_ptr<WUISPrimaryPagePresentation>)>;

// The base of every content plug-in's factory. It keeps the bulletins it
// was made with, the attachment and the host delegate; subclasses override
// the rest (the defaults give the plain page at once).
class WUISBulletinClientFactory : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISBulletinClientFactory, runtime::QFObject)
    ~WUISBulletinClientFactory() override;

    virtual runtime::Id initWithBulletins(const std::vector<bulletin::BBBulletinRequest> &bulletins);
    // With what the bulletin's sender handed over beside it (a QFData of a
    // voicemail message, say): kept as attachment(), then initWithBulletins.
    virtual runtime::Id initWithBulletinsAttachment(const std::vector<bulletin::BBBulletinRequest> &bulletins,
                                                    const runtime::Id &attachment);
    // The sections the host uses this factory class for.
    virtual std::vector<std::string> sectionIDsSupported() { return {}; }
    // Hands the first page to completion, now or later, on the main thread.
    virtual void primaryPagePresentationWithCompletion(WUISPrimaryPageCompletion completion);
    virtual std::shared_ptr<WUISPrimaryPagePresentation> primaryPagePresentation();
    // Seconds more the host waits for the first page; 0: no more.
    virtual double extendedPrimaryPagePresentationTimeout() { return 0; }
    virtual void primaryPagePresentationWillExpire() {}
    // Whether the factory took the bulletin into its current look.
    virtual bool addBulletin(const bulletin::BBBulletinRequest &) { return false; }
    virtual void invalidate() {}
    virtual void presentationDismissedForReason(uint64_t) {}
    // The action menu's action identifiers, and the hand-off activity
    // ({"activityType", "userInfo"}), when the look has them.
    virtual std::vector<std::string> actionMenuPresentation() { return {}; }
    // The text of the menu's dismiss button, when the look names one.
    virtual std::optional<std::string> actionMenuDismissText() { return std::nullopt; }
    // The wearer picked the action menu's item with that identifier.
    virtual void performActionMenuItem(const std::string &) {}
    virtual std::optional<Value> userActivity() { return std::nullopt; }

    const std::vector<bulletin::BBBulletinRequest> &bulletins() const { return _bulletins; }
    runtime::Id attachment() const { return _attachment; }
    void setAttachment(runtime::Id a) { _attachment = std::move(a); }
    std::shared_ptr<WUISBulletinClientFactoryDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WUISBulletinClientFactoryDelegate> &d) { delegate_ = d; }

  protected:
    std::vector<bulletin::BBBulletinRequest> _bulletins;
    runtime::Id _attachment;

  private:
    std::weak_ptr<WUISBulletinClientFactoryDelegate> delegate_;
};

// The host. One long look at a time; a bulletin the shown factory does not
// take replaces it (dismissal reason kWUISDismissalReasonReplaced).
class WUISLongLookContentHost : public WUISBulletinClientFactoryDelegate,
                                public bulletin::BBObserverDelegate,
                                public std::enable_shared_from_this<WUISLongLookContentHost> {
  public:
    struct Options {
        // The wait for a factory's first page before it grows or expires.
        double primaryPageTimeout = 5;
    };
    static std::shared_ptr<WUISLongLookContentHost> create(Options options);
    static std::shared_ptr<WUISLongLookContentHost> create() { return create(Options{}); }
    // The shell's own host, made on first use (its plug-ins are loaded by
    // whoever makes it).
    static std::shared_ptr<WUISLongLookContentHost> sharedHost();
    ~WUISLongLookContentHost() override;

    // Loads every "*.bundle" of folder (a device path); one whose principal
    // class is no factory is logged and skipped. The bundles loaded.
    std::vector<std::string> loadPluginsFromFolder(const std::string &folder = kLongLookPluginsFolder);
    // A factory class given directly (tests, plug-ins already loaded).
    void addFactoryClass(runtime::Class *cls);

    // Shows the bulletin: coalesced into the shown look, or a new one whose
    // factory is made with the attachment when there is one. True when
    // coalesced.
    bool presentBulletin(const bulletin::BBBulletinRequest &bulletin, const runtime::Id &attachment = nullptr);
    // Bulletins that arrived together: one look at all of them, made by the
    // factory of the first one's section.
    void presentBulletins(const std::vector<bulletin::BBBulletinRequest> &bulletins);
    void dismiss(uint64_t reason);

    // What is shown: the factory (null for the plain page or nothing), the
    // page once delivered, and the bulletins in the look.
    std::shared_ptr<WUISBulletinClientFactory> currentFactory() const { return factory_; }
    std::shared_ptr<WUISPrimaryPagePresentation> currentPage() const { return page_; }
    const std::vector<bulletin::BBBulletinRequest> &currentBulletins() const { return shown_; }
    bool isPresenting() const { return !shown_.empty(); }
    // Called with every page delivered (the host's own log, tests).
    void setPageObserver(std::function<void(const std::shared_ptr<WUISPrimaryPagePresentation> &)> observer) {
        observer_ = std::move(observer);
    }
    // The factory class that takes the section, or null.
    runtime::Class *factoryClassForSection(const std::string &sectionID);

    void bulletinClientFactoryRequestsDismissal(runtime::QFObject *factory) override;
    // The wearer's typed reply: the text set for the action being performed
    // (setTypedReply), else the input is cancelled.
    void bulletinClientFactoryRequestsTextInput(runtime::QFObject *factory,
                                                std::function<void(bool, const Value &)> done) override;
    void setTypedReply(std::optional<std::string> text) { typedReply_ = std::move(text); }

    // Follows the notification server's alert feed on the main queue: an
    // added bulletin whose section a content plug-in takes is presented, and
    // a withdrawn one that is shown takes its look down. Once; false when
    // the server cannot be followed.
    bool followNotificationServer();
    void observerNoteAlertBehaviorOverridesChanged(bulletin::BBObserver *, int64_t) override {}
    void observerAddBulletinForFeed(bulletin::BBObserver *observer, const bulletin::BBBulletinRequest &bulletin,
                                    uint64_t feed) override;
    void observerRemoveBulletinForFeed(bulletin::BBObserver *observer, const bulletin::BBBulletinRequest &bulletin,
                                       uint64_t feed) override;

    struct Private {};
    WUISLongLookContentHost(Private, Options options);

  private:
    void show(const std::vector<bulletin::BBBulletinRequest> &bulletins, const runtime::Id &attachment = nullptr);
    void deliver(uint64_t generation, const std::shared_ptr<WUISPrimaryPagePresentation> &page);
    void armTimeout(uint64_t generation, double seconds, bool extended);

    Options options_;
    std::vector<runtime::Class *> classes_;
    std::shared_ptr<WUISBulletinClientFactory> factory_;
    std::shared_ptr<WUISPrimaryPagePresentation> page_;
    std::vector<bulletin::BBBulletinRequest> shown_;
    std::function<void(const std::shared_ptr<WUISPrimaryPagePresentation> &)> observer_;
    // Raised at every new look, so late completions and timers of an old
    // one are dropped.
    uint64_t generation_ = 0;
    std::optional<std::string> typedReply_;
    std::shared_ptr<bulletin::BBObserver> serverObserver_;
};

// The shell's "longlook" UI action on the shared host (main queue; done
// once, at once):
//   {"verb": "present", "bulletin": a bulletin dictionary, "attachment"?: data}
//       → {"result", "coalesced"}; the data reaches the factory as a QFData
//   {"verb": "present", "bulletins": [bulletin dictionaries]} → {"result"}: one look
//   {"verb": "perform", "item": identifier, "reply"?: text} → {"result"}: the action
//       menu's item; a text input it asks for is answered with the reply, typed
//       ({"userResponseInfo": {"text": reply}}), or cancelled without one
//   {"verb": "dismiss", "reason"?} → {"result"}
//   {"verb": "dump"} → {"result", "dump"}: the text dump of the page's view,
//       laid out at the screen's width and the height it asks for
//   {"verb": "state"} → {"result", "presenting", "bulletins": count, "factory":
//       its class ("" for none), "actions": the action menu's identifiers,
//       "dismissText" of the menu when it names one,
//       "activityType" of the hand-off when there is one, and once a page is
//       there "kind", "title", "message", "customInfo"}
void performLongLookControl(const Value &request, const std::function<void(Value reply)> &done);

}  // namespace platform::shell
