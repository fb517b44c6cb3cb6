#include "platform/migration/migration_environment.h"

#include <filesystem>
#include <mutex>

#include "platform/devicefacts/device_facts.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::migration {

namespace {

std::mutex &fileMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

Value::Dictionary readLocked(const std::string &path) {
    auto v = plist::readFile(path);
    if (!v || !v->asDictionary()) return {};
    return *v->asDictionary();
}

std::optional<Value::Dictionary> dictionaryAt(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.asDictionary()) return std::nullopt;
    return *it->second.asDictionary();
}

}  // namespace

MigrationEnvironment &MigrationEnvironment::sharedInstance() {
    static MigrationEnvironment *e = new MigrationEnvironment;
    return *e;
}

std::string MigrationEnvironment::path() const { return paths::resolve(kEnvironmentFile); }

Value::Dictionary MigrationEnvironment::contents() const {
    std::lock_guard<std::mutex> lock(fileMutex());
    return readLocked(path());
}

void MigrationEnvironment::update(const std::string &key, const Value *value) {
    std::lock_guard<std::mutex> lock(fileMutex());
    const std::string file = path();
    Value::Dictionary d = readLocked(file);
    if (value) d[key] = *value;
    else d.erase(key);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    plist::writeFileAtomically(file, Value(std::move(d)), plist::Format::Binary, nullptr, 0600);
}

std::optional<std::string> MigrationEnvironment::currentBuildVersion() const {
    auto build = devicefacts::stringAnswer("BuildVersion");
    if (!build || build->empty()) return std::nullopt;
    return build;
}

std::optional<std::string> MigrationEnvironment::lastBuildVersion() const {
    Value::Dictionary d = contents();
    auto it = d.find("LastBuildVersion");
    if (it == d.end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
}

void MigrationEnvironment::setLastBuildVersion(const std::string &build) {
    Value v(build);
    update("LastBuildVersion", &v);
}

void MigrationEnvironment::clearLastBuildVersion() { update("LastBuildVersion", nullptr); }

std::optional<Value::Dictionary> MigrationEnvironment::lastMigrationResults() const {
    return dictionaryAt(contents(), "LastMigrationResults");
}

std::optional<bool> MigrationEnvironment::successOfResults(const Value::Dictionary &results) {
    auto it = results.find("Success");
    if (it == results.end()) return std::nullopt;
    return it->second.asBool();
}

std::optional<std::string> MigrationEnvironment::buildVersionOfResults(const Value::Dictionary &results) {
    auto it = results.find("BuildVersion");
    if (it == results.end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
}

void MigrationEnvironment::setLastMigrationResults(bool success, const std::string &build) {
    Value v(Value::Dictionary{{"Success", Value(success)}, {"BuildVersion", Value(build)}});
    update("LastMigrationResults", &v);
}

void MigrationEnvironment::clearLastMigrationResults() { update("LastMigrationResults", nullptr); }

std::optional<Value::Dictionary> MigrationEnvironment::userDataDisposition() const {
    return dictionaryAt(contents(), "UserDataDisposition");
}

void MigrationEnvironment::setUserDataDisposition(const Value::Dictionary &disposition) {
    Value v(disposition);
    update("UserDataDisposition", &v);
}

std::optional<Value::Dictionary> MigrationEnvironment::migrationContext() const {
    return dictionaryAt(contents(), "MigrationContext");
}

void MigrationEnvironment::setMigrationContext(const Value::Dictionary &context) {
    Value v(context);
    update("MigrationContext", &v);
}

void MigrationEnvironment::clearMigrationContext() { update("MigrationContext", nullptr); }

bool MigrationEnvironment::waitForExecutePlugins() const {
    Value::Dictionary d = contents();
    auto it = d.find("WaitForExecutePlugins");
    return it != d.end() && it->second.boolValue();
}

void MigrationEnvironment::setWaitForExecutePlugins(bool wait) {
    Value v(wait);
    update("WaitForExecutePlugins", wait ? &v : nullptr);
}

bool MigrationEnvironment::continuousIntegrationMarker() const {
    Value::Dictionary d = contents();
    return d.find("ContinuousIntegration") != d.end();
}

void MigrationEnvironment::setContinuousIntegrationMarker(bool present) {
    Value v(true);
    update("ContinuousIntegration", present ? &v : nullptr);
}

bool MigrationEnvironment::buildVersionsEqual(const std::optional<std::string> &a,
                                              const std::optional<std::string> &b) {
    return a && b && *a == *b;
}

bool setCurrentBuildVersion(const std::string &build, Error *error) {
    const std::string file = devicefacts::factsFilePath();
    Value::Dictionary d;
    if (auto v = plist::readFile(file); v && v->asDictionary()) d = *v->asDictionary();
    d["BuildVersion"] = Value(build);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    return plist::writeFileAtomically(file, Value(std::move(d)), plist::Format::Xml, error);
}

}  // namespace platform::migration
