#pragma once
// A test inspector that reads a screen the way a screen reader does: it
// walks the elements under a root (the application, a window or a view) in
// reading order, keeps a focus that moves element by element and follows the
// screen-changed and layout-changed notifications, and performs the
// focused element's actions.
//
// Reading order: an element's explicit accessibilityElements in their order;
// otherwise its implicit children ("_accessibilitySubelements", which the
// toolkit answers with visible subviews and cells), sorted top to bottom and
// then left to right by frame. An object that is an element is read and not
// entered; one whose elements are hidden is skipped with its children. When
// siblings include a modal element, only the last modal one is read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility/accessibility.h"

namespace platform::accessibility {

class Inspector {
  public:
    explicit Inspector(Id root);
    ~Inspector();
    Inspector(const Inspector &) = delete;
    Inspector &operator=(const Inspector &) = delete;

    // Every element, read afresh.
    std::vector<ElementSnapshot> elements() const;
    std::vector<std::string> spokenElements() const;

    std::optional<ElementSnapshot> focused() const;
    bool focusFirst();
    bool moveNext();
    bool movePrevious();
    // The first element whose label is exactly this.
    bool focusLabel(const std::string &label);

    // Actions of the focused element. Activation sends accessibilityActivate;
    // when the element declines, the default activation taps its activation
    // point. Scrolling and escape go up the container chain until an object
    // takes them.
    bool activate();
    bool increment();
    bool decrement();
    bool scroll(ScrollDirection direction);
    bool escape();
    bool performCustomAction(const std::string &name);

    // Announcements and focus-changing notifications seen since creation.
    const std::vector<std::string> &announcements() const { return announcements_; }
    unsigned screenChanges() const { return screenChanges_; }
    unsigned layoutChanges() const { return layoutChanges_; }

    // What a declined activation does: the toolkit installs a tap at the
    // point. Answers whether anything was tapped.
    using DefaultActivation = std::function<bool(const Id &element, CGPoint point)>;
    static void setDefaultActivation(DefaultActivation activation);

  private:
    std::vector<Id> walk() const;
    void onNotification(const PostedNotification &n);
    bool upTheChain(const std::function<bool(const Id &)> &action);

    Id root_;
    Id focus_;
    uint64_t observer_ = 0;
    std::vector<std::string> announcements_;
    unsigned screenChanges_ = 0, layoutChanges_ = 0;
};

}  // namespace platform::accessibility
