/*
 * Walks the element tree under a root into reading order, tracks one focused element and drives it
 * by dynamic sends. Listing and focus moves build on a fresh walk each time, so they follow the
 * tree as it is now. Posted notifications also set or clear the focus, through an observer that
 * lives as long as the Inspector. Actions answer false when nothing is focused.
 */
#include "platform/accessibility/inspector.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace platform::accessibility {

using namespace runtime::literals;
using runtime::send;

namespace {

// Guards the fallback activation below, which all Inspectors in the process share.
std::mutex &activationMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
Inspector::DefaultActivation &defaultActivation() {
    static auto *a = new Inspector::DefaultActivation;
    return *a;
}

// Reading order: rows from the top, then left to right; frames whose tops
// are within a point of each other are one row.
bool readsBefore(const CGRect &a, const CGRect &b) {
    if (std::fabs(a.origin.y - b.origin.y) >= 1) return a.origin.y < b.origin.y;
    return a.origin.x < b.origin.x;
}

// A hidden object drops its whole subtree, and an accessibility element is a leaf whose children
// are not visited. The depth limit ends the recursion if the tree loops back on itself.
void collect(const Id &object, std::vector<Id> &out, int depth) {
    if (!object || depth > 64) return;
    if (send<bool>(object, "accessibilityElementsHidden"_sel)) return;
    if (send<bool>(object, "isAccessibilityElement"_sel)) {
        out.push_back(object);
        return;
    }
    std::vector<Id> children;
    // An explicit list is taken in its own order, even when empty; only discovered children are
    // sorted by position.
    if (Id explicitElements = send<Id>(object, "accessibilityElements"_sel)) {
        children = objectsOf(explicitElements);
    } else {
        children = objectsOf(send<Id>(object, "_accessibilitySubelements"_sel));
        // Frames are fetched once per child up front, so the comparator sends nothing and sees
        // fixed values while sorting.
        std::vector<std::pair<CGRect, Id>> framed;
        for (auto &c : children) framed.emplace_back(send<CGRect>(c, "accessibilityFrame"_sel), c);
        std::stable_sort(framed.begin(), framed.end(),
                         [](const auto &a, const auto &b) { return readsBefore(a.first, b.first); });
        children.clear();
        for (auto &[f, c] : framed) children.push_back(c);
    }
    // Searching from the back makes the last modal child win: of A, modal B, modal C and D, only C
    // is walked. The break is required, because the assignment invalidates the iterators.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (send<bool>(*it, "accessibilityViewIsModal"_sel)) {
            children = {*it};
            break;
        }
    }
    for (const Id &c : children) collect(c, out, depth + 1);
}

}  // namespace

void Inspector::setDefaultActivation(DefaultActivation activation) {
    std::lock_guard lock(activationMutex());
    defaultActivation() = std::move(activation);
}

Inspector::Inspector(Id root) : root_(std::move(root)) {
    // The callback captures a bare this, so the destructor has to unregister it.
    observer_ = addNotificationObserver([this](const PostedNotification &n) { onNotification(n); });
}

Inspector::~Inspector() { removeNotificationObserver(observer_); }

void Inspector::onNotification(const PostedNotification &n) {
    switch (n.notification) {
        case ViewSpeakScreenChangedNotification:
            ++screenChanges_;
            // A new screen drops the old focus unless the argument is an element. A layout change
            // keeps the focus in that case.
            focus_ = n.argument && !runtime::cast<runtime::QFString>(n.argument) ? n.argument : nullptr;
            break;
        case ViewSpeakLayoutChangedNotification:
            ++layoutChanges_;
            if (n.argument && !runtime::cast<runtime::QFString>(n.argument)) focus_ = n.argument;
            break;
        case ViewSpeakAnnouncementNotification:
        case ViewSpeakPageScrolledNotification:
            // Only text arguments are recorded; other objects are ignored.
            if (auto text = runtime::cast<runtime::QFString>(n.argument)) announcements_.push_back(text->string());
            break;
        default: break;
    }
}

