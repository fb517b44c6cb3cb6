/*
 * Solves layout constraints with a single small propagation engine, used both to place a view's
 * subviews and to measure the size that view needs. A Solver snapshots the root and its subviews
 * as items and their active constraints as rows, then fills in unknown positions and sizes until
 * nothing more follows. The horizontal axis is settled before the vertical one, because a label's
 * height depends on its width. A known value is not overwritten during propagation, so the order
 * of the rows decides which of two conflicting constraints holds. A separate parser turns
 * visual-format strings into constraint objects, which it returns without activating them.
 */
#include "platform/ui/auto_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "platform/ui/graphics.h"

namespace platform::ui {

using namespace runtime::literals;
using runtime::send;

namespace {

// The part of an item that an attribute refers to, with the axis taken out. Width and height are
// both Size, so the solver's code is written once and indexed by axis.
enum class Kind { Min, Max, Center, Size, FirstBaseline, LastBaseline, None };

// Gives the index used in the two-element arrays of Item: 0 for horizontal, 1 for vertical.
// Attributes not listed also give 0, but kindOf turns them into None, which neither yields nor
// accepts a value.
int axisOf(int64_t attribute) {
    switch (attribute) {
        case UILayoutAttributeTop: case UILayoutAttributeBottom: case UILayoutAttributeHeight:
        case UILayoutAttributeCenterY: case UILayoutAttributeFirstBaseline: case UILayoutAttributeLastBaseline:
            return 1;
        default: return 0;
    }
}

// Leading is treated as left and trailing as right, whatever the writing direction.
Kind kindOf(int64_t attribute) {
    switch (attribute) {
        case UILayoutAttributeLeft: case UILayoutAttributeLeading: case UILayoutAttributeTop: return Kind::Min;
        case UILayoutAttributeRight: case UILayoutAttributeTrailing: case UILayoutAttributeBottom: return Kind::Max;
        case UILayoutAttributeCenterX: case UILayoutAttributeCenterY: return Kind::Center;
        case UILayoutAttributeWidth: case UILayoutAttributeHeight: return Kind::Size;
        case UILayoutAttributeFirstBaseline: return Kind::FirstBaseline;
        case UILayoutAttributeLastBaseline: return Kind::LastBaseline;
        default: return Kind::None;
    }
}

// What is known so far about one view, in the root's coordinates. An empty optional means not yet
// determined, which is different from zero: assign fills only empty ones.
struct Item {
    std::shared_ptr<UIView> view;
    std::optional<double> pos[2], size[2];
    bool stretches[2] = {false, false};
    // Whether an equality holds its min and its max edge, per axis.
    bool heldAt[2][2] = {{false, false}, {false, false}};
    bool sizedByRoot[2] = {false, false};
    // Baselines from the top and from the bottom (a label's font; others: the edges).
    double ascent = 0, descent = 0;
};

// A constraint as the solver reads it: its items looked up once, as
// indices into the items (-1: none given, -2: not among them).
struct Row {
    int first = -2, second = -1;
    int64_t attribute1 = 0, attribute2 = 0, relation = 0;
    int axis = 0, axis2 = 0;
    Kind kind1 = Kind::None, kind2 = Kind::None;
    double m = 1, k = 0;
    float priority = 1000;
    bool hasSecond() const { return second != -1; }
};

// Works on one view and its direct subviews. The constructor leaves the root's size open: the
// caller either sets it from the bounds or lets fitRoot derive it.
struct Solver {
    UIView &root;
    std::vector<Item> items;  // [0] is the root, at the origin of its bounds
    std::vector<Row> constraints;
    // Must be set before naturalSizes runs. It lets views whose size equals the root's be measured
    // by their content, since the root's size is then the unknown.
    bool fitting = false;

