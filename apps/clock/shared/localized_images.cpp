/*
 * Loads images whose file names end in digits written for the user's locale and keeps them in a
 * process-wide map while somebody holds them. The two utility classes each own one shared loader;
 * a request goes to the map first, then to the file name with the subclass's suffix, then to the
 * plain name. When the clear notice is posted, the map empties and each loader rebuilds the locale
 * data behind its suffix. The sentinel turns a locale change into that notice followed by the
 * rebuild notice, so views that reload on the second get artwork for the new locale.
 */
#include "apps/clock/shared/localized_images.h"

#include <map>

#include "platform/locale/locale.h"
#include "platform/timezone/timezone.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;
using platform::ui::QFNotificationCenter;

namespace {

// The map is made on first use together with its observer and is never freed, so the observer can
// run at any later time. The loaders observe the same notice, but it doesn't matter who hears it
// first, since they only rebuild suffix data and load no image while handling it.
std::map<std::string, std::weak_ptr<UIImage>> &imageMap() {
    static auto *map = [] {
        auto *m = new std::map<std::string, std::weak_ptr<UIImage>>();
        // The map clears itself on the notice, for any sender.
        platform::notify::Center::defaultCenter().addObserver(
            std::string(TTAClearCachedLocalizedAssets), nullptr, nullptr,
            [](const platform::notify::Notification &) { TTALocalizedImageMap::_handleClearCachedLocalizedAssets(nullptr); });
        return m;
    }();
    return *map;
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(TTALocalizedImageMap) {
    c.classMethod<&TTALocalizedImageMap::imageForKey>("imageForKey:");
    c.classMethod<&TTALocalizedImageMap::setImageForKey>("setImage:forKey:");
    c.classMethod<&TTALocalizedImageMap::_handleClearCachedLocalizedAssets>("_handleClearCachedLocalizedAssets:");
}

// An entry whose image has been released is erased when it is looked up, and the caller gets null
// just as for an unknown key.
std::shared_ptr<UIImage> TTALocalizedImageMap::imageForKey(const std::string &key) {
    auto &map = imageMap();
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    auto image = it->second.lock();
    if (!image) map.erase(it);
    return image;
}

// Storing null removes the key. A stored image is not kept alive by the map, so the caller must
// hold the returned image for the cache to be of use.
void TTALocalizedImageMap::setImageForKey(const std::shared_ptr<UIImage> &image, const std::string &key) {
    if (image) imageMap()[key] = image;
    else imageMap().erase(key);
}

void TTALocalizedImageMap::_handleClearCachedLocalizedAssets(const Id &) { imageMap().clear(); }

// Counts only images still alive. Entries that have expired but have not been looked up since stay
// in the map and are left out of the number.
size_t TTALocalizedImageMap::_count() {
    size_t n = 0;
    for (auto &[key, image] : imageMap()) n += image.expired() ? 0 : 1;
    return n;
}

// ---- loaders ----

PLATFORM_RUNTIME_REGISTER(TTABaseLocalizedImageLoader) {
    c.method<&TTABaseLocalizedImageLoader::init>("init");
    c.method<&TTABaseLocalizedImageLoader::_recreateLocaleDependentAssets>("_recreateLocaleDependentAssets");
    c.method<&TTABaseLocalizedImageLoader::_generateLocalizedImageNameSuffix>("_generateLocalizedImageNameSuffix");
    c.method<&TTABaseLocalizedImageLoader::loadImageWithBaseName>("loadImageWithBaseName:");
    c.method<&TTABaseLocalizedImageLoader::_handleClearCachedLocalizedAssets>("_handleClearCachedLocalizedAssets:");
}

Id TTABaseLocalizedImageLoader::init() {
    // Sent by selector because the method is not virtual: a direct call would run the empty base
    // version and leave the subclass without its suffix data. It comes before the first load,
    // which needs that data.
    send<void()>(this, "_recreateLocaleDependentAssets"_sel);
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        shared_from_this(), "_handleClearCachedLocalizedAssets:", TTAClearCachedLocalizedAssets, nullptr);
    return shared_from_this();
}

// Pairs with the registration in init, so the notification centre doesn't call a loader that is
// gone.
TTABaseLocalizedImageLoader::~TTABaseLocalizedImageLoader() {
    platform::notify::Center::defaultCenter().removeObservers(this);
}

void TTABaseLocalizedImageLoader::_handleClearCachedLocalizedAssets(const Id &) {
    send<void()>(this, "_recreateLocaleDependentAssets"_sel);
}

// With base name "Hybrid_dial_minutes" and suffix "30" it tries "Hybrid_dial_minutes-30", then
// "Hybrid_dial_minutes". The cache key is the base name without the suffix, which is why a locale
// change has to clear the map before anyone loads again. If neither file exists the result is null
// and nothing is cached, so the next call searches again.
std::shared_ptr<UIImage> TTABaseLocalizedImageLoader::loadImageWithBaseName(const std::string &baseName) {
    if (auto cached = TTALocalizedImageMap::imageForKey(baseName)) return cached;
    // Also sent by selector, so that the subclass's suffix is used and not the base class's empty
    // one.
    std::string suffix = send<std::string()>(this, "_generateLocalizedImageNameSuffix"_sel);
    auto image = UIImage::imageNamed(baseName + "-" + suffix);
    if (!image) image = UIImage::imageNamed(baseName);
    if (image) TTALocalizedImageMap::setImageForKey(image, baseName);
    return image;
}

PLATFORM_RUNTIME_REGISTER(LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix) {
    c.method<&LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix::_recreateLocaleDependentAssets>(
        "_recreateLocaleDependentAssets");
    c.method<&LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix::_generateLocalizedImageNameSuffix>(
        "_generateLocalizedImageNameSuffix");
    c.ivar<&LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix::_minutesSecondsFormatter>("_minutesSecondsFormatter");
}

// The text is formatted here and not at each load. The time zone is read here too, so a change of
// zone alone shows in the suffix only after the next clear notice.
void LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix::_recreateLocaleDependentAssets() {
    _minutesSecondsFormatter = platform::locale::formatDateFromTemplate(
        0, "mmss", platform::locale::currentLocaleIdentifier(),
        platform::timezone::systemTimeZoneName().value_or(""));
}

PLATFORM_RUNTIME_REGISTER(TikoTimerLocalizedImageLoader_IntegralSuffix) {
    c.method<&TikoTimerLocalizedImageLoader_IntegralSuffix::_recreateLocaleDependentAssets>(
        "_recreateLocaleDependentAssets");
    c.method<&TikoTimerLocalizedImageLoader_IntegralSuffix::_generateLocalizedImageNameSuffix>(
        "_generateLocalizedImageNameSuffix");
    c.property<&TikoTimerLocalizedImageLoader_IntegralSuffix::suffixNumeral,
               &TikoTimerLocalizedImageLoader_IntegralSuffix::setSuffixNumeral>("suffixNumeral");
    c.ivar<&TikoTimerLocalizedImageLoader_IntegralSuffix::_numeralSuffixFormatter>("_numeralSuffixFormatter");
    c.ivar<&TikoTimerLocalizedImageLoader_IntegralSuffix::_suffixNumeral>("_suffixNumeral");
}

// Only the locale is stored; the number itself is formatted at load time, because the shared
// loader is given a new one with each request.
void TikoTimerLocalizedImageLoader_IntegralSuffix::_recreateLocaleDependentAssets() {
    _numeralSuffixFormatter = platform::locale::currentLocaleIdentifier();
}

std::string TikoTimerLocalizedImageLoader_IntegralSuffix::_generateLocalizedImageNameSuffix() const {
    // If the locale formatter returns nothing, plain decimal digits are used, so 30 still yields
    // "30".
    std::string text = platform::locale::formatDecimal(_suffixNumeral, _numeralSuffixFormatter);
    return text.empty() ? std::to_string(_suffixNumeral) : text;
}

// ---- shared loaders ----

PLATFORM_RUNTIME_REGISTER(LapTimerAppLocalizedAssetUtilities) {
    c.classMethod<&LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName>(
        "minutesAndSecondsImageWithBaseName:");
}

std::shared_ptr<UIImage> LapTimerAppLocalizedAssetUtilities::minutesAndSecondsImageWithBaseName(
    const std::string &baseName) {
    // One loader serves the whole process and is never freed, so it goes on hearing clear notices
    // and stays in step with the locale.
    static auto *loader = new std::shared_ptr<LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix>(
        platform::ui::make<LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix>(
            LapTimerAppLocalizedImageLoader_MinutesSecondsSuffix::runtimeClass(), "init"_sel));
    return (*loader)->loadImageWithBaseName(baseName);
}

PLATFORM_RUNTIME_REGISTER(TTALocalizedAssetUtilities) {
    c.classMethod<&TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral>("imageWithBaseName:suffixNumeral:");
}

std::shared_ptr<UIImage> TTALocalizedAssetUtilities::imageWithBaseNameSuffixNumeral(const std::string &baseName,
                                                                                   int32_t numeral) {
    // The loader is shared, so the numeral must be set right before each load; otherwise the
    // suffix would be formed from the number of the previous request.
    static auto *loader = new std::shared_ptr<TikoTimerLocalizedImageLoader_IntegralSuffix>(
        platform::ui::make<TikoTimerLocalizedImageLoader_IntegralSuffix>(
            TikoTimerLocalizedImageLoader_IntegralSuffix::runtimeClass(), "init"_sel));
    (*loader)->setSuffixNumeral(numeral);
    return (*loader)->loadImageWithBaseName(baseName);
}

// ---- the sentinel ----

PLATFORM_RUNTIME_REGISTER(TTALocaleSentinel) {
    c.method<&TTALocaleSentinel::init>("init");
    c.method<&TTALocaleSentinel::_handleLocaleDidChange>("_handleLocaleDidChange:");
}

// Registration needs shared_from_this(), so the sentinel has to be owned by a shared_ptr when init
// runs, and it works only for as long as its owner keeps it.
Id TTALocaleSentinel::init() {
    QFNotificationCenter::defaultCenter()->addObserverSelectorNameObject(
        shared_from_this(), "_handleLocaleDidChange:", platform::ui::QFCurrentLocaleDidChangeNotification, nullptr);
    return shared_from_this();
}

TTALocaleSentinel::~TTALocaleSentinel() { platform::notify::Center::defaultCenter().removeObservers(this); }

// The first notice lets the map and the loaders drop the old locale; the second tells views to ask
// for their images again. In the other order a view would get the old image back from the cache.
void TTALocaleSentinel::_handleLocaleDidChange(const Id &) {
    auto center = QFNotificationCenter::defaultCenter();
    // Clear first, so the rebuild finds nothing of the old locale.
    center->postNotificationNameObject(TTAClearCachedLocalizedAssets, shared_from_this());
    center->postNotificationNameObject(TTARebuildLocalizedUI, shared_from_this());
}

}  // namespace apps