std::vector<Id> Inspector::walk() const {
    std::vector<Id> out;
    collect(root_, out, 0);
    return out;
}

std::vector<ElementSnapshot> Inspector::elements() const {
    std::vector<ElementSnapshot> out;
    for (const Id &e : walk()) out.push_back(snapshot(e));
    return out;
}

std::vector<std::string> Inspector::spokenElements() const {
    std::vector<std::string> out;
    for (const auto &e : elements()) out.push_back(e.spoken());
    return out;
}

std::optional<ElementSnapshot> Inspector::focused() const {
    if (!focus_) return std::nullopt;
    return snapshot(focus_);
}

bool Inspector::focusFirst() {
    auto all = walk();
    focus_ = all.empty() ? nullptr : all.front();
    return focus_ != nullptr;
}

bool Inspector::moveNext() {
    auto all = walk();
    // Without a focus, moving on starts at the first element. At the end, or when the focused
    // element is no longer in the walk, the focus stays put.
    if (!focus_) return focusFirst();
    auto it = std::find(all.begin(), all.end(), focus_);
    if (it == all.end() || it + 1 == all.end()) return false;
    focus_ = *(it + 1);
    return true;
}

bool Inspector::movePrevious() {
    auto all = walk();
    auto it = std::find(all.begin(), all.end(), focus_);
    // With no focus the search finds nothing, so unlike moveNext this doesn't pick a starting
    // element.
    if (it == all.end() || it == all.begin()) return false;
    focus_ = *(it - 1);
    return true;
}

bool Inspector::focusLabel(const std::string &label) {
    // The first exact match in reading order wins; a miss leaves the focus alone.
    for (const Id &e : walk()) {
        if (send<std::string>(e, "accessibilityLabel"_sel) == label) {
            focus_ = e;
            return true;
        }
    }
    return false;
}

bool Inspector::activate() {
    if (!focus_) return false;
    // Activation may post a notification that changes the focus, so a local reference keeps the
    // fallback on the same element.
    Id element = focus_;
    if (send<bool>(element, "accessibilityActivate"_sel)) return true;
    DefaultActivation fallback;
    {
        std::lock_guard lock(activationMutex());
        // Copied under the lock and called outside it, so the fallback may itself set a new
        // default.
        fallback = defaultActivation();
    }
    return fallback && fallback(element, send<CGPoint>(element, "accessibilityActivationPoint"_sel));
}

bool Inspector::increment() {
    if (!focus_) return false;
    send<void>(focus_, "accessibilityIncrement"_sel);
    return true;
}

bool Inspector::decrement() {
    if (!focus_) return false;
    send<void>(focus_, "accessibilityDecrement"_sel);
    return true;
}

// Offers the action to the focused element, then to each container outward until one accepts. The
// depth limit stops a cycle of containers.
bool Inspector::upTheChain(const std::function<bool(const Id &)> &action) {
    Id at = focus_;
    for (int depth = 0; at && depth < 128; ++depth) {
        if (action(at)) return true;
        at = send<Id>(at, "accessibilityContainer"_sel);
    }
    return false;
}

bool Inspector::scroll(ScrollDirection direction) {
    return upTheChain([direction](const Id &e) { return send<bool(int64_t)>(e, "accessibilityScroll:"_sel, direction); });
}

bool Inspector::escape() {
    return upTheChain([](const Id &e) { return send<bool>(e, "accessibilityPerformEscape"_sel); });
}

bool Inspector::performCustomAction(const std::string &name) {
    if (!focus_) return false;
    for (const Id &a : objectsOf(send<Id>(focus_, "accessibilityCustomActions"_sel)))
        if (send<std::string>(a, "name"_sel) == name) return send<bool>(a, "perform"_sel);
    return false;
}

}  // namespace platform::accessibility