    explicit Solver(UIView &view) : root(view) {
        const auto &subviews = view.subviewList();
        items.reserve(subviews.size() + 1);
        size_t held = 0;
        // Counts inactive constraints as well, so this is an upper bound for the reservation.
        for (const auto &sub : subviews) held += sub->constraints_.size();
        constraints.reserve(held);
        Item &top = items.emplace_back();
        top.view = selfOf(&view);
        top.pos[0] = 0;
        top.pos[1] = 0;
        for (const auto &sub : subviews) {
            Item &item = items.emplace_back();
            item.view = sub;
            if (const auto *label = dynamic_cast<const UILabel *>(sub.get()))
                if (const auto font = label->font()) {
                    item.ascent = font->ascender();
                    item.descent = font->descender();
                }
            // A view that keeps its autoresizing frame enters as four known values. Others can be
            // constrained against it, while reset and applyFrames leave it alone.
            if (sub->translatesAutoresizingMaskIntoConstraints()) {
                CGRect f = sub->frame();
                item.pos[0] = f.origin.x;
                item.pos[1] = f.origin.y;
                item.size[0] = f.size.width;
                item.size[1] = f.size.height;
            }
        }
        // Runs after all items exist, since a constraint may refer to a sibling that comes later
        // in the list.
        for (const auto &sub : subviews)
            for (const auto &c : sub->constraints_)
                if (c->isActive()) {
                    // Copies the constraint's fields, so later changes to the constraint object do
                    // not reach a solver already built.
                    Row &r = constraints.emplace_back();
                    r.first = indexOf([&](const std::shared_ptr<UIView> &v) { return c->isFirstItem(v); });
                    if (c->hasSecondItem())
                        r.second = indexOf([&](const std::shared_ptr<UIView> &v) { return c->isSecondItem(v); });
                    r.attribute1 = c->firstAttribute();
                    r.attribute2 = c->secondAttribute();
                    r.axis = axisOf(r.attribute1);
                    r.axis2 = axisOf(r.attribute2);
                    r.kind1 = kindOf(r.attribute1);
                    r.kind2 = kindOf(r.attribute2);
                    r.m = c->multiplier();
                    r.k = c->constant();
                    r.relation = c->relation();
                    r.priority = c->priority();
                }
        // Where constraints disagree, those met first hold: the higher priorities.
        const auto higher = [](const Row &a, const Row &b) { return a.priority > b.priority; };
        // The stable sort keeps constraints of equal priority in the order they were collected.
        // With width = 80 at 1000 and width = 50 at 750, the 80 is met first and the 50 finds the
        // size already taken.
        if (!std::is_sorted(constraints.begin(), constraints.end(), higher))
            std::stable_sort(constraints.begin(), constraints.end(), higher);
        markStretching();
    }

    // Linear search with the constraint's own identity test. The root is item 0, so a constraint
    // to the superview resolves to 0.
    template <class Is>
    int indexOf(const Is &is) const {
        for (size_t i = 0; i < items.size(); ++i)
            if (is(items[i].view)) return static_cast<int>(i);
        return -2;
    }
    // Gives null for both negative codes. Callers check hasSecond() as well, to tell a constraint
    // without a second item from one whose item lies outside this solver; the latter is skipped.
    Item *itemAt(int index) { return index >= 0 ? &items[static_cast<size_t>(index)] : nullptr; }

    // A view that holds equalities on both edges of an axis spans them.
    void markStretching() {
        for (const Row &c : constraints) {
            // Only equalities count, and only on subviews: 0 is the root and negative indices have
            // no item.
            if (c.relation != 0 || c.first <= 0) continue;
            Item &item = items[static_cast<size_t>(c.first)];
            if (c.kind1 == Kind::Min) item.heldAt[c.axis][0] = true;
            else if (c.kind1 == Kind::Max) item.heldAt[c.axis][1] = true;
            // A size made equal to the root's is the root's, not its own.
            else if (c.kind1 == Kind::Size && c.second == 0 && c.kind2 == Kind::Size && c.axis == c.axis2)
                item.sizedByRoot[c.axis] = true;
        }
        // Stretching needs both edges held on the same axis. Such a view gets no natural size in
        // naturalSizes, which leaves the size open for assign to compute from the two edges.
        for (size_t i = 1; i < items.size(); ++i) {
            Item &item = items[i];
            if (item.view->translatesAutoresizingMaskIntoConstraints()) continue;
            for (int axis = 0; axis < 2; ++axis)
                if (item.heldAt[axis][0] && item.heldAt[axis][1]) item.stretches[axis] = true;
        }
    }

