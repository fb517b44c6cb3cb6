/*
 * Implements the elements a screen reader queries, the process-wide list of notification
 * observers, and the snapshot that flattens one element into plain values. The registration blocks
 * bind selector names to C++ methods, and elements are then read by sending those names, so what a
 * class registers under a name is what gets read. The C++ accessors are not virtual, so a direct
 * call skips that dispatch. Observers are added, removed and copied under one mutex, while the
 * elements themselves take no lock.
 */
#include "platform/accessibility/accessibility.h"

#include <mutex>
#include <utility>

#include "platform/base/format.h"

namespace platform::accessibility {

using namespace runtime::literals;
using runtime::QFArray;
using runtime::send;

// Names the known bits in table order, clearing each as it goes, and prints what is left as one
// hex number. For example 0x8009 has bits 0, 3 and 15: the first two give "button|selected", bit
// 15 has no entry, and the result is "button|selected|0x8000".
std::string describeTraits(Traits traits) {
    // A trait missing from this table still shows up, but only inside the trailing hex number.
    static const std::pair<Traits, const char *> kNames[] = {
        {ViewSpeakTraitButton, "button"},
        {ViewSpeakTraitLink, "link"},
        {ViewSpeakTraitImage, "image"},
        {ViewSpeakTraitSelected, "selected"},
        {ViewSpeakTraitPlaysSound, "playsSound"},
        {ViewSpeakTraitKeyboardKey, "keyboardKey"},
        {ViewSpeakTraitStaticText, "staticText"},
        {ViewSpeakTraitSummaryElement, "summary"},
        {ViewSpeakTraitNotEnabled, "notEnabled"},
        {ViewSpeakTraitUpdatesFrequently, "updatesFrequently"},
        {ViewSpeakTraitSearchField, "searchField"},
        {ViewSpeakTraitStartsMediaSession, "startsMediaSession"},
        {ViewSpeakTraitAdjustable, "adjustable"},
        {ViewSpeakTraitAllowsDirectInteraction, "directInteraction"},
        {ViewSpeakTraitCausesPageTurn, "causesPageTurn"},
        {ViewSpeakTraitHeader, "header"},
        {ViewSpeakTraitIsEditing, "isEditing"},
        {ViewSpeakTraitDeleteKey, "deleteKey"},
        {ViewSpeakTraitStatusBarElement, "statusBarElement"},
        {ViewSpeakTraitSpacer, "spacer"},
        {ViewSpeakTraitBackButton, "backButton"},
        {ViewSpeakTraitPickerElement, "pickerElement"},
        {ViewSpeakTraitAlert, "alert"},
    };
    std::string out;
    for (auto [bit, name] : kNames) {
        if (!(traits & bit)) continue;
        if (!out.empty()) out += "|";
        out += name;
        traits &= ~bit;
    }
    if (traits) out += (out.empty() ? "" : "|") + platform::format("0x%llx", (unsigned long long)traits);
    return out;
}

// A wrong type gives an empty list, so callers can loop over the result without checking, but they
// can't tell it from an empty array.
std::vector<Id> objectsOf(const Id &array) {
    if (auto a = runtime::cast<QFArray>(array)) return a->objects();
    return {};
}

// Takes the vector by value: a caller passing a member hands over a copy, so the array object
// never shares storage with the element, though both point at the same objects.
Id arrayOf(std::vector<Id> objects) { return std::make_shared<QFArray>(std::move(objects)); }

// ---- custom actions ----

PLATFORM_RUNTIME_REGISTER(ViewSpeakCustomAction) {
    c.method<&ViewSpeakCustomAction::initWithNameTargetSelector>("initWithName:target:selector:");
    // Name and target are registered with a getter alone; they are set through the initializer.
    c.property<&ViewSpeakCustomAction::name>("name");
    c.property<&ViewSpeakCustomAction::target>("target");
    c.method<&ViewSpeakCustomAction::perform>("perform");
    c.ivar<&ViewSpeakCustomAction::name_>("_name");
}

// The target is held weakly, so the action doesn't keep it alive and its owner must. Returning
// shared_from_this requires that the object is already held by a shared pointer.
Id ViewSpeakCustomAction::initWithNameTargetSelector(const std::string &name, const Id &target,
                                                     const std::string &selector) {
    name_ = name;
    target_ = target;
    selector_ = selector;
    return shared_from_this();
}

bool ViewSpeakCustomAction::perform() {
    // The locked pointer keeps the target alive through the send; a target that is already gone
    // means the action did nothing.
    Id target = target_.lock();
    if (!target) return false;
    // The selector is looked up by name at this moment, and the action passes itself along so one
    // target method can serve several actions.
    return send<bool(Id)>(target, runtime::selector(selector_), shared_from_this());
}

// ---- elements ----

PLATFORM_RUNTIME_REGISTER(ViewSpeakElement) {
    c.method<&ViewSpeakElement::initWithAccessibilityContainer>("initWithAccessibilityContainer:");
    c.property<&ViewSpeakElement::accessibilityContainer, &ViewSpeakElement::setAccessibilityContainer>(
        "accessibilityContainer");
    c.property<&ViewSpeakElement::isAccessibilityElement, &ViewSpeakElement::setIsAccessibilityElement>(
        "isAccessibilityElement");
    c.property<&ViewSpeakElement::accessibilityLabel, &ViewSpeakElement::setAccessibilityLabel>("accessibilityLabel");
    c.property<&ViewSpeakElement::accessibilityValue, &ViewSpeakElement::setAccessibilityValue>("accessibilityValue");
    c.property<&ViewSpeakElement::accessibilityHint, &ViewSpeakElement::setAccessibilityHint>("accessibilityHint");
    c.property<&ViewSpeakElement::accessibilityIdentifier, &ViewSpeakElement::setAccessibilityIdentifier>(
        "accessibilityIdentifier");
    c.property<&ViewSpeakElement::accessibilityTraits, &ViewSpeakElement::setAccessibilityTraits>(
        "accessibilityTraits");
    c.property<&ViewSpeakElement::accessibilityFrame, &ViewSpeakElement::setAccessibilityFrame>("accessibilityFrame");
    c.property<&ViewSpeakElement::accessibilityActivationPoint, &ViewSpeakElement::setAccessibilityActivationPoint>(
        "accessibilityActivationPoint");
    c.property<&ViewSpeakElement::accessibilityElements, &ViewSpeakElement::setAccessibilityElements>(
        "accessibilityElements");
    c.property<&ViewSpeakElement::accessibilityCustomActions, &ViewSpeakElement::setAccessibilityCustomActions>(
        "accessibilityCustomActions");
    c.property<&ViewSpeakElement::accessibilityElementsHidden, &ViewSpeakElement::setAccessibilityElementsHidden>(
        "accessibilityElementsHidden");
    c.property<&ViewSpeakElement::accessibilityViewIsModal, &ViewSpeakElement::setAccessibilityViewIsModal>(
        "accessibilityViewIsModal");
    c.method<&ViewSpeakElement::accessibilityActivate>("accessibilityActivate");
    c.method<&ViewSpeakElement::accessibilityIncrement>("accessibilityIncrement");
    c.method<&ViewSpeakElement::accessibilityDecrement>("accessibilityDecrement");
    c.method<&ViewSpeakElement::accessibilityScroll>("accessibilityScroll:");
    c.method<&ViewSpeakElement::accessibilityPerformEscape>("accessibilityPerformEscape");
    c.ivar<&ViewSpeakElement::container_>("_accessibilityContainer");
}

Id ViewSpeakElement::initWithAccessibilityContainer(const Id &container) {
    container_ = container;
    return shared_from_this();
}

// An explicitly set point wins. Otherwise a frame at (10, 20) sized 100 by 40 gives (60, 40).
CGPoint ViewSpeakElement::accessibilityActivationPoint() const {
    if (attributes_.activationPoint) return *attributes_.activationPoint;
    // The middle of the frame as the element reports it now.
    CGRect f = send<CGRect>(const_cast<ViewSpeakElement *>(this), "accessibilityFrame"_sel);
    return {geometry::CGRectGetMidX(f), geometry::CGRectGetMidY(f)};
}

// Null means no list was ever set, while an empty array means the element explicitly has no
// children; Inspector's tree walk treats the two differently.
Id ViewSpeakElement::accessibilityElements() const {
    return attributes_.elements ? arrayOf(*attributes_.elements) : nullptr;
}
void ViewSpeakElement::setAccessibilityElements(const Id &elements) {
    // Null returns the element to the unset state; a non-null object that isn't an array is stored
    // as an empty list.
    if (elements) attributes_.elements = objectsOf(elements);
    else attributes_.elements.reset();
}
// Unlike the child list, this one has no separate unset state: an empty list reads back as null.
Id ViewSpeakElement::accessibilityCustomActions() const {
    return attributes_.customActions.empty() ? nullptr : arrayOf(attributes_.customActions);
}
void ViewSpeakElement::setAccessibilityCustomActions(const Id &actions) { attributes_.customActions = objectsOf(actions); }

std::string ViewSpeakElement::description() const {
    return platform::format("<%s: %p; label = %s>", objectClass()->name(), static_cast<const void *>(this),
                            accessibilityLabel());
}

// These names repeat ones the base class registers, which is how the versions below are reached by
// send; in C++ they only hide the base methods.
PLATFORM_RUNTIME_REGISTER(ViewSpeakAggregateElement) {
    c.method<&ViewSpeakAggregateElement::initWithAccessibilityContainerRepresentedElements>(
        "initWithAccessibilityContainer:representedElements:");
    c.property<&ViewSpeakAggregateElement::representedElements>("representedElements");
    c.method<&ViewSpeakAggregateElement::accessibilityLabel>("accessibilityLabel");
    c.method<&ViewSpeakAggregateElement::accessibilityFrame>("accessibilityFrame");
    c.method<&ViewSpeakAggregateElement::accessibilityActivate>("accessibilityActivate");
}

// The represented elements are held strongly and the container weakly.
Id ViewSpeakAggregateElement::initWithAccessibilityContainerRepresentedElements(const Id &container,
                                                                               const Id &elements) {
    container_ = container;
    represented_ = objectsOf(elements);
    return shared_from_this();
}

Id ViewSpeakAggregateElement::representedElements() const { return arrayOf(represented_); }

// A label set on the aggregate replaces the joined one, even if it is empty. Otherwise parts
// "Inbox", "" and "Back" give "Inbox, Back", with no stray separator for the empty one.
std::string ViewSpeakAggregateElement::accessibilityLabel() const {
    if (attributes_.label) return *attributes_.label;
    std::string out;
    for (const Id &e : represented_) {
        std::string part = send<std::string>(e, "accessibilityLabel"_sel);
        if (part.empty()) continue;
        if (!out.empty()) out += ", ";
        out += part;
    }
    return out;
}

CGRect ViewSpeakAggregateElement::accessibilityFrame() const {
    if (attributes_.frame) return *attributes_.frame;
    // The null rect is the neutral start for a union; starting from the zero rect would stretch
    // the result to the screen origin. Frames (10, 10, 20, 20) and (40, 10, 20, 20) give (10, 10,
    // 50, 20).
    CGRect out = geometry::CGRectNull;
    for (const Id &e : represented_) out = geometry::CGRectUnion(out, send<CGRect>(e, "accessibilityFrame"_sel));
    // With nothing represented the union is still null, so callers get a plain zero rect instead.
    return geometry::CGRectIsNull(out) ? geometry::CGRectZero : out;
}

// Asks in list order and stops at the first acceptance, so the order given to the initializer
// decides who is activated.
bool ViewSpeakAggregateElement::accessibilityActivate() {
    for (const Id &e : represented_)
        if (send<bool>(e, "accessibilityActivate"_sel)) return true;
    return false;
}

// ---- notifications ----

namespace {

// The mutex guards both the counter and the list. Tokens start at 1, so 0 is not handed out first
// and can stand for no registration. Shared pointers let a post keep a callback alive after its
// entry is erased.
struct Observers {
    std::mutex mutex;
    uint64_t next = 1;
    std::vector<std::pair<uint64_t, std::shared_ptr<NotificationObserver>>> list;
};
Observers &observers() {
    // Never deleted, so objects destroyed at program exit can still unregister.
    static Observers *o = new Observers;
    return *o;
}

}  // namespace

// Copies the list under the lock and calls the observers after releasing it. The mutex isn't
// recursive, so calling them under it would deadlock as soon as one posts, adds or removes. An
// observer added during the round first hears the next post.
void ViewSpeakPostNotification(Notification notification, const Id &argument) {
    std::vector<std::shared_ptr<NotificationObserver>> copy;
    {
        std::lock_guard lock(observers().mutex);
        for (auto &[token, o] : observers().list) copy.push_back(o);
    }
    PostedNotification posted{notification, argument};
    for (auto &o : copy) (*o)(posted);
}

uint64_t addNotificationObserver(NotificationObserver observer) {
    std::lock_guard lock(observers().mutex);
    uint64_t token = observers().next++;
    observers().list.emplace_back(token, std::make_shared<NotificationObserver>(std::move(observer)));
    return token;
}

void removeNotificationObserver(uint64_t token) {
    std::lock_guard lock(observers().mutex);
    auto &l = observers().list;
    // An unknown or already removed token matches nothing and is ignored.
    std::erase_if(l, [token](const auto &p) { return p.first == token; });
}

// ---- snapshots ----

ElementSnapshot snapshot(const Id &element) {
    // Each field is its own send, so a replaced getter is honoured, and the values are as of this
    // call. The strong reference keeps the element alive as long as the snapshot.
    ElementSnapshot s;
    s.object = element;
    s.label = send<std::string>(element, "accessibilityLabel"_sel);
    s.value = send<std::string>(element, "accessibilityValue"_sel);
    s.hint = send<std::string>(element, "accessibilityHint"_sel);
    s.identifier = send<std::string>(element, "accessibilityIdentifier"_sel);
    s.traits = send<Traits>(element, "accessibilityTraits"_sel);
    s.frame = send<CGRect>(element, "accessibilityFrame"_sel);
    s.activationPoint = send<CGPoint>(element, "accessibilityActivationPoint"_sel);
    for (const Id &a : objectsOf(send<Id>(element, "accessibilityCustomActions"_sel)))
        s.customActions.push_back(send<std::string>(a, "name"_sel));
    return s;
}

// Identifier and custom actions are left out. Label "Volume", value "50%" and the adjustable trait
// give "Volume, 50% [adjustable]"; a trait alone gives "[button]" without the leading space.
std::string ElementSnapshot::spoken() const {
    std::string out;
    for (const std::string *part : {&label, &value, &hint}) {
        if (part->empty()) continue;
        if (!out.empty()) out += ", ";
        out += *part;
    }
    std::string t = describeTraits(traits);
    if (!t.empty()) out += (out.empty() ? "[" : " [") + t + "]";
    return out;
}

}  // namespace platform::accessibility
