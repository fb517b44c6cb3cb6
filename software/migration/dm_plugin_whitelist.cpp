#include "software/migration/dm_plugin_whitelist.h"

namespace software {

using platform::Value;

namespace {

struct Row {
    const char *id;
    double estimate;  // < 0: the default
    double timeout;   // < 0: none
};

std::vector<DMPluginSpecifier> build(const std::vector<Row> &rows) {
    std::vector<DMPluginSpecifier> out;
    out.reserve(rows.size());
    for (const Row &r : rows) {
        Value::Dictionary d{{"id", Value(r.id)}};
        if (r.estimate >= 0) d["estimate"] = Value(r.estimate);
        if (r.timeout >= 0) d["timeout"] = Value(r.timeout);
        out.emplace_back(std::move(d));
    }
    return out;
}

constexpr double D = -1;  // the default

}  // namespace

std::string dmps_identifier(const DMPluginSpecifier &s) {
    const Value *v = s.get("id");
    return v ? v->stringValue() : std::string();
}

float dmps_estimate(const DMPluginSpecifier &s) {
    const Value *v = s.get("estimate");
    return v && v->isNumber() ? static_cast<float>(v->realValue()) : 0.1f;
}

double dmps_timeout(const DMPluginSpecifier &s) {
    const Value *v = s.get("timeout");
    return v && v->isNumber() ? v->realValue() : 0;
}

const std::vector<DMPluginSpecifier> &DMPluginWhitelist::orderedUserAgnosticPluginSpecifiers() {
    static const auto *list = new std::vector<DMPluginSpecifier>(build({
        {"com.ovrin.migration.DataContainersMover", D, D},
        {"com.ovrin.-0AppIndexMover", D, D},
        {"com.ovrin.BundlePlacement.-BundleUpgradeMover", 10, D},
        {"com.ovrin.migration.SystemAppInstallMover", D, D},
        {"com.ovrin.migration.TimeServiceMover", D, D},
        {"com.ovrin.migration.ManagedConfigMover", D, D},
        {"com.ovrin.migration.KeyBagMover", D, D},
        {"com.ovrin.migration.DeviceFactsMover", D, D},
        {"com.ovrin.NetPrefsMover", D, D},
        {"com.ovrin.ReplayStateMover", D, D},
    }));
    return *list;
}

const std::vector<DMPluginSpecifier> &DMPluginWhitelist::orderedUserSpecificPluginSpecifiers() {
    static const auto *list = new std::vector<DMPluginSpecifier>(build({
        {"com.ovrin.migration.AppUserDataMover", D, D},
        {"com.ovrin.migration.PageSizeMover", D, 30},
        {"com.ovrin.PeopleUpgradeMover", D, D},
        {"com.ovrin.migration.CalendarMover", D, D},
        {"com.ovrin.migration.AccountSettingsMover", 5, D},
        {"com.ovrin.migration.WebBookmarksMover", D, 30},
        {"com.ovrin.migration.WebBrowserMover", D, 30},
        {"com.ovrin.migration.NotesMover", D, D},
        {"com.ovrin.migration.FormerCloudAccountsMover", D, D},
        {"com.ovrin.migration.LegacyAccountsMover", D, 30},
        {"com.ovrin.migration.IdentityAccountsMover", D, 30},
        {"com.ovrin.migration.SetupProvisioningMover", D, 30},
        {"com.ovrin.AccountUpgradeMover", D, 30},
        {"com.ovrin.migration.LegacyMailAccountsMover", D, D},
        {"com.ovrin.migration.LegacyDataAccessMover", D, D},
        {"com.ovrin.migration.AccountsStoreMover", D, 30},
        {"com.ovrin.migration.LocationMover", D, D},
        {"com.ovrin.migration.AccessibilityMover", D, 30},
        {"com.ovrin.migration.BackupMover", D, D},
        {"com.ovrin.migration.MediaSyncMover", D, D},
        {"com.ovrin.migration.EnrolmentMover", D, D},
        {"com.ovrin.AttestUpgradeMover", D, D},
        {"com.ovrin.migration.BluetoothMover", D, 30},
        {"com.ovrin.migration.SetupAssistantMover", D, 30},
        {"com.ovrin.migration.CallHistoryMover", D, 30},
        {"com.ovrin.migration.CertificatePromptsMover", D, 30},
        {"com.ovrin.migration.CloudRecentsMover", D, 30},
        {"com.ovrin.migration.CloudTabsMover", D, 30},
        {"com.ovrin.migration.CellularMover", D, 30},
        {"com.ovrin.migration.CookiesMover", D, D},
        {"com.ovrin.migration.AudioSystemMover", D, 30},
        {"com.ovrin.migration.DataAccessAccountsMover", D, 30},
        {"com.ovrin.migration.VideoCallsMover", D, 30},
        {"com.ovrin.migration.FitnessMover", D, 30},
        {"com.ovrin.VitalsStoreMover", D, D},
        {"com.ovrin.migration.InternationalMover", D, 30},
        {"com.ovrin.migration.KeyboardsMover", D, 30},
        {"com.ovrin.migration.KeyboardInterfaceMover", D, 30},
        {"com.ovrin.migration.DownloadableAssetsMover", 5, D},
        {"com.ovrin.migration.LanguageAssetsMover", D, D},
        {"com.ovrin.migration.MapsMover", D, D},
        {"com.ovrin.SongLibraryMover", D, D},
        {"com.ovrin.migration.MailAccountsMover", D, 30},
        {"com.ovrin.migration.TextMessagesMover", D, D},
        {"com.ovrin.migration.MailMover", D, 30},
        {"com.ovrin.PhotoLibraryMover", D, D},
        {"com.ovrin.migration.WristAudioControlsMover", D, 30},
        {"com.ovrin.VitalsUpgradeMover", D, D},
        {"com.ovrin.migration.WristMailMover", D, D},
        {"com.ovrin.migration.PassesMover", D, 60},
        {"com.ovrin.migration.SettingsMover", D, 30},
        {"com.ovrin.VoicePrefsMover", D, 30},
        {"com.ovrin.migration.CompanionUpdateMover", D, D},
        {"com.ovrin.migration.SystemShellMover", 5, D},
        {"com.ovrin.migration.StocksMover", D, 30},
        {"com.ovrin.migration.TelephonyUtilitiesMover", D, 30},
        {"com.ovrin.migration.RingtonesMover", D, 30},
        {"com.ovrin.migration.VibrationPatternsMover", D, 30},
        {"com.ovrin.migration.WeatherMover", D, 30},
        {"com.ovrin.migration.AdvertisingMover", D, D},
        {"com.ovrin.migration.MediaStoreMover", D, 30},
        {"com.ovrin.migration.HomeAutomationMover", D, 30},
        {"com.ovrin.migration.VideosMover", D, 30},
        {"com.ovrin.migration.ObsoleteAccountsMover", D, D},
    }));
    return *list;
}

}  // namespace software
