/*
 * Turns archived interface descriptions into live views and view controllers, and writes such
 * descriptions back to bytes. Loading has two stages: a named resource is first read into memory
 * as raw bytes, and decoding waits until something is instantiated. Then the bytes become a tree
 * of UINibObject descriptions, checked field by field as they are decoded, and a Maker walks that
 * tree to build the objects. A missing or unreadable file gives null, while bytes that do not
 * decode or describe something impossible throw an inconsistency exception. Class substitutes are
 * shared by the whole process and are looked up while objects are made, so they must be set before
 * instantiating.
 */
#include "platform/ui/nib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "platform/runtime/boxes.h"

namespace platform::ui {

using runtime::QFArray;
using runtime::QFDictionary;
using runtime::QFString;
using namespace runtime::literals;

PLATFORM_RUNTIME_REGISTER(UIWebView) {}
// The three archived types declare secure coding; UINib and UIStoryboard only hold the encoded
// bytes.
PLATFORM_RUNTIME_REGISTER(UINibObject) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UINibArchive) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UIStoryboardArchive) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(UINib) {}
PLATFORM_RUNTIME_REGISTER(UIStoryboard) {}

namespace {

Id arrayOfObjects(const std::vector<std::shared_ptr<UINibObject>> &objects) {
    return std::make_shared<QFArray>(std::vector<Id>(objects.begin(), objects.end()));
}

// The descriptions in an array field; false when it holds anything else.
bool decodeObjects(archive::QFKeyedUnarchiver &coder, std::string_view key,
                   std::vector<std::shared_ptr<UINibObject>> &into) {
    // Both classes are named because the list covers the array and the elements inside it.
    auto list = runtime::cast<QFArray>(
        coder.decodeObjectOfClassesForKey({QFArray::runtimeClass(), UINibObject::runtimeClass()}, key));
    // Tested before the null check: a null list with no error means the key is absent, which
    // counts as an empty list, while a null with an error is a refusal.
    if (coder.error()) return false;
    into.clear();
    if (!list) return true;
    if (list->count() > kNibMaxObjects) return false;
    for (const auto &item : list->objects()) {
        // The allowed classes would let an array stand inside the array; this cast turns such an
        // element down.
        auto object = runtime::cast<UINibObject>(item);
        if (!object) return false;
        into.push_back(std::move(object));
    }
    return true;
}

}  // namespace

// Optional fields are left out when they hold nothing, and initWithCoder must read each absence
// back as the same empty state. Whether there is a background colour has no key of its own: the
// presence of "red" says it, so the four components are written together.
void UINibObject::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(className_, "class");
    coder.encodeDoubleForKey(frame_.origin.x, "x");
    coder.encodeDoubleForKey(frame_.origin.y, "y");
    coder.encodeDoubleForKey(frame_.size.width, "width");
    coder.encodeDoubleForKey(frame_.size.height, "height");
    if (hasBackgroundColor_) {
        coder.encodeDoubleForKey(red_, "red");
        coder.encodeDoubleForKey(green_, "green");
        coder.encodeDoubleForKey(blue_, "blue");
        coder.encodeDoubleForKey(alpha_, "alpha");
    }
    if (tag_) coder.encodeInt64ForKey(tag_, "tag");
    if (!text_.empty()) coder.encodeStringForKey(text_, "text");
    if (!subviews_.empty()) coder.encodeObjectForKey(arrayOfObjects(subviews_), "subviews");
    if (view_) coder.encodeObjectForKey(view_, "view");
    if (!keyValues_.empty()) {
        QFDictionary::Entries entries;
        // A dictionary holds one value per key, so if keyValues_ lists a key twice the later value
        // is the one written. The order of the list is not kept either.
        for (const auto &[key, value] : keyValues_) entries[key] = std::make_shared<QFString>(value);
        coder.encodeObjectForKey(std::make_shared<QFDictionary>(std::move(entries)), "keyValues");
    }
}

