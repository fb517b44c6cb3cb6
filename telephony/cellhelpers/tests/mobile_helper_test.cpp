// cellsidecar's routines: MIG's checks, preference values set, read back
// as XML and removed, links and removals inside the carrier policy, copies
// and moves, and property-list reads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/coex/radio_manager.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/tests/test_keychain.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/sync_manager.h"
#include "platform/value/plist.h"
#include "platform/visualvoicemail/voicemail_store.h"
#include "telephony/cellhelpers/mobile_helper_routines.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace mig = platform::mig;
using namespace telephony;
using platform::Value;
using platform::mig::KernReturn;

// Sends hand-built MIG requests to the helper's routine table in this process and checks both the
// reply and what changed on disk, in the preferences or in the keychain. A test names a routine by
// its offset from kFirst; the fixture's helpers lay the arguments out at fixed byte offsets, pass
// the message through normalizeReceived and then dispatch it to table_. File paths are mostly the
// device's own, which root_ maps into a temporary tree, so a test can plant files there first and
// look at them afterwards. The voicemail tests add a keychain and a pairing folder on top of the
// same fixture.
constexpr uint32_t kFirst = kMobileHelperFirstRoutine;
const std::string kBundles = "/var/mobile/Library/Carrier Bundles";

// gtest builds a new fixture for each test, so files, links and the routine table start fresh
// every time. root_ is declared before table_ and is therefore built first and destroyed last.
class MobileHelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creating Overlay also creates the Carrier Bundles folder above it. Tests write straight
        // into both folders with ofstream, which makes no folders itself.
        fs::create_directories(root_.resolve(kBundles + "/Overlay"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Preferences"));
    }
    // The fill callback runs before normalizeReceived, so the message is checked with its
    // arguments in place. EXPECT is used because gtest's ASSERT macros can't return from a
    // function that yields a value. Simple arguments start at byte 32, after the 24-byte header
    // and the 8-byte NDR record; a request without arguments is just the 24-byte header.
    mig::Message call(uint32_t offset, size_t size, const std::function<void(mig::Message &)> &fill = {}) {
        mig::Message m = mig::makeRequest(kFirst + offset, size);
        if (fill) fill(m);
        EXPECT_TRUE(mig::normalizeReceived(m, 0x77));
        return mig::dispatch(table_, m);
    }
    KernReturn codeOf(uint32_t offset, const mig::Message &reply) { return mig::replyCode(reply, kFirst + offset); }
    // Builds the complex request by hand: descriptor count at 24, one 16-byte descriptor at 28,
    // the NDR record at 44 and the arguments from 52. lengthDelta makes the stated length differ
    // from the payload, and type replaces the descriptor's kind, so that a test can send a request
    // that contradicts itself.
    mig::Message setPreference(const std::string &domain, const std::string &key, platform::Bytes payload,
                               int lengthDelta = 0, uint8_t type = mig::kMsgOOLDescriptor) {
        mig::Message m = mig::makeRequest(kFirst + 6, kSetPreferenceValueRequestSize, true);
        m.setU32(24, 1);
        // The type is the last byte of the descriptor's third 32-bit word, after the 8-byte
        // address and three one-byte fields, hence 28 + 11 = 39.
        m.setU8(28 + 11, type);
        m.setString(52, 256, domain);
        m.setString(308, 256, key);
        // The length must be taken before the payload is moved into ool on the next line;
        // afterwards size() would no longer describe it. The offset follows from the two arrays
        // before it: 52 + 256 + 256 = 564.
        m.setU32(564, static_cast<uint32_t>(payload.size() + lengthDelta));
        m.ool.push_back(std::move(payload));
        EXPECT_TRUE(mig::normalizeReceived(m, 0x77));
        return mig::dispatch(table_, m);
    }
    // Serves the two reading routines, 7 and 8, which take the same request: two 256-byte arrays
    // after the first 32 bytes, 32 + 512 = 544.
    mig::Message copyPreference(uint32_t offset, const std::string &domain, const std::string &key) {
        return call(offset, 544, [&](mig::Message &m) {
            m.setString(32, 256, domain);
            m.setString(288, 256, key);
        });
    }
    // The result is dereferenced unchecked, so the value passed must be one that a property list
    // can hold.
    static platform::Bytes xml(const Value &v) { return *platform::plist::serialize(v, platform::plist::Format::Xml); }
    // Shared by the copy (15) and the move (17): source, destination folder and the name to give
    // the item there. Three 256-byte arrays after byte 32 make 800.
    mig::Message threeStrings(uint32_t offset, const std::string &a, const std::string &b, const std::string &c) {
        return call(offset, 800, [&](mig::Message &m) {
            m.setString(32, 256, a);
            m.setString(288, 256, b);
            m.setString(544, 256, c);
        });
    }
    corvel::testing::TempRoot root_;
    mig::Subsystem table_ = MobileHelperSessionTable();
};

