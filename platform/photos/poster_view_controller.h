#pragma once
// The wrist photos framework's album screen: the synced photos as a grid of
// cells in a zooming scroll view, the sync's activity indicator over it
// (shown while a sync runs, unless hidden by hand), and the operations the
// photos app and the platform's performance tests drive.
//
// The zoom tests call the scroll view's _performZoomTest:iterations:minScale:maxScale:,
// which the app supplies; without it they fail at once.

#include <memory>
#include <string>

#include "platform/photos/locket.h"
#include "platform/ui/ui.h"

namespace platform::photos {

using ui::CGRect;

// Cells of the grid: columns across, square.
inline constexpr int64_t kGridColumns = 4;
// Cells made at most; the grid keeps its full height beyond them.
inline constexpr int64_t kGridCellLimit = 400;
inline constexpr ui::CGFloat kGridMaximumZoomScale = 4;
inline constexpr ui::CGFloat kGridZoomTestMaxScale = 2;

class TPTOGridCell : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOGridCell, ui::UIView)
};

// The photo grid: one cell per photo of its reader, row by row.
class TPTOGridView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOGridView, ui::UIView)
    std::shared_ptr<TPTOLocketReader> reader() const { return reader_; }
    // Lays the cells out for the reader across the width.
    void showReaderWidth(const std::shared_ptr<TPTOLocketReader> &reader, ui::CGFloat width);

  private:
    std::shared_ptr<TPTOLocketReader> reader_;
};

class TPTOPosterViewController : public ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TPTOPosterViewController, ui::UIViewController)
    ~TPTOPosterViewController() override;
    Id init();
    void loadView();
    bool prefersStatusBarHidden() const { return true; }

    std::shared_ptr<ui::UIScrollView> scrollView();
    std::shared_ptr<TPTOGridView> gridView();
    std::shared_ptr<ui::UIActivityIndicatorView> syncActivityIndicator();

    // Shows the locket as it is now, laid out before it returns.
    void _displaySynchronously();
    int64_t _synchronousDisplays() const { return synchronousDisplays_; }
    // Back to the whole grid: least zoom, top of the album.
    void _revealFullGrid();
    void _setSyncActivityIndicatorHidden(bool hidden);

    // The performance tests, each reporting to the application.
    void _performGridScrollTestIterations(const std::string &name, int64_t iterations);
    void _performGridZoomTestIterations(const std::string &name, int64_t iterations);
    void _performGridOneUpZoomTestIterations(const std::string &name, int64_t iterations);
    void _performOneUpScrollTestIterations(const std::string &name, int64_t iterations);

    void locketDidChange(const Id &notification);
    void syncStatusChanged(const Id &notification);

  private:
    void zoomTest(const std::string &name, int64_t iterations, ui::CGFloat minScale, ui::CGFloat maxScale);
    void scrollTest(const std::string &name, int64_t iterations);
    std::shared_ptr<ui::UIScrollView> scroll_;
    std::shared_ptr<TPTOGridView> grid_;
    std::shared_ptr<ui::UIActivityIndicatorView> indicator_;
    int64_t synchronousDisplays_ = 0;
};

}  // namespace platform::photos
