// Nibs and storyboards made into toolkit objects, and the launch types'
// encodings: what loads, what throws which exception, and what a damaged or
// hostile file can and cannot make the loader do.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>

#include "platform/runtime/boxes.h"
#include "platform/ui/launch_interface.h"
#include "platform/ui/nib.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace ui = platform::ui;
using platform::archive::QFKeyedArchiver;
using platform::archive::QFKeyedUnarchiver;

namespace {

// Builds interface descriptions in memory, archives them to bytes and loads those bytes through
// the toolkit, so each case shows its input beside its result. Descriptions come from the object
// helper, whose 10 by 10 default frame lets a test pick another size and see that it survived.
// Loads that must fail are compared by exception name through exceptionName. The later tests put
// damaged bytes, pipes and out-of-range values through the same loaders, then check the launch
// types' own encodings and traits.
std::shared_ptr<ui::UINibObject> object(const char *cls, ui::CGRect frame = {{0, 0}, {10, 10}}) {
    return std::make_shared<ui::UINibObject>(cls, frame);
}

// Runs the load and gives the name of the toolkit exception it threw. Other exception types are
// not caught, so they leave the helper and fail the test instead of passing for a refusal.
std::string exceptionName(const std::function<void()> &load) {
    try {
        load();
    } catch (const ui::QFException &e) {
        return e.name();
    }
    return "";
}

TEST(NibTest, TopLevelObjectsAreMadeInOrderWithTheirSubviewsColoursTagsAndKeyValues) {
    auto root = object("UIView", {{1, 2}, {30, 40}});
    root->setBackground(1, 0, 0, 1);
    root->tag_ = 7;
    auto label = object("UILabel");
    label->text_ = "Lantern";
    // Key values are set on the finished object by key, unlike text_ and tag_, which have fields
    // of their own; the test reads this one back through the label's accessibilityIdentifier.
    label->keyValues_.emplace_back("accessibilityIdentifier", "title");
    root->subviews_ = {label};
    // The window is listed first and has to come back first, as callers find top-level objects by
    // their position.
    auto objects = ui::UINib::nibWithData(ui::archivedNib({object("UIWindow"), root}))->instantiateWithOwnerOptions(nullptr, nullptr);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_TRUE(platform::runtime::cast<ui::UIWindow>(objects[0]));
    auto view = platform::runtime::cast<ui::UIView>(objects[1]);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->frame().size.width, 30);
    EXPECT_EQ(view->tag(), 7);
    ASSERT_TRUE(view->backgroundColor());
    ASSERT_EQ(view->subviewList().size(), 1u);
    auto made = platform::runtime::cast<ui::UILabel>(view->subviewList()[0]);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->text(), "Lantern");
    EXPECT_EQ(made->accessibilityIdentifier(), "title");
}

TEST(NibTest, AStoryboardGivesItsInitialControllerWithItsView) {
    auto controller = object("UIViewController");
    controller->view_ = object("UIView", {{0, 0}, {20, 20}});
    auto made = ui::UIStoryboard::storyboardWithData(ui::archivedStoryboard(controller))->instantiateInitialViewController();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->view()->frame().size.width, 20);
    // A storyboard without an initial controller is still a valid file: it loads and gives null,
    // with no exception.
    EXPECT_FALSE(ui::UIStoryboard::storyboardWithData(ui::archivedStoryboard(nullptr))->instantiateInitialViewController());
}