TEST_F(MobileHelperTest, RoutinesCheckTheirSizeAndUnservedNumbersAnswerBadId) {
    // Each pair is a routine's offset and its exact request size, which follows from its
    // arguments: 288 is 32 + 256, 2080 is 32 + 2 * 1024, 3104 is 32 + 3 * 1024. A changed argument
    // list in a routine needs its size changed here too.
    const std::pair<uint32_t, size_t> sized[] = {{0, 288},   {1, 544},   {2, 24},  {3, 24},  {4, 288},  {5, 24},
                                                 {7, 544},   {8, 544},   {9, 3104}, {10, 2080}, {11, 2080}, {12, 24},
                                                 {15, 800},  {16, 288},  {17, 800}, {21, 544},  {22, 288}};
    for (auto [offset, size] : sized) {
        EXPECT_EQ(codeOf(offset, call(offset, size + 4)), mig::kMigBadArguments) << "+" << offset;
        // The size is now right and only the complex bit is wrong, so this refusal can't come from
        // the length check tried just before.
        mig::Message complex = mig::makeRequest(kFirst + offset, size, true);
        ASSERT_TRUE(mig::normalizeReceived(complex, 0x77));
        EXPECT_EQ(codeOf(offset, mig::dispatch(table_, complex)), mig::kMigBadArguments) << "+" << offset;
    }
    // 23 is one past the highest offset used in the list above; an unserved number gives
    // kMigBadId, where a served one with a bad shape gives kMigBadArguments.
    EXPECT_EQ(codeOf(23, call(23, 24)), mig::kMigBadId);
    // The set request: not complex, or of another size.
    EXPECT_EQ(codeOf(6, call(6, kSetPreferenceValueRequestSize)), mig::kMigBadArguments);
    // Complex this time and claiming one descriptor, but four bytes short.
    mig::Message m = mig::makeRequest(kFirst + 6, kSetPreferenceValueRequestSize - 4, true);
    m.setU32(24, 1);
    ASSERT_TRUE(mig::normalizeReceived(m, 0x77));
    EXPECT_EQ(codeOf(6, mig::dispatch(table_, m)), mig::kMigBadArguments);
}

TEST_F(MobileHelperTest, APreferenceIsSetReadBackAsXmlAndRemovedByOneByte) {
    const Value value(Value::Dictionary{{"Enabled", Value(true)}});
    EXPECT_EQ(codeOf(6, setPreference("com.ovrin.carrier", "Voice", xml(value))), 0);
    // Reads through the preferences library and not through the helper, so the set is proven
    // without relying on routines 7 and 8.
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.carrier", "Voice"), value);
    for (uint32_t offset : {7u, 8u}) {
        mig::Message reply = copyPreference(offset, "com.ovrin.carrier", "Voice");
        ASSERT_EQ(reply.size(), kValueReplySize) << offset;
        EXPECT_TRUE(reply.isComplex());
        ASSERT_EQ(reply.ool.size(), 1u);
        // The length at 52 and the out-of-line data describe the same bytes and have to agree,
        // since a receiver sizes its read by that number.
        EXPECT_EQ(reply.u32(52), reply.ool[0].size());
        EXPECT_EQ(*platform::plist::parse(reply.ool[0]), value);
        const std::string text(reply.ool[0].begin(), reply.ool[0].end());
        // Parsing alone would accept a binary list too; the text search pins the reply's format to
        // XML.
        EXPECT_NE(text.find("<?xml"), std::string::npos);
    }
    // A payload of a single byte is the request to remove the value. It isn't parsed as a property
    // list, and the answer is still 0.
    EXPECT_EQ(codeOf(6, setPreference("com.ovrin.carrier", "Voice", {'x'})), 0);
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.carrier", "Voice").isNull());
    mig::Message missing = copyPreference(7, "com.ovrin.carrier", "Voice");
    // A missing value is no error: the reply has its full size and the complex layout, with a
    // length of 0 and either no data or an empty piece.
    ASSERT_EQ(missing.size(), kValueReplySize);
    EXPECT_EQ(missing.u32(52), 0u);
    EXPECT_TRUE(missing.ool.empty() || missing.ool[0].empty());
}

