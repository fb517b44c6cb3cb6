#pragma once
// The accessibility runtime's elements: the attributes a screen reader reads
// (label, value, hint, traits, frame, activation point, children, hidden,
// modal, identifier, custom actions), the actions it performs (activate,
// increment, decrement, scroll, escape, a custom action), and the
// notifications apps post when what it reads changes.
//
// Every attribute is a method reached by dynamic send ("accessibilityLabel",
// "accessibilityTraits", …), so a bundle that replaces one on a host class is
// what the screen reader hears. The toolkit's views answer them (with
// defaults for its own controls); ViewSpeakElement is an element that is not
// a view. Frames are in screen coordinates.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry/geometry.h"
#include "platform/runtime/runtime.h"

namespace platform::accessibility {

using geometry::CGPoint;
using geometry::CGRect;
using runtime::Id;

using Traits = uint64_t;
inline constexpr Traits ViewSpeakTraitNone = 0;
inline constexpr Traits ViewSpeakTraitButton = 1ull << 0;
inline constexpr Traits ViewSpeakTraitLink = 1ull << 1;
inline constexpr Traits ViewSpeakTraitImage = 1ull << 2;
inline constexpr Traits ViewSpeakTraitSelected = 1ull << 3;
inline constexpr Traits ViewSpeakTraitPlaysSound = 1ull << 4;
inline constexpr Traits ViewSpeakTraitKeyboardKey = 1ull << 5;
inline constexpr Traits ViewSpeakTraitStaticText = 1ull << 6;
inline constexpr Traits ViewSpeakTraitSummaryElement = 1ull << 7;
inline constexpr Traits ViewSpeakTraitNotEnabled = 1ull << 8;
inline constexpr Traits ViewSpeakTraitUpdatesFrequently = 1ull << 9;
inline constexpr Traits ViewSpeakTraitSearchField = 1ull << 10;
inline constexpr Traits ViewSpeakTraitStartsMediaSession = 1ull << 11;
inline constexpr Traits ViewSpeakTraitAdjustable = 1ull << 12;
inline constexpr Traits ViewSpeakTraitAllowsDirectInteraction = 1ull << 13;
inline constexpr Traits ViewSpeakTraitCausesPageTurn = 1ull << 14;
inline constexpr Traits ViewSpeakTraitHeader = 1ull << 16;
inline constexpr Traits ViewSpeakTraitIsEditing = 1ull << 21;
inline constexpr Traits ViewSpeakTraitDeleteKey = 1ull << 22;
inline constexpr Traits ViewSpeakTraitStatusBarElement = 1ull << 25;
inline constexpr Traits ViewSpeakTraitSpacer = 1ull << 26;
inline constexpr Traits ViewSpeakTraitBackButton = 1ull << 27;
inline constexpr Traits ViewSpeakTraitPickerElement = 1ull << 28;
inline constexpr Traits ViewSpeakTraitAlert = 1ull << 29;

// "button|selected"; "" for none.
std::string describeTraits(Traits traits);

// Scroll directions of accessibilityScroll:.
enum ScrollDirection : int64_t {
    kScrollDirectionRight = 1,
    kScrollDirectionLeft = 2,
    kScrollDirectionUp = 3,
    kScrollDirectionDown = 4,
    kScrollDirectionNext = 5,
    kScrollDirectionPrevious = 6,
};

// What host code set on an element; unset members fall back to the
// element's class.
struct Attributes {
    std::optional<std::string> label, value, hint, identifier, language;
    std::optional<Traits> traits;
    std::optional<bool> isElement, elementsHidden, viewIsModal;
    std::optional<CGRect> frame;
    std::optional<CGPoint> activationPoint;
    std::optional<std::vector<Id>> elements;
    std::vector<Id> customActions;
};

// A named action the screen reader offers beside activation. Performing it
// sends the selector to the target with the action; the target answers
// whether it did anything.
class ViewSpeakCustomAction : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ViewSpeakCustomAction, runtime::QFObject)

    Id initWithNameTargetSelector(const std::string &name, const Id &target, const std::string &selector);
    std::string name() const { return name_; }
    Id target() const { return target_.lock(); }
    std::string selectorName() const { return selector_; }
    bool perform();

  private:
    std::string name_;
    std::weak_ptr<runtime::QFObject> target_;
    std::string selector_;
};

