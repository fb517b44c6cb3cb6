/*
 * Reads an app's property-list files from inside its bundle folder, turns loosely typed entries
 * into colours, booleans, texts and query strings, and makes the controllers that stand for its
 * interfaces. Texts go through the file reader: a string is a key, looked up in one .strings table
 * after another. A controller is made from a dictionary, given an identifier and entered in a
 * mutex-guarded map of weak pointers, from which its destructor takes it out. Its delegate has to
 * be set before loadView, which passes the wanted extension class on once.
 */
#include "platform/appruntime/interface_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/paths/folder_walk.h"
#include "platform/value/plist.h"

namespace platform::appruntime {
namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.appruntime";

// Owns one descriptor, so the reader's early returns leak nothing. A negative number, from a
// failed open, is not closed. Copying is off because two owners would close the same number twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::optional<Value> fail(Error *error, const std::string &what, int code = EINVAL) {
    if (error) *error = Error::make(kErrorDomain, code, what);
    return std::nullopt;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Works on descriptors from the folder down: the parts are checked as text, the folders above the
// file are walked, and type and size are taken from the opened file, so a rename in between cannot
// swap in another one.
std::optional<Value> readInterfaceFileInFolder(const std::string &folder, std::string_view relative, Error *error) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The <= lets a path that ends in a slash yield a last, empty part, which is refused. "a/b"
    // gives "a" at 0 and "b" at 2, then start is 4, past the size of 3; "a/" has an empty part at
    // 2.
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        std::string part(relative.substr(start, slash - start));
        if (part.empty() || part == "." || part == "..") return fail(error, "bad path " + std::string(relative));
        parts.push_back(std::move(part));
        start = slash + 1;
    }
    if (parts.empty()) return fail(error, "empty path");
    auto dir = std::make_unique<Fd>(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir->get() < 0) return fail(error, "cannot open " + folder, errno);
    if (parts.size() > 1) {
        paths::FolderWalk how;
        how.pathOnly = true;
        size_t failedAt = 0;
        // The last part is the file and is left out. Both lists begin alike, so failedAt, an index
        // into folders, also names the right entry of parts.
        const std::vector<std::string> folders(parts.begin(), parts.end() - 1);
        auto next = std::make_unique<Fd>(paths::openFolderPathBelow(dir->get(), folders, how, &failedAt));
        if (next->get() < 0) {
            const int why = errno;
            return fail(error, "cannot open " + parts[failedAt], why);
        }
        dir = std::move(next);
    }
    Fd file(paths::openFileBelow(dir->get(), parts.back(), O_RDONLY));
    if (file.get() < 0) return fail(error, "cannot open " + std::string(relative), errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, std::string(relative) + " is no plain file");
    if (st.st_size > static_cast<off_t>(kMaxInterfaceFileSize))
        return fail(error, std::string(relative) + " is too large", EFBIG);
    Bytes bytes;
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, "cannot read " + std::string(relative), errno);
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        // Checked again while reading, because the file can grow after fstat. Exactly 1048576
        // bytes still pass; at most one buffer more is held before the read is given up.
        if (bytes.size() > kMaxInterfaceFileSize) return fail(error, std::string(relative) + " is too large", EFBIG);
    }
    return plist::parse(bytes, error);
}

const Value *GVInterfaceValueForKey(const Value *item, std::string_view key) {
    if (!item || !item->isDictionary()) return nullptr;
    return item->get(key);
}

