#pragma once
// The passes UI framework's pass list: the passes of the device's store in
// a scrolling list (read again at each change of the pass set the library
// announces), one card opened over it (with the pass's changes shown, or
// its service mode; closed when its pass leaves the store), and the calls
// the passes app makes of it. What it
// shows reads in the screen dump: a label per pass, and on an open card its
// ID, "Changes" while the change view shows and "Service mode" while the
// service mode does.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/passes/passes.h"
#include "platform/ui/ui.h"

namespace platform::passes {

// The list's scroll view; the harness's scroll test runs on it.
class TTKPassCollectionView : public ui::UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKPassCollectionView, platform::ui::UIScrollView)
    void performScrollTestIterationsDelta(const std::string &name, int64_t iterations, int64_t delta);
};

class TTKPassListViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TTKPassListViewController, platform::ui::UIViewController)
    static constexpr platform::ui::CGFloat kRowHeight = 44;

    // One call of the select methods, as made (tests read them back).
    struct Selection {
        std::optional<std::string> uniqueID;
        bool showDiff = false;
        bool showServiceMode = false;
        bool animated = false;
        bool operator==(const Selection &) const = default;
    };

    ~TTKPassListViewController() override;
    void loadView();
    void viewDidLoad();

    void setActivatingUIAssertion(std::shared_ptr<TTKActivatingUIAssertion> assertion) {
        activatingUIAssertion_ = std::move(assertion);
    }
    const std::shared_ptr<TTKActivatingUIAssertion> &activatingUIAssertion() const { return activatingUIAssertion_; }
    // The library it lists (the shared one unless set before the view loads).
    void setLibrary(std::shared_ptr<TTKLibrary> library) { library_ = std::move(library); }

    // No ID returns to the list.
    void selectCardWithUniqueIDShowDiffAnimated(const std::optional<std::string> &uniqueID, bool showDiff, bool animated);
    void selectCardWithUniqueIDShowDiffShowServiceModeAnimated(const std::optional<std::string> &uniqueID,
                                                               bool showDiff, bool showServiceMode, bool animated);
    std::shared_ptr<TTKPassCollectionView> passCollectionView();
    // Runs work on the main queue once the passes have loaded (at once
    // when they have).
    void performWorkWhenPassesHaveLoaded(std::function<void()> work);

    // What it shows.
    bool passesHaveLoaded() const { return loaded_; }
    const std::vector<PassRecord> &passes() const { return passes_; }
    const std::optional<std::string> &selectedUniqueID() const { return selected_; }
    bool showsChanges() const { return showsChanges_; }
    bool showsServiceMode() const { return showsServiceMode_; }
    // The latest kSelectionsKept calls, oldest first.
    static constexpr size_t kSelectionsKept = 64;
    const std::vector<Selection> &selections() const { return selections_; }

  private:
    void loadPasses();
    // Reads the store again (after a change of the pass set).
    void readPasses();
    // On the library's queue: the store read, then shown on the main queue.
    static void showRead(const std::weak_ptr<TTKPassListViewController> &weak, const TTKLibrary &library);
    void showPasses(std::vector<PassRecord> passes);
    void updateCard();
    void record(Selection selection);

    std::shared_ptr<TTKActivatingUIAssertion> activatingUIAssertion_;
    std::shared_ptr<TTKLibrary> library_;
    std::shared_ptr<TTKPassCollectionView> collection_;
    std::shared_ptr<ui::UIView> card_;
    std::shared_ptr<ui::UILabel> cardTitle_, changes_, serviceMode_;
    std::vector<std::shared_ptr<ui::UILabel>> rows_;
    std::vector<PassRecord> passes_;
    std::vector<std::function<void()>> whenLoaded_;
    std::vector<Selection> selections_;
    std::optional<std::string> selected_;
    bool loaded_ = false, loading_ = false, showsChanges_ = false, showsServiceMode_ = false;
};

// Makes the classes known to the runtime (by name, for the apps' mains).
void registerPassListClasses();

}  // namespace platform::passes
