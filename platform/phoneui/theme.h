#pragma once
// The phone UI framework's theme: its own glyphs, drawn once each and
// kept, for the root menu's items, the round call buttons and the grabber;
// and its colours.

#include <memory>
#include <vector>
#include <string>

#include "platform/ui/ui.h"

namespace platform::phoneui {

class TPHTheme {
  public:
    static std::shared_ptr<ui::UIImage> pagePickerRemoteInCallImage();
    static std::shared_ptr<ui::UIImage> pagePickerFavoritesImage();
    static std::shared_ptr<ui::UIImage> pagePickerRecentsImage();
    static std::shared_ptr<ui::UIImage> pagePickerContactsImage();
    static std::shared_ptr<ui::UIImage> pagePickerKeypadImage();
    static std::shared_ptr<ui::UIImage> pagePickerVoicemailImage();
    static std::shared_ptr<ui::UIImage> endCallImage();
    static std::shared_ptr<ui::UIImage> answerCallImage();
    static std::shared_ptr<ui::UIImage> grabberImage();
    // The phone's icons of its alerts' quick and long looks.
    static std::shared_ptr<ui::UIImage> quickLookImage();
    static std::shared_ptr<ui::UIImage> longLookImage();
    // Voicemail playback's glyphs.
    static std::shared_ptr<ui::UIImage> voicemailPlayImage();
    static std::shared_ptr<ui::UIImage> voicemailPauseImage();
    static std::shared_ptr<ui::UIImage> voicemailJumpBackImage();
    static std::shared_ptr<ui::UIImage> voicemailJumpForwardImage();
    static std::shared_ptr<ui::UIImage> voicemailPhoneImage();
    static std::shared_ptr<ui::UIImage> voicemailTrashImage();
    // The phone of the page for users without visual voicemail.
    static std::shared_ptr<ui::UIImage> voicemailNoVisualVoicemailPhoneImage();
    // The keypad's glyphs.
    static std::shared_ptr<ui::UIImage> keypadDeleteGlyphImage();
    // The small mark before a recent call's second line: an arrow out for
    // an outgoing call, a camera for a video call, both for both.
    static std::shared_ptr<ui::UIImage> recentCallGlyphImageForVideoOutgoing(bool video, bool outgoing);
    static std::shared_ptr<ui::UIImage> keypadPlusGlyphImage();
    static std::shared_ptr<ui::UIImage> keypadStarGlyphImage();
    static std::shared_ptr<ui::UIImage> keypadOctothorpeGlyphImage();
    static std::shared_ptr<ui::UIImage> keypadDialGlyphImage();
    static std::shared_ptr<ui::UIFont> systemFontWithWeightOfSize(ui::CGFloat weight, ui::CGFloat size);
    static std::shared_ptr<ui::UIFont> mediumFontOfSize(ui::CGFloat size);
    // The system font of the weight with digits of one width, so counting
    // figures do not jitter.
    static std::shared_ptr<ui::UIFont> fontWithMonospaceDigitsOfSizeWeight(ui::CGFloat size, ui::CGFloat weight);
    // A width and a height constraint holding the view at size, active.
    static std::vector<std::shared_ptr<ui::UILayoutConstraint>> sizeConstraintsOnView(ui::CGSize size,
                                                                                    const std::shared_ptr<ui::UIView> &view);
    static std::shared_ptr<ui::UIColor> systemDarkGreyColor();
    static std::shared_ptr<ui::UIColor> systemLightGreyColor();
    // "m:ss" under an hour, "h:mm:ss" from one.
    static std::string formattedStringForSeconds(double seconds);
};

}  // namespace platform::phoneui