std::optional<std::string> GVColorTextFromValue(const Value *value) {
    if (!value) return std::nullopt;
    unsigned rgba[4] = {0, 0, 0, 255};
    if (const std::string *s = value->asString()) {
        // The two lengths allowed keep the loop below to three or four pairs, so neither c nor i +
        // 1 runs past its end.
        if ((s->size() != 7 && s->size() != 9) || (*s)[0] != '#') return std::nullopt;
        for (size_t i = 1, c = 0; i < s->size(); i += 2, ++c) {
            const int hi = hexDigit((*s)[i]), lo = hexDigit((*s)[i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            rgba[c] = static_cast<unsigned>(hi * 16 + lo);
        }
    } else if (value->isDictionary()) {
        const char *keys[] = {"red", "green", "blue", "alpha"};
        for (int c = 0; c < 4; ++c) {
            const Value *v = value->get(keys[c]);
            if (!v) {
                if (c == 3) break;
                return std::nullopt;
            }
            if (!v->isInt() && !v->isReal()) return std::nullopt;
            const double d = v->isReal() ? v->realValue() : static_cast<double>(v->intValue());
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // too.
            if (!(d >= 0 && d <= 1)) return std::nullopt;
            rgba[c] = static_cast<unsigned>(std::lround(d * 255));
        }
    } else {
        return std::nullopt;
    }
    char text[10];
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", rgba[0], rgba[1], rgba[2], rgba[3]);
    return std::string(text);
}

// Texts match exactly, case included: "yes" or "2" gives the fallback, although the integer 2 is
// true.
bool GVBooleanFromValue(const Value *value, bool fallback) {
    if (!value) return fallback;
    if (value->isBool()) return value->boolValue();
    if (value->isInt()) return value->intValue() != 0;
    if (value->isReal()) return value->realValue() != 0;
    if (const std::string *s = value->asString()) {
        if (*s == "YES" || *s == "true" || *s == "1") return true;
        if (*s == "NO" || *s == "false" || *s == "0") return false;
    }
    return fallback;
}

// With the strings file "Main" and the language "de", the order is de.lproj/Main.strings,
// en.lproj, Base.lproj, then Main.strings at the top of the bundle. A table that cannot be read or
// lacks the key passes the search on. Files are read and parsed anew on each call.
std::optional<std::string> GVInterfaceStringFromValue(const Value *value, const std::string &bundleFolder,
                                                      std::string_view stringsFile) {
    if (!value || !value->asString()) return std::nullopt;
    const std::string &key = *value->asString();
    if (stringsFile.empty() || stringsFile.find('/') != std::string_view::npos) return key;
    const std::string file = std::string(stringsFile) + ".strings";
    std::vector<std::string> candidates;
    for (const auto &language : bundle::preferredLanguages())
        if (!language.empty() && language.find('/') == std::string::npos && language != "..")
            candidates.push_back(language + ".lproj/" + file);
    candidates.push_back("en.lproj/" + file);
    candidates.push_back("Base.lproj/" + file);
    candidates.push_back(file);
    for (const auto &relative : candidates) {
        auto table = readInterfaceFileInFolder(bundleFolder, relative);
        if (!table) continue;
        if (const Value *entry = GVInterfaceValueForKey(&*table, key); entry && entry->asString())
            return *entry->asString();
    }
    return key;
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "%" is encoded as well: text that is
// already encoded gets a second layer, "%20" becoming "%2520". "&" and "=" stay, and still
// separate fields in the result.
std::string GVPercentEncodeForURLQuery(std::string_view text) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: a negative char would widen to eight hex digits and not fit enc.
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char enc[4];
            std::snprintf(enc, sizeof enc, "%%%02X", c);
            out += enc;
        }
    }
    return out;
}

std::shared_ptr<GVInterfaceViewController> GVInterfaceViewController::createWithItemDescription(
    const Value &item, const std::string &bundleFolder, const std::string &stringsFile) {
    return createWithItemDescriptionRegistered(item, bundleFolder, stringsFile);
}

