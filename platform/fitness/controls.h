#pragma once
// The fitness UI framework's controls: the label that tells its delegate
// each time its text changes, so the delegate may pick a size for it.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace platform::fitness {

using ui::Id;

// Its delegate hears discreteSizingLabelDidChangeText: after every change
// of the text (a text equal to the one shown is no change).
class VUZODiscreteSizingLabel : public ui::UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(VUZODiscreteSizingLabel, ui::UILabel)
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void setText(const std::string &text);

  private:
    std::weak_ptr<runtime::QFObject> delegate_;
};

}  // namespace platform::fitness