TEST_F(MobileHelperTest, BadPreferenceRequestsChangeNothing) {
    // A valid payload for the last four cases, so that each of them fails for its domain, its
    // length or its descriptor and not for its content. The first case uses five bytes that are no
    // property list; one byte would mean removal.
    const platform::Bytes good = xml(Value(int64_t{3}));
    struct Case {
        std::string domain;
        platform::Bytes payload;
        int lengthDelta;
        uint8_t type;
        KernReturn code;
    } cases[] = {
        {"com.ovrin.carrier", {'n', 'o', 't', ' ', 'a'}, 0, mig::kMsgOOLDescriptor, mig::kKernFailure},
        {"com.ovrin.\xff", good, 0, mig::kMsgOOLDescriptor, mig::kKernFailure},
        {"../escape", good, 0, mig::kMsgOOLDescriptor, mig::kKernFailure},
        {"com.ovrin.carrier", good, 1, mig::kMsgOOLDescriptor, mig::kMigTypeError},
        {"com.ovrin.carrier", good, 0, mig::kMsgPortDescriptor, mig::kMigTypeError},
    };
    // Problems with the text, the name or the content answer kKernFailure, while a length one too
    // large or a port descriptor in place of the data answers kMigTypeError. The key is looked up
    // after every case, so a write that happened before the refusal would show.
    for (const Case &c : cases) {
        EXPECT_EQ(codeOf(6, setPreference(c.domain, "Key", c.payload, c.lengthDelta, c.type)), c.code) << c.domain;
        EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.carrier", "Key").isNull());
    }
    // C0 AF is an overlong encoding of a slash, which a lenient decoder would turn into a path
    // separator. Reads check the key's text just as sets check the domain's.
    EXPECT_EQ(codeOf(7, copyPreference(7, "com.ovrin.carrier", "\xc0\xaf")), mig::kKernFailure);
    // ED A0 80 would decode to U+D800, a surrogate half, which UTF-8 doesn't allow. The line below
    // holds valid sequences of one, two and four bytes.
    EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));
    EXPECT_TRUE(IsValidUTF8("Bundles \xc3\xa9\xf0\x9f\x93\xb1"));
}

