// corvel-boot: brings the system up under the data root the way the device
// does, then becomes the service launcher.
//
//   corvel-boot --deliverables <folder> [--bin <folder>] [--prepare-only]
//
// From every <folder>/<name>/ it takes entitlements.plist (composed into the
// entitlement policy for the built <bin>/<name>), restricted-posts.plist
// (notification names only holders of an entitlement may post, composed
// into the broker's list) and launch.plist (installed
// as etc/corvel/launch/<name>.plist, "@CORVEL_BIN@" replaced by the bin
// folder). A bundle deliverable, built as <bin>/../bundles/<name>.bundle, is
// copied whole into the folder its Info.plist names under
// "CorvelInstallFolder" (a device path, where its host looks), as
// "CorvelInstallName" when it names one, and signed there with the data
// root's development code signer (made on first boot) with the
// deliverable's entitlements.plist, as the maker's signature comes with the
// device's own code. A
// deliverable not built yet is left out. The files of a deliverable's root/
// folder (an allow-list a daemon reads) are copied to the same paths under
// the data root when the root has none there; a ".keep" file there makes its
// folder, empty. It writes the default device facts
// when the root has none, makes the development accessory authority when the
// root trusts none (so simulated accessories can be given certificates the
// system accepts), adds sample accounts, a profile, legal texts and a
// payment card in the pass store when there are none, prints what will run, and execs corvel-launchd from the bin
// folder (the default bin folder is its own).
// With --prepare-only it stops before the launcher. On a root a launcher
// serves already it changes nothing and ends with 1.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/accauth/accauth.h"
#include "platform/accounts/account_store.h"
#include "platform/codesign/development_signer.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/log/system_log_store.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/service_address.h"
#include "platform/launch/job_control.h"
#include "platform/launch/launch_description.h"
#include "platform/managedconfig/profiles.h"
#include "platform/passes/passes.h"
#include "platform/paths/paths.h"
#include "platform/notify/broker.h"
#include "platform/trust/policy.h"
#include "platform/setupsupport/setup_support.h"
#include "platform/value/plist.h"
#include "platform/volume/storage_tools.h"
#include "platform/wifi/wifi.h"

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;
namespace plist = platform::plist;
namespace launch = platform::launch;

constexpr const char *kBinMarker = "@CORVEL_BIN@";

// Facts this system needs beyond a plain wrist device: accessories reach it
// through client ports.
Value::Dictionary defaultDeviceFacts() {
    Value::Dictionary facts = platform::devicefacts::wristDeviceAnswers();
    facts["PlenarCapability"] = true;
    return facts;
}

void warn(const std::string &text) { std::fprintf(stderr, "corvel-boot: %s\n", text.c_str()); }

