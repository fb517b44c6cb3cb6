#pragma once
// The watch-face kit's pieces the faces share: the device size, the digital
// time label (blinking separator, pause, optical insets, a time offset),
// the label that shows a text provider, the face strings, tall-script
// languages, the face images, the charging ring, the time-offset manager,
// a time swapped into a placeholder, and the responder retry.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/complication/complication.h"
#include "platform/log/log.h"
#include "platform/ui/ui.h"

namespace platform::facekit {

using ui::CGFloat;
using ui::CGRect;
using ui::Id;
using ui::UIFont;

// The smaller of the two screens runs.
bool TFKDeviceIsCompact();

// The kit's log handles by domain number.
const log::Handle &TFKLogForDomain(uint32_t domain);

// The kit's own strings by key (the comment says what the text is for);
// the key itself when the kit has none.
std::string TFKClockFaceLocalizedString(const std::string &key, const std::string &comment);

// The user's language draws taller than Latin (Thai, the Indic scripts,
// Arabic, …).
bool TFKLanguageIsTallScript();

// A face image by name, drawn by the kit ("BedclockCharging": the charging
// bolt); null for an unknown name.
std::shared_ptr<ui::UIImage> TFKImageNamed(const std::string &name);

// becomeFirstResponder, once more when the first try fails; the answer.
bool tfk_becomeFirstResponder(const Id &responder);

// A time shown ahead of or behind the real one (seconds), as the user set
// it for the faces; a change posts TFKTimeOffsetChangedNotification.
inline constexpr const char *TFKTimeOffsetChangedNotification = "TFKTimeOffsetChangedNotification";
class TFKTimeOffsetManager : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TFKTimeOffsetManager, runtime::QFObject)
    static std::shared_ptr<TFKTimeOffsetManager> sharedManager();
    double timeOffset() const { return offset_; }
    void setTimeOffset(double seconds);

  private:
    double offset_ = 0;
};

// The time as a face shows it (hours and minutes, no designator), with a
// separator that blinks once a second unless paused.
class TFKDigitalTimeLabel : public ui::UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(TFKDigitalTimeLabel, ui::UILabel)
    static std::shared_ptr<TFKDigitalTimeLabel> labelWithOptions(uint64_t options);
    ~TFKDigitalTimeLabel() override;
    double timeOffset() const { return offset_; }
    void setTimeOffset(double seconds);
    bool blinkingPaused() const { return blinkPaused_; }
    void setBlinkingPaused(bool paused);
    // A paused label keeps its text and does not tick (the screen is off);
    // resumed, it takes up the time at once.
    bool paused() const { return paused_; }
    void setPaused(bool paused);
    // The space the glyphs leave inside the label's frame on each side.
    ui::UIEdgeInsets opticalInsets() const;
    // Called when the text's width changes (a new minute, a new font).
    void setResizeHandler(std::function<void()> handler) { resize_ = std::move(handler); }
    void setFont(const std::shared_ptr<UIFont> &f);
    // Takes up the time now (the label does so each minute by itself).
    void updateText();
    std::string _timeText() const;

  private:
    void scheduleTick();
    uint64_t options_ = 0;
    double offset_ = 0;
    bool blinkPaused_ = false, separatorShown_ = true, paused_ = false;
    std::function<void()> resize_;
    std::shared_ptr<ui::QFTimer> tick_;
    mutable double cachedMinute_ = -1;
    mutable std::string cachedLocale_, cachedZone_, cachedText_;
};

// A label that shows a text provider's text, fitted to a maximum width.
class TFKColoringLabel : public ui::UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(TFKColoringLabel, ui::UILabel)
    std::shared_ptr<complication::DSTDateTextProvider> textProvider() const { return provider_; }
    void setTextProvider(const std::shared_ptr<complication::DSTDateTextProvider> &p);
    CGFloat maxWidth() const { return maxWidth_; }
    void setMaxWidth(CGFloat w) { maxWidth_ = w; }
    // The width the text takes, at most maxWidth.
    CGFloat widthForMaxWidth(CGFloat maxWidth) const;

  private:
    std::shared_ptr<complication::DSTDateTextProvider> provider_;
    CGFloat maxWidth_ = 0;
};

// A ring filled to a fraction (0 to 1), as an image of twice the radius.
class TFKRing : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TFKRing, runtime::QFObject)
    Id initWithFillFractionStyleRadiusStrokeWidth(double fraction, int64_t style, CGFloat radius, CGFloat strokeWidth);
    std::shared_ptr<ui::UIImage> ringImage() const;
    double fillFraction() const { return fraction_; }

  private:
    double fraction_ = 0;
    int64_t style_ = 0;
    CGFloat radius_ = 0, stroke_ = 0;
};

// The image flat in one colour (its alpha kept).
std::shared_ptr<ui::UIImage> TFKImageTintedFlat(const std::shared_ptr<ui::UIImage> &image,
                                                const std::shared_ptr<ui::UIColor> &color);

// The text with placeholder swapped for the date's time (hours, minutes and
// designator in the locale's way), all in the base font, the time's digits
// of one width.
std::shared_ptr<ui::QFAttributedString> TFKSwapPlaceholderStringWithTimeStringForDateInStringUsingBaseFont(
    const std::string &placeholder, double date, const std::string &text, const std::shared_ptr<UIFont> &baseFont);

}  // namespace platform::facekit