// An element that is not a view, made by its container.
class ViewSpeakElement : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ViewSpeakElement, runtime::QFObject)

    Id initWithAccessibilityContainer(const Id &container);
    Id accessibilityContainer() const { return container_.lock(); }
    void setAccessibilityContainer(const Id &container) { container_ = container; }

    bool isAccessibilityElement() const { return attributes_.isElement.value_or(true); }
    void setIsAccessibilityElement(bool value) { attributes_.isElement = value; }
    std::string accessibilityLabel() const { return attributes_.label.value_or(""); }
    void setAccessibilityLabel(const std::string &v) { attributes_.label = v; }
    std::string accessibilityValue() const { return attributes_.value.value_or(""); }
    void setAccessibilityValue(const std::string &v) { attributes_.value = v; }
    std::string accessibilityHint() const { return attributes_.hint.value_or(""); }
    void setAccessibilityHint(const std::string &v) { attributes_.hint = v; }
    std::string accessibilityIdentifier() const { return attributes_.identifier.value_or(""); }
    void setAccessibilityIdentifier(const std::string &v) { attributes_.identifier = v; }
    Traits accessibilityTraits() const { return attributes_.traits.value_or(ViewSpeakTraitNone); }
    void setAccessibilityTraits(Traits t) { attributes_.traits = t; }
    CGRect accessibilityFrame() const { return attributes_.frame.value_or(geometry::CGRectZero); }
    void setAccessibilityFrame(CGRect f) { attributes_.frame = f; }
    CGPoint accessibilityActivationPoint() const;
    void setAccessibilityActivationPoint(CGPoint p) { attributes_.activationPoint = p; }
    Id accessibilityElements() const;
    void setAccessibilityElements(const Id &elements);
    Id accessibilityCustomActions() const;
    void setAccessibilityCustomActions(const Id &actions);
    bool accessibilityElementsHidden() const { return attributes_.elementsHidden.value_or(false); }
    void setAccessibilityElementsHidden(bool v) { attributes_.elementsHidden = v; }
    bool accessibilityViewIsModal() const { return attributes_.viewIsModal.value_or(false); }
    void setAccessibilityViewIsModal(bool v) { attributes_.viewIsModal = v; }

    // Default actions: nothing, so the screen reader falls back to a tap.
    bool accessibilityActivate() { return false; }
    void accessibilityIncrement() {}
    void accessibilityDecrement() {}
    bool accessibilityScroll(int64_t) { return false; }
    bool accessibilityPerformEscape() { return false; }

    std::string description() const override;

  protected:
    Attributes attributes_;
    std::weak_ptr<runtime::QFObject> container_;
};

// One element standing for several (a title and a back button read as one):
// its label joins theirs, its frame covers theirs, and activating it
// activates the first that takes activation.
class ViewSpeakAggregateElement : public ViewSpeakElement {
  public:
    PLATFORM_RUNTIME_CLASS(ViewSpeakAggregateElement, ViewSpeakElement)

    Id initWithAccessibilityContainerRepresentedElements(const Id &container, const Id &elements);
    Id representedElements() const;
    std::string accessibilityLabel() const;
    CGRect accessibilityFrame() const;
    bool accessibilityActivate();

  private:
    std::vector<Id> represented_;
};

// ---- notifications ----

using Notification = uint32_t;
inline constexpr Notification ViewSpeakScreenChangedNotification = 1000;
inline constexpr Notification ViewSpeakLayoutChangedNotification = 1001;
inline constexpr Notification ViewSpeakAnnouncementNotification = 1008;
inline constexpr Notification ViewSpeakPageScrolledNotification = 1009;

struct PostedNotification {
    Notification notification = 0;
    Id argument;  // the element to focus, or the text (QFString) to speak
};

// Posts to every observer, on the posting thread.
void ViewSpeakPostNotification(Notification notification, const Id &argument);
using NotificationObserver = std::function<void(const PostedNotification &)>;
uint64_t addNotificationObserver(NotificationObserver observer);
void removeNotificationObserver(uint64_t token);

// ---- reading attributes by send ----

// What a screen reader reads of one element, each attribute by dynamic send.
struct ElementSnapshot {
    Id object;
    std::string label, value, hint, identifier;
    Traits traits = 0;
    CGRect frame;
    CGPoint activationPoint;
    std::vector<std::string> customActions;

    // "label, value, hint [traits]" without empty parts.
    std::string spoken() const;
};
ElementSnapshot snapshot(const Id &element);

// Helpers for classes that answer the attributes: a string list from an
// array object, an array object from objects.
std::vector<Id> objectsOf(const Id &array);
Id arrayOf(std::vector<Id> objects);

}  // namespace platform::accessibility
