/*
 * Shows the pass records of a library as rows in a scroll view, with one card laid over them.
 * Loading the view starts the first read; reads run on the library's queue and come back to the
 * main queue, where showPasses replaces the rows, and a change notification starts another read. A
 * card can be selected before the view exists: the selection is kept as state, and updateCard
 * applies it once there are views. The closures hold the controller weakly, so a pending read does
 * not keep it alive.
 */
#include "platform/passes/pass_list_view_controller.h"

#include <algorithm>

#include "platform/log/log.h"
#include "platform/notify/center.h"

namespace platform::passes {

using runtime::send;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

const log::Handle &listLog() {
    // Allocated once and not deleted, so it can still log while other statics are torn down.
    static const log::Handle *h = new log::Handle("com.ovrin.passes", "pass-list");
    return *h;
}

std::shared_ptr<UILabel> label(const std::string &text, CGRect frame, CGFloat size) {
    auto l = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, frame);
    l->setText(text);
    l->setFont(UIFont::systemFontOfSize(size));
    l->setTextColor(UIColor::whiteColor());
    return l;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TTKPassCollectionView) {
    c.method<&TTKPassCollectionView::performScrollTestIterationsDelta>("performScrollTest:iterations:delta:");
}

void TTKPassCollectionView::performScrollTestIterationsDelta(const std::string &name, int64_t iterations,
                                                            int64_t delta) {
    _performScrollTestIterationsDelta(name, iterations, delta);
}

PLATFORM_RUNTIME_REGISTER(TTKPassListViewController) {
    // Registered by selector so that a call by name reaches this class; a new method needs its own
    // entry to be reachable that way.
    c.method<&TTKPassListViewController::loadView>("loadView");
    c.method<&TTKPassListViewController::viewDidLoad>("viewDidLoad");
    c.method<&TTKPassListViewController::passCollectionView>("passCollectionView");
}

void TTKPassListViewController::loadView() {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    auto root = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    root->setBackgroundColor(UIColor::blackColor());
    collection_ = make<TTKPassCollectionView>(TTKPassCollectionView::runtimeClass(), "initWithFrame:"_sel, screen);
    collection_->setAlwaysBounceVertical(true);
    collection_->setAccessibilityIdentifier("pass-list");
    root->addSubview(collection_);
    card_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, screen);
    card_->setBackgroundColor(UIColor::blackColor());
    card_->setAccessibilityIdentifier("card");
    cardTitle_ = label("", {{8, 8}, {screen.size.width - 16, 24}}, 15);
    // These two labels are made here but not added; updateCard puts them on the card while they
    // are to show.
    changes_ = label("Changes", {{8, 40}, {screen.size.width - 16, 20}}, 13);
    serviceMode_ = label("Service mode", {{8, 64}, {screen.size.width - 16, 20}}, 13);
    card_->addSubview(cardTitle_);
    // Added after the list, so the card lies on top of it.
    root->addSubview(card_);
    setView(root);
    // Applies a selection that was made before the view was loaded.
    updateCard();
}

void TTKPassListViewController::viewDidLoad() { loadPasses(); }

std::shared_ptr<TTKPassCollectionView> TTKPassListViewController::passCollectionView() {
    // Asking for the view loads it, which is what makes collection_.
    view();
    return collection_;
}

void TTKPassListViewController::loadPasses() {
    // A repeated call would add a second observer for the same notification.
    if (loaded_ || loading_) return;
    loading_ = true;
    if (!library_) library_ = TTKLibrary::sharedInstance();
    std::weak_ptr<TTKPassListViewController> weak = selfOf(this);
    // A pass added or removed outside shows without a new launch.
    notify::Center::defaultCenter().addObserver(
        std::string(TTKLibraryPassesChangedNotification), library_.get(), dispatch::Queue::main(),
        [weak](const notify::Notification &) {
            if (auto self = weak.lock()) self->readPasses();
        },
        this);
    // The store is read once it is available, on the library's queue; from
    // then on the library announces changes of the pass set.
    std::weak_ptr<TTKLibrary> library = library_;
    library_->performWorkAfterFirstLibraryLoad([weak, library] {
        if (auto l = library.lock()) showRead(weak, *l);
    });
}

void TTKPassListViewController::readPasses() {
    std::weak_ptr<TTKPassListViewController> weak = selfOf(this);
    // The library is held weakly too: a read whose turn comes after the library is gone is
    // dropped.
    std::weak_ptr<TTKLibrary> library = library_;
    library_->queue()->async([weak, library] {
        if (auto l = library.lock()) showRead(weak, *l);
    });
}

// Static and given a weak pointer, so it has no members of the controller at hand on the library's
// queue. A failed read is logged and shown as an empty list, so that work waiting for the load
// still runs.
void TTKPassListViewController::showRead(const std::weak_ptr<TTKPassListViewController> &weak, const TTKLibrary &library) {
    Error error;
    auto read = library.passes(&error);
    if (!read) listLog().error("Cannot read the passes: %@", error);
    dispatch::Queue::main()->async([weak, passes = read.value_or(std::vector<PassRecord>{})]() mutable {
        if (auto self = weak.lock()) self->showPasses(std::move(passes));
    });
}