// Returns false to refuse the description. Fields may already have been overwritten by then, so an
// object that failed here must not be used.
bool UINibObject::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto name = coder.decodeStringForKey("class");
    if (!name || name->empty()) return false;
    className_ = *name;
    // Geometry beyond any screen, or not a number, is refused.
    bool sane = true;
    auto coordinate = [&](const char *key) {
        const double v = coder.decodeDoubleForKey(key);
        // Checked as a double, before the cast to CGFloat. Failures collect in sane instead of
        // returning, since a lambda cannot leave the method for its caller.
        sane = sane && std::isfinite(v) && std::fabs(v) <= kNibMaxCoordinate;
        return static_cast<CGFloat>(v);
    };
    // A component must lie in 0 to 1; NaN fails both comparisons and is refused too. The absent
    // value is used only when the key is missing: with "red" alone at 0.5, the colour becomes
    // (0.5, 0, 0, 1), opaque.
    auto component = [&](const char *key, double absent) {
        const double v = coder.containsValueForKey(key) ? coder.decodeDoubleForKey(key) : absent;
        sane = sane && v >= 0 && v <= 1;
        return static_cast<CGFloat>(v);
    };
    frame_ = {{coordinate("x"), coordinate("y")}, {coordinate("width"), coordinate("height")}};
    // Origins may be negative, sizes may not.
    sane = sane && frame_.size.width >= 0 && frame_.size.height >= 0;
    // Only "red" is looked at, so an "alpha" or "green" without it is ignored.
    hasBackgroundColor_ = coder.containsValueForKey("red");
    if (hasBackgroundColor_) {
        red_ = component("red", 0);
        green_ = component("green", 0);
        blue_ = component("blue", 0);
        alpha_ = component("alpha", 1);
    }
    if (!sane) return false;
    tag_ = coder.decodeInt64ForKey("tag");
    text_ = coder.decodeStringForKey("text").value_or("");
    if (!decodeObjects(coder, "subviews", subviews_)) return false;
    view_ = coder.decodeObjectOfClassForKey<UINibObject>("view");
    auto values = runtime::cast<QFDictionary>(
        coder.decodeObjectOfClassesForKey({QFDictionary::runtimeClass(), QFString::runtimeClass()}, "keyValues"));
    // A view or dictionary that failed to decode is null, just like an absent one; the coder's
    // error tells the two apart.
    if (coder.error()) return false;
    keyValues_.clear();
    if (values) {
        for (const auto &[key, value] : values->entries()) {
            auto text = runtime::cast<QFString>(value);
            if (!text) return false;
            keyValues_.emplace_back(key, text->string());
        }
    }
    return true;
}

void UINibArchive::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(arrayOfObjects(objects_), "objects");
}

bool UINibArchive::initWithCoder(archive::QFKeyedUnarchiver &coder) { return decodeObjects(coder, "objects", objects_); }

void UIStoryboardArchive::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeObjectForKey(initialViewController_, "initialViewController");
}

bool UIStoryboardArchive::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    initialViewController_ = coder.decodeObjectOfClassForKey<UINibObject>("initialViewController");
    return !coder.error();
}

// ---- making objects ----

namespace {

// Built on first use, so a substitute can be set even from another file's static initialiser.
std::map<std::string, UINibSubstitute, std::less<>> &substitutes() {
    static std::map<std::string, UINibSubstitute, std::less<>> map;
    return map;
}

// Never returns, and callers rely on it: code after a call may assume the check passed.
[[noreturn]] void inconsistency(std::string reason) {
    throw QFException(kQFInternalInconsistencyException, std::move(reason));
}

// The keys a description may set on an object, beyond its own fields.
void setValueForKey(const Id &object, const std::string &key, const std::string &value) {
    // A label is also a view, so it takes all three keys, while other views take only the two
    // accessibility ones. Any other key throws and ends the whole instantiation.
    auto view = runtime::cast<UIView>(object);
    if (view && key == "accessibilityIdentifier") return view->setAccessibilityIdentifier(value);
    if (view && key == "accessibilityLabel") return view->setAccessibilityLabel(value);
    auto label = runtime::cast<UILabel>(object);
    if (label && key == "text") return label->setText(value);
    throw QFException(kQFUndefinedKeyException,
                      "[" + object->description() + " setValue:forUndefinedKey:]: this class is not key value "
                      "coding-compliant for the key " + key + ".");
}

// Builds the object tree for one instantiation. Its counters run over the whole tree, so each
// instantiation needs a Maker of its own.
class Maker {
  public:
    // Every object passes through here, nested ones included, so both limits hold for the whole
    // tree. A controller with a view holding one label makes 3 objects and reaches depth 3. The
    // depth drops again on return, the count does not, so a description reached twice counts
    // twice. After a throw the depth stays raised, which is harmless only because the Maker is
    // dropped with the exception.
    Id make(const UINibObject &d) {
        if (++made_ > kNibMaxObjects) inconsistency("too many objects in one interface file");
        if (++depth_ > archive::kMaxDepth) inconsistency("objects nested too deep");
        Id object = makeOne(d);
        --depth_;
        return object;
    }