bool isExecutable(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Every deliverable folder, by name.
std::vector<fs::path> deliverableFolders(const fs::path &deliverables) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(deliverables, ec))
        if (entry.is_directory(ec)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

Value withBinFolder(const Value &v, const std::string &bin) {
    if (const std::string *s = v.asString()) {
        std::string text = *s;
        for (size_t at = 0; (at = text.find(kBinMarker, at)) != std::string::npos; at += bin.size())
            text.replace(at, std::string(kBinMarker).size(), bin);
        return Value(text);
    }
    if (const Value::Array *a = v.asArray()) {
        Value::Array out;
        for (const Value &e : *a) out.push_back(withBinFolder(e, bin));
        return Value(std::move(out));
    }
    if (const Value::Dictionary *d = v.asDictionary()) {
        Value::Dictionary out;
        for (const auto &[k, e] : *d) out[k] = withBinFolder(e, bin);
        return Value(std::move(out));
    }
    return v;
}

bool writeEntitlementPolicy(const std::vector<fs::path> &folders, const fs::path &bin) {
    Value::Dictionary policy;
    for (const fs::path &folder : folders) {
        const fs::path file = folder / "entitlements.plist";
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        const fs::path program = bin / folder.filename();
        if (!isExecutable(program)) continue;  // not built: nothing to entitle
        Error error;
        auto entitlements = plist::readFile(file, &error);
        if (!entitlements || !entitlements->isDictionary()) {
            warn(file.string() + " is not a dictionary property list; " + folder.filename().string() +
                 " runs without entitlements" + (entitlements ? "" : " (" + error.localizedDescription() + ")"));
            continue;
        }
        policy[program.string()] = *entitlements;
    }
    const std::string path = platform::paths::resolve(platform::ipc::kEntitlementPolicyPath);
    Error error;
    if (!platform::paths::makeDirectories(fs::path(path).parent_path().string()) ||
        !plist::writeFileAtomically(path, Value(std::move(policy)), plist::Format::Xml, &error)) {
        warn("cannot write the entitlement policy " + path + ": " + error.localizedDescription());
        return false;
    }
    return true;
}

// The broker's restricted posts: every deliverable's names, built or not,
// since a name is guarded whether or not its receiver is there.
bool writeRestrictedPosts(const std::vector<fs::path> &folders) {
    Value::Dictionary names;
    for (const fs::path &folder : folders) {
        const fs::path file = folder / "restricted-posts.plist";
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        auto listed = plist::readFile(file);
        if (!listed || !listed->isDictionary()) {
            warn(file.string() + " is not a dictionary property list; it is left out");
            continue;
        }
        for (const auto &[name, entitlement] : *listed->asDictionary())
            if (entitlement.isString()) names[name] = entitlement;
    }
    const std::string path = platform::paths::resolve(platform::notify::kRestrictedPostsPath);
    Error error;
    if (!platform::paths::makeDirectories(fs::path(path).parent_path().string()) ||
        !plist::writeFileAtomically(path, Value(std::move(names)), plist::Format::Xml, &error)) {
        warn("cannot write the restricted posts " + path + ": " + error.localizedDescription());
        return false;
    }
    return true;
}

// Installs the launch descriptions of the built deliverables; the folder
// holds nothing else afterwards.
bool installLaunchDescriptions(const std::vector<fs::path> &folders, const fs::path &bin,
                               std::vector<std::string> &notBuilt) {
    const fs::path target = platform::paths::resolve(launch::kLaunchDescriptionFolder);
    if (!platform::paths::makeDirectories(target.string())) {
        warn("cannot make " + target.string());
        return false;
    }
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(target, ec))
        if (entry.path().extension() == ".plist") fs::remove(entry.path(), ec);
    for (const fs::path &folder : folders) {
        const fs::path file = folder / "launch.plist";
        if (!fs::exists(file, ec)) continue;
        const std::string name = folder.filename().string();
        Error error;
        auto raw = plist::readFile(file, &error);
        std::optional<launch::LaunchDescription> description;
        Value installed;
        if (raw) {
            installed = withBinFolder(*raw, bin.string());
            description = launch::launchDescriptionFromValue(installed, &error);
        }
        if (!description) {
            warn(file.string() + " is left out: " + error.localizedDescription());
            continue;
        }
        if (!isExecutable(description->program)) {
            notBuilt.push_back(name);
            continue;
        }
        const fs::path out = target / (name + ".plist");
        if (!plist::writeFileAtomically(out.string(), installed, plist::Format::Xml, &error)) {
            warn("cannot write " + out.string() + ": " + error.localizedDescription());
            return false;
        }
    }
    return true;
}

// Signs an installed copy; one that cannot be signed stays unsigned (hosts
// that need a signature then refuse it, as they would on a device).
// With the deliverable's entitlements: a validly signed program holds what
// its signature says, and the policy file is not looked at for it.
void sign(const fs::path &bundle, const Value *identifier, const std::string &name, const fs::path &folder) {
    static bool tried = false;
    static std::optional<platform::codesign::SigningIdentity> signer;
    if (!tried) {
        tried = true;
        bool made = false;
        Error error;
        signer = platform::codesign::developmentSigner(&made, &error);
        if (!signer) warn("cannot make the development code signer: " + error.localizedDescription());
        if (made)
            std::printf("Made the development code signer: anchor in %s, key in %s\n",
                        platform::paths::resolve(platform::trust::kCodeSigningAnchorsFolder).c_str(),
                        platform::paths::resolve(platform::codesign::kDevelopmentSignerFolder).c_str());
    }
    if (!signer) return;
    platform::codesign::SigningRequest request;
    request.identifier = identifier && identifier->asString() ? *identifier->asString() : name;
    request.identity = signer;
    Error error;
    const fs::path entitlements = folder / "entitlements.plist";
    std::error_code ec;
    if (fs::exists(entitlements, ec)) {
        auto granted = plist::readFile(entitlements.string(), &error);
        if (!granted || !granted->isDictionary()) {
            warn(entitlements.string() + " is not a dictionary property list; " + name + " is signed without entitlements");
        } else {
            request.entitlements = *granted->asDictionary();
        }
    }
    if (!platform::codesign::signCode(bundle.string(), request, &error))
        warn("cannot sign " + name + ": " + error.localizedDescription());
}