TEST(NibTest, FailuresThrowTheToolkitsExceptions) {
    auto keyed = object("UIView");
    keyed->keyValues_.emplace_back("colourOfLantern", "amber");
    // Both classes exist in the toolkit, so this description can be refused only for the role it
    // gives the inner one.
    auto controllerView = object("UIViewController");
    controllerView->view_ = object("UIViewController");
    const struct {
        const char *name;
        std::vector<uint8_t> nib;
        const char *exception;
    } cases[] = {
        {"undefined key", ui::archivedNib({keyed}), ui::kQFUndefinedKeyException},
        {"a class the toolkit has not", ui::archivedNib({object("LanternView")}), ui::kQFInternalInconsistencyException},
        {"a controller as a controller's view", ui::archivedNib({controllerView}), ui::kQFInternalInconsistencyException},
        {"garbage", {'n', 'o', 'p', 'e'}, ui::kQFInternalInconsistencyException},
        {"a storyboard as a nib", ui::archivedStoryboard(object("UIViewController")), ui::kQFInternalInconsistencyException},
    };
    // Reading and instantiating sit in the same call, so a row passes whichever of the two steps
    // throws. The storyboard row is a sound archive of the wrong kind, unlike the garbage row.
    for (const auto &c : cases)
        EXPECT_EQ(exceptionName([&] { ui::UINib::nibWithData(c.nib)->instantiateWithOwnerOptions(nullptr, nullptr); }),
                  c.exception)
            << c.name;
}

TEST(NibTest, ADescriptionSharedManyTimesOverCannotMakeObjectsWithoutBound) {
    // Each level names the one below twice: 2^20 views from a small file.
    auto level = object("UIView");
    // Each round adds one description but doubles the views to be made: 3 after the first round, 7
    // after the second and 2^21 - 1, about two million, after the twentieth.
    for (int i = 0; i < 20; ++i) {
        auto up = object("UIView");
        up->subviews_ = {level, level};
        level = up;
    }
    auto nib = ui::archivedNib({level});
    // Shows that the archive stores a shared description once. If it were written out in full, the
    // test would be trying a huge file and not a small one that unfolds.
    ASSERT_LT(nib.size(), 8192u);
    // The limit therefore has to count the objects being made, not the descriptions in the file,
    // of which there are just 21.
    EXPECT_EQ(exceptionName([&] { ui::UINib::nibWithData(nib)->instantiateWithOwnerOptions(nullptr, nullptr); }),
              ui::kQFInternalInconsistencyException);
}

TEST(NibTest, ASubstituteReplacesItsClassFromTheSameDescription) {
    // The substitute gets the description and returns a changed copy. The class and tag are
    // replaced and the frame is left alone, so the checks below can tell that the callback ran and
    // that its input came from the file.
    ui::setNibClassSubstitute("UIWebView", [](const ui::UINibObject &d) {
        ui::UINibObject plain = d;
        plain.className_ = "UIView";
        plain.tag_ = 99;
        return plain;
    });
    auto objects = ui::UINib::nibWithData(ui::archivedNib({object("UIWebView", {{0, 0}, {5, 6}})}))
                       ->instantiateWithOwnerOptions(nullptr, nullptr);
    // The table of substitutes outlives the test, so the entry is taken out before the first
    // assertion that could return early and leave it to later tests.
    ui::setNibClassSubstitute("UIWebView", nullptr);
    ASSERT_EQ(objects.size(), 1u);
    // Compares the class itself, as a cast would also accept a subclass of UIView.
    EXPECT_EQ(objects[0]->objectClass(), ui::UIView::runtimeClass());
    EXPECT_EQ(platform::runtime::cast<ui::UIView>(objects[0])->tag(), 99);
    EXPECT_EQ(platform::runtime::cast<ui::UIView>(objects[0])->frame().size.height, 6);
}

