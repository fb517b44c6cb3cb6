/*
 * Answers questions about messages from three sources: carrier settings, the form of an
 * identifier, and the attachments folder. The setting getters and the MMS part test go through
 * settings(), which keeps one parsed copy under a mutex and reads the domain again when the file's
 * stamp or path changes. The type tests compare against fixed lists, and the phone-number test
 * keeps its parsed answers in a bounded map. Attachment paths go through openInsideAttachments,
 * which checks the text of the path first and then opens it one component at a time.
 */
#include "platform/chatcore/chat_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <phonenumbers/phonenumberutil.h>

#include "platform/keystore/key_bag.h"
#include "platform/paths/file_stamp.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/value.h"

namespace platform::chatcore {

namespace {

using Settings = IMCarrierSettings;

// The settings as the domain's file holds them now.
Settings settings() {
    static std::mutex mutex;
    // Allocated once and never freed, so calls made while the process exits still find them.
    static auto *cached = new Settings;
    static auto *stamp = new paths::FileStamp;
    static auto *path = new std::string;
    std::lock_guard lock(mutex);
    const std::string file = prefs::pathForDomain(kIMCarrierSettingsDomain);
    // The stamp is taken before the values are read. If the file changes in between, the copy is
    // kept under the older stamp and the next call reads again; the other order could keep old
    // values under the new stamp.
    const auto now = paths::FileStamp::ofPath(file);
    if (file == *path && now == *stamp) return *cached;
    // Starts from the defaults, not from the cached copy, so a key removed from the file goes back
    // to its default.
    Settings s;
    const Value::Dictionary all = prefs::copyAll(kIMCarrierSettingsDomain);
    auto get = [&](const char *key) -> const Value * {
        auto it = all.find(key);
        return it == all.end() ? nullptr : &it->second;
    };
    auto flag = [&](const char *key, bool &out) {
        if (const Value *v = get(key); v && v->asBool()) out = *v->asBool();
    };
    // A missing, mistyped or negative value leaves the default: -5 for "MMSMaxSlides" leaves 10,
    // while 0 is taken. IMMMSPartCanBeSent relies on this when it casts the limits to unsigned.
    auto integer = [&](const char *key, int64_t &out) {
        if (const Value *v = get(key); v && v->asInt() && *v->asInt() >= 0) out = *v->asInt();
    };
    auto real = [&](const char *key, double &out) {
        if (const Value *v = get(key); v && v->isNumber() && v->realValue() >= 0) out = v->realValue();
    };
    flag("SMSEnabled", s.smsEnabled);
    flag("SMSFallbackEnabled", s.fallbackEnabled);
    flag("MMSEnabled", s.mmsEnabled);
    flag("MMSRestrictedMode", s.restricted);
    integer("MMSMaxSlides", s.maxSlides);
    integer("MMSMaxMessageBytes", s.maxBytes);
    integer("MMSMaxImageDimension", s.maxImageDimension);
    real("MMSMaxAudioDuration", s.maxAudio);
    real("MMSMaxVideoDuration", s.maxVideo);
    real("ExpiringDuration", s.expiring);
    real("ExpiredDuration", s.expired);
    *cached = s;
    *stamp = now;
    *path = file;
    return s;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Only the identifier is lowered, so list items must be written in lower case. The match is on the
// whole name: a type that conforms through a parent type counts only if it is listed itself.
bool inList(const std::string &uti, std::initializer_list<const char *> list) {
    const std::string u = lower(uti);
    for (const char *item : list)
        if (u == item) return true;
    return false;
}

}  // namespace

IMCarrierSettings IMCopyCarrierSettings() { return settings(); }

bool IMSMSEnabled() { return settings().smsEnabled; }
bool IMSMSFallbackEnabled() { return settings().fallbackEnabled; }
bool IMMMSEnabled() { return settings().mmsEnabled; }
bool IMMMSRestrictedModeEnabled() { return settings().restricted; }
int64_t IMMMSMaximumSlideCount() { return settings().maxSlides; }
int64_t IMMMSMaximumMessageByteCount() { return settings().maxBytes; }
double IMMMSMaximumAudioDurationInSeconds() { return settings().maxAudio; }
double IMMMSMaximumVideoDurationInSeconds() { return settings().maxVideo; }

// Both limits are inclusive. With a bound of 1000, a picture of 1000 by 1000 passes and one of
// 1001 by 10 does not; other types skip the pixel test.
bool IMMMSPartCanBeSent(const std::string &mimeType, uint64_t bytes, uint64_t width, uint64_t height) {
    const Settings s = settings();
    if (bytes > static_cast<uint64_t>(s.maxBytes)) return false;
    if (s.maxImageDimension > 0 && lower(mimeType).rfind("image/", 0) == 0) {
        const auto bound = static_cast<uint64_t>(s.maxImageDimension);
        if (width > bound || height > bound) return false;
    }
    return true;
}

double IMExpiringDuration() { return settings().expiring; }
double IMExpiredDuration() { return settings().expired; }

// The dates are divided by 1e9 to give seconds: a start of 700000000000000000 is second 700000000,
// so 90 seconds later the result is 90. A start ahead of the clock gives a negative result.
double IMTimeSinceMessageStartedExpiring(bool fromMe, int64_t date, int64_t secondTimestamp) {
    const int64_t start = fromMe ? date : secondTimestamp;
    if (start <= 0) return 0;
    return Value::Date::now().secondsSinceReference - static_cast<double>(start) / 1e9;
}

bool IMIsUnderFirstDataProtectionLock() {
    // A negative lock state answers false before the unlock history is asked.
    return keystore::deviceLockState() >= 0 && !keystore::deviceHasBeenUnlockedSinceBoot();
}

bool IMUTITypeConformsToImage(const std::string &uti) {
    return inList(uti, {"public.image", "public.jpeg", "public.png", "public.heic", "public.heif", "public.tiff",
                        "com.compuserve.gif", "com.microsoft.bmp", "org.webmproject.webp", "public.camera-raw-image"});
}

bool IMUTITypeConformsToAudio(const std::string &uti) {
    return inList(uti, {"public.audio", "public.mp3", "public.aiff-audio", "public.aifc-audio",
                        "com.microsoft.waveform-audio", "public.mpeg-4-audio", "com.ovrin.m4a-audio",
                        "com.ovrin.coreaudio-format", "org.3gpp.adaptive-multi-rate-audio", "public.ulaw-audio"});
}

bool IMUTITypeConformsToAudiovisualContent(const std::string &uti) {
    return inList(uti, {"public.audiovisual-content", "public.movie", "public.video", "public.mpeg-4",
                        "public.mpeg", "public.3gpp", "public.3gpp2", "public.avi", "com.ovrin.quicktime-movie",
                        "com.ovrin.m4v-video"});
}

bool IMUTITypeConformsToVCard(const std::string &uti) { return inList(uti, {"public.vcard"}); }

bool IMStringIsPhoneNumber(const std::string &handleID) {
    std::string text = handleID;
    // Both schemes are four characters long, hence the fixed cut, and "TEL:" counts as well. The
    // map below is keyed by what remains, so a number with and without its scheme shares one
    // entry.
    for (const char *scheme : {"tel:", "sms:"})
        if (lower(text).rfind(scheme, 0) == 0) text = text.substr(4);
    if (text.empty() || text.size() > 64) return false;
    for (unsigned char c : text)
        if (std::isalpha(c) || c == '@') return false;
    // The usual handle form, "+" and 7 to 15 digits, needs no parse.
    if (text[0] == '+' && text.size() >= 8 && text.size() <= 16 &&
        std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return true;
    static std::mutex mutex;
    static auto *known = new std::unordered_map<std::string, bool>;
    {
        // The lock is not held during the parse. Two threads may then parse the same text, but
        // they reach the same answer and the second emplace changes nothing.
        std::lock_guard lock(mutex);
        if (auto it = known->find(text); it != known->end()) return it->second;
    }
    using i18n::phonenumbers::PhoneNumberUtil;
    const PhoneNumberUtil &util = *PhoneNumberUtil::GetInstance();
    i18n::phonenumbers::PhoneNumber number;
    // "US" is the region assumed for numbers without a country code, so "(555) 123-0000" is read
    // as a ten-digit US number. IsPossibleNumber judges by length, not by whether the number is in
    // use.
    const bool phone = util.Parse(text, "US", &number) == PhoneNumberUtil::NO_PARSING_ERROR && util.IsPossibleNumber(number);
    std::lock_guard lock(mutex);
    // A full map is emptied whole, which bounds memory without tracking age; dropped answers are
    // parsed again when asked for.
    if (known->size() >= 4096) known->clear();
    known->emplace(text, phone);
    return phone;
}

namespace {

// Walks from the attachments folder down the path's components, opening
// each without following a link; the last is a plain file or a folder.
int openInsideAttachments(const std::string &devicePath, bool folderWanted) {
    std::string path = devicePath;
    // Dropping only the "~" keeps the slash: "~/Library/a" becomes "/var/mobile/Library/a".
    if (path.rfind("~/", 0) == 0) path = "/var/mobile" + path.substr(1);
    while (folderWanted && path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string folder = kIMAttachmentsFolder;
    const bool isFolderItself = folderWanted && path == folder;
    // The size test comes first, so that path[folder.size()] exists and something follows it. The
    // slash test turns away a sibling such as "Attachments2/x", which shares the prefix.
    if (!isFolderItself && (path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
                            path[folder.size()] != '/')) {
        errno = EACCES;
        return -1;
    }
    std::vector<std::string> parts;
    // The bound includes path.size(), so a trailing slash yields a last empty part: "a/b/" gives
    // "a", "b" and "", and is refused below.
    for (size_t at = folder.size() + 1; !isFolderItself && at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    for (const auto &part : parts)
        if (part.empty() || part == "." || part == "..") {
            errno = EACCES;
            return -1;
        }
    // Links on the way to the attachments folder itself are followed; below it, none are.
    int fd = ::open(paths::resolve(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        // O_NOFOLLOW covers only the last component of a path, which is why each openat gets a
        // single part. O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the
        // fstat below then refuses it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last && !folderWanted ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(fd, parts[i].c_str(), flags);
        // close may change errno, and the caller needs the one from openat.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
    }
    if (fd < 0) return -1;
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer is about the very file that is
    // returned.
    if (::fstat(fd, &st) != 0 || (folderWanted ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

int IMOpenAttachmentFile(const std::string &devicePath) { return openInsideAttachments(devicePath, false); }
int IMOpenAttachmentFolder(const std::string &devicePath) { return openInsideAttachments(devicePath, true); }

std::optional<uint64_t> IMAttachmentFileSize(const std::string &devicePath) {
    const int fd = IMOpenAttachmentFile(devicePath);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace platform::chatcore
