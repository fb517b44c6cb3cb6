/*
 * Implements the state behind the speech objects and the helpers a speech service calls. A service
 * reports progress to a request, which copies its observer under a lock and calls the copy after
 * the lock is released. The asset manager holds one mutex over its assets and resources and
 * searches them in order of insertion, so the first match wins. Speech threads put a run loop
 * source into a process-wide list of weak pointers, and the terminate call signals those still
 * alive.
 */
#include "platform/speech/speech_framework.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include "platform/dispatch/runloop.h"
#include "platform/paths/paths.h"

namespace platform::speech {
namespace {

// Built-in voices, one folder per language code.
constexpr const char *kBuiltInVoicesFolder = "/System/Library/Speech/Voices";

std::atomic<uint32_t> gLogOptions{0};

// Holds the sources weakly: the owning TTSThreadRegistrySource decides how long a source lives,
// and an entry may expire at any time. The mutex guards the vector.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<dispatch::RunLoopSource>> sources;
};
// Allocated once and not freed, so a thread still running while statics are destroyed at exit can
// still take the mutex.
Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TTSSpeechVoice) { c.conformsTo(archive::kSecureCodingProtocol); }
PLATFORM_RUNTIME_REGISTER(TTSSpeechChannel) {}
PLATFORM_RUNTIME_REGISTER(TTSSpeechRequest) {}
PLATFORM_RUNTIME_REGISTER(TTSAttributedString) {}
PLATFORM_RUNTIME_REGISTER(TTSVoiceAsset) {}
PLATFORM_RUNTIME_REGISTER(TTSVoiceResourceAsset) {}

std::string TTSSpeechVoice::description() const {
    return "<TTSSpeechVoice " + name.value_or("(no name)") + " " + identifier.value_or("(no identifier)") + " " +
           language.value_or("(no language)") + ">";
}

// Unset strings write no key, while the numbers and the flag are written even at their defaults.
// The keys must match those in initWithCoder. The service link is not archived.
void TTSSpeechVoice::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    if (name) coder.encodeStringForKey(*name, "name");
    if (identifier) coder.encodeStringForKey(*identifier, "identifier");
    if (language) coder.encodeStringForKey(*language, "language");
    coder.encodeInt64ForKey(gender, "gender");
    coder.encodeInt64ForKey(footprint, "footprint");
    coder.encodeBoolForKey(canBeDownloaded, "canBeDownloaded");
    if (nonCombinedVoiceIdentifier) coder.encodeStringForKey(*nonCombinedVoiceIdentifier, "nonCombinedVoiceIdentifier");
}

// Fields are assigned before the coder's error is looked at, so after a false return the voice may
// be partly filled.
bool TTSSpeechVoice::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    name = coder.decodeStringForKey("name");
    identifier = coder.decodeStringForKey("identifier");
    language = coder.decodeStringForKey("language");
    gender = coder.decodeInt64ForKey("gender");
    footprint = coder.decodeInt64ForKey("footprint");
    canBeDownloaded = coder.decodeBoolForKey("canBeDownloaded");
    nonCombinedVoiceIdentifier = coder.decodeStringForKey("nonCombinedVoiceIdentifier");
    return !coder.error();
}