TEST(NibTest, DamagedFilesThrowOrLoadButNeverCrash) {
    auto root = object("UIView");
    auto label = object("UILabel");
    label->text_ = "x";
    root->subviews_ = {label, object("UIWebView")};
    const auto good = ui::archivedNib({object("UIWindow"), root});
    // The undamaged bytes have to load first; otherwise every refusal below would say nothing
    // about the damage.
    ASSERT_EQ(ui::UINib::nibWithData(good)->instantiateWithOwnerOptions(nullptr, nullptr).size(), 2u);
    // A fixed seed gives the same damage on every run, so a failure can be repeated.
    std::mt19937 random(117);
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        auto bytes = good;
        // Overwrites one to four bytes at random places. A new byte may equal the old one, so some
        // rounds leave the file as it was and it loads.
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        // About one file in eight is also cut short, to anything from no bytes to one less than
        // the full length.
        if (random() % 8 == 0) bytes.resize(random() % bytes.size());
        // Stands outside the try: nibWithData has to return an object even for damaged bytes, and
        // the refusal comes when it is instantiated.
        auto nib = ui::UINib::nibWithData(bytes);
        ASSERT_TRUE(nib);
        try {
            EXPECT_LE(nib->instantiateWithOwnerOptions(nullptr, nullptr).size(), ui::kNibMaxObjects);
        } catch (const ui::QFException &) {
            // The toolkit's own exception is the one accepted way to refuse; any other type
            // escapes the loop and fails the test.
            ++refused;
        }
    }
    // The damage reaches the loader's checks, not only bytes it never reads.
    EXPECT_GT(refused, 0);
}