  private:
    Id makeOne(const UINibObject &original) {
        // Kept in a local so that d can refer to it until the object is finished. The substitute's
        // own class name is not looked up again, so it may name the class it replaces without
        // looping; its subviews and view still go through make and can be substituted.
        std::optional<UINibObject> substitute;
        if (auto it = substitutes().find(original.className_); it != substitutes().end()) substitute = it->second(original);
        const UINibObject &d = substitute ? *substitute : original;
        if (d.className_ == "UIViewController") {
            auto controller = ui::make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
            if (d.view_) {
                auto view = runtime::cast<UIView>(make(*d.view_));
                if (!view) inconsistency("a view controller's view is not a view");
                controller->setView(view);
            }
            // A controller takes only its view and key values from the description. As
            // setValueForKey knows keys for views and labels alone, any key value given to a
            // controller throws.
            applyKeyValues(controller, d);
            return controller;
        }
        Class *cls = nullptr;
        // Class names come from the file, so just these are accepted and none is looked up by name
        // in the runtime. The last branch throws, so cls is set below.
        if (d.className_ == "UIView") cls = UIView::runtimeClass();
        else if (d.className_ == "UIWindow") cls = UIWindow::runtimeClass();
        else if (d.className_ == "UILabel") cls = UILabel::runtimeClass();
        else if (d.className_ == "UIWebView") cls = UIWebView::runtimeClass();
        else inconsistency("Could not instantiate class named " + d.className_);
        auto view = ui::make<UIView>(cls, "initWithFrame:"_sel, d.frame_);
        if (!view) inconsistency("Could not instantiate class named " + d.className_);
        fillView(view, d);
        return view;
    }

    void fillView(const std::shared_ptr<UIView> &view, const UINibObject &d) {
        view->setFrame(d.frame_);
        if (d.hasBackgroundColor_)
            view->setBackgroundColor(UIColor::colorWithRedGreenBlueAlpha(d.red_, d.green_, d.blue_, d.alpha_));
        view->setTag(d.tag_);
        // An empty text leaves the label as its initialiser made it.
        if (auto label = runtime::cast<UILabel>(view); label && !d.text_.empty()) label->setText(d.text_);
        for (const auto &sub : d.subviews_) {
            // A description of a UIViewController is made without complaint, then refused here
            // because it is not a view.
            auto subview = runtime::cast<UIView>(make(*sub));
            if (!subview) inconsistency("a subview is not a view");
            view->addSubview(subview);
        }
        // Applied last, so key values win over the fields: a label with text "A" and a key value
        // text "B" ends up showing "B".
        applyKeyValues(view, d);
    }

    void applyKeyValues(const Id &object, const UINibObject &d) {
        for (const auto &[key, value] : d.keyValues_) setValueForKey(object, key, value);
    }

    size_t made_ = 0, depth_ = 0;
};

// Decodes the bytes as a T or throws with the coder's message, so the result is never null. The
// word in what only names the kind of file in that message.
template <class T>
std::shared_ptr<T> decodeRoot(const std::vector<uint8_t> &data, const char *what) {
    platform::Error error;
    auto root = archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<T>(data, &error);
    if (!root) inconsistency(std::string("Could not decode the ") + what + ": " + error.description());
    return root;
}

// The file's bytes; nothing when it is missing, larger than files of its
// kind may be, or unreadable.
std::optional<std::vector<uint8_t>> readInterfaceFile(const std::string &path) {
    if (path.empty()) return std::nullopt;
    // Without waiting: an app's bundle may hold a pipe or a device under the
    // interface's name, and it is no interface file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Asks the open descriptor rather than the path, so the file checked is the one read.
    // Directories are refused here as well.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it gave any bytes; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // Zero is the end of the file and a negative count is a failure, which discards what
            // was read so far. An empty file gives an empty vector, not nullopt.
            if (n < 0) return std::nullopt;
            return data;
        }
        data.insert(data.end(), buffer, buffer + n);
        // Counted on bytes actually read, so a file that grows meanwhile is stopped too, at most
        // one buffer past the limit. A file of exactly kNibMaxFileSize bytes is accepted.
        if (data.size() > kNibMaxFileSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
}

}  // namespace