// Works in two passes: the first checks the runs and flags each marked unit, the second copies the
// text and puts a bracket wherever the flag changes. Flags per unit are what merge overlapping and
// touching runs.
std::optional<std::u16string> TTSCreateStringByBracketingAttributeWithString(const TTSAttributedString &text,
                                                                            const std::string &attribute,
                                                                            const std::u16string &bracket,
                                                                            std::vector<int64_t> *bracketsAt) {
    const auto size = static_cast<int64_t>(text.string.size());
    std::vector<bool> marked(text.string.size(), false);
    for (const auto &run : text.runs) {
        const auto &r = run.range;
        // Compares the length with the room left instead of adding location and length, which
        // could overflow. With 5 units, location 3 and length 3 fails as 3 > 2, while location 5
        // with length 0 passes. The check comes before the attribute test, so a bad run without
        // the attribute also yields none.
        if (r.location < 0 || r.length < 0 || r.location > size || r.length > size - r.location) return std::nullopt;
        if (!run.attributes.count(attribute)) continue;
        std::fill(marked.begin() + r.location, marked.begin() + r.location + r.length, true);
    }
    std::u16string out;
    out.reserve(text.string.size());
    if (bracketsAt) bracketsAt->clear();
    // Records the position before appending, so it is the index of the bracket's first unit in the
    // result, counting the brackets already put in.
    auto put = [&] {
        if (bracketsAt) bracketsAt->push_back(static_cast<int64_t>(out.size()));
        out += bracket;
    };
    for (size_t i = 0; i < text.string.size(); ++i) {
        // A stretch opens where the previous unit is unmarked and closes where the next one is; a
        // single marked unit does both. For "abcd" with units 1 and 2 marked and "|" as bracket,
        // the result is "a|bc|d" and the positions are 1 and 4.
        if (marked[i] && (i == 0 || !marked[i - 1])) put();
        out += text.string[i];
        if (marked[i] && (i + 1 == text.string.size() || !marked[i + 1])) put();
    }
    return out;
}

std::shared_ptr<TTSSpeechChannel> TTSSpeechChannel::initWithVoice(std::shared_ptr<TTSSpeechVoice> voice) {
    auto channel = std::make_shared<TTSSpeechChannel>();
    channel->voice = std::move(voice);
    return channel;
}

std::shared_ptr<TTSSpeechRequest> TTSSpeechRequest::initWithSpeechChannel(std::shared_ptr<TTSSpeechChannel> channel) {
    auto request = std::make_shared<TTSSpeechRequest>();
    request->speechChannel = std::move(channel);
    return request;
}

std::string TTSSpeechRequest::description() const {
    // The text stays out: requests are logged.
    return "<TTSSpeechRequest " + std::to_string(reinterpret_cast<uintptr_t>(this)) + " " +
           std::to_string(text ? text->size() : 0) + " units>";
}

