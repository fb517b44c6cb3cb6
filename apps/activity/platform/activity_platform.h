#pragma once
// The activity app's view of the platform frameworks: the health store and
// its objects, the fitness UI objects, the rings, the pedometer, the voice
// assistant's tasks, activity sharing, the shell and the telemetry store,
// under the names the app uses, and the little the app adds on top: its
// localisation tables, its defaults, its log handles and careful reading of
// quantities.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/activitysharing/sharing.h"
#include "platform/analytics/analytics.h"
#include "platform/assistant/assistant.h"
#include "platform/fitness/application.h"
#include "platform/fitness/appearance.h"
#include "platform/fitness/charts.h"
#include "platform/fitness/model.h"
#include "platform/fitness/settings.h"
#include "platform/health/objects.h"
#include "platform/healthui/rings.h"
#include "platform/kdebug/kdebug.h"
#include "platform/motion/motion.h"
#include "platform/shell/shell.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using namespace platform::runtime::literals;

using platform::activitysharing::ASClient;
using platform::activitysharing::ASDisplayContext;
using platform::activitysharing::ASFriend;
using platform::activitysharing::ASFriendActivitySnapshot;
using platform::activitysharing::ASFriendListDisplayContext;
using platform::activitysharing::ASFriendListRow;
using platform::activitysharing::ASFriendListSection;
using platform::activitysharing::ASFriendListSectionManager;
using platform::activitysharing::ASFriendWorkout;
using platform::assistant::VFVeyraRequestFailedResponse;
using platform::assistant::VFVeyraRequestSucceededResponse;
using platform::assistant::VFVeyraTask;
using platform::assistant::VQShowActivityRequest;
using platform::fitness::FIActivitySettingsController;
using platform::fitness::VUZOAppDisabledViewController;
using platform::fitness::VUZOChartBarSeries;
using platform::fitness::VUZOChartDashedBackgroundView;
using platform::fitness::VUZOChartMultiDashedBackgroundView;
using platform::fitness::VUZOChartPointNumeric;
using platform::fitness::VUZOChartTimeAxisDescriptor;
using platform::fitness::VUZOChartUniformBarSeries;
using platform::fitness::VUZOChartView;
using platform::fitness::VUZOClientToken;
using platform::fitness::VUZOFormattingManager;
using platform::fitness::VUZOMetricColors;
using platform::fitness::VUZOModel;
using platform::fitness::VUZOSharedApplication;
using platform::fitness::VUZOTileView;
using platform::fitness::VUZOWorkoutDataProvider;
using platform::fitness::VUZOZidizApplication;
using platform::health::VKActivityStatisticsStandHourInfo;
using platform::health::VKActivitySummary;
using platform::health::VKHealthStore;
using platform::health::VKObjectType;
using platform::health::VKQuantity;
using platform::health::VKUnit;
using platform::health::VKWheelchairUseCharacteristicCache;
using platform::health::VKWorkout;
using platform::healthui::VKRingGroupController;
using platform::healthui::VKRingsView;
using platform::motion::CMPedometer;
using platform::runtime::QFArray;
using platform::runtime::QFCalendar;
using platform::runtime::QFDate;
using platform::runtime::QFDateComponents;
using platform::runtime::QFDictionary;
using platform::runtime::QFNumber;
using platform::runtime::QFString;
using platform::shell::WHLSActivatingUIAssertion;

// The app's bundle identifier, its defaults domain and its URL scheme.
inline constexpr const char *kFLFitRingsBundleIdentifier = "com.ovrin.FitRingsApp";
inline constexpr const char *kFLFitRingsURLScheme = "FitRingsApp";

// The text of key in the app's table ("Localizable" unless another is
// named); a key the table lacks shows itself.
std::string FLLocalizedString(const std::string &key, const std::string &table = "Localizable");

// A translated text that is a format of object arguments ("%@" in turn,
// "%1$@" by position, "%%"), filled in; a translation whose conversions do
// not match the arguments (another kind, a position out of range, a
// different count, the two styles mixed) gives the English form instead,
// filled the same way (and, should that be wrong too, the arguments
// joined by spaces).
std::string FLFormatChecked(const std::string &translation, const std::string &english, const std::vector<std::string> &args);
// The same for a format of integer arguments ("%ld", "%d", "%2$ld", …),
// each written as the locale writes whole numbers.
std::string FLFormatCheckedIntegers(const std::string &translation, const std::string &english, const std::vector<int64_t> &args);

// The larger screen (device variant 1) takes the second value.
int64_t FLDeviceVariant();
template <class T>
T FLByVariant(T others, T variant1) {
    return FLDeviceVariant() == 1 ? variant1 : others;
}

// A boolean of the app's defaults domain (false when unset or not one).
bool FLDefaultsBool(const std::string &key);

// The quantity in the unit; 0 for a missing quantity, another kind or a
// value that is not finite.
double FLValueIn(const std::shared_ptr<VKQuantity> &quantity, const std::shared_ptr<VKUnit> &unit);
// Truncated toward zero and held within 64 bits; 0 for NaN.
int64_t FLTruncated(double value);
// The same held within 32 bits.
int32_t FLTruncated32(double value);

std::shared_ptr<QFNumber> FLNumber(double value);
std::shared_ptr<QFNumber> FLNumber(int64_t value);

// The rounded-number font with one feature setting added (type, selector).
std::shared_ptr<UIFont> FLFontWithFeature(const std::shared_ptr<UIFont> &font, int64_t type, int64_t selector);

}  // namespace apps