// Replaces any earlier substitute for the class; an empty function removes it.
void setNibClassSubstitute(const std::string &className, UINibSubstitute substitute) {
    if (substitute) substitutes()[className] = std::move(substitute);
    else substitutes().erase(className);
}

// Null means no bundle, no name or no readable file. Broken contents are not noticed until
// instantiateWithOwnerOptions decodes them.
std::shared_ptr<UINib> UINib::nibWithNameBundle(const std::string &name, const std::shared_ptr<bundle::Bundle> &bundle) {
    if (!bundle || name.empty()) return nullptr;
    auto data = readInterfaceFile(bundle->pathForResourceOfType(name, "nib"));
    return data ? nibWithData(std::move(*data)) : nullptr;
}

std::shared_ptr<UINib> UINib::nibWithData(std::vector<uint8_t> data) {
    auto nib = std::make_shared<UINib>();
    nib->data_ = std::move(data);
    return nib;
}

// The owner and the options are ignored. Every call decodes the bytes afresh, so two calls share
// no objects. If one top-level object fails, the exception leaves and none of the others are
// returned.
std::vector<Id> UINib::instantiateWithOwnerOptions(const Id &, const Id &) const {
    auto archive = decodeRoot<UINibArchive>(data_, "nib");
    Maker maker;
    std::vector<Id> objects;
    for (const auto &object : archive->objects_) objects.push_back(maker.make(*object));
    return objects;
}

std::shared_ptr<UIStoryboard> UIStoryboard::storyboardWithNameBundle(const std::string &name,
                                                                     const std::shared_ptr<bundle::Bundle> &bundle) {
    if (!bundle || name.empty()) return nullptr;
    auto data = readInterfaceFile(bundle->pathForResourceOfType(name, "storyboard"));
    return data ? storyboardWithData(std::move(*data)) : nullptr;
}

std::shared_ptr<UIStoryboard> UIStoryboard::storyboardWithData(std::vector<uint8_t> data) {
    auto storyboard = std::make_shared<UIStoryboard>();
    storyboard->data_ = std::move(data);
    return storyboard;
}

std::shared_ptr<UIViewController> UIStoryboard::instantiateInitialViewController() const {
    auto archive = decodeRoot<UIStoryboardArchive>(data_, "storyboard");
    // A storyboard without an initial controller is valid and gives null, unlike one whose initial
    // object is of another kind, which throws.
    if (!archive->initialViewController_) return nullptr;
    Maker maker;
    auto controller = runtime::cast<UIViewController>(maker.make(*archive->initialViewController_));
    if (!controller) inconsistency("a storyboard's initial view controller is not a view controller");
    return controller;
}

// The inverse of instantiating: the result can be given to nibWithData. When archiving fails the
// vector is empty, with no other sign of the failure.
std::vector<uint8_t> archivedNib(const std::vector<std::shared_ptr<UINibObject>> &objects) {
    auto archive = std::make_shared<UINibArchive>();
    archive->objects_ = objects;
    return archive::QFKeyedArchiver::archivedDataWithRootObject(archive).value_or(std::vector<uint8_t>{});
}

std::vector<uint8_t> archivedStoryboard(const std::shared_ptr<UINibObject> &initialViewController) {
    auto archive = std::make_shared<UIStoryboardArchive>();
    archive->initialViewController_ = initialViewController;
    return archive::QFKeyedArchiver::archivedDataWithRootObject(archive).value_or(std::vector<uint8_t>{});
}

}  // namespace platform::ui