    static std::optional<double> value(const Item &item, int64_t attr) { return value(item, axisOf(attr), kindOf(attr)); }
    // Reads an edge, centre, size or baseline out of pos and size, or nothing while a needed part
    // is unknown. With pos 16 and size 100, Max is 116 and Center is 66.
    static std::optional<double> value(const Item &item, int axis, Kind kind) {
        const auto &pos = item.pos[axis];
        const auto &size = item.size[axis];
        switch (kind) {
            case Kind::Min: return pos;
            case Kind::Max: if (pos && size) return *pos + *size; return std::nullopt;
            case Kind::Center: if (pos && size) return *pos + *size / 2; return std::nullopt;
            case Kind::Size: return size;
            case Kind::FirstBaseline: if (pos) return *pos + item.ascent; return std::nullopt;
            case Kind::LastBaseline: if (pos && size) return *pos + *size + item.descent; return std::nullopt;
            case Kind::None: return std::nullopt;
        }
        return std::nullopt;
    }

    // The inverse of value: solves for the one missing part and returns true only if it stored
    // something. That result drives the loops in propagation, and refusing to overwrite is what
    // makes them settle.
    static bool assign(Item &item, int axis, Kind kind, double target) {
        auto &pos = item.pos[axis];
        auto &size = item.size[axis];
        switch (kind) {
            case Kind::Min: if (!pos) { pos = target; return true; } return false;
            case Kind::Max:
                // With the size known, the far edge fixes the position: edge 300 and size 100 give
                // 200. With only the position known it fixes the size: edge 359 and position 16
                // give 343. With neither, the row waits for a later round.
                if (size && !pos) { pos = target - *size; return true; }
                if (pos && !size) { size = target - *pos; return true; }
                return false;
            // A centre can only yield a position, so the size has to be known first: centre 160
            // and size 100 give 110.
            case Kind::Center: if (size && !pos) { pos = target - *size / 2; return true; } return false;
            case Kind::Size: if (!size) { size = target; return true; } return false;
            case Kind::FirstBaseline: if (!pos) { pos = target - item.ascent; return true; } return false;
            case Kind::LastBaseline: if (size && !pos) { pos = target - *size - item.descent; return true; } return false;
            case Kind::None: return false;
        }
        return false;
    }

    // Propagates the known values of one axis through the equalities, both
    // ways; then a bound that is all that decides a value sets it to the
    // bound, and the equalities go on from there.
    void propagate(int axis) {
        // A bound sets one value at a time, after which the equalities run again, so they get to
        // use that value before another bound is considered. The pass limit caps the work at one
        // more than the number of rows.
        for (size_t pass = 0; pass <= constraints.size(); ++pass) {
            propagateEqualities(axis);
            if (!meetBounds(axis)) return;
        }
    }

    // Looks for the first inequality with one side known and the other open, and treats it as an
    // equality once. Returns true as soon as a value is stored, so that propagate can restart the
    // equalities. Inequalities whose sides are both known are passed over.
    bool meetBounds(int axis) {
        for (const Row &c : constraints) {
            if (c.axis != axis || c.relation == 0) continue;
            Item *first = itemAt(c.first);
            Item *second = itemAt(c.second);
            if (!first || (c.hasSecond() && !second)) continue;
            if (!second) {
                if (!value(*first, c.axis, c.kind1) && assign(*first, c.axis, c.kind1, c.k)) return true;
                continue;
            }
            auto v1 = value(*first, c.axis, c.kind1);
            auto v2 = value(*second, c.axis2, c.kind2);
            if (!v1 && v2 && assign(*first, c.axis, c.kind1, c.m * *v2 + c.k)) return true;
            if (v1 && !v2 && c.m != 0 && assign(*second, c.axis2, c.kind2, (*v1 - c.k) / c.m)) return true;
        }
        return false;
    }

    void propagateEqualities(int axis) {
        // Rows may depend on values set by rows after them, so one sweep is not enough. A chain
        // listed backwards settles about one link per round, and the loop stops early once a sweep
        // changes nothing.
        for (size_t round = 0; round <= constraints.size() + 1; ++round) {
            bool changed = false;
            for (const Row &c : constraints) {
                // A row belongs to the axis of its first attribute, though its second may lie on
                // the other. A width tied to a height is therefore handled in the horizontal run
                // and may fill in the height there.
                if (c.axis != axis || c.relation != 0) continue;
                Item *first = itemAt(c.first);
                if (!first) continue;
                Item *second = itemAt(c.second);
                if (c.hasSecond() && !second) continue;
                const double m = c.m, k = c.k;
                if (!second) {
                    changed |= assign(*first, c.axis, c.kind1, k);
                    continue;
                }
                // Forward, first = m * second + k; then backward, second = (first - k) / m. With m
                // = 1 and k = 8, a second edge at 116 puts the first at 124, and a first at 124
                // puts the second at 116. A zero multiplier cannot be inverted, hence the check.
                if (auto v2 = value(*second, c.axis2, c.kind2)) changed |= assign(*first, c.axis, c.kind1, m * *v2 + k);
                if (auto v1 = value(*first, c.axis, c.kind1); v1 && m != 0)
                    changed |= assign(*second, c.axis2, c.kind2, (*v1 - k) / m);
            }
            if (!changed) return;
        }
    }