constexpr const char *kInstallFolderKey = "CorvelInstallFolder";
constexpr const char *kInstallNameKey = "CorvelInstallName";

// Copies the built bundles into their hosts' folders: each bundle whole (a
// copy beside it, then renamed over the old one), so a host never sees half.
bool installBundles(const std::vector<fs::path> &folders, const fs::path &bin, std::vector<std::string> &installed) {
    const fs::path built = bin.parent_path() / "bundles";
    for (const fs::path &folder : folders) {
        const std::string name = folder.filename().string();
        const fs::path bundle = built / (name + ".bundle");
        std::error_code ec;
        if (!fs::is_regular_file(bundle / "Info.plist", ec)) {
            // Built without it, it is no bundle a host could load.
            if (fs::exists(bundle, ec)) warn(bundle.string() + " has no Info.plist; left out");
            continue;
        }
        Error error;
        auto info = plist::readFile((bundle / "Info.plist").string(), &error);
        if (!info || !info->isDictionary()) {
            warn(bundle.string() + "/Info.plist is not a dictionary property list; left out" +
                 (info ? "" : " (" + error.localizedDescription() + ")"));
            continue;
        }
        const Value *where = info->get(kInstallFolderKey);
        const std::string device = where && where->asString() ? *where->asString() : std::string();
        if (device.empty() || device[0] != '/' || device.find("..") != std::string::npos) {
            warn(bundle.string() + " names no install folder; left out");
            continue;
        }
        // A bundle may name the folder it is installed as (a framework's
        // "CNS.framework"); one plain name, else "<name>.bundle".
        const Value *as = info->get(kInstallNameKey);
        std::string installName = as && as->asString() ? *as->asString() : name + ".bundle";
        if (installName.empty() || installName.find('/') != std::string::npos || installName == "." ||
            installName == "..") {
            warn(bundle.string() + " names a bad install name; left out");
            continue;
        }
        const fs::path target = fs::path(platform::paths::resolve(device)) / installName;
        const fs::path fresh = target.string() + ".new";
        if (!platform::paths::makeDirectories(target.parent_path().string())) {
            warn("cannot make " + target.parent_path().string());
            return false;
        }
        fs::remove_all(fresh, ec);
        fs::copy(bundle, fresh, fs::copy_options::recursive, ec);
        // A bundle of resources alone has no code to sign.
        if (!ec && info->get("CFBundleExecutable")) sign(fresh, info->get("CFBundleIdentifier"), name, folder);
        if (!ec) fs::remove_all(target, ec);
        if (!ec) fs::rename(fresh, target, ec);
        if (ec) {
            warn("cannot install " + bundle.string() + " in " + target.string() + ": " + ec.message());
            return false;
        }
        installed.push_back(name + " in " + device);
    }
    return true;
}