TEST_F(MobileHelperTest, LinksAreReplacedOnlyInsideThePolicy) {
    const std::string carrier2 = "/private/var/mobile/Library/Preferences/com.ovrin.carrier_2.plist";
    { std::ofstream(root_.resolve(carrier2)) << "old"; }
    // Three 1024-byte arrays at 32, 1056 and 2080: the target the link will hold, the place of the
    // link, and a preference domain that may be empty.
    auto preferenceLink = [&](const std::string &target, const std::string &link, const std::string &domain) {
        return codeOf(9, call(9, 3104, [&](mig::Message &m) {
                          m.setString(32, 1024, target);
                          m.setString(1056, 1024, link);
                          m.setString(2080, 1024, domain);
                      }));
    };
    auto setLink = [&](const std::string &target, const std::string &link) {
        return codeOf(10, call(10, 2080, [&](mig::Message &m) {
                           m.setString(32, 1024, target);
                           m.setString(1056, 1024, link);
                       }));
    };
    // carrier_2 already exists as a plain file, so this also shows that the link takes a file's
    // place. Its path is spelled with /private/var, and the policy accepts that form too.
    EXPECT_EQ(preferenceLink("/var/mobile/Library/Carrier Bundles/Overlay/carrier.plist", carrier2,
                             "com.ovrin.carrier_2"),
              0);
    // The link holds the target exactly as it was sent, not mapped into the temporary root.
    EXPECT_EQ(fs::read_symlink(root_.resolve(carrier2)), "/var/mobile/Library/Carrier Bundles/Overlay/carrier.plist");
    platform::log::MemorySink sink;
    // Same folder as carrier_2.plist but another file name, so this routine's permission depends
    // on the name and not on the folder alone.
    EXPECT_EQ(preferenceLink("/x", "/var/mobile/Library/Preferences/com.ovrin.springboard.plist", ""),
              mig::kKernNoAccess);
    EXPECT_TRUE(sink.contains("Cannot remove symlink: /var/mobile/Library/Preferences/com.ovrin.springboard.plist"));
    // Any link in the trees; a file there is replaced by the link.
    const std::string inTree = kBundles + "/Overlay/current";
    { std::ofstream(root_.resolve(inTree)) << "file"; }
    // A relative target is stored as it is. The policy judges where the link is placed; compare
    // the refusal of a link outside the trees below.
    EXPECT_EQ(setLink("Overlay.bundle", inTree), 0);
    EXPECT_EQ(fs::read_symlink(root_.resolve(inTree)), "Overlay.bundle");
    EXPECT_EQ(setLink("/x", "/var/mobile/Library/evil"), mig::kKernNoAccess);
    // The target /x doesn't exist, so a plain exists() would follow a link made by mistake and
    // report nothing there. symlink_status looks at the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.resolve("/var/mobile/Library/evil"))));
}

TEST_F(MobileHelperTest, ARefusedRemovalStillFlushesTheDomainAndAnswersEight) {
    auto remove = [&](const std::string &path, const std::string &domain) {
        return codeOf(11, call(11, 2080, [&](mig::Message &m) {
                          m.setString(32, 1024, path);
                          m.setString(1056, 1024, domain);
                      }));
    };
    const std::string outside = "/var/mobile/Library/Preferences/com.ovrin.springboard.plist";
    { std::ofstream(root_.resolve(outside)) << "x"; }
    platform::log::MemorySink sink;
    // The path is refused with kKernNoAccess, yet the domain's log line appears: the domain step
    // doesn't depend on the removal having worked.
    EXPECT_EQ(remove(outside, "com.ovrin.springboard"), mig::kKernNoAccess);
    EXPECT_TRUE(sink.contains("Removing domain: com.ovrin.springboard"));
    EXPECT_TRUE(fs::exists(root_.resolve(outside)));
    const std::string inside = kBundles + "/Overlay/old.plist";
    { std::ofstream(root_.resolve(inside)) << "x"; }
    EXPECT_EQ(remove(inside, ""), 0);
    EXPECT_FALSE(fs::exists(root_.resolve(inside)));
    // The file is already gone. An allowed path that can't be removed answers kKernFailure, which
    // a caller can tell from kKernNoAccess for a path outside the policy.
    EXPECT_EQ(remove(inside, ""), mig::kKernFailure);
    // ".." out of the tree is refused; a link in the tree is removed itself.
    EXPECT_EQ(remove(kBundles + "/Overlay/../../Preferences/com.ovrin.springboard.plist", ""), mig::kKernNoAccess);
    fs::create_symlink(root_.resolve(outside), root_.resolve(kBundles + "/Overlay/link"));
    EXPECT_EQ(remove(kBundles + "/Overlay/link", ""), 0);
    EXPECT_TRUE(fs::exists(root_.resolve(outside)));
}

