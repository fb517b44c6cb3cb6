#pragma once
// A one-line label that shows its texts in turn: each stays for `duration`,
// fades out and the next fades in (`crossFadeDuration` each), and round
// again, while the label is in a window and has at least two texts.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHCrossFadeLabel : public UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(TPHCrossFadeLabel, UILabel)
    Id initWithFrame(CGRect frame);

    bool isInCrossFade() const { return _inCrossFade; }
    void setInCrossFade(bool in) { _inCrossFade = in; }
    Id texts() const { return _texts; }
    void setTexts(const Id &texts);
    float duration() const { return _duration; }
    void setDuration(float seconds) { _duration = seconds; }
    float crossFadeDuration() const { return _crossFadeDuration; }
    void setCrossFadeDuration(float seconds) { _crossFadeDuration = seconds; }
    int32_t currentTextIndex() const { return _currentTextIndex; }
    void setCurrentTextIndex(int32_t index) { _currentTextIndex = index; }

    void didMoveToWindow();
    void _crossFade();

  private:
    bool _inCrossFade = false;
    Id _texts;
    float _duration = 1.4f, _crossFadeDuration = 0.6f;
    int32_t _currentTextIndex = 0;
};

}  // namespace apps
