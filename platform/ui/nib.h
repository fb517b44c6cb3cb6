#pragma once
// Nibs and storyboards: interface files in a bundle, each a keyed archive of
// descriptions of the toolkit's own classes. Loading makes toolkit objects
// from them and never runs code of the bundle: a class the toolkit does not
// know is an error, not a lookup.
//
// "<name>.nib" holds a UINibArchive (its top-level objects in order);
// "<name>.storyboard" a UIStoryboardArchive (the initial controller). Each
// object is a UINibObject: a class name ("UIView", "UIWindow", "UILabel",
// "UIViewController", "UIWebView"), a frame, a background colour, a tag, a
// label's text, its subviews (a controller: its view), and key values set
// by name as the interface file says.
//
// Failures throw QFException: a key the object does not have is
// kQFUndefinedKeyException; an archive that does not decode, or a class the
// toolkit has not, kQFInternalInconsistencyException.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/bundle/bundle.h"
#include "platform/ui/ui.h"

namespace platform::ui {

inline constexpr const char *kQFUndefinedKeyException = "QFUndefinedKeyException";
inline constexpr const char *kQFInternalInconsistencyException = "QFInternalInconsistencyException";

// Bounds on what one interface file may hold.
inline constexpr size_t kNibMaxObjects = 4096;
inline constexpr size_t kNibMaxFileSize = 4 << 20;
inline constexpr double kNibMaxCoordinate = 100000;

// An exception of the object runtime's kind: a name and a reason.
class QFException : public std::runtime_error {
  public:
    QFException(std::string name, std::string reason)
        : std::runtime_error(name + ": " + reason), name_(std::move(name)), reason_(std::move(reason)) {}
    const std::string &name() const { return name_; }
    const std::string &reason() const { return reason_; }
    // "<name>: <reason>".
    std::string description() const { return what(); }

  private:
    std::string name_, reason_;
};

// The toolkit's web view. Nothing shows in it here.
class UIWebView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIWebView, UIView)
};

class UINibObject : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UINibObject, platform::runtime::QFObject)
    UINibObject() = default;
    explicit UINibObject(std::string className, CGRect frame = {}) : className_(std::move(className)), frame_(frame) {}

    std::string className_;
    CGRect frame_{};
    bool hasBackgroundColor_ = false;
    CGFloat red_ = 0, green_ = 0, blue_ = 0, alpha_ = 1;
    int64_t tag_ = 0;
    std::string text_;
    std::vector<std::shared_ptr<UINibObject>> subviews_;
    std::shared_ptr<UINibObject> view_;  // a controller's
    std::vector<std::pair<std::string, std::string>> keyValues_;

    void setBackground(CGFloat r, CGFloat g, CGFloat b, CGFloat a) {
        hasBackgroundColor_ = true;
        red_ = r, green_ = g, blue_ = b, alpha_ = a;
    }
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

class UINibArchive : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UINibArchive, platform::runtime::QFObject)
    std::vector<std::shared_ptr<UINibObject>> objects_;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

class UIStoryboardArchive : public QFObject, public archive::QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(UIStoryboardArchive, platform::runtime::QFObject)
    std::shared_ptr<UINibObject> initialViewController_;
    void encodeWithCoder(archive::QFKeyedArchiver &coder) const override;
    bool initWithCoder(archive::QFKeyedUnarchiver &coder) override;
};

// What a decoded object of a class becomes instead, for a process that must
// not have that class in its interfaces (a web view, say): the description
// rewritten, made as it says (no further substitute applies). Main thread
// only.
using UINibSubstitute = std::function<UINibObject(const UINibObject &description)>;
void setNibClassSubstitute(const std::string &className, UINibSubstitute substitute);

class UINib : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UINib, QFObject)
    // The nib "name.nib" of the bundle (localised ones as the bundle finds
    // them); null when it has none.
    static std::shared_ptr<UINib> nibWithNameBundle(const std::string &name, const std::shared_ptr<bundle::Bundle> &bundle);
    static std::shared_ptr<UINib> nibWithData(std::vector<uint8_t> data);
    // Its top-level objects, made anew on each call. Throws QFException.
    std::vector<Id> instantiateWithOwnerOptions(const Id &owner, const Id &options) const;

  private:
    std::vector<uint8_t> data_;
};

class UIStoryboard : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(UIStoryboard, QFObject)
    static std::shared_ptr<UIStoryboard> storyboardWithNameBundle(const std::string &name,
                                                                  const std::shared_ptr<bundle::Bundle> &bundle);
    static std::shared_ptr<UIStoryboard> storyboardWithData(std::vector<uint8_t> data);
    // Null when the storyboard names none. Throws QFException.
    std::shared_ptr<UIViewController> instantiateInitialViewController() const;

  private:
    std::vector<uint8_t> data_;
};

// An interface file's bytes as the loader reads them (for tools and tests).
std::vector<uint8_t> archivedNib(const std::vector<std::shared_ptr<UINibObject>> &objects);
std::vector<uint8_t> archivedStoryboard(const std::shared_ptr<UINibObject> &initialViewController);

}  // namespace platform::ui