TEST_F(MobileHelperTest, CopiesAndMovesLandOnlyInTheCarrierTrees) {
    fs::create_directories(root_.resolve("/tmp/src/Bundle.bundle"));
    { std::ofstream(root_.resolve("/tmp/src/carrier.plist")) << "c"; }
    { std::ofstream(root_.resolve("/tmp/src/Bundle.bundle/Info.plist")) << "i"; }
    platform::log::MemorySink sink;
    // A refused copy still has return code 0; the outcome is the word at 36, right after the code
    // at 32. Callers must read that word, 1 for done and 0 for not done.
    mig::Message refused = threeStrings(15, "/tmp/src", "/var/mobile/Documents", "carrier.plist");
    EXPECT_EQ(codeOf(15, refused), 0);
    EXPECT_EQ(refused.u32(36), 0u);
    EXPECT_TRUE(sink.contains("Destination directory /var/mobile/Documents/carrier.plist is not within the allowed"));
    // The folder wasn't even created, so the destination is checked before any directory is made.
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/Documents")));
    // The folder is allowed here, but with ".." as the name the result would be the folder above
    // it, so the check has to cover the joined path.
    EXPECT_EQ(threeStrings(15, "/tmp/src", kBundles + "/Overlay", "..").u32(36), 0u);

    mig::Message copied = threeStrings(15, "/tmp/src", kBundles + "/New", "carrier.plist");
    EXPECT_EQ(copied.u32(36), 1u);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve(kBundles + "/New/carrier.plist")), "c");
    struct stat st;
    // ASSERT, because st holds no usable mode if stat fails. The mask 07777 below drops the file
    // type and keeps the permission, set-id and sticky bits, so an extra one of those would fail
    // the test too.
    ASSERT_EQ(::stat(root_.resolve(kBundles + "/New").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The refused move must leave the source alone: the next move uses the same bundle and would
    // fail if it were gone.
    EXPECT_EQ(threeStrings(17, "/tmp/src/Bundle.bundle", "/var/mobile/Elsewhere", "B.bundle").u32(36), 0u);
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/Elsewhere")));
    // Neither Downloaded nor x exists yet; the move creates the folders on the way.
    EXPECT_EQ(threeStrings(17, "/tmp/src/Bundle.bundle", kBundles + "/Downloaded/x", "B.bundle").u32(36), 1u);
    EXPECT_TRUE(fs::exists(root_.resolve(kBundles + "/Downloaded/x/B.bundle/Info.plist")));
    EXPECT_FALSE(fs::exists(root_.resolve("/tmp/src/Bundle.bundle")));
}

TEST_F(MobileHelperTest, CrashLogsAndPropertyListsAreReadOnlyWhereAllowed) {
    const std::string logs = "/var/wireless/Library/Logs/CrashReporter/Baseband";
    fs::create_directories(root_.resolve(logs));
    { std::ofstream(root_.resolve(logs + "/bb.log")) << "b"; }
    // Only the source is sent. The destination is the routine's own choice, the folder under
    // /var/mobile/Library/Logs read two lines further down.
    auto crash = [&](const std::string &source) {
        return call(16, 288, [&](mig::Message &m) { m.setString(32, 256, source); }).u32(36);
    };
    EXPECT_EQ(crash(logs), 1u);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve("/var/mobile/Library/Logs/CrashReporter/Baseband/bb.log")), "b");
    EXPECT_EQ(crash("/var/mobile/Library/Preferences"), 0u);

    auto load = [&](const std::string &path) {
        return call(22, 288, [&](mig::Message &m) { m.setString(32, 256, path); });
    };
    const Value dictionary(Value::Dictionary{{"Name", Value("carrier")}});
    // Stored in binary form and compared after parsing, so the test depends on the value and not
    // on the bytes of the reply.
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(kBundles + "/Overlay/Info.plist"), dictionary,
                                                     platform::plist::Format::Binary));
    mig::Message loaded = load(kBundles + "/Overlay/Info.plist");
    ASSERT_EQ(loaded.size(), kValueReplySize);
    ASSERT_EQ(loaded.ool.size(), 1u);
    EXPECT_EQ(*platform::plist::parse(loaded.ool[0]), dictionary);
    // A missing file inside the trees answers 9, while a path outside answers kKernNoAccess
    // whether or not something is there.
    EXPECT_EQ(codeOf(22, load(kBundles + "/Overlay/missing.plist")), 9);
    EXPECT_EQ(codeOf(22, load("/etc/passwd")), mig::kKernNoAccess);

    // A link in the tree is judged by where it leads.
    const std::string secret = "/var/mobile/Library/Preferences/private.plist";
    fs::create_directories(fs::path(root_.resolve(secret)).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve(secret), dictionary, platform::plist::Format::Binary));
    // The linked file is a valid property list, so the refusal that follows can only come from
    // where the link leads. The alias made next has the same shape but ends inside the tree, and
    // is read.
    fs::create_symlink(root_.resolve(secret), root_.resolve(kBundles + "/Overlay/leak.plist"));
    EXPECT_EQ(codeOf(22, load(kBundles + "/Overlay/leak.plist")), mig::kKernNoAccess);
    fs::create_symlink(root_.resolve(kBundles + "/Overlay/Info.plist"), root_.resolve(kBundles + "/Overlay/alias.plist"));
    loaded = load(kBundles + "/Overlay/alias.plist");
    ASSERT_EQ(loaded.ool.size(), 1u);
    EXPECT_EQ(*platform::plist::parse(loaded.ool[0]), dictionary);
}