    // Seeds the sizes that propagation starts from, in the order explicit size, then content, then
    // clamping by constant bounds. For the vertical axis the widths must already be solved,
    // because labels are measured at them.
    void naturalSizes(int axis) {
        // A size given outright comes before the natural one.
        for (const Row &c : constraints)
            if (!c.hasSecond() && c.relation == 0 && c.axis == axis && c.kind1 == Kind::Size)
                if (Item *item = itemAt(c.first); item && item != &items[0] && !item->size[axis])
                    item->size[axis] = c.k;
        for (size_t i = 1; i < items.size(); ++i) {
            Item &item = items[i];
            // Fitted, the root's size comes from the view's own.
            if (item.size[axis] || item.stretches[axis] || (item.sizedByRoot[axis] && !fitting)) continue;
            if (axis == 0) {
                CGSize natural = send<CGSize>(item.view, "intrinsicContentSize"_sel);
                // A view that reports no positive natural size keeps the size of its current
                // frame.
                item.size[0] = natural.width > 0 ? natural.width : item.view->frame().size.width;
            } else if (dynamic_cast<const UILabel *>(item.view.get())) {
                // A label's height is that of its text at the width it gets.
                CGFloat width = item.size[0] ? static_cast<CGFloat>(*item.size[0]) : item.view->frame().size.width;
                // The large height leaves the text free to wrap to as many lines as the width
                // demands.
                item.size[1] = send<CGSize(CGSize)>(item.view, "sizeThatFits:"_sel, CGSizeMake(width, 100000)).height;
            } else {
                CGSize natural = send<CGSize>(item.view, "intrinsicContentSize"_sel);
                item.size[1] = natural.height > 0 ? natural.height : item.view->frame().size.height;
            }
        }
        // A size bound given outright holds the natural size to it.
        for (const Row &c : constraints)
            if (!c.hasSecond() && c.relation != 0 && c.axis == axis && c.kind1 == Kind::Size)
                if (Item *item = itemAt(c.first); item && item != &items[0] && item->size[axis])
                    item->size[axis] = c.relation > 0 ? std::max<double>(*item->size[axis], c.k)
                                                      : std::min<double>(*item->size[axis], c.k);
    }

    // The root's extent on an axis left open: the largest that any
    // constraint on its far edge asks, with stretching views at their natural size.
    void fitRoot(int axis) {
        propagate(axis);
        // The equalities alone may already give the root's size, for instance through a subview of
        // fixed size tied to it; nothing is estimated then.
        if (items[0].size[axis]) return;
        for (size_t i = 1; i < items.size(); ++i) {
            Item &item = items[i];
            if (item.size[axis]) continue;
            CGSize natural = send<CGSize>(item.view, "intrinsicContentSize"_sel);
            item.size[axis] = std::max<double>(0, axis == 0 ? natural.width : natural.height);
        }
        // Run again so that the sizes just filled in reach positions and far edges.
        propagate(axis);
        double extent = 0;
        bool found = false;
        for (const Row &c : constraints) {
            if (c.axis != axis || !c.hasSecond()) continue;
            Item *first = itemAt(c.first);
            Item *second = itemAt(c.second);
            if (!first || !second || c.m == 0) continue;
            // Only rows that link the root to some other item say anything about its size; the
            // root may stand on either side.
            Item *other = second == &items[0] ? first : first == &items[0] ? second : nullptr;
            if (!other) continue;
            int64_t rootAttr = second == &items[0] ? c.attribute2 : c.attribute1;
            int64_t otherAttr = second == &items[0] ? c.attribute1 : c.attribute2;
            auto v = value(*other, otherAttr);
            if (!v) continue;
            // Solves the row for the root's attribute. A label at 16, 100 wide, with its trailing
            // edge equal to the root's minus 16, ends at 116, so the root needs (116 + 16) / 1 =
            // 132.
            double rootValue = second == &items[0] ? (*v - c.k) / c.m : c.m * *v + c.k;
            // The root starts at 0, so its far edge is also its size and its centre is half of it.
            // Its near edge demands nothing and counts as 0.
            double size = kindOf(rootAttr) == Kind::Max || kindOf(rootAttr) == Kind::Size ? rootValue
                          : kindOf(rootAttr) == Kind::Center                             ? rootValue * 2
                                                                                         : 0;
            extent = found ? std::max(extent, size) : size;
            found = true;
        }
        // With no usable link to the root, the furthest far edge among the placed items decides.
        if (!found)
            for (size_t i = 1; i < items.size(); ++i)
                if (items[i].pos[axis] && items[i].size[axis])
                    extent = std::max(extent, *items[i].pos[axis] + *items[i].size[axis]);
        items[0].size[axis] = std::max(0.0, extent);
    }