// An observer with no functions set detaches the owner, since the callbacks below test their
// function before calling it.
void TTSSpeechRequest::setObserver(TTSSpeechRequestObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Returning a copy lets a callback call setObserver on the same request without deadlock. It also
// means that a callback whose copy was taken just before a change can still run after it.
TTSSpeechRequestObserver TTSSpeechRequest::observer() {
    std::lock_guard lock(mutex_);
    return observer_;
}

void TTSSpeechRequest::speechRequestDidStartForService(const Id &) {
    if (auto o = observer(); o.didStart) o.didStart();
}
void TTSSpeechRequest::speechRequestMarkDidStartForRangeForService(int64_t mark, TTSRange range, const Id &) {
    if (auto o = observer(); o.mark) o.mark(mark, range);
}
void TTSSpeechRequest::speechRequestDidPauseForService(const Id &) {
    if (auto o = observer(); o.didPause) o.didPause();
}
void TTSSpeechRequest::speechRequestDidContinueForService(const Id &) {
    if (auto o = observer(); o.didContinue) o.didContinue();
}
void TTSSpeechRequest::speechRequestDidStopWithSuccessPhonemesSpokenForServiceError(
    bool success, const std::optional<std::string> &phonemes, const Id &, const std::optional<Error> &error) {
    if (auto o = observer(); o.didStop) o.didStop(success, phonemes, error);
}

std::string TTSVoiceAsset::description() const {
    return "<TTSVoiceAsset " + name.value_or("(no name)") + " footprint " + std::to_string(footprint) + ">";
}

TTSVoiceAssetManager &TTSVoiceAssetManager::sharedInstance() {
    static auto *manager = new TTSVoiceAssetManager;
    return *manager;
}

// The local-only switch has no effect, and assets that are not installed are listed too. An empty
// language matches any asset of the voice type.
void TTSVoiceAssetManager::getCustomVoiceAssetsLocalOnlyLanguageVoiceTypeReply(
    bool, const std::string &language, int64_t voiceType,
    const std::function<void(const std::vector<std::shared_ptr<TTSVoiceAsset>> &)> &reply) {
    std::vector<std::shared_ptr<TTSVoiceAsset>> found;
    {
        std::lock_guard lock(mutex_);
        for (const auto &i : assets_)
            if (i.asset->voiceType == voiceType &&
                (language.empty() || std::find(i.asset->languages.begin(), i.asset->languages.end(), language) !=
                                         i.asset->languages.end()))
                found.push_back(i.asset);
    }
    // Called after the lock is released, so the reply may call back into the manager.
    if (reply) reply(found);
}

// Voice type and footprint must match exactly, gender 0 accepts any gender, and a missing voice
// name accepts any name. Unlike in the listing above, an empty language is no wildcard. When
// nothing matches, outAsset is left untouched.
std::optional<std::string> TTSVoiceAssetManager::resourcePathForLanguageGenderFootprintVoiceNameVoiceTypeOutAsset(
    const std::string &language, int64_t gender, int64_t footprint, const std::optional<std::string> &voiceName,
    int64_t voiceType, std::shared_ptr<TTSVoiceAsset> *outAsset) {
    std::lock_guard lock(mutex_);
    for (const auto &i : assets_) {
        const auto &a = *i.asset;
        if (!a.isInstalled || i.folder.empty() || a.voiceType != voiceType || a.footprint != footprint) continue;
        if (gender && a.gender != gender) continue;
        // Compares two optionals, so an asset without a name does not match a requested name.
        if (voiceName && a.name != voiceName) continue;
        if (std::find(a.languages.begin(), a.languages.end(), language) == a.languages.end()) continue;
        if (outAsset) *outAsset = i.asset;
        return i.folder;
    }
    return std::nullopt;
}

std::shared_ptr<TTSVoiceResourceAsset> TTSVoiceAssetManager::voiceResourceAssetForLanguageLocalOnly(
    const std::string &language, bool) {
    std::lock_guard lock(mutex_);
    for (const auto &[lang, asset] : resources_)
        if (lang == language) return asset;
    return nullptr;
}

void TTSVoiceAssetManager::addAsset(std::shared_ptr<TTSVoiceAsset> asset, std::string folder) {
    std::lock_guard lock(mutex_);
    assets_.push_back({std::move(asset), std::move(folder), false});
}

// The old catalogue entries go and the new ones come under one lock, so a lookup sees either the
// old set or the new one. Null assets are dropped because the lookups dereference the pointer.
void TTSVoiceAssetManager::setCatalogAssets(std::vector<std::pair<std::shared_ptr<TTSVoiceAsset>, std::string>> assets) {
    std::lock_guard lock(mutex_);
    std::erase_if(assets_, [](const Installed &i) { return i.fromCatalog; });
    for (auto &[asset, folder] : assets)
        if (asset) assets_.push_back({std::move(asset), std::move(folder), true});
}

void TTSVoiceAssetManager::addResourceAsset(std::string language, std::shared_ptr<TTSVoiceResourceAsset> asset) {
    std::lock_guard lock(mutex_);
    resources_.emplace_back(std::move(language), std::move(asset));
}

void TTSVoiceAssetManager::removeAll() {
    std::lock_guard lock(mutex_);
    assets_.clear();
    resources_.clear();
}

std::string TTSBuiltInSpeechResourcesDirectory() { return paths::resolve(kBuiltInVoicesFolder); }

// Tries the full code first, then the part before the first hyphen: "en-GB" looks for "en-GB" and
// then "en", and the returned code tells which was found. The footprint plays no part.
std::optional<TTSBuiltInResourceDirectory> TTSGetLocalizedBuiltInResourceDirectory(const std::string &language,
                                                                                   int64_t) {
    // The code becomes a path component below, so a slash or ".." would lead out of the voices
    // folder.
    if (language.empty() || language.find('/') != std::string::npos || language.find("..") != std::string::npos)
        return std::nullopt;
    std::error_code ec;
    const std::string base = TTSBuiltInSpeechResourcesDirectory();
    for (const std::string &code : {language, language.substr(0, language.find('-'))}) {
        // A code such as "-x" has an empty first part, which would otherwise name the base folder
        // itself.
        if (code.empty()) continue;
        const std::string folder = base + "/" + code;
        if (std::filesystem::is_directory(folder, ec)) return TTSBuiltInResourceDirectory{folder, code};
    }
    return std::nullopt;
}

// Zero, negative and non-finite rates fall back to the normal rate; there is no upper limit here.
float TTSSpeechConvertRate(float rate, bool) { return std::isfinite(rate) && rate > 0 ? rate : 1.0f; }

float TTSSpeechModulateVolume(float volume) {
    // Must come before the clamp, which would pass NaN through. Infinities of either sign also
    // become 1 here.
    if (!std::isfinite(volume)) return 1.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

double TTSPreferredHardwareSampleRate() { return 22050.0; }

uint32_t TTSSpeechActiveLogOptions() { return gLogOptions.load(); }
void TTSSpeechSetActiveLogOptions(uint32_t options) { gLogOptions = options; }

bool TTSSpeechRaiseThreadPriority() {
    // The thread's own nice value; an unprivileged process may only lower
    // it, which counts as done.
    errno = 0;
    // getpriority can return -1 as a valid nice value, so only errno, cleared beforehand, tells a
    // failure apart.
    const int now = getpriority(PRIO_PROCESS, 0);
    // A nice value of 0 or less needs no change. A positive one, say 5, is set to 0, and the
    // result is whether that call succeeded.
    return errno == 0 && (now <= 0 || setpriority(PRIO_PROCESS, 0, now) == 0);
}

TTSThreadRegistrySource::TTSThreadRegistrySource(std::function<void()> terminate) : terminate_(std::move(terminate)) {}

TTSThreadRegistrySource::~TTSThreadRegistrySource() { invalidate(); }

void TTSThreadRegistrySource::setBusy(bool busy) { busy_ = busy; }

void TTSThreadRegistrySource::willTerminate() {}

// Must run on the thread that is to end, since the source joins the current run loop. The handler
// captures a copy of the function instead of this object. Expired entries are swept on each
// registration, which keeps the list from growing as threads come and go.
void TTSThreadRegistrySource::attachToCurrentRunLoop() {
    auto handler = terminate_;
    std::shared_ptr<dispatch::RunLoopSource> source = dispatch::RunLoop::current().addSource([handler] {
        if (handler) handler();
    });
    source_ = source;
    std::lock_guard lock(registry().mutex);
    auto &list = registry().sources;
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto &w) { return w.expired(); }), list.end());
    list.push_back(source);
}

// Clearing the pointer makes a repeated call harmless, as when the destructor follows an explicit
// invalidate. The cast restores the type that the header hides behind a void pointer.
void TTSThreadRegistrySource::invalidate() {
    if (auto source = std::static_pointer_cast<dispatch::RunLoopSource>(source_)) source->invalidate();
    source_.reset();
}

void TTSThreadRegistryTerminateAll() {
    // Strong references keep the sources alive while they are signalled, and signalling after the
    // lock is released leaves the registry free for threads that register meanwhile.
    std::vector<std::shared_ptr<dispatch::RunLoopSource>> live;
    {
        std::lock_guard lock(registry().mutex);
        for (const auto &w : registry().sources)
            if (auto s = w.lock()) live.push_back(s);
    }
    for (const auto &s : live) s->signal();
}

}  // namespace platform::speech
