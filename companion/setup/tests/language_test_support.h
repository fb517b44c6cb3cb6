/*
 * Gives each language and region test a private file root with a small app bundle, and clears the
 * shared preferences and the shared location controller before and after it. The helpers write
 * property lists to the places the code under test reads, or load the simulated Wi-Fi scan, so a
 * test sets up its files and networks first and creates its controller afterwards. Time moves only
 * where the test advances it, which is how a scan gets to deliver its result.
 */
#pragma once
// What the language and region tests share: a root with the app's bundle
// (its strings and the alias resource), the system languages and the
// networks a scan finds.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/locale/locale.h"
#include "platform/paths/paths.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/value/plist.h"
#include "platform/wifi/wifi.h"
#include "tests/support/test_support.h"

namespace companion::testing {

class LanguageTestCase : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // Preferences are a process-wide object, so values left by an earlier test would otherwise
        // be seen here.
        WelkoPreferencesController::welkoPreferences().reset();
        bundle = root.path() + "/PairingGuide.app";
        std::filesystem::create_directories(bundle);
        write(bundle + "/Info.plist", platform::Value(platform::Value::Dictionary{
                                          {"CFBundleIdentifier", platform::Value("com.ovrin.PairingGuide")}}));
        platform::ui::setMainBundlePath(bundle);
        // A null shared controller means that no guess or running scan passes from one test to the
        // next.
        WelkoLocationController::_setSharedWelkoLocationController(nullptr);
    }
    void TearDown() override {
        WelkoLocationController::_setSharedWelkoLocationController(nullptr);
        WelkoPreferencesController::welkoPreferences().reset();
        UITestCase::TearDown();
    }
    // Creates the parent folders first, so callers can name files in folders such as de.lproj that
    // don't exist yet.
    static void write(const std::string &path, const platform::Value &value) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // A failed ASSERT returns from this helper only. The failure is recorded, but the calling
        // test goes on.
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, value, platform::plist::Format::Xml));
    }
    // Replaces the whole list, so a test may call it again to change the languages halfway. The
    // order given is the order of preference.
    void setSystemLanguages(const std::vector<std::string> &languages) {
        write(root.resolve(platform::locale::kSystemLanguagesPath),
              platform::Value(platform::Value::Array(languages.begin(), languages.end())));
    }
    void setAliases(platform::Value::Dictionary map) {
        write(bundle + "/CountryAlias.plist",
              platform::Value(platform::Value::Dictionary{{"countryAlias", platform::Value(std::move(map))}}));
    }
    void addStrings(const std::string &language, platform::Value::Dictionary strings) {
        write(bundle + "/" + language + ".lproj/Localizable.strings", platform::Value(std::move(strings)));
    }
    // Networks reporting these country element bytes ("" for none).
    static void setNetworks(const std::vector<std::string> &countries, int error = 0) {
        std::vector<platform::Value> records;
        // Each entry becomes one network. {"US", ""} gives ap0 with the bytes U and S, and ap1
        // with no country key at all, which is not the same as an empty one.
        for (size_t i = 0; i < countries.size(); ++i) {
            platform::Value r = platform::Value::dictionary();
            r.set(platform::wifi::kSSIDKey, "ap" + std::to_string(i));
            if (!countries[i].empty())
                r.set(platform::wifi::kCountryCodeKey, platform::Value(platform::Bytes(countries[i].begin(), countries[i].end())));
            records.push_back(r);
        }
        // A non-zero error is handed over together with the records, so a test can have networks
        // and a failed scan at once.
        ASSERT_TRUE(platform::wifi::setSimulatedScanResults(records, error));
    }
    // A controller whose scan has run.
    std::shared_ptr<WelkoLocationController> scanned() {
        auto c = WelkoLocationController::create();
        // The scan answers later and not inside create(), so a little time has to pass before the
        // guess can be read.
        advance(0.1);
        return c;
    }

    corvel::testing::TempRoot root;
    std::string bundle;
};

}  // namespace companion::testing