    // Forgets the results for the constrained subviews on one axis but keeps the root's size, so
    // that the axis can be solved again with that size as a given.
    void reset(int axis) {
        for (size_t i = 1; i < items.size(); ++i) {
            if (items[i].view->translatesAutoresizingMaskIntoConstraints()) continue;
            items[i].pos[axis].reset();
            items[i].size[axis].reset();
        }
    }

    void solveAxis(int axis) {
        naturalSizes(axis);
        propagate(axis);
    }

    // Writes back only what was determined: an unknown component keeps its value from the current
    // frame. Edges that cross would give a negative size, say 150 - 200 = -50, which becomes 0.
    void applyFrames() {
        for (size_t i = 1; i < items.size(); ++i) {
            Item &item = items[i];
            if (item.view->translatesAutoresizingMaskIntoConstraints()) continue;
            CGRect f = item.view->frame();
            if (item.pos[0]) f.origin.x = static_cast<CGFloat>(*item.pos[0]);
            if (item.size[0]) f.size.width = static_cast<CGFloat>(std::max(0.0, *item.size[0]));
            if (item.pos[1]) f.origin.y = static_cast<CGFloat>(*item.pos[1]);
            if (item.size[1]) f.size.height = static_cast<CGFloat>(std::max(0.0, *item.size[1]));
            // Sent as a message, so a subclass's own setFrame: is the one that runs. A frame that
            // has not changed sends nothing.
            if (!(f == item.view->frame())) send<void(CGRect)>(item.view, "setFrame:"_sel, f);
        }
    }
};

}  // namespace

// The root's size has to be set before solving, since trailing, centre and proportional
// constraints start from it.
void layoutSubviewsWithConstraints(UIView &view) {
    Solver s(view);
    CGRect b = view.bounds();
    s.items[0].size[0] = b.size.width;
    s.items[0].size[1] = b.size.height;
    s.solveAxis(0);
    s.solveAxis(1);
    s.applyFrames();
}

// Measures only; no frame is written. The horizontal axis is solved twice, first with natural
// widths to find the root's width and then with that width fixed, so that labels are measured at
// their final widths for the height.
CGSize systemLayoutSizeFittingSize(UIView &view, CGSize) {
    Solver s(view);
    s.fitting = true;
    s.naturalSizes(0);
    s.fitRoot(0);
    // With the width settled, stretching views take it.
    s.reset(0);
    s.solveAxis(0);
    s.naturalSizes(1);
    s.fitRoot(1);
    return CGSizeMake(static_cast<CGFloat>(*s.items[0].size[0]), static_cast<CGFloat>(*s.items[0].size[1]));
}

namespace {

// A cursor over the format string. It holds references, so the text and the metrics must outlive
// it. A character that does not match leaves the cursor where it is, which lets callers try one
// alternative after another.
struct FormatParser {
    const std::string &text;
    const std::map<std::string, CGFloat> &metrics;
    size_t at = 0;