namespace {
// Like the map below, allocated once and never freed, so a controller destroyed while the process
// exits still finds both.
std::mutex &liveMutex() {
    static auto *m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<GVInterfaceViewController>> &liveControllers() {
    static auto *m = new std::map<std::string, std::weak_ptr<GVInterfaceViewController>>;
    return *m;
}
}  // namespace

std::shared_ptr<GVInterfaceViewController> GVInterfaceViewController::createWithItemDescriptionRegistered(
    const Value &item, const std::string &bundleFolder, const std::string &stringsFile) {
    if (!item.isDictionary()) return nullptr;
    auto controller = std::make_shared<GVInterfaceViewController>(Private{}, item, bundleFolder, stringsFile);
    // Taken after controller is declared, and so released before it: should the insertion throw,
    // the destructor can take the mutex itself.
    std::lock_guard lock(liveMutex());
    liveControllers()[controller->identifier_] = controller;
    return controller;
}

GVInterfaceViewController::GVInterfaceViewController(Private, Value item, std::string folder, std::string strings)
    : item_(std::move(item)), bundleFolder_(std::move(folder)), stringsFile_(std::move(strings)) {
    // The counter is atomic, so controllers made on several threads get different numbers; the
    // process ID keeps identifiers of different running processes apart, as in
    // "GVInterfaceController-812-1".
    static std::atomic<uint64_t> next{1};
    identifier_ = "GVInterfaceController-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

GVInterfaceViewController::~GVInterfaceViewController() {
    std::lock_guard lock(liveMutex());
    liveControllers().erase(identifier_);
}

std::shared_ptr<GVInterfaceViewController> GVInterfaceViewController::controllerWithIdentifier(
    const std::string &identifier) {
    std::lock_guard lock(liveMutex());
    auto it = liveControllers().find(identifier);
    // lock() gives null for a controller whose last owner has gone but whose destructor is still
    // waiting to remove the entry.
    return it == liveControllers().end() ? nullptr : it->second.lock();
}

void GVInterfaceViewController::loadView() {
    if (viewLoaded_) return;
    // Set before the delegate is looked at: a call without a delegate uses up the one load, and a
    // call back into loadView from the delegate returns at once.
    viewLoaded_ = true;
    auto d = delegate_.lock();
    if (!d) return;
    const Value *cls = GVInterfaceValueForKey(&item_, "controllerClass");
    const Value *properties = GVInterfaceValueForKey(&item_, "properties");
    // Creation is announced before activation, so the owner knows the class when the activation
    // arrives. A missing class goes out as empty text, missing properties as an empty dictionary.
    d->interfaceViewControllerCreateCompanionControllerClassPropertiesInitializationContextID(
        this, cls && cls->asString() ? *cls->asString() : std::string(),
        properties ? *properties : Value::dictionary(), std::string());
    d->interfaceViewControllerWillActivate(this);
}

std::string GVInterfaceViewController::userActivityType() const {
    const Value *t = GVInterfaceValueForKey(&item_, "userActivityType");
    return t && t->asString() ? *t->asString() : std::string();
}

std::array<float, 4> GVInterfaceViewController::contentFrame() const {
    std::array<float, 4> frame{0, 0, 184, 224};
    const Value *f = GVInterfaceValueForKey(&item_, "contentFrame");
    if (!f || !f->asArray() || f->asArray()->size() != 4) return frame;
    // Filled apart from the default, so a bad third number gives the whole default frame and not a
    // mixture of both.
    std::array<float, 4> read{};
    for (size_t i = 0; i < 4; ++i) {
        const Value &n = (*f->asArray())[i];
        if (!n.isNumber()) return frame;
        const double d = n.realValue();
        if (!std::isfinite(d) || std::fabs(d) > 1e6) return frame;
        read[i] = static_cast<float>(d);
    }
    return read;
}

void GVInterfaceViewController::setInterfaceValueForKeyProperty(const Value &value, const std::string &key,
                                                                const std::string &property) {
    values_[{key, property}] = value;
}

// The pointer leads into values_, where a later set of the same pair changes the value in place.
// No lock guards the map, so reads and writes must not overlap.
const Value *GVInterfaceViewController::interfaceValue(const std::string &key, const std::string &property) const {
    auto it = values_.find({key, property});
    return it == values_.end() ? nullptr : &it->second;
}

}  // namespace platform::appruntime