// An app's bundle is read by whoever draws its launch screen: a pipe under
// an interface's name is no interface, refused at once, not waited on until
// something writes into it.
TEST(NibTest, APipeInABundleInPlaceOfAnInterfaceIsRefusedNotWaitedOn) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/Lantern.app";
    ASSERT_TRUE(std::filesystem::create_directories(folder));
    std::ofstream(folder + "/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                             "<string>com.example.lantern</string></dict></plist>\n";
    // A real nib in the same bundle. It shows that lookup by name works here, so a null for the
    // pipes is owed to their being pipes.
    const auto nib = ui::archivedNib({object("UIView")});
    std::ofstream(folder + "/Plain.nib", std::ios::binary).write(reinterpret_cast<const char *>(nib.data()),
                                                                  static_cast<std::streamsize>(nib.size()));
    // Opening a pipe for reading normally blocks until some process opens it for writing, and
    // nothing here ever does.
    ASSERT_EQ(::mkfifo((folder + "/Launch.nib").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((folder + "/Launch.storyboard").c_str(), 0600), 0);
    auto bundle = platform::bundle::Bundle::bundleWithPathUncached(folder);
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(ui::UINib::nibWithNameBundle("Plain", bundle));
    const struct {
        const char *name;
        std::function<bool()> load;
    } cases[] = {
        {"Launch.nib", [&] { return ui::UINib::nibWithNameBundle("Launch", bundle) != nullptr; }},
        {"Launch.storyboard", [&] { return ui::UIStoryboard::storyboardWithNameBundle("Launch", bundle) != nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded on another thread, so that a load stuck on the pipe can be noticed and reported
        // after the time limit.
        auto loaded = std::async(std::launch::async, c.load);
        // The result is asked for only if the load came back by itself. A future from std::async
        // also waits for its task when it is destroyed, so a stuck load has to be released before
        // the next round can begin.
        if (!corvel::testing::cameWithoutWaitingOn(folder + "/" + c.name, loaded, std::chrono::seconds(30))) continue;
        EXPECT_FALSE(loaded.get()) << c.name;
    }
}

TEST(LaunchTypesTest, EncodingsRoundTripAndRefuseWhatNoScreenHas) {
    auto info = std::make_shared<ui::UIApplicationLaunchCompatibilityInfo>();
    info->bundleIdentifier_ = "com.example.Lantern";
    info->launchesOpaque_ = false;
    // The last argument tells the two kinds apart: true makes a storyboard and false a nib, as the
    // checks after decoding show.
    info->launchInterfaces_ = {std::make_shared<ui::UILaunchInterface>("a", "Launch", true),
                               std::make_shared<ui::UILaunchInterface>("b", "Other", false)};
    auto back = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ui::UIApplicationLaunchCompatibilityInfo>(
        *QFKeyedArchiver::archivedDataWithRootObject(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bundleIdentifier_, "com.example.Lantern");
    EXPECT_FALSE(back->launchesOpaque_);
    ASSERT_TRUE(back->launchInterfaceWithIdentifier("b"));
    EXPECT_TRUE(back->launchInterfaceWithIdentifier("b")->isNib());
    EXPECT_TRUE(back->launchInterfaceWithIdentifier("a")->isStoryboard());
    EXPECT_FALSE(back->launchInterfaceWithIdentifier("c"));

    auto request = std::make_shared<ui::UILaunchStateRequest>();
    request->launchInterfaceIdentifier_ = "a";
    request->naturalSize_ = {184, 224};
    request->interfaceOrientation_ = ui::UIInterfaceOrientationLandscapeLeft;
    request->statusBarState_ = 2;
    auto decoded = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ui::UILaunchStateRequest>(
        *QFKeyedArchiver::archivedDataWithRootObject(request));
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isEqual(*request));
    // One changed field has to be enough to make the requests unequal, which shows that isEqual
    // looks at the orientation too.
    decoded->interfaceOrientation_ = ui::UIInterfaceOrientationPortrait;
    EXPECT_FALSE(decoded->isEqual(*request));

    // Archiving accepts both sizes; the check is made on reading, which returns null for a side
    // that is negative or too large.
    for (float side : {-1.0f, 5000.0f}) {
        request->naturalSize_ = {side, 10};
        EXPECT_FALSE(QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ui::UILaunchStateRequest>(
            *QFKeyedArchiver::archivedDataWithRootObject(request)))
            << side;
    }
    // One entry more than the limit, all sharing the same object, as the number of entries is what
    // matters.
    std::vector<std::shared_ptr<ui::UILaunchInterface>> many(ui::kMaxLaunchInterfaces + 1,
                                                            std::make_shared<ui::UILaunchInterface>("x", "y", false));
    // The rest of info has already made the round trip above, so the count alone can be the reason
    // it is refused.
    info->launchInterfaces_ = many;
    EXPECT_FALSE(QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ui::UIApplicationLaunchCompatibilityInfo>(
        *QFKeyedArchiver::archivedDataWithRootObject(info)));
}

TEST(LaunchTypesTest, LaterTraitCollectionsWinAndRightToLeftIsForcedAllTheWayDown) {
    // The second collection sets the idiom and wins there. Orientation and bounds come from the
    // first and must survive the merge, since a later collection replaces only the traits it sets.
    auto traits = ui::UITraitCollection::traitCollectionWithTraitsFromCollections(
        {ui::launchImageTraitCollection(ui::UIInterfaceOrientationLandscapeRight, {{0, 0}, {30, 20}}),
         ui::UITraitCollection::traitCollectionWithUserInterfaceIdiom(4)});
    EXPECT_EQ(traits->userInterfaceIdiom(), 4);
    EXPECT_EQ(traits->interfaceOrientation(), ui::UIInterfaceOrientationLandscapeRight);
    EXPECT_EQ(traits->boundsSize().width, 30);
    EXPECT_GT(traits->displayScale(), 0);

    // Three levels deep, so that a pass reaching just the root and its direct children would miss
    // the label.
    auto objects = ui::UINib::nibWithData(ui::archivedNib({[] {
                       auto root = object("UIView");
                       auto middle = object("UIView");
                       middle->subviews_ = {object("UILabel")};
                       root->subviews_ = {middle};
                       return root;
                   }()}))->instantiateWithOwnerOptions(nullptr, nullptr);
    auto root = platform::runtime::cast<ui::UIView>(objects.at(0));
    ui::forceRightToLeftSemanticContent(root);
    auto leaf = root->subviewList()[0]->subviewList()[0];
    EXPECT_EQ(leaf->semanticContentAttribute(), ui::UISemanticContentAttributeForceRightToLeft);
    // The attribute could be stored without effect; this asks the leaf whether it will really lay
    // out in reverse.
    EXPECT_TRUE(leaf->_shouldReverseLayoutDirection());
}

}  // namespace
