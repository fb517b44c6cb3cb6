/*
 * Exercises bundles against real folders: each case builds bundle folders under a temporary data
 * root, opens them through the bundle API and checks what is read, loaded, refused or logged. The
 * fixture gives each case an empty root, one allowed plug-in folder and English as the language,
 * and its static helpers write the Info.plist, the code and the strings tables. Opened bundles,
 * loaded code and registered classes outlive a case, so several cases take identifiers of their
 * own. The cases run from loading and factories, through refusals and broken folders, to resources
 * and the uncached and current ways of opening.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "platform/bundle/bundle.h"
#include "platform/bundle/plugin_directory.h"
#include "platform/bundle/plugin_factory.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::bundle;
using namespace platform::runtime::literals;

// What the host asks of the sample plug-in's principal class.
PLATFORM_RUNTIME_PROTOCOL("SampleGreeting") {
    p.inherits("QFObject");
    p.instanceMethod("greeting", runtime::Requirement::Required, "@");
    // The sample plug-in leaves this one out, so its class can conform to the protocol and still
    // not respond to farewell.
    p.instanceMethod("farewell", runtime::Requirement::Optional, "@");
}

// Holds what the cases share: the data root and the plug-in folder under it. The allowed folders
// and CORVEL_ROOT are process-wide, so TearDown clears both; the preferred languages are not put
// back there, which is why SetUp sets them again before each case.
class BundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the case's name keep test processes running side by side out of each
        // other's folders. The removal on the next line clears what an earlier run of the same
        // name may have left.
        root_ = fs::temp_directory_path() / ("bundle-test-" + std::to_string(getpid()) + "-" + test->name());
        fs::remove_all(root_);
        // Has to be set before paths::resolve is called, so that the plug-in folder lands under
        // the temporary root and not in the real system.
        setenv("CORVEL_ROOT", root_.c_str(), 1);
        plugins_ = paths::resolve("/System/Library/SamplePlugins");
        // The folder must exist on disk to allow anything: the inside check resolves both paths
        // and says no when either is missing.
        fs::create_directories(plugins_);
        setAllowedDirectories({plugins_});
        setPreferredLanguages({"en"});
    }
    void TearDown() override {
        setAllowedDirectories({});
        unsetenv("CORVEL_ROOT");
        fs::remove_all(root_);
    }

    // Returned by value, so each case may change or erase keys in its own copy. The executable is
    // named "Sample" because that is the file name makeBundle copies the code to.
    static Value::Dictionary sampleInfo() {
        return {{"CFBundleIdentifier", Value("com.ovrin.test.sample")},
                {"CFBundleExecutable", Value("Sample")},
                {"PrincipalClass", Value("SamplePlugin")}};
    }
    // A bundle folder with its Info.plist and, unless told otherwise, a copy
    // of the sample plug-in as its executable.
    static std::string makeBundle(const std::string &folder, Value::Dictionary info, bool withCode = true) {
        fs::create_directories(folder);
        EXPECT_TRUE(plist::writeFileAtomically(folder + "/Info.plist", Value(std::move(info)), plist::Format::Xml));
        // copy_file throws when the target is already there, so a folder can be given its code
        // only once. A case that wants other code passes false and copies its own file to the same
        // name.
        if (withCode) fs::copy_file(SAMPLE_PLUGIN_PATH, folder + "/Sample");
        return folder;
    }
    static void writeText(const std::string &path, const std::string &text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
    }
    static void writeStrings(const std::string &path, Value::Dictionary strings) {
        fs::create_directories(fs::path(path).parent_path());
        // A failed ASSERT returns from this helper only; the case that called it is marked as
        // failed but runs on.
        ASSERT_TRUE(plist::writeFileAtomically(path, Value(std::move(strings)), plist::Format::Binary));
    }

    fs::path root_;
    std::string plugins_;
};

TEST_F(BundleTest, PluginLoadedFromItsDirectoryAndItsPrincipalClassMadeByName) {
    makeBundle(plugins_ + "/Sample.bundle", sampleInfo());
    writeText(plugins_ + "/notes.plist", "not a bundle");
    fs::create_directories(plugins_ + "/Upper.BUNDLE");
    fs::create_directories(plugins_ + "/Empty.bundle");  // no Info.plist

    Error error;
    std::vector<std::shared_ptr<Bundle>> found = bundlesInDirectory(plugins_, "bundle", &error);
    // Four entries were made and one comes back. notes.plist and Upper.BUNDLE fall out by their
    // names, the second because the match is case-sensitive; Empty.bundle has the right name but
    // cannot be opened without an Info.plist.
    ASSERT_EQ(found.size(), 1u);
    std::shared_ptr<Bundle> bundle = found[0];
    EXPECT_EQ(bundle->bundleIdentifier(), "com.ovrin.test.sample");
    // The process keeps one bundle per folder and its code once loaded, so
    // only the case's first run finds it not loaded yet.
    static const bool loadedAtFirst = bundle->isLoaded();
    // The static is set once per process, so when the case is repeated this looks at the first
    // run's answer again and still passes.
    EXPECT_FALSE(loadedAtFirst);

    // Asking for the principal class is what loads the code here: no load call comes before it,
    // yet isLoaded answers true right after.
    runtime::Class *cls = bundle->principalClass();
    ASSERT_NE(cls, nullptr);
    EXPECT_TRUE(bundle->isLoaded());
    EXPECT_EQ(cls->name(), "SamplePlugin");
    EXPECT_EQ(runtime::classFromString("SamplePlugin"), cls);
    // One registry: the plug-in's class derives from the host's root class.
    EXPECT_EQ(cls->superclass(), runtime::QFObject::runtimeClass());
    EXPECT_EQ(Bundle::bundleForClass(cls), bundle);
    // The root class comes from the host and not from a bundle's code, so there is no bundle to
    // name.
    EXPECT_EQ(Bundle::bundleForClass(runtime::QFObject::runtimeClass()), nullptr);
    EXPECT_EQ(Bundle::bundleWithIdentifier("com.ovrin.test.sample"), bundle);
    // The same folder spelled with a "." component and a trailing slash has to give the same
    // object, not a second bundle for one folder.
    EXPECT_EQ(Bundle::bundleWithPath(plugins_ + "/./Sample.bundle/"), bundle);

    runtime::Protocol *greeting = runtime::protocolFromString("SampleGreeting");
    EXPECT_TRUE(cls->conformsToProtocol(greeting));
    EXPECT_TRUE(runtime::instancesRespondToRequiredMethods(cls, greeting));
    EXPECT_FALSE(cls->instancesRespondToSelector("farewell"_sel));

    runtime::Id plugin = cls->createInstance();
    ASSERT_TRUE(plugin);
    EXPECT_EQ(runtime::send<std::string>(plugin, "greeting"_sel), "hello from the plug-in");
    // The argument is written as int64_t so that the call passes that type; a bare 21 would be an
    // int.
    EXPECT_EQ(runtime::send<int64_t>(plugin, "twice:"_sel, int64_t{21}), 42);
    auto identifier = runtime::cast<runtime::QFString>(runtime::valueForKey(plugin, "bundleIdentifier"));
    ASSERT_TRUE(identifier);
    EXPECT_EQ(identifier->string(), "com.ovrin.test.sample");

    EXPECT_EQ(bundle->classNamed("SamplePlugin"), cls);
    EXPECT_EQ(bundle->classNamed("NoSuchClass"), nullptr);
    auto *factory = bundle->functionNamed<int64_t(int64_t)>("SamplePluginFactory");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory(5), 15);
    EXPECT_EQ(bundle->symbolNamed("NoSuchSymbol"), nullptr);
    // Loading again once the code is in succeeds and is no error.
    EXPECT_TRUE(bundle->load());
}

TEST_F(BundleTest, FactoriesMakeInstancesOfTheirTypeFromTheHostsAllocator) {
    // The type is in upper case here and in lower case in the Info.plist below, so each lookup
    // that finds it also checks that case is ignored.
    const std::string factory = "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C01", type = "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C02";
    // Not the sample's identifier or code: bundles and classes stay known
    // to the process.
    Value::Dictionary info = sampleInfo();
    info["CFBundleIdentifier"] = Value("com.ovrin.test.factory");
    info.erase("PrincipalClass");
    // Two factories are declared and both are listed for the type, but only SampleFactory is a
    // function in the code. The other entry checks that a missing symbol drops one factory and
    // does not spoil the rest.
    info[kPlugInFactoriesKey] = Value(Value::Dictionary{{factory, Value("SampleFactory")},
                                                        {"9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C09", Value("NoSuchFactory")}});
    // Listed in lower case: UUID texts match whatever their case.
    info[kPlugInTypesKey] = Value(Value::Dictionary{
        {"9e0b1f3a-51c8-4c36-9a6b-3f6d1a2b7c02",
         Value(Value::Array{Value(factory), Value("9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C09")})}});
    // Made without code, since makeBundle would copy the sample plug-in. The factory plug-in is
    // then copied in as "Sample", the executable name this Info.plist still carries.
    const std::string folder = makeBundle(plugins_ + "/Factory.bundle", info, false);
    fs::copy_file(FACTORY_PLUGIN_PATH, folder + "/Sample");
    auto bundle = Bundle::bundleWithPath(folder);
    ASSERT_TRUE(bundle);
    Error error;
    ASSERT_TRUE(bundle->loadAndReturnError(&error)) << error.description();
    EXPECT_EQ(factoriesForPlugInType(*bundle, type).size(), 1u) << "a name with no function is left out";
    // A type ending in 0F is not in the Info.plist, so the list of factories is empty and no
    // factory is called.
    EXPECT_TRUE(createInstancesForPlugInType(*bundle, "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C0F", nullptr).empty());

    struct Counts {
        int allocated = 0, freed = 0;
    } counts;
    // The table holds plain function pointers, and only lambdas that capture nothing convert to
    // those. The counters therefore travel through the context pointer, and both they and the
    // allocator have to live until the last release below frees the instance.
    PlugInAllocator allocator{&counts,
                              [](void *c, size_t size) {
                                  ++static_cast<Counts *>(c)->allocated;
                                  return std::malloc(size);
                              },
                              [](void *c, void *p) {
                                  ++static_cast<Counts *>(c)->freed;
                                  std::free(p);
                              }};
    auto made = createInstancesForPlugInType(*bundle, type, &allocator);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(counts.allocated, 1);
    EXPECT_EQ(PlugInInstanceCountForFactory(factory), 1u);
    void *instance = made[0];
    // Reads the table pointer out of the instance's first field, so the calls below go through the
    // record as a host sees it, without the plug-in's own type.
    PlugInUnknownInterface *table = plugInUnknownOf(instance);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->reserved, nullptr);
    // The plug-in's own interface, the platform's and the base one are all answered with the same
    // pointer. Each success adds a reference: 1 from creation and 3 from here make 4.
    for (const char *uuid : {"9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C03", kPlugInInterfaceID, kPlugInBaseInterfaceID}) {
        void *out = nullptr;
        EXPECT_EQ(table->queryInterface(instance, uuid, &out), kPlugInResultOK) << uuid;
        EXPECT_EQ(out, instance);
    }
    // Starts as non-null, so finding null afterwards shows that the failed query wrote to it. A
    // failed query must also add no reference, or the addRef below would answer 6 instead of 5.
    void *none = instance;
    EXPECT_EQ(table->queryInterface(instance, "9E0B1F3A-51C8-4C36-9A6B-3F6D1A2B7C0E", &none), kPlugInResultNoInterface);
    EXPECT_EQ(none, nullptr);
    // Made with one reference, three added: the fifth release frees it.
    EXPECT_EQ(table->addRef(instance), 5u);
    // Runs through 4, 3, 2 and 1, each the count left after that release. Nothing may be freed
    // while one reference is left; the release after the loop answers 0 and returns the memory to
    // the same allocator.
    for (uint32_t left = 4; left > 0; --left) EXPECT_EQ(table->release(instance), left);
    EXPECT_EQ(counts.freed, 0);
    EXPECT_EQ(table->release(instance), 0u);
    EXPECT_EQ(counts.freed, 1);
    // The instance took itself off its factory's count when it was freed, which erases the map
    // entry, and a factory without an entry counts 0.
    EXPECT_EQ(PlugInInstanceCountForFactory(factory), 0u);
}

// Loads two different plug-ins that both carry one library, then checks that the process ends up
// with one class and one set of statics between them. Both are loaded before anything is compared,
// since a duplicate could only appear with the second load.
TEST_F(BundleTest, TwoPluginsCarryingOneLibraryShareItsClassesAndState) {
    // Made before the first load, so that a complaint about a class registered twice would be
    // caught here.
    platform::log::MemorySink sink;
    std::vector<std::shared_ptr<Bundle>> loaded;
    for (auto [name, code] : {std::pair{"SharingOne", SHARING_PLUGIN_ONE_PATH}, {"SharingTwo", SHARING_PLUGIN_TWO_PATH}}) {
        Value::Dictionary info = sampleInfo();
        info["CFBundleIdentifier"] = Value(std::string("com.ovrin.test.") + name);
        info.erase("PrincipalClass");
        // A copy under the root, as installed bundles are.
        const std::string folder = makeBundle(plugins_ + "/" + name + ".bundle", info, false);
        fs::copy_file(code, folder + "/Sample");
        auto bundle = Bundle::bundleWithPath(folder);
        ASSERT_TRUE(bundle);
        Error error;
        ASSERT_TRUE(bundle->loadAndReturnError(&error)) << error.description();
        loaded.push_back(bundle);
    }

    runtime::Class *byName = runtime::classFromString("SampleSharedThing");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byName->superclass(), runtime::QFObject::runtimeClass());
    std::vector<int *> states;
    for (const auto &bundle : loaded) {
        auto *sharedClass = bundle->functionNamed<runtime::Class *()>("SharingPluginSharedClass");
        auto *sharedState = bundle->functionNamed<int *()>("SharingPluginSharedState");
        ASSERT_TRUE(sharedClass && sharedState) << bundle->bundleIdentifier();
        // Each plug-in answers with the class its own code refers to. Equality with the one found
        // by name means both were bound to a single class, not to two that share a name.
        EXPECT_EQ(sharedClass(), byName) << bundle->bundleIdentifier() << " has a class of its own";
        runtime::Id thing = byName->createInstance();
        ASSERT_TRUE(thing);
        EXPECT_TRUE(runtime::isMemberOfClass(thing.get(), sharedClass())) << bundle->bundleIdentifier();
        states.push_back(sharedState());
    }
    // These are addresses, not numbers: equal pointers mean that both plug-ins use the very same
    // variable, whatever value it holds.
    EXPECT_EQ(states[0], states[1]) << "each plug-in has the library's statics of its own";
    EXPECT_FALSE(sink.contains("registered twice"));
}

// Tries six ways to reach code outside the allowed folder, each of which must open as a bundle and
// then fail to load with kErrorNotAllowed. The last two keep the bundle's folder inside and move
// only its executable out, so they test the second check, that the code lies inside its bundle.
TEST_F(BundleTest, CodeOutsideTheAllowedFoldersIsRefused) {
    platform::log::MemorySink sink;
    const std::string outside = paths::resolve("/outside");
    // Bundles stay known to the process: these must not pass for the sample
    // that another test looks up by its identifier.
    auto sampleInfo = [] {
        // Qualified because the lambda has the same name as the fixture's function and hides it
        // here.
        Value::Dictionary info = BundleTest::sampleInfo();
        info["CFBundleIdentifier"] = Value("com.ovrin.test.refused");
        return info;
    };
    makeBundle(outside + "/Evil.bundle", sampleInfo());
    // Makes a folder named SamplePlugins-evil beside SamplePlugins. A plain comparison of prefixes
    // would take it for a folder inside.
    makeBundle(plugins_ + "-evil/Evil.bundle", sampleInfo());
    fs::create_directory_symlink(outside + "/Evil.bundle", plugins_ + "/Link.bundle");
    makeBundle(plugins_ + "/LinkedCode.bundle", sampleInfo(), false);
    fs::create_symlink(outside + "/Evil.bundle/Sample", plugins_ + "/LinkedCode.bundle/Sample");
    Value::Dictionary climbing = sampleInfo();
    // Starting in Climbing.bundle, the four ".." lead to SamplePlugins, Library, System and then
    // the data root, where outside/Evil.bundle/Sample does exist. The load is thus refused for
    // where the file lies and not because it is missing.
    climbing["CFBundleExecutable"] = Value("../../../../outside/Evil.bundle/Sample");
    makeBundle(plugins_ + "/Climbing.bundle", climbing, false);

    for (const std::string &path : {
             plugins_ + "-evil/Evil.bundle",                      // a sibling sharing the prefix
             outside + "/Evil.bundle",                            // plainly outside
             plugins_ + "/Link.bundle",                           // a symbolic link out
             plugins_ + "/../../../outside/Evil.bundle",          // parent components
             plugins_ + "/LinkedCode.bundle",                     // the executable links out
             plugins_ + "/Climbing.bundle",                       // the executable's name climbs out
         }) {
        std::shared_ptr<Bundle> bundle = Bundle::bundleWithPath(path);
        // Opening is not restricted: the Info.plist of a bundle outside may be read, and only
        // loading its code is refused.
        ASSERT_TRUE(bundle) << path;
        Error error;
        EXPECT_FALSE(bundle->loadAndReturnError(&error)) << path;
        EXPECT_EQ(error.domain(), kErrorDomain);
        EXPECT_EQ(error.code(), kErrorNotAllowed) << path << ": " << error.description();
        // Asking for the class would load the code of an allowed bundle, so this checks that the
        // indirect way in is closed as well.
        EXPECT_EQ(bundle->principalClass(), nullptr);
        EXPECT_FALSE(bundle->isLoaded());
    }
    // With RTLD_NOLOAD dlopen opens nothing and gives a handle only for a library already in the
    // process, so null shows that the file was not loaded. Two copies are enough, as the links and
    // the climbing name lead to the first.
    for (const std::string &copy : {outside + "/Evil.bundle/Sample", plugins_ + "-evil/Evil.bundle/Sample"})
        EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << copy << " was opened";
    // The two messages belong to the two checks: the bundle's folder against the allowed list, and
    // the executable against the bundle's folder.
    EXPECT_TRUE(sink.contains("lies outside the folders this process loads code from"));
    EXPECT_TRUE(sink.contains("lies outside it"));

    // With no allowed folder at all, nothing loads.
    std::string good = makeBundle(plugins_ + "/Good.bundle", sampleInfo());
    // This bundle has working code in the proper folder, so the empty list is the one reason left
    // to refuse it.
    setAllowedDirectories({});
    Error error;
    EXPECT_FALSE(Bundle::bundleWithPath(good)->loadAndReturnError(&error));
    EXPECT_EQ(error.code(), kErrorNotAllowed);
}

// Runs loadBundleAtPath through one success and three failures, each with and without a place for
// the error. The log line must come either way, since a host that passes no error has only the log
// to go by.
TEST_F(BundleTest, AHostLoadsABundleAtAPathOrLogsWhyUnderTheNameItKnows) {
    platform::log::MemorySink sink;
    const log::Handle host("com.ovrin.test.bundle", "host");
    // The factory plug-in's code: it registers no class, so loading another
    // copy of it leaves the sample's classes as the other tests find them.
    auto withCode = [](const std::string &folder, const char *identifier) {
        makeBundle(folder, {{"CFBundleIdentifier", Value(identifier)}, {"CFBundleExecutable", Value("Sample")}}, false);
        fs::copy_file(FACTORY_PLUGIN_PATH, folder + "/Sample");
        return folder;
    };
    const std::string hosted = withCode(plugins_ + "/Hosted.bundle", "com.ovrin.test.hosted");
    const std::string outside = withCode(paths::resolve("/outside/Hosted.bundle"), "com.ovrin.test.hosted-outside");
    // Without a CFBundleExecutable key the bundle opens but has no code to load, which is told
    // apart from a folder that is no bundle.
    const std::string noCode =
        makeBundle(plugins_ + "/NoCode.bundle", {{"CFBundleIdentifier", Value("com.ovrin.test.nocode")}}, false);

    struct Case {
        std::string path;
        int64_t code;  // 0: it loads
    };
    for (const Case &c : {Case{hosted, 0}, Case{plugins_ + "/Missing.bundle", kErrorNotABundle},
                          Case{noCode, kErrorNoExecutable}, Case{outside, kErrorNotAllowed}}) {
        for (bool wantsError : {true, false}) {
            // Cleared on each turn, or a message from the turn before would satisfy the checks
            // below, and would fail the one that expects no message.
            sink.clear();
            Error error;
            // The name given is unlike each real path, so finding it in the log shows that the
            // message uses the host's name and not the path.
            std::shared_ptr<Bundle> bundle =
                loadBundleAtPath(c.path, "/Device/Named.bundle", host, wantsError ? &error : nullptr);
            if (c.code == 0) {
                ASSERT_TRUE(bundle) << error.description();
                EXPECT_TRUE(bundle->isLoaded());
                // The helper hands out the object the process keeps for that folder, not one of
                // its own.
                EXPECT_EQ(bundle, Bundle::bundleWithPath(c.path));
                EXPECT_FALSE(sink.contains("Cannot load"));
                continue;
            }
            EXPECT_EQ(bundle, nullptr) << c.path;
            // Said under the host's name for it, with the reason.
            EXPECT_TRUE(sink.contains("Cannot load /Device/Named.bundle: ")) << c.path;
            if (wantsError) {
                EXPECT_EQ(error.code(), c.code) << c.path << ": " << error.description();
                // The same error goes to the log and to the caller, so the text logged must end in
                // the description the caller received.
                EXPECT_TRUE(sink.contains("Cannot load /Device/Named.bundle: " + error.description()));
            }
        }
    }
}

// Separates two kinds of failure. A folder without a usable Info.plist is not opened at all and
// gives kErrorNotABundle; one with a good Info.plist opens, and fails only when its code is asked
// for.
TEST_F(BundleTest, FoldersThatAreNotBundlesAndCodeThatDoesNotLoad) {
    writeText(plugins_ + "/File.bundle", "a file");
    fs::create_directories(plugins_ + "/NoInfo.bundle");
    // The XML breaks off inside a key, so the file is there but cannot be parsed. List.bundle
    // below is the opposite: it parses well, but its top level is a list where a dictionary is
    // needed.
    writeText(plugins_ + "/Garbage.bundle/Info.plist", "<plist><dict><key>x");
    fs::create_directories(plugins_ + "/List.bundle");
    ASSERT_TRUE(plist::writeFileAtomically(plugins_ + "/List.bundle/Info.plist", Value(Value::Array{Value(1)}),
                                           plist::Format::Binary));
    for (const char *name : {"Missing.bundle", "File.bundle", "NoInfo.bundle", "Garbage.bundle", "List.bundle"}) {
        Error error;
        EXPECT_EQ(Bundle::bundleWithPath(plugins_ + "/" + name, &error), nullptr) << name;
        EXPECT_EQ(error.code(), kErrorNotABundle) << name;
    }

    struct Case {
        const char *name;
        const char *executable;  // null: no key
        const char *contents;    // null: no file
        int64_t code;
    };
    // A missing key gives kErrorNoExecutable, as there is no name to try. Once a name is given, a
    // file that is absent and one that is no shared object both give kErrorLoadFailed.
    for (const Case &c : {Case{"NoCode.bundle", nullptr, nullptr, kErrorNoExecutable},
                          Case{"Absent.bundle", "Absent", nullptr, kErrorLoadFailed},
                          Case{"Text.bundle", "Text", "not a shared object", kErrorLoadFailed}}) {
        Value::Dictionary info = {{"CFBundleIdentifier", Value("com.ovrin.test.bad")}};
        if (c.executable) info["CFBundleExecutable"] = Value(c.executable);
        std::string folder = makeBundle(plugins_ + "/" + c.name, info, false);
        if (c.contents) writeText(folder + "/" + c.executable, c.contents);
        std::shared_ptr<Bundle> bundle = Bundle::bundleWithPath(folder);
        ASSERT_TRUE(bundle) << c.name;
        Error error;
        EXPECT_FALSE(bundle->loadAndReturnError(&error)) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.description();
        EXPECT_EQ(bundle->principalClass(), nullptr);
        // Lookups after a failed load answer null, so a caller that ignored the error still gets
        // no pointer.
        EXPECT_EQ(bundle->symbolNamed("SamplePluginFactory"), nullptr);
    }

    Error error;
    // A directory that cannot be listed differs from an empty one only by its error, since both
    // give an empty vector.
    EXPECT_TRUE(bundlesInDirectory(plugins_ + "/NoSuchFolder", "bundle", &error).empty());
    EXPECT_EQ(error.code(), kErrorNoDirectory);
}

// Builds one bundle with German, English and unlocalized resources, then looks up the same names
// under different languages. The gaps in the files are deliberate: each one makes a lookup move on
// to the next place.
TEST_F(BundleTest, ResourcesAndStringsTablesWithLanguageFallback) {
    std::string folder = makeBundle(plugins_ + "/Strings.bundle",
                                    {{"CFBundleIdentifier", Value("com.ovrin.test.strings")},
                                     {"CFBundleDevelopmentRegion", Value("en")}},
                                    false);
    writeStrings(folder + "/en.lproj/Localizable.strings", {{"greeting", Value("Hello")}, {"farewell", Value("Goodbye")}});
    // German has no farewell, so that key must be taken from English, key by key, although the
    // German table exists and was searched first.
    writeStrings(folder + "/de.lproj/Localizable.strings", {{"greeting", Value("Hallo")}});
    writeStrings(folder + "/de.lproj/Accessibility.strings", {{"alarm.edit.hint", Value("Bearbeiten")}});
    // This table lies in the bundle's own folder, outside the .lproj ones, and serves languages
    // that have no copy. Its count is a number, which must not come back as text.
    writeStrings(folder + "/Accessibility.strings", {{"alarm.edit.hint", Value("Edit")}, {"count", Value(3)}});
    writeText(folder + "/Icon.png", "png");
    writeText(folder + "/de.lproj/Help.txt", "Hilfe");
    writeText(folder + "/en.lproj/Help.txt", "Help");
    // Really exists beside the bundle, so the "../secret" lookup below must fail because the file
    // lies outside, not because it is missing.
    writeText(plugins_ + "/secret.txt", "outside the bundle");

    std::shared_ptr<Bundle> bundle = Bundle::bundleWithPath(folder);
    ASSERT_TRUE(bundle);
    // Expected in name order, although the English folder was made first.
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en"}));

    // Neither de-CH nor fr has a folder here: the first must be shortened to de to match, and the
    // second matches nothing.
    setPreferredLanguages({"de-CH", "fr"});
    struct Case {
        const char *key;
        const char *value;
        const char *table;
        const char *text;
    };
    for (const Case &c : {Case{"greeting", "", "", "Hallo"},           // de-CH falls back to de
                          Case{"farewell", "", "", "Goodbye"},         // then the development region
                          Case{"missing", "", "", "missing"},          // then the key itself
                          Case{"missing", "Fallback", "", "Fallback"},  // or the given value
                          Case{"alarm.edit.hint", "", "Accessibility", "Bearbeiten"},
                          Case{"count", "", "Accessibility", "count"},  // not a text
                          Case{"greeting", "", "NoSuchTable", "greeting"}}) {
        EXPECT_EQ(bundle->localizedStringForKeyValueTable(c.key, c.value, c.table), c.text) << c.key << " " << c.table;
    }
    EXPECT_EQ(bundle->localizedStringForKeyValueTableLocalization("greeting", "", "", "en"), "Hello");
    // The bundle has no French, so a lookup that names it gets the development region's text, and
    // not German, the preferred language at this point.
    EXPECT_EQ(bundle->localizedStringForKeyValueTableLocalization("greeting", "", "", "fr"), "Hello");
    EXPECT_EQ(bundle->localizedStringForKeyValueTableLocalization("greeting", "", "", "de"), "Hallo");

    EXPECT_EQ(bundle->pathForResourceOfType("Icon", "png"), folder + "/Icon.png");
    EXPECT_EQ(bundle->pathForResourceOfType("Help", "txt"), folder + "/de.lproj/Help.txt");
    setPreferredLanguages({"en"});
    // The same object now answers with the English file, so the preferred languages are looked at
    // on each call and not fixed when the bundle is opened.
    EXPECT_EQ(bundle->pathForResourceOfType("Help", "txt"), folder + "/en.lproj/Help.txt");
    // English has no Accessibility table, so the lookup reaches the unlocalized one, where German
    // found its own above.
    EXPECT_EQ(bundle->localizedStringForKeyValueTable("alarm.edit.hint", "", "Accessibility"), "Edit");
    EXPECT_EQ(bundle->pathForResourceOfType("../secret", "txt"), "");
    EXPECT_EQ(bundle->pathForResourceOfType("Nothing", "png"), "");
}

}  // namespace

// Compares two objects for one folder: the one the process keeps, opened before the files change,
// and an uncached one opened after.
TEST_F(BundleTest, AnUncachedOpenReadsTheBundleAsItIsNowAndLoadsNoCode) {
    // An identifier of its own: opened bundles are kept for the whole process.
    Value::Dictionary info = sampleInfo();
    info["CFBundleIdentifier"] = Value("com.ovrin.test.fresh");
    const std::string folder = makeBundle(plugins_ + "/Fresh.bundle", info);
    // Has to be opened before the changes below, since the case rests on this object having read
    // the old Info.plist.
    auto cached = Bundle::bundleWithPath(folder);
    ASSERT_TRUE(cached);
    Value::Dictionary changed = sampleInfo();
    changed["CFBundleIdentifier"] = Value("com.ovrin.test.changed");
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/Info.plist", Value(changed), plist::Format::Xml));
    writeStrings(folder + "/fr.lproj/InfoPlist.strings", {{"CFBundleDisplayName", Value("Frais")}});

    auto fresh = Bundle::bundleWithPathUncached(folder);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, cached);
    EXPECT_EQ(fresh->bundleIdentifier(), "com.ovrin.test.changed");
    // The French folder was made after the first open, so listing it shows that the folder too was
    // read anew.
    EXPECT_EQ(fresh->localizations(), std::vector<std::string>{"fr"});
    // An uncached open neither replaces nor refreshes the kept object, which goes on answering
    // with the old identifier.
    EXPECT_EQ(Bundle::bundleWithPath(folder), cached);
    EXPECT_EQ(cached->bundleIdentifier(), "com.ovrin.test.fresh");
    Error error;
    // The folder is allowed and its code is a working copy of the sample, so the refusal comes
    // from the way the bundle was opened. Code is loaded only through the objects the process
    // keeps.
    EXPECT_FALSE(fresh->loadAndReturnError(&error));
    EXPECT_EQ(error.code(), kErrorLoadFailed);
    EXPECT_FALSE(Bundle::bundleWithPathUncached(root_.string() + "/none.bundle"));
}

// Each .lproj folder here gets at the table in its own way, or fails to. The links show where the
// limit lies: one may lead anywhere inside the bundle, but not out of it.
TEST_F(BundleTest, OneLocalizationsInfoPlistStringsAreItsOwnTableOnly) {
    const std::string folder = makeBundle(plugins_ + "/Strings.bundle", sampleInfo(), false);
    writeStrings(folder + "/de.lproj/InfoPlist.strings", {{"CFBundleName", Value("Probe")}});
    writeText(folder + "/en.lproj/InfoPlist.strings", "not a property list");
    fs::create_directories(folder + "/it.lproj");
    // A valid table outside the bundle. Were a link to it followed, "Fuori" would turn up, so an
    // empty result below means that it was left unread.
    writeStrings(root_.string() + "/elsewhere/InfoPlist.strings", {{"CFBundleName", Value("Fuori")}});
    fs::create_directory_symlink(root_.string() + "/elsewhere", folder + "/ln.lproj");
    // Links that stay inside the bundle are followed.
    fs::create_directory_symlink("de.lproj", folder + "/in.lproj");
    fs::create_directories(folder + "/fl.lproj");
    // A relative target counts from the folder that holds the link, so this goes up from fl.lproj
    // and into de.lproj, staying inside the bundle.
    fs::create_symlink("../de.lproj/InfoPlist.strings", folder + "/fl.lproj/InfoPlist.strings");
    fs::create_directories(folder + "/fo.lproj");
    fs::create_symlink(root_.string() + "/elsewhere/InfoPlist.strings", folder + "/fo.lproj/InfoPlist.strings");
    auto bundle = Bundle::bundleWithPathUncached(folder);
    ASSERT_TRUE(bundle);
    // The list goes by the names of the .lproj folders: links count, and so do folders whose table
    // is missing, broken or out of reach.
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en", "fl", "fo", "in", "it", "ln"}));
    for (const char *probe : {"de", "in", "fl"}) {
        SCOPED_TRACE(probe);
        Value::Dictionary de = bundle->infoPlistStringsForLocalization(probe);
        ASSERT_EQ(de.size(), 1u);
        EXPECT_EQ(de.begin()->second.stringValue(), "Probe");
    }
    // These are, in turn, a table that does not parse, a folder without one, a linked folder and a
    // linked file that lead out, a language with no folder, and three texts that are no plain
    // localization name. None falls back to another language, unlike the lookups of single
    // strings.
    for (const char *none : {"en", "it", "ln", "fo", "fr", "", "..", "de/../de"}) {
        SCOPED_TRACE(none);
        EXPECT_TRUE(bundle->infoPlistStringsForLocalization(none).empty());
    }
}

// Runs the read on a thread of its own; when it still waits after a while
// (the old open of a pipe waited for a writer), a writer comes and goes so
// that it ends, and the case fails.
template <class Read>
void readsAtOnce(const std::string &pipe, Read read) {
    // The launch policy forces a real thread; a deferred call would run inside the wait or get and
    // could hang the case itself.
    auto done = std::async(std::launch::async, read);
    // get also rethrows what the read threw, so an exception on the other thread still fails the
    // case.
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    // Opened without blocking, a pipe that has no reader fails at once, so this cannot hang in
    // turn. If the read is stuck in its open, the writer lets it through, and closing then gives
    // it the end of the file.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    // The reads capture the case's locals by reference, so the thread has to finish before this
    // returns.
    done.wait();
    ADD_FAILURE() << "reading " << pipe << " waited for a writer";
}

// Puts a named pipe first in place of a strings table and then in place of Info.plist. The first
// only leaves that table empty, while the second means there is no bundle. Both are tried with
// each of the two ways of opening that read the disk.
TEST_F(BundleTest, APipeInPlaceOfAListIsNoListAndIsNotWaitedFor) {
    const std::string folder = makeBundle(plugins_ + "/Piped.bundle", sampleInfo(), false);
    fs::create_directories(folder + "/de.lproj");
    const std::string strings = folder + "/de.lproj/InfoPlist.strings";
    // Nobody ever opens this pipe for writing unless the helper has to step in, so a plain
    // blocking open for reading would wait without end.
    ASSERT_EQ(::mkfifo(strings.c_str(), 0600), 0);
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "current" : "uncached");
        readsAtOnce(strings, [&] {
            auto bundle = current ? Bundle::bundleWithPathCurrent(folder) : Bundle::bundleWithPathUncached(folder);
            ASSERT_TRUE(bundle);
            EXPECT_TRUE(bundle->infoPlistStringsForLocalization("de").empty());
        });
    }

    const std::string piped = plugins_ + "/NoInfo.bundle";
    fs::create_directories(piped);
    ASSERT_EQ(::mkfifo((piped + "/Info.plist").c_str(), 0600), 0);
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "current" : "uncached");
        readsAtOnce(piped + "/Info.plist", [&] {
            Error error;
            auto bundle = current ? Bundle::bundleWithPathCurrent(piped, &error)
                                  : Bundle::bundleWithPathUncached(piped, &error);
            EXPECT_FALSE(bundle);
            // A pipe is reported like a missing or broken Info.plist, so callers need no case of
            // their own for it.
            EXPECT_EQ(error.code(), kErrorNotABundle);
        });
    }
}

// A current open gives the object it made last while nothing read through
// it changed; any change to what it read gives a fresh read at once.
TEST_F(BundleTest, ACurrentOpenIsReusedUntilAnythingItReadChanges) {
    // Lies outside the allowed plug-in folder, which does not matter here: the case reads bundles
    // and expects no code to load.
    const std::string apps = root_.string() + "/apps";
    // The results are dropped on purpose. Reading the tables makes them part of what the object
    // has read, so that later changes to them must be noticed.
    auto readAll = [](const Bundle &bundle) {
        for (const auto &localization : bundle.localizations()) bundle.infoPlistStringsForLocalization(localization);
    };
    // Opens until the last object comes back: its files are old enough to vouch for it.
    auto settled = [&](const std::string &folder, bool readStrings = true) {
        // Starts as null, so at least two opens are needed: the first differs from null, and the
        // second passes only if it returns the same object. When the files are still too new it
        // returns another, which becomes the one to match next.
        std::shared_ptr<Bundle> last;
        const bool reused = corvel::testing::waitUntil([&] {
            auto bundle = Bundle::bundleWithPathCurrent(folder);
            if (!bundle) return false;
            if (readStrings) readAll(*bundle);
            const bool same = bundle == last;
            last = bundle;
            return same;
        });
        // Null when the wait ran out, which the callers assert on.
        return reused ? last : nullptr;
    };
    auto overwrite = [](const std::string &path, const Value::Dictionary &value) {
        // In place, same inode and, here, the same size.
        auto bytes = plist::serialize(Value(value), plist::Format::Xml);
        ASSERT_TRUE(bytes);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    };
    // The identifiers ending in aaaa and bbbb have the same length, so rewriting Info.plist in
    // place changes neither its inode nor its size. Only the file's times can tell.
    auto identifier = [](const char *id) { return Value::Dictionary{{"CFBundleIdentifier", Value(id)}}; };
    auto name = [](const char *text) { return Value::Dictionary{{"CFBundleName", Value(text)}}; };
    // A change to make to a settled bundle folder, and what the very next open must then show.
    // check is given null when the folder is gone.
    struct Case {
        const char *what;
        std::function<void(const std::string &)> change;
        std::function<void(const std::shared_ptr<Bundle> &)> check;
    };
    // Covers changes inside a file, a file swapped for another, folders coming and going, and the
    // whole bundle replaced or removed. The table added where none was matters too: the earlier
    // read found nothing there, and that absence is part of what the object relied on.
    const Case cases[] = {
        {"Info.plist rewritten in place",
         [&](const std::string &f) { overwrite(f + "/Info.plist", identifier("com.ovrin.test.bbbb")); },
         [](const auto &b) { EXPECT_EQ(b->bundleIdentifier(), "com.ovrin.test.bbbb"); }},
        {"Info.plist replaced",
         [&](const std::string &f) {
             ASSERT_TRUE(plist::writeFileAtomically(f + "/Info.plist", Value(identifier("com.ovrin.test.new")),
                                                    plist::Format::Xml));
         },
         [](const auto &b) { EXPECT_EQ(b->bundleIdentifier(), "com.ovrin.test.new"); }},
        {"a localization added", [](const std::string &f) { fs::create_directories(f + "/it.lproj"); },
         [](const auto &b) { EXPECT_EQ(b->localizations(), (std::vector<std::string>{"de", "fr", "it"})); }},
        {"a localization removed", [](const std::string &f) { fs::remove_all(f + "/fr.lproj"); },
         [](const auto &b) { EXPECT_EQ(b->localizations(), std::vector<std::string>{"de"}); }},
        {"a strings table rewritten in place",
         [&](const std::string &f) { overwrite(f + "/de.lproj/InfoPlist.strings", name("Bbbb")); },
         [](const auto &b) { EXPECT_EQ(b->infoPlistStringsForLocalization("de").at("CFBundleName"), Value("Bbbb")); }},
        {"a strings table where there was none",
         [&](const std::string &f) { writeStrings(f + "/fr.lproj/InfoPlist.strings", name("Neuf")); },
         [](const auto &b) { EXPECT_EQ(b->infoPlistStringsForLocalization("fr").at("CFBundleName"), Value("Neuf")); }},
        {"the folder replaced by another",
         [&](const std::string &f) {
             // The old folder is moved aside and not deleted, so its files remain unchanged
             // elsewhere. Only the path now leads to something else, and that alone must give a
             // fresh read.
             fs::rename(f, f + ".old");
             makeBundle(f, identifier("com.ovrin.test.other"), false);
         },
         [](const auto &b) {
             EXPECT_EQ(b->bundleIdentifier(), "com.ovrin.test.other");
             // The new folder has no .lproj folders, so a de or fr here would be left over from
             // the old object.
             EXPECT_TRUE(b->localizations().empty());
         }},
        {"the bundle removed", [](const std::string &f) { fs::remove_all(f); },
         [](const auto &b) { EXPECT_FALSE(b); }},
    };
    // Every bundle is made before any is waited for, so they settle in one
    // wait of the stamps' margin rather than one each.
    std::vector<std::string> folders;
    // Each case has a folder of its own, so one change cannot disturb the object another case is
    // waiting for.
    for (size_t n = 0; n < std::size(cases); ++n) {
        const std::string folder =
            makeBundle(apps + "/App" + std::to_string(n) + ".app", identifier("com.ovrin.test.aaaa"), false);
        writeStrings(folder + "/de.lproj/InfoPlist.strings", name("Aaaa"));
        fs::create_directories(folder + "/fr.lproj");
        folders.push_back(folder);
    }
    const std::string linked = makeBundle(apps + "/Linked.app", identifier("com.ovrin.test.linked"), false);
    writeStrings(linked + "/de.lproj/InfoPlist.strings", name("Aaaa"));
    fs::create_directory_symlink("de.lproj", linked + "/in.lproj");
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case &c = cases[n];
        const std::string &folder = folders[n];
        SCOPED_TRACE(c.what);
        auto before = settled(folder);
        ASSERT_TRUE(before);
        EXPECT_EQ(before->bundleIdentifier(), "com.ovrin.test.aaaa");
        EXPECT_EQ(before->infoPlistStringsForLocalization("de").at("CFBundleName"), Value("Aaaa"));
        // French has a folder without a table. This answer is checked before the change, so that
        // the case adding the table starts from a known absence.
        EXPECT_TRUE(before->infoPlistStringsForLocalization("fr").empty());
        c.change(folder);
        // One open straight after the change, without waiting: a stale object would show up here,
        // even for a change made within moments of the last read.
        auto after = Bundle::bundleWithPathCurrent(folder);
        // before is still held, so its memory cannot be reused for the new object and comparing
        // the pointers is sound.
        EXPECT_NE(after, before);
        c.check(after);
    }

    // Strings reached through a link are read the slow way, which no stamp
    // vouches for: the bundle is read again at the next open.
    auto first = settled(linked, false);
    ASSERT_TRUE(first);
    // The first read through the link, and the only thing that happens between the two opens. No
    // file changes, yet the next open must give another object.
    EXPECT_EQ(first->infoPlistStringsForLocalization("in").at("CFBundleName"), Value("Aaaa"));
    EXPECT_NE(Bundle::bundleWithPathCurrent(linked), first);
    Error error;
    EXPECT_FALSE(first->loadAndReturnError(&error));
    // The same code as for an uncached bundle: this object too is for reading only. It is not
    // kErrorNotAllowed or kErrorNoExecutable, though the folder is not on the allowed list and its
    // Info.plist names no executable.
    EXPECT_EQ(error.code(), kErrorLoadFailed);
}
