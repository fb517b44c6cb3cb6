#pragma once
// The guest-app runtime's interface side: interface view controllers made
// from an app's item descriptions, and the helpers the system's hosts use on
// an app's interface files (value look-up, colour and boolean conversion,
// interface strings, the URL-query character set).
//
// Interface files come from third-party bundles: they are read only inside
// the app's bundle folder, never through a link, at most kMaxInterfaceFileSize
// bytes, and parsed by the property-list reader with its depth limit.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appruntime {

inline constexpr size_t kMaxInterfaceFileSize = 1 << 20;
// The key of the app's tint colour in its main interface.
inline constexpr const char *GVInterfaceTintColorKey = "tintColor";

// The property list at relative (a path inside folder, no ".." part), read
// without following any link on the way; none (with error) otherwise.
std::optional<Value> readInterfaceFileInFolder(const std::string &folder, std::string_view relative,
                                               Error *error = nullptr);

// The entry of key in a dictionary; null for anything else.
const Value *GVInterfaceValueForKey(const Value *item, std::string_view key);
// "#rrggbb" or "#rrggbbaa" (any case), or {"red", "green", "blue",
// "alpha"?} of numbers 0 to 1, as "#rrggbbaa"; none for anything else.
std::optional<std::string> GVColorTextFromValue(const Value *value);
// A boolean, a number (not 0) or "YES"/"true"/"1" texts; fallback otherwise.
bool GVBooleanFromValue(const Value *value, bool fallback);
// A text of the interface: a string value looked up as a key of the strings
// table in the bundle at folder (the process's languages), itself when the
// table has no entry; none when value is no string.
std::optional<std::string> GVInterfaceStringFromValue(const Value *value, const std::string &bundleFolder,
                                                      std::string_view stringsFile);
// Percent-encodes every byte that may not stand in a URL's query
// (letters, digits and "-._~!$&'()*+,;=:@/?" stay).
std::string GVPercentEncodeForURLQuery(std::string_view text);

class GVInterfaceViewController;

// What an interface view controller tells its owner: its life, the
// extension controller it needs, and the wearer's actions and scrolling.
class GVInterfaceViewControllerDelegate {
  public:
    virtual ~GVInterfaceViewControllerDelegate() = default;
    virtual void interfaceViewControllerCreateCompanionControllerClassPropertiesInitializationContextID(
        GVInterfaceViewController *, const std::string & /*className*/, const Value & /*properties*/,
        const std::string & /*contextID*/) {}
    virtual void interfaceViewControllerRelease(GVInterfaceViewController *) {}
    virtual void interfaceViewControllerWillActivate(GVInterfaceViewController *) {}
    virtual void interfaceViewControllerDidDeactivate(GVInterfaceViewController *) {}
    virtual void interfaceViewControllerDidAppear(GVInterfaceViewController *) {}
    virtual void interfaceViewControllerWillDisappear(GVInterfaceViewController *) {}
    virtual void interfaceViewControllerDidUpdateInterfaceValues(GVInterfaceViewController *) {}
    virtual bool interfaceViewControllerHasNativeConnection(GVInterfaceViewController *) { return false; }
    virtual void interfaceViewControllerSendActionWithValue(GVInterfaceViewController *, const std::string &,
                                                            const Value &) {}
    virtual void interfaceViewControllerSetValueForKey(GVInterfaceViewController *, const Value &,
                                                       const std::string &) {}
    virtual void nbxInterfaceViewControllerSetPropertiesForInterfaceObjectNamed(GVInterfaceViewController *,
                                                                                const Value &, const std::string &) {}
    virtual void interfaceDidScrollToTop(GVInterfaceViewController *) {}
    virtual void interfaceOffsetDidScrollToTop(GVInterfaceViewController *) {}
    virtual void interfaceOffsetDidScrollToBottom(GVInterfaceViewController *) {}
};

// The controller that draws one of an app's interfaces. Its identifier is
// unique in the process; the view is made on first load.
class GVInterfaceViewController : public std::enable_shared_from_this<GVInterfaceViewController> {
  public:
    // None when the description is no dictionary.
    static std::shared_ptr<GVInterfaceViewController> createWithItemDescription(const Value &item,
                                                                                const std::string &bundleFolder,
                                                                                const std::string &stringsFile);
    const std::string &identifier() const { return identifier_; }
    const Value &itemDescription() const { return item_; }
    const std::string &bundleFolder() const { return bundleFolder_; }
    const std::string &stringsFile() const { return stringsFile_; }
    std::shared_ptr<GVInterfaceViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<GVInterfaceViewControllerDelegate> &d) { delegate_ = d; }
    bool isNotificationController() const { return notification_; }
    void setIsNotificationController(bool on) { notification_ = on; }
    bool wantsSashBlur() const { return sashBlur_; }
    void setWantsSashBlur(bool on) { sashBlur_ = on; }
    bool isViewLoaded() const { return viewLoaded_; }
    // Makes the view once: the delegate is asked for the extension's
    // controller (the description's "controllerClass" and "properties") and
    // told that the controller activates.
    void loadView();

    // The live controller with that identifier in this process, or null.
    static std::shared_ptr<GVInterfaceViewController> controllerWithIdentifier(const std::string &identifier);
    ~GVInterfaceViewController();

    // The hand-off activity type the description names ("userActivityType"),
    // empty when none.
    std::string userActivityType() const;
    // x, y, width, height of the content; the description's "contentFrame"
    // (four numbers), else the wrist screen's content area.
    std::array<float, 4> contentFrame() const;
    // What the extension set: value by key and property ("" for the
    // object's own value).
    void setInterfaceValueForKeyProperty(const Value &value, const std::string &key, const std::string &property);
    const Value *interfaceValue(const std::string &key, const std::string &property) const;
    // The static look's texts and attachment.
    const std::string &staticAlertLabelText() const { return staticAlert_; }
    void setStaticAlertLabelText(std::string t) { staticAlert_ = std::move(t); }
    const std::optional<std::string> &staticTitleLabelText() const { return staticTitle_; }
    void setStaticTitleLabelText(std::string t) { staticTitle_ = std::move(t); }
    const std::string &attachmentURL() const { return attachmentURL_; }
    int64_t attachmentType() const { return attachmentType_; }
    void setAttachmentURLWithType(std::string url, int64_t type) {
        attachmentURL_ = std::move(url);
        attachmentType_ = type;
    }

    struct Private {};
    GVInterfaceViewController(Private, Value item, std::string folder, std::string strings);

  private:
    static std::shared_ptr<GVInterfaceViewController> createWithItemDescriptionRegistered(
        const Value &item, const std::string &bundleFolder, const std::string &stringsFile);
    std::string identifier_;
    Value item_;
    std::string bundleFolder_, stringsFile_;
    std::weak_ptr<GVInterfaceViewControllerDelegate> delegate_;
    bool notification_ = false, sashBlur_ = false, viewLoaded_ = false;
    std::map<std::pair<std::string, std::string>, Value> values_;
    std::string staticAlert_;
    std::optional<std::string> staticTitle_;
    std::string attachmentURL_;
    int64_t attachmentType_ = 0;
};

}  // namespace platform::appruntime