    bool eat(char ch) {
        if (at < text.size() && text[at] == ch) {
            ++at;
            return true;
        }
        return false;
    }
    // May return an empty string, which callers find in neither map under normal use; length
    // rejects it explicitly.
    std::string name() {
        size_t start = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) ++at;
        return text.substr(start, at - start);
    }
    // A number or a metric's name.
    std::optional<CGFloat> length() {
        // A leading minus is part of the number, so "-(-4)-" is a gap of -4. In "-8-[" strtod
        // stops before the second dash, which connection then consumes.
        if (at < text.size() && (std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.' || text[at] == '-')) {
            const char *begin = text.c_str() + at;
            char *end = nullptr;
            double v = std::strtod(begin, &end);
            if (end == begin) return std::nullopt;
            at += static_cast<size_t>(end - begin);
            return static_cast<CGFloat>(v);
        }
        std::string n = name();
        auto it = metrics.find(n);
        if (n.empty() || it == metrics.end()) return std::nullopt;
        return it->second;
    }
    // Between two items: nothing (0), "-" (8), "-n-" or "-(n)-".
    std::optional<CGFloat> connection() {
        if (!eat('-')) return 0;
        if (at < text.size() && (text[at] == '[' || text[at] == '|')) return 8;
        std::optional<CGFloat> v;
        if (eat('(')) {
            v = length();
            if (!v || !eat(')')) return std::nullopt;
        } else {
            v = length();
        }
        if (!v || !eat('-')) return std::nullopt;
        return v;
    }
};

}  // namespace

// Reads gap and item in turn, tying each view to what came before it. "H:|-16-[a]-[b]|" gives
// a.leading = super.leading + 16, b.leading = a.trailing + 8 and b.trailing = super.trailing - 0.
// An error at any point drops the constraints already collected, so the result is all or nothing.
std::vector<std::shared_ptr<UILayoutConstraint>> constraintsWithVisualFormat(
    const std::string &format, const std::map<std::string, CGFloat> &metrics,
    const std::map<std::string, std::shared_ptr<UIView>> &views) {
    FormatParser p{format, metrics};
    bool vertical = false;
    if (format.rfind("V:", 0) == 0) {
        vertical = true;
        p.at = 2;
    } else if (format.rfind("H:", 0) == 0) {
        p.at = 2;
    }
    const int64_t lead = vertical ? UILayoutAttributeTop : UILayoutAttributeLeading;
    const int64_t trail = vertical ? UILayoutAttributeBottom : UILayoutAttributeTrailing;
    std::vector<std::shared_ptr<UILayoutConstraint>> out;
    std::shared_ptr<UIView> previous;  // null: the superview's edge, or nothing yet
    bool previousIsEdge = p.eat('|');
    while (p.at < format.size()) {
        auto gap = p.connection();
        if (!gap) return {};
        if (p.eat('|')) {
            // The closing bar needs a view before it and must be the last character.
            if (!previous || p.at != format.size()) return {};
            auto super = previous->superview();
            if (!super) return {};
            // The gap is negated because the view's far edge lies inside the superview's: a gap of
            // 16 becomes trailing = super.trailing - 16.
            out.push_back(UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                previous, trail, 0, super, trail, 1, -*gap));
            return out;
        }
        if (!p.eat('[')) return {};
        std::string n = p.name();
        if (!p.eat(']')) return {};
        auto it = views.find(n);
        if (it == views.end() || !it->second) return {};
        auto view = it->second;
        if (previous) {
            out.push_back(UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                view, lead, 0, previous, trail, 1, *gap));
        } else if (previousIsEdge) {
            auto super = view->superview();
            if (!super) return {};
            out.push_back(UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
                view, lead, 0, super, lead, 1, *gap));
        } else if (*gap != 0) {
            return {};
        }
        previous = view;
        previousIsEdge = false;
    }
    // A string with no view in it, such as "|" alone, ends here with an empty result.
    return previous ? out : std::vector<std::shared_ptr<UILayoutConstraint>>{};
}

// Multiplies by the current category's scale at each call, so a result held by a caller does not
// follow a later change of text size. At a scale of 1.5, 10 becomes 15.
CGFloat UIFontMetrics::scaledValueForValue(CGFloat value) const {
    // As the style's preferred font scales it, without making the font.
    if (style_.empty()) return value;
    return value * contentSizeScale(currentContentSizeCategory());
}

CGFloat roundToMainScreenPixels(CGFloat value) { return UIRoundToViewScale(value, nullptr); }

}  // namespace platform::ui