// Each deliverable's root/ files at their paths under the data root, kept
// when the root has one already (a person may have changed it).
bool installRootFiles(const std::vector<fs::path> &folders) {
    for (const fs::path &folder : folders) {
        const fs::path files = folder / "root";
        std::error_code ec;
        if (!fs::is_directory(files, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(files, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const fs::path target =
                platform::paths::resolve("/" + fs::relative(it->path(), files, ec).generic_string());
            // A ".keep" file stands for its folder, installed empty.
            if (it->path().filename() == ".keep") {
                if (!platform::paths::makeDirectories(target.parent_path().string())) {
                    warn("cannot make " + target.parent_path().string());
                    return false;
                }
                continue;
            }
            if (fs::exists(fs::symlink_status(target, ec))) continue;
            if (!platform::paths::makeDirectories(target.parent_path().string()) ||
                !fs::copy_file(it->path(), target, ec)) {
                warn("cannot install " + target.string() + ": " + ec.message());
                return false;
            }
        }
    }
    return true;
}

bool writeDefaultDeviceFacts() {
    const std::string path = platform::devicefacts::factsFilePath();
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    Error error;
    if (!platform::paths::makeDirectories(fs::path(path).parent_path().string()) ||
        !plist::writeFileAtomically(path, Value(defaultDeviceFacts()), plist::Format::Xml, &error)) {
        warn("cannot write the device facts " + path + ": " + error.localizedDescription());
        return false;
    }
    std::printf("Wrote the default device facts to %s\n", path.c_str());
    return true;
}

// Sample accounts, a profile and legal texts for the phone to read, when the
// root has none yet. A file is written whole beside its place and renamed
// there, so one cut short (a full disk) is never kept as the root's own.
void writeSampleFile(const std::string &devicePath, const std::string &text) {
    const std::string path = platform::paths::resolve(devicePath);
    std::error_code ec;
    if (fs::exists(path, ec)) return;
    platform::paths::makeDirectories(fs::path(path).parent_path().string());
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        warn("cannot write " + path + ": " + std::strerror(errno));
        return;
    }
    int error = 0;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!error && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (!error) return;
    warn("cannot write " + path + ": " + std::strerror(error));
    ::unlink(temporary.c_str());
}

void seedSampleSettings() {
    namespace accounts = platform::accounts;
    std::error_code ec;
    if (!fs::exists(platform::paths::resolve(accounts::kAccountStorePath), ec)) {
        accounts::Account cloud;
        cloud.identifier = "sample-cloud";
        cloud.username = "wearer@example.com";
        cloud.accountTypeIdentifier = accounts::kAccountTypeIdentifierCloud;
        cloud.authenticated = true;
        cloud.personID = "1000001";
        cloud.isPrimaryAccount = true;
        accounts::Account media = cloud;
        media.identifier = "sample-media";
        media.accountTypeIdentifier = accounts::kAccountTypeIdentifierMediaStore;
        media.personID.reset();
        media.isPrimaryAccount = false;
        media.directoryIdentifier = 1000001;
        if (accounts::AccountStore::addAccount(cloud) && accounts::AccountStore::addAccount(media))
            std::printf("Added sample accounts to %s\n", platform::paths::resolve(accounts::kAccountStorePath).c_str());
    }
    const std::string texts = std::string(platform::setupsupport::kSetupSupportFolder) + "/" +
                              platform::setupsupport::kSetupSupportFallbackLanguage + ".lproj/";
    writeSampleFile(texts + platform::setupsupport::kLicenseFileName,
                    "<html><body><h1>Software Licence Agreement</h1><p>Sample licence.</p></body></html>\n");
    writeSampleFile(texts + platform::setupsupport::kSignalAbsorptionRateFileName,
                    "<html><body><h1>RF Exposure</h1><p>Sample SAR statement.</p></body></html>\n");
    writeSampleFile(texts + platform::setupsupport::kBuiltinAppsNoticeFileName,
                    "<html><body><h1>Built-in Apps</h1><p>Sample notice.</p></body></html>\n");
    auto &profiles = platform::managedconfig::MCProfileConnection::sharedConnection();
    if (profiles.installedConfigurationProfileInfoWithOutMDMProfileInfo(nullptr).empty()) {
        auto data = plist::serialize(Value(Value::Dictionary{{"Identifier", Value("com.example.sample.wifi")},
                                                             {"UUID", Value("6A1C3F0E-0D4B-4C39-9B52-3E0F2B9A7D10")},
                                                             {"Name", Value("Sample Wi-Fi")},
                                                             {"Description", Value("A sample configuration profile")},
                                                             {"Organization", Value("Example")}}),
                                     plist::Format::Xml);
        Error error;
        if (data && profiles.installProfileDataOutError(*data, &error)) std::printf("Installed a sample profile\n");
    }
    if (!fs::exists(platform::paths::resolve(platform::passes::kPassStorePath), ec)) {
        platform::passes::TTKLibrary passes;
        if (passes.addPass({.uniqueID = "SAMPLE-CARD-1", .localizedDescription = "Sample Card", .paymentPass = true,
                            .peerPaymentAccount = false}))
            std::printf("Added a sample payment card to %s\n",
                        platform::paths::resolve(platform::passes::kPassStorePath).c_str());
        // A boarding pass relevant now: its bulletin shows once the system runs.
        if (passes.addPass({.uniqueID = "SAMPLE-BOARDING-1", .localizedDescription = "Flight CV 12",
                            .passTypeIdentifier = "pass.com.example.boarding", .logoText = "Corvel Air",
                            .manifestHash = "sample", .style = platform::passes::kTTKPassStyleBoardingPass,
                            .foregroundColor = platform::passes::TTKColor{1, 1, 1, 1},
                            .backgroundColor = platform::passes::TTKColor{0.1, 0.2, 0.6, 1}}) &&
            passes.setPassRelevant("SAMPLE-BOARDING-1", std::string("Gate 4")))
            std::printf("Added a relevant sample boarding pass\n");
    }
    // Access points around, for the setup app's country guess.
    if (!fs::exists(platform::paths::resolve(platform::wifi::kScanResultsFile), ec)) {
        std::vector<Value> networks;
        for (const char *ssid : {"Cafe-Paris", "Maison", "Gare-Wifi"}) {
            Value record = Value::dictionary();
            record.set(platform::wifi::kSSIDKey, ssid);
            record.set(platform::wifi::kCountryCodeKey, Value(platform::Bytes{'F', 'R', ' '}));
            networks.push_back(std::move(record));
        }
        if (platform::wifi::setSimulatedScanResults(networks)) std::printf("Added sample Wi-Fi networks around\n");
    }
    writeSampleFile("/Applications/PairingGuide.app/acknowledgements.html",
                    "<html><body><h1>Acknowledgements</h1><p>Sample notices.</p></body></html>\n");
}

bool makeAccessoryAuthority() {
    bool made = false;
    Error error;
    if (!platform::accauth::ensureDevelopmentAuthority(&made, &error)) {
        warn("cannot make the accessory authority: " + error.localizedDescription());
        return false;
    }
    if (made)
        std::printf("Made the development accessory authority: anchor in %s, key in %s\n",
                    platform::paths::resolve(platform::accauth::kAccessoryAnchorsFolder).c_str(),
                    platform::paths::resolve(platform::accauth::kDevelopmentAuthorityFolder).c_str());
    return true;
}

// The storage tools sit where the system runs them, as links to the one
// program that answers by its name.
bool installVolumeTools(const fs::path &bin) {
    const fs::path tool = bin / "corvel-ovfs";
    std::error_code ec;
    if (!fs::exists(tool, ec)) return true;
    const std::string failed = platform::volume::installStorageTools(tool.string());
    if (!failed.empty()) {
        warn("cannot install " + failed);
        return false;
    }
    return true;
}

std::string startsWhen(const launch::LaunchDescription &d) {
    std::string when = d.bootCheck ? "at start, first" : d.runAtLoad ? "at start" : "on demand";
    if (d.keepAlive) when += ", kept alive";
    return when;
}

void printSummary(const std::vector<std::string> &notBuilt, const std::vector<std::string> &bundles, bool launching) {
    const std::string folder = platform::paths::resolve(launch::kLaunchDescriptionFolder);
    auto descriptions = launch::loadLaunchDescriptions(folder);
    std::printf("The system under %s:\n", platform::paths::root().c_str());
    for (const auto &d : descriptions) {
        std::string services;
        for (const std::string &s : d.services) services += (services.empty() ? "" : ", ") + s;
        for (const std::string &e : d.launchEvents) services += (services.empty() ? "event " : ", event ") + e;
        for (const auto &e : d.streamEvents) services += (services.empty() ? "event " : ", event ") + e.name;
        std::printf("  %-18s %-22s %s\n", fs::path(d.program).filename().c_str(), startsWhen(d).c_str(),
                    services.c_str());
    }
    for (const std::string &b : bundles) std::printf("  plug-in %s\n", b.c_str());
    if (!notBuilt.empty()) {
        std::string names;
        for (const std::string &n : notBuilt) names += " " + n;
        std::printf("  not built yet:%s\n", names.c_str());
    }
    std::printf("Sockets: %s\n", platform::paths::runtimeDir().c_str());
    if (launching) {
        std::printf("Logs: this terminal; each line names its process, and corvel-launchd says when it starts one\n");
        std::printf("Stop: Ctrl-C (or kill -TERM %d) stops the launcher and everything it started\n",
                    static_cast<int>(::getpid()));
    }
    std::fflush(stdout);
}

// True while a launcher serves the root, or another boot lays it out: either
// holds the launcher service's lock. Laid out again, the root would change
// under the running system (its bundles replaced, its policy rewritten) for
// a launcher that then ends, or under the other boot's copies. Otherwise this
// boot holds the lock (in heldLock) until it ends or the launcher it becomes
// takes the service.
int heldLock = -1;
bool launcherServes() {
    const std::string lock = platform::ipc::serviceSocketPath(launch::kLauncherServiceName) + ".lock";
    platform::paths::makeDirectories(fs::path(lock).parent_path().string(), 0700);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        heldLock = fd;
        return false;
    }
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

constexpr const char *kUsage = "usage: corvel-boot --deliverables <folder> [--bin <folder>] [--prepare-only]\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    fs::path deliverables, bin;
    bool prepareOnly = false;
    // Asked for, the usage is the answer rather than bad use.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--deliverables" && i + 1 < argc) deliverables = argv[++i];
        else if (arg == "--bin" && i + 1 < argc) bin = argv[++i];
        else if (arg == "--prepare-only") prepareOnly = true;
        else return usage();
    }
    if (deliverables.empty()) return usage();
    std::error_code ec;
    if (bin.empty()) bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
    bin = fs::weakly_canonical(bin, ec);
    if (!fs::is_directory(deliverables, ec) || !fs::is_directory(bin, ec)) {
        warn("no such folder: " + (fs::is_directory(deliverables, ec) ? bin : deliverables).string());
        return 2;
    }
    // Children keep the same root whatever folder they run in.
    const fs::path root = fs::absolute(platform::paths::root(), ec);
    ::setenv("CORVEL_ROOT", root.c_str(), 1);
    if (const char *runtime = std::getenv("CORVEL_RUNTIME_DIR"); runtime && *runtime)
        ::setenv("CORVEL_RUNTIME_DIR", fs::absolute(runtime, ec).c_str(), 1);
    // Made first: the lock's folder, inside it, is its owner's alone.
    if (!platform::paths::makeDirectories(root.string(), 0755)) {
        warn("cannot make the data root " + root.string());
        return 1;
    }
    if (launcherServes()) {
        warn("a system already runs under " + root.string() + " (its launcher, or a boot that lays it out, holds " +
             launch::kLauncherServiceName + "); stop it first: nothing was changed");
        return 1;
    }

    const std::vector<fs::path> folders = deliverableFolders(deliverables);
    std::vector<std::string> notBuilt, bundles;
    if (!writeEntitlementPolicy(folders, bin) || !writeRestrictedPosts(folders) || !installLaunchDescriptions(folders, bin, notBuilt) ||
        !installBundles(folders, bin, bundles) || !installRootFiles(folders) || !writeDefaultDeviceFacts() || !makeAccessoryAuthority() || !installVolumeTools(bin))
        return 1;
    seedSampleSettings();
    // Every process of the root keeps its system-log records in the store.
    platform::paths::makeDirectories(platform::paths::resolve(platform::log::kSystemLogStoreFolder));
    const fs::path launchd = bin / "corvel-launchd";
    if (!prepareOnly && !isExecutable(launchd)) {
        warn(launchd.string() + " is not built");
        return 1;
    }
    printSummary(notBuilt, bundles, !prepareOnly);
    if (prepareOnly) return 0;
    // Held across the exec: a boot in the meantime would lay the root out
    // under the launcher as it starts.
    if (heldLock >= 0 && ::fcntl(heldLock, F_SETFD, 0) == 0)
        ::setenv(launch::kBootLockVariable, std::to_string(heldLock).c_str(), 1);
    ::execl(launchd.c_str(), launchd.c_str(), static_cast<char *>(nullptr));
    warn("cannot run " + launchd.string());
    return 1;
}