// The observer was added with this pointer as its token, and the same pointer takes it out.
TTKPassListViewController::~TTKPassListViewController() { notify::Center::defaultCenter().removeObservers(this); }

void TTKPassListViewController::showPasses(std::vector<PassRecord> passes) {
    // The open card of a pass the store no longer holds closes; a card
    // opened for a pass never listed stays (a test card, or one opened
    // before the list loaded).
    auto listed = [&](const std::vector<PassRecord> &in) {
        // Dereferences selected_, so selected_ has to be tested before this is called.
        return std::any_of(in.begin(), in.end(), [&](const PassRecord &p) { return p.uniqueID == *selected_; });
    };
    // Worked out while passes_ still holds the old list. With a card open on B, a change from A
    // and B to A alone closes it.
    const bool cardGone = selected_ && listed(passes_) && !listed(passes);
    passes_ = std::move(passes);
    if (cardGone) {
        listLog().info("The pass of the open card left the store: back to the list");
        selected_.reset();
        showsChanges_ = showsServiceMode_ = false;
        updateCard();
    }
    for (auto &row : rows_) row->removeFromSuperview();
    rows_.clear();
    const CGFloat width = collection_->bounds().size.width;
    // Rows are placed by index: the row at index 3 starts at 3 * 44 = 132, and ten passes make a
    // content height of 440.
    for (size_t i = 0; i < passes_.size(); ++i) {
        auto row = label(passes_[i].localizedDescription, {{8, kRowHeight * static_cast<CGFloat>(i)}, {width - 16, kRowHeight}}, 15);
        row->setAccessibilityIdentifier(passes_[i].uniqueID);
        collection_->addSubview(row);
        rows_.push_back(row);
    }
    collection_->setContentSize({width, kRowHeight * static_cast<CGFloat>(passes_.size())});
    // Passes removed below a list scrolled down: it rests on its last rows.
    collection_->_adjustContentOffsetIfNecessary();
    loaded_ = true;
    loading_ = false;
    listLog().info("Showing %zu passes", passes_.size());
    // Moved out first, with loaded_ already true: work that asks to wait again is then queued on
    // main and does not grow the vector being walked.
    auto work = std::move(whenLoaded_);
    whenLoaded_.clear();
    for (auto &w : work) w();
}

void TTKPassListViewController::performWorkWhenPassesHaveLoaded(std::function<void()> work) {
    if (!work) return;
    // Loading the view starts the read; without it the work could wait for a load nobody began.
    view();
    if (loaded_) {
        // Queued even when the passes are there, so the work does not run inside the caller's own
        // call.
        dispatch::Queue::main()->async(std::move(work));
        return;
    }
    whenLoaded_.push_back(std::move(work));
}

void TTKPassListViewController::selectCardWithUniqueIDShowDiffAnimated(const std::optional<std::string> &uniqueID,
                                                                      bool showDiff, bool animated) {
    record({uniqueID, showDiff, false, animated});
    selected_ = uniqueID;
    // Without an ID there is no card to show changes on, so the flag falls as well.
    showsChanges_ = uniqueID && showDiff;
    showsServiceMode_ = false;
    updateCard();
}

void TTKPassListViewController::selectCardWithUniqueIDShowDiffShowServiceModeAnimated(
    const std::optional<std::string> &uniqueID, bool showDiff, bool showServiceMode, bool animated) {
    // Records the arguments as given: service mode asked for without an ID reads back as true
    // here, while showsServiceMode_ becomes false.
    record({uniqueID, showDiff, showServiceMode, animated});
    selected_ = uniqueID;
    showsChanges_ = uniqueID && showDiff;
    showsServiceMode_ = uniqueID && showServiceMode;
    updateCard();
}

// With 64 kept, the 65th call drops the first.
void TTKPassListViewController::record(Selection selection) {
    // URLs from outside drive these calls: the record keeps the latest only.
    if (selections_.size() >= kSelectionsKept) selections_.erase(selections_.begin());
    selections_.push_back(std::move(selection));
}

void TTKPassListViewController::updateCard() {
    // No views yet; loadView calls this again once they are made.
    if (!card_) return;
    card_->setHidden(!selected_);
    cardTitle_->setText(selected_ ? "Card " + *selected_ : std::string());
    // Shown or left out, so the screen dump holds only what shows.
    for (const auto &[label, shown] : {std::pair{changes_, showsChanges_}, std::pair{serviceMode_, showsServiceMode_}}) {
        // The superview test keeps a repeated update from adding a label that is already on the
        // card.
        if (shown && !label->superview()) card_->addSubview(label);
        if (!shown) label->removeFromSuperview();
    }
    collection_->setHidden(selected_.has_value());
}

void registerPassListClasses() {
    // runtimeClass is called for its effect of making the class known; the value itself is not
    // needed.
    for (auto cls : {TTKPassCollectionView::runtimeClass(), TTKPassListViewController::runtimeClass()}) (void)cls;
}

}  // namespace platform::passes