TEST_F(MobileHelperTest, TheRadioManagerLogsToAFileWhenAsked) {
    platform::log::MemorySink sink;
    EXPECT_EQ(codeOf(20, call(20, 36, [](mig::Message &m) { m.setU32(32, 1); })), 0);
    EXPECT_TRUE(platform::coex::fileLoggingEnabled());
    EXPECT_TRUE(sink.contains("Enabling wireless radio manager logs: 1"));
    // Switching off again checks the other value and also keeps the logging setting from staying
    // on for tests that run later in this process.
    EXPECT_EQ(codeOf(20, call(20, 36, [](mig::Message &m) { m.setU32(32, 0); })), 0);
    EXPECT_FALSE(platform::coex::fileLoggingEnabled());
    EXPECT_EQ(codeOf(20, call(20, 40)), mig::kMigBadArguments);
}

TEST_F(MobileHelperTest, ArchivesAreExtractedOnlyIntoTheCarrierTrees) {
    // A zip of one file, made with the system's tool when it is there.
    const std::string work = root_.path() + "/zipwork";
    fs::create_directories(work + "/Payload");
    { std::ofstream(work + "/Payload/carrier.plist") << "plist"; }
    // The command changes into the work folder first, so that the entries are named Payload/...
    // without the temporary path. The archive lands one level up, in the root itself.
    if (std::system(("cd '" + work + "' && zip -qr ../bundle.zip Payload >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no zip tool";
    // This is a real path on the host, not a device path to be resolved. It travels in a 256-byte
    // array and so has to stay within 255 characters.
    const std::string archive = root_.path() + "/bundle.zip";
    auto extract = [&](const std::string &destination) {
        return call(21, 544, [&](mig::Message &m) {
                   m.setString(32, 256, archive);
                   m.setString(288, 256, destination);
               })
            .u32(36);
    };
    // The archive is good, so only the destination can be the reason for the 0. The folder must
    // not appear either.
    EXPECT_EQ(extract("/var/mobile/Documents/unpacked"), 0u);
    EXPECT_FALSE(fs::exists(root_.resolve("/var/mobile/Documents/unpacked")));
    EXPECT_EQ(extract(kBundles + "/Unpacked"), 1u);
    EXPECT_EQ(corvel::testing::readFile(root_.resolve(kBundles + "/Unpacked/Payload/carrier.plist")), "plist");
    // A second extraction from the same archive succeeds, so the first one left the archive in
    // place.
    EXPECT_EQ(extract(kBundles + "/Missing"), 1u);
    { std::ofstream(archive) << "not a zip"; }
    // Has to come last, since the line above overwrites the archive that the other extractions
    // need.
    EXPECT_EQ(extract(kBundles + "/Broken"), 0u);
}

// The voicemail store on a keychain of the test's own, and the subscription
// mirrored into a pairing's data store under the root.
class MobileHelperVoicemailTest : public MobileHelperTest {
  protected:
    // The base fixture's folders come first. The keychain is limited to the voicemail store's
    // access group, and a failed ASSERT here makes gtest skip the test body, so no test runs
    // without a keychain.
    void SetUp() override {
        MobileHelperTest::SetUp();
        keychain_ = platform::keychain::testing::TestKeychain::startForThisProgram(
            root_, {platform::visualvoicemail::kVMStoreAccessGroup});
        ASSERT_TRUE(keychain_);
        store_ = root_.path() + "/pairing/";
        fs::create_directories(store_);
        // The lambda holds its own copy of the path and doesn't point into the fixture.
        platform::visualvoicemail::VMSetPairingDataStoreSourceForTesting([store = store_] { return store; });
    }
    // The source is set for the whole process, so it has to be put back or the next test would be
    // given this one's folder.
    void TearDown() override { platform::visualvoicemail::VMSetPairingDataStoreSourceForTesting({}); }

    // An empty key selects routine 0, the plain token; any other key selects routine 1, which adds
    // the key as a second array. An empty key therefore can't be sent through this helper.
    KernReturn setToken(const std::string &token, const std::string &key = {}) {
        if (key.empty()) return codeOf(0, call(0, 288, [&](mig::Message &m) { m.setString(32, 256, token); }));
        return codeOf(1, call(1, 544, [&](mig::Message &m) {
                          m.setString(32, 256, token);
                          m.setString(288, 256, key);
                      }));
    }
    // Routine 5 reads the plain token and routine 4 a keyed one. The reply is 292 bytes, 36 + 256,
    // and an absent token is an empty string with code 0, not an error.
    std::string copyToken(const std::string &key = {}) {
        mig::Message reply = key.empty() ? call(5, 24)
                                         : call(4, 288, [&](mig::Message &m) { m.setString(32, 256, key); });
        EXPECT_EQ(reply.size(), 292u);
        EXPECT_EQ(codeOf(key.empty() ? 5 : 4, reply), 0);
        return reply.string(36, 256);
    }
    uint32_t subscribed() {
        mig::Message reply = call(12, 24);
        EXPECT_EQ(codeOf(12, reply), 0);
        EXPECT_EQ(reply.size(), 40u);
        return reply.u32(36);
    }

    // Members of the derived class are destroyed before those of the base, so the keychain goes
    // while root_ still exists.
    std::unique_ptr<platform::keychain::testing::TestKeychain> keychain_;
    std::string store_;
};

TEST_F(MobileHelperVoicemailTest, TokensAreKeptInTheKeychainPerKeyAndCleared) {
    EXPECT_EQ(copyToken(), "");
    EXPECT_EQ(setToken("tok-1"), 0);
    EXPECT_EQ(setToken("tok-a", "account-a"), 0);
    EXPECT_EQ(setToken("tok-b", "account-b"), 0);
    EXPECT_EQ(copyToken(), "tok-1");
    EXPECT_EQ(copyToken("account-a"), "tok-a");
    EXPECT_EQ(copyToken("account-b"), "tok-b");
    EXPECT_EQ(copyToken("account-c"), "");
    // Replaced in place, and the keyed tokens are apart from the plain one.
    EXPECT_EQ(setToken("tok-2"), 0);
    EXPECT_EQ(copyToken(), "tok-2");
    // Routine 2 clears the plain token only; account-a's is still there afterwards. Clearing again
    // with nothing stored also answers 0.
    EXPECT_EQ(codeOf(2, call(2, 24)), 0);
    EXPECT_EQ(copyToken(), "");
    EXPECT_EQ(copyToken("account-a"), "tok-a");
    EXPECT_EQ(codeOf(2, call(2, 24)), 0) << "clearing no token";
    // A token of the whole array keeps its 255 characters.
    const std::string longest(300, 'x');
    EXPECT_EQ(setToken(longest), 0);
    // 300 characters go into a 256-byte array whose last byte ends the string, which leaves 255.
    EXPECT_EQ(copyToken(), longest.substr(0, 255));
    // Not UTF-8: refused, nothing changed.
    EXPECT_EQ(setToken("\xff\xfe"), mig::kKernFailure);
    // The token is fine and the key isn't: C0 80 is an overlong encoding of NUL. The key is
    // checked as strictly as the token, on reading as well.
    EXPECT_EQ(setToken("tok", "\xc0\x80"), mig::kKernFailure);
    EXPECT_EQ(codeOf(4, call(4, 288, [](mig::Message &m) { m.setString(32, 256, "\xff"); })), mig::kKernFailure);
    EXPECT_EQ(copyToken(), longest.substr(0, 255));
    // The secret is in no file of the root in the clear.
    for (const auto &entry : fs::recursive_directory_iterator(root_.path())) {
        // Only regular files have content to search. The search is for tok-a because it is still
        // stored at this point, while the plain token has been replaced and cleared.
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(corvel::testing::readFile(entry.path().string()).find("tok-a"), std::string::npos)
            << entry.path();
    }
}

TEST_F(MobileHelperVoicemailTest, ResetClearsTheTokenAndEveryRecord) {
    const std::string records = root_.resolve(platform::visualvoicemail::kVMStoreRecordsFolder);
    fs::create_directories(records + "/3");
    { std::ofstream(records + "/1.amr") << "a"; }
    { std::ofstream(records + "/3/transcript") << "t"; }
    // A link among the records goes, what it points to stays.
    const std::string outside = root_.path() + "/outside.txt";
    { std::ofstream(outside) << "keep"; }
    fs::create_symlink(outside, records + "/link");
    EXPECT_EQ(setToken("tok"), 0);
    EXPECT_EQ(setToken("keyed", "k"), 0);
    // Routine 3 clears the plain token and empties the records folder. It leaves the folder itself
    // and the keyed tokens, as the checks below show.
    EXPECT_EQ(codeOf(3, call(3, 24)), 0);
    EXPECT_EQ(copyToken(), "");
    EXPECT_EQ(copyToken("k"), "keyed");
    EXPECT_TRUE(fs::is_directory(records));
    EXPECT_TRUE(fs::is_empty(records));
    EXPECT_EQ(corvel::testing::readFile(outside), "keep");
    // A store without records resets too.
    fs::remove_all(records);
    EXPECT_EQ(codeOf(3, call(3, 24)), 0);
}

TEST_F(MobileHelperVoicemailTest, TheSubscriptionFollowsTheMirroredValue) {
    // Writes to the same folder that the helper is told to read, so it plays the part of the
    // paired side.
    platform::prefs::TPSDomainAccessor mirror(platform::visualvoicemail::kVMSubscriptionDomain,
                                              [store = store_] { return store; });
    EXPECT_EQ(subscribed(), 0u) << "nothing mirrored";
    // Numbers and strings count as well as booleans: YES gives 1 and no gives 0. A type with no
    // such meaning, like the array, counts as not subscribed.
    const std::pair<Value, uint32_t> cases[] = {
        {Value(true), 1}, {Value(false), 0}, {Value(1), 1}, {Value(0), 0},
        {Value("YES"), 1}, {Value("no"), 0}, {Value(Value::Array{}), 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(mirror.setObjectForKey(cases[i].first, platform::visualvoicemail::kVMSubscriptionKey));
        EXPECT_EQ(subscribed(), cases[i].second) << "case " << i;
    }
    // Unpaired: not subscribed.
    ASSERT_TRUE(mirror.setObjectForKey(Value(true), platform::visualvoicemail::kVMSubscriptionKey));
    // The mirror still holds true from the lines above, so the 0 comes from the missing pairing
    // and not from the stored value.
    platform::visualvoicemail::VMSetPairingDataStoreSourceForTesting([] { return std::optional<std::string>(); });
    EXPECT_EQ(subscribed(), 0u);
}

}  // namespace
