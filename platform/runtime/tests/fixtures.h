/*
 * Defines small classes that between them cover the kinds of member the runtime handles: numbers,
 * a struct, strings, strong and weak objects, and closures in both directions. The initial values
 * and the arithmetic are part of the contract, as the tests compare against exact results.
 */
#pragma once
// Host classes the runtime tests send to, read and patch.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/runtime.h"

namespace fixtures {

using platform::runtime::QFObject;

struct Rect {
    // Two nested pairs of floats, in the order of the four fields below; a change to the fields
    // needs the same change here.
    static constexpr const char *kRuntimeEncoding = "{CGRect={CGPoint=ff}{CGSize=ff}}";
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect &) const = default;
};

class Label : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Label, platform::runtime::QFObject)
    Label() = default;
    explicit Label(std::string text) : text_(std::move(text)) {}
    std::string text() const { return text_; }

  private:
    std::string text_;
};

class Gauge : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Gauge, platform::runtime::QFObject)

    int level() const { return level_; }
    void setLevel(int level) { level_ = level; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // An animated change counts double: from level 3, a delta of 2 gives 7.
    int64_t adjustByAnimated(int64_t delta, bool animated) {
        level_ += static_cast<int>(animated ? delta * 2 : delta);
        return level_;
    }
    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    Rect insetBy(Rect r, float amount) const {
        return {r.x + amount, r.y + amount, r.width - 2 * amount, r.height - 2 * amount};
    }
    std::string title() const { return title_; }
    std::shared_ptr<Label> label() const { return label_; }
    void setLabel(std::shared_ptr<Label> label) { label_ = std::move(label); }
    // Null has an answer of its own, which lets a test see that an object of the wrong class
    // arrived as null.
    std::string describeLabel(const std::shared_ptr<Label> &label) const {
        return label ? "label:" + label->text() : "none";
    }
    // Runs the completion before returning, so a caller may capture its locals by reference.
    void performWithCompletion(const std::function<void(int)> &completion) const { completion(level_ * 10); }
    // The closure holds a copy of the level, so it outlives the gauge and ignores later changes.
    std::function<int(int)> multiplier() const {
        int level = level_;
        return [level](int x) { return x * level; };
    }
    static std::string kind() { return "gauge"; }
    // Receives the class the message was sent to, so a subclass reports its own name.
    static std::string nameOfClass(platform::runtime::Class *cls) { return cls->name(); }

    void watch(const std::shared_ptr<Label> &label) { weakLabel_ = label; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }

  private:
    // Tests read these defaults as literal values, such as 7 for the level.
    int level_ = 7;
    bool enabled_ = true;
    float scale_ = 1.5f;
    Rect frame_{1, 2, 30, 40};
    std::string title_ = "Gauge";
    std::shared_ptr<Label> label_;
    std::weak_ptr<Label> weakLabel_;
    std::function<void()> action_;
};

// The title method hides Gauge's rather than overriding it, as neither is virtual. A C++ call
// through a Gauge pointer gives "Gauge"; a runtime send gives "Dial".
class DialGauge : public Gauge {
  public:
    PLATFORM_RUNTIME_CLASS(DialGauge, Gauge)
    std::string title() const { return "Dial"; }

  private:
    std::weak_ptr<QFObject> source_;
};

// Not default-constructible: found by name, not instantiable by name.
class Needle : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(Needle, platform::runtime::QFObject)
    explicit Needle(int angle) : angle_(angle) {}
    int angle() const { return angle_; }

  private:
    int angle_;
};

}  // namespace fixtures
