// The app registry's wire messages and serializer: round trips of every
// class, what the reader does with odd bytes, identity, equality and hash.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion/agents/appregistry/tar_pb_messages.h"
#include "companion/agents/appregistry/tar_sy_store_serializer.h"
#include "platform/protobuf/writer.h"

namespace companion {
namespace {

using platform::Bytes;
using platform::protobuf::WireType;
using platform::protobuf::Writer;

// Copies the characters without a terminator. A literal converted to a view ends at its first zero
// byte, so data containing zeros has to be given as a byte list instead.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keys and values are separate lists matched by position, so the values are added in the order of
// their keys.
std::shared_ptr<TARPBLocalizationInfo> filledLocalization(const std::string &name) {
    auto l = std::make_shared<TARPBLocalizationInfo>();
    l->setLocalization(name);
    l->addKey("CFBundleDisplayName");
    l->addKey("NSHumanReadableCopyright");
    l->addLocalizedValue("Weather " + name);
    l->addLocalizedValue("(c) " + name);
    return l;
}

std::shared_ptr<TARPBGlanceWrapper> filledGlance() {
    auto g = std::make_shared<TARPBGlanceWrapper>();
    g->setAppID("com.example.weather");
    g->setDisplayName("Weather");
    g->setGlanceID("com.example.weather.glance");
    g->addLocalizedDisplayNameMapKeys("en");
    g->addLocalizedDisplayNameMapKeys("fr");
    g->addLocalizedDisplayNameMapValues("Weather");
    g->addLocalizedDisplayNameMapValues("Meteo");
    return g;
}

// One flag is true and the other is set to false, which is different from unset: the round trip
// has to keep the presence of the false one. Two true flags would also cancel out in the hash.
std::shared_ptr<TARPBApplicationStateWrapper> filledState() {
    auto s = std::make_shared<TARPBApplicationStateWrapper>();
    s->setIsRestricted(true);
    s->setIsRemovedSystemApp(false);
    return s;
}

// Sets all the fields and gives the lists two entries, so that a lost entry or a changed order
// shows. The nested records are new on each call, so tests can change one application without
// touching another.
std::shared_ptr<TARPBApplicationWrapper> filledApplication() {
    auto a = std::make_shared<TARPBApplicationWrapper>();
    a->setVersion(3);
    a->setSyncId("com.example.weather");
    // The zero byte and the byte above 0x7f would expose code that treats the data as a terminated
    // string or as plain text.
    a->setSparsePlistData(Bytes{0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x00, 0xff});
    a->addInfoPlistLocalizations(filledLocalization("en"));
    a->addInfoPlistLocalizations(filledLocalization("fr"));
    a->addMelistoPlistKeys("artistName");
    a->addMelistoPlistKeys("itemName");
    a->addMelistoPlistValues("Example Inc.");
    a->addMelistoPlistValues("Weather");
    // Above 2147483647, the largest signed 32-bit value, so a field handled as signed would not
    // come back the same.
    a->setSequenceNumber(4000000000u);
    a->setVantrelBundleType("User");
    a->setContainsGlanceWithMatchingMetadata(true);
    a->setGlance(filledGlance());
    a->setAppState(filledState());
    a->addAppTags("hidden");
    a->addAppTags("watch-only");
    return a;
}

std::shared_ptr<TARPBWorkspaceMetadata> filledMetadata() {
    auto m = std::make_shared<TARPBWorkspaceMetadata>();
    m->setSequenceNumber(42);
    m->setUUID("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    return m;
}

// Carries all three payloads at once so that the round trip covers them. The serializer returns
// just one object from an envelope, so this shape is for the message class itself.
std::shared_ptr<TARPBProtoBuffMessage> filledEnvelope() {
    auto e = std::make_shared<TARPBProtoBuffMessage>();
    e->setApplicationWrapper(filledApplication());
    e->setWorkspaceMetadata(filledMetadata());
    e->setGlanceWrapper(filledGlance());
    return e;
}

// ---- Round trips: every field of every class survives writing and reading.

template <class M>
struct Filled;
// Maps a message type to its filled example for the typed test. The primary template has no body,
// so a type added to the list without a specialisation here fails to compile.
template <> struct Filled<TARPBLocalizationInfo> { static auto make() { return filledLocalization("en"); } };
template <> struct Filled<TARPBApplicationStateWrapper> { static auto make() { return filledState(); } };
template <> struct Filled<TARPBGlanceWrapper> { static auto make() { return filledGlance(); } };
template <> struct Filled<TARPBApplicationWrapper> { static auto make() { return filledApplication(); } };
template <> struct Filled<TARPBWorkspaceMetadata> { static auto make() { return filledMetadata(); } };
template <> struct Filled<TARPBProtoBuffMessage> { static auto make() { return filledEnvelope(); } };

template <class M>
class WireMessageRoundTrip : public ::testing::Test {};
using AllMessages = ::testing::Types<TARPBLocalizationInfo, TARPBApplicationStateWrapper, TARPBGlanceWrapper,
                                     TARPBApplicationWrapper, TARPBWorkspaceMetadata, TARPBProtoBuffMessage>;
TYPED_TEST_SUITE(WireMessageRoundTrip, AllMessages);

// Runs for each listed type. Equality and hash compare the decoded fields, and comparing the bytes
// also catches a field written in another order or a change that equality does not look at.
TYPED_TEST(WireMessageRoundTrip, EveryFieldSurvivesAndCopiesAreEqual) {
    auto original = Filled<TypeParam>::make();
    auto decoded = platform::protobuf::Message::createWithData<TypeParam>(original->data());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isEqual(*original)) << decoded->description();
    EXPECT_EQ(decoded->hash(), original->hash());
    EXPECT_EQ(decoded->data(), original->data());

    auto copy = original->copy();
    EXPECT_TRUE(copy->isEqual(*original));
    EXPECT_EQ(copy->hash(), original->hash());

    // An unset message writes no bytes at all. Comparing it with the filled one shows that
    // equality does look at the fields and does not simply return true.
    TypeParam empty;
    EXPECT_TRUE(empty.data().empty());
    EXPECT_FALSE(empty.isEqual(*original));
}

// Nested records are held by shared pointers, so a shallow copy would let a change reach the
// original. One change is made in a single record, one in a list element and one in the glance.
TEST(WireMessages, CopyIsDeep) {
    auto a = filledApplication();
    auto c = a->copy();
    c->appState()->setIsRestricted(false);
    c->infoPlistLocalizationsAtIndex(0)->setLocalization("de");
    c->glance()->setDisplayName("Other");
    EXPECT_TRUE(a->appState()->isRestricted());
    EXPECT_EQ(a->infoPlistLocalizationsAtIndex(0)->localization(), "en");
    EXPECT_EQ(a->glance()->displayName(), "Weather");
    EXPECT_FALSE(c->isEqual(*a));
}

TEST(WireMessages, WristSideRecordLeavesUnsetFieldsAbsent) {
    TARPBApplicationWrapper a;
    a.setSyncId("com.example.app");
    a.setSparsePlistData(text("plist"));
    a.setSequenceNumber(0);
    a.setVantrelBundleType("User");
    a.setAppState(filledState());
    a.addAppTags("t");

    // Fields in ascending order, the zero sequence number written because its flag is set.
    Writer w;
    // The expected bytes are built by hand with explicit field numbers. A round trip alone would
    // pass if the writing and reading sides agreed on a wrong number, whereas this pins the wire
    // format that the peer depends on.
    w.writeString(2, "com.example.app");
    w.writeData(3, text("plist"));
    w.writeUInt32(7, 0);
    w.writeString(8, "User");
    w.writeMessage(11, *filledState());
    w.writeString(12, "t");
    EXPECT_EQ(a.data(), w.data());

    auto d = platform::protobuf::Message::createWithData<TARPBApplicationWrapper>(a.data());
    ASSERT_TRUE(d);
    // Absent fields must come back as absent, not as set to a default. The zero sequence number
    // and the false flag below are the opposite case: default values whose presence has to
    // survive.
    EXPECT_FALSE(d->hasVersion());
    EXPECT_FALSE(d->hasContainsGlanceWithMatchingMetadata());
    EXPECT_FALSE(d->hasGlance());
    EXPECT_TRUE(d->hasSequenceNumber());
    EXPECT_EQ(d->sequenceNumber(), 0u);
    EXPECT_TRUE(d->appState()->isRestricted());
    EXPECT_TRUE(d->appState()->hasIsRemovedSystemApp());
    EXPECT_FALSE(d->appState()->isRemovedSystemApp());
}

// ---- Decoding through the serializer, as bytes from the phone arrive.

enum class Got { None, Application, Metadata, Glance };

// One input and what the serializer should make of it. The id is compared just when an object
// comes back, so it plays no part in the rows that expect none.
struct DecodeCase {
    const char *name;
    Bytes data;
    Got expected;
    std::string syncId;
};

// Runs the callback at once on a local writer and returns the finished bytes, so a callback may
// capture the caller's locals by reference.
Bytes envelope(const std::function<void(Writer &)> &fill) {
    Writer w;
    fill(w);
    return w.takeData();
}

// Writes the id as field 2 first and then whatever the callback adds, so the extras follow it in
// the bytes. This allows unknown or repeated fields, which the message setters cannot produce.
Bytes applicationBytes(const std::string &syncId, const std::function<void(Writer &)> &extra = {}) {
    Writer w;
    w.writeString(2, syncId);
    if (extra) extra(w);
    return w.takeData();
}

// The rows hold finished bytes, so nothing refers to the local messages after the return. Several
// rows are written byte by byte because the writer fills in correct lengths and would not produce
// a cut-short record by itself.
std::vector<DecodeCase> decodeCases() {
    TARPBGlanceWrapper glance;
    glance.setGlanceID("g.1");
    TARPBWorkspaceMetadata meta;
    meta.setSequenceNumber(42);
    TARPBApplicationWrapper app;
    app.setSyncId("com.example.app");
    return {
        {"empty data", {}, Got::None, ""},
        {"bytes that are no message", {0xff, 0xff, 0xff}, Got::None, ""},
        {"envelope with only an unknown field", envelope([](Writer &w) { w.writeString(9, "x"); }), Got::None, ""},
        {"application record", envelope([&](Writer &w) { w.writeMessage(1, app); }), Got::Application,
         "com.example.app"},
        {"field 1 wins over field 3, in either order",
         envelope([&](Writer &w) {
             // The glance comes first in the bytes, yet the application is expected: the choice
             // goes by payload kind, not by position.
             w.writeMessage(3, glance);
             w.writeMessage(1, app);
         }),
         Got::Application, "com.example.app"},
        {"field 2 wins over field 3",
         envelope([&](Writer &w) {
             // A workspace record's id is its sequence number as text, hence 42 as the expected
             // id.
             w.writeMessage(2, meta);
             w.writeMessage(3, glance);
         }),
         Got::Metadata, "42"},
        {"glance record", envelope([&](Writer &w) { w.writeMessage(3, glance); }), Got::Glance, "g.1"},
        {"undefined field 13 of an application record is skipped",
         envelope([](Writer &w) {
             // The record is built as raw bytes and written with writeData, which has the same
             // length-delimited form as an embedded message. The id before the unknown field must
             // still be read.
             Bytes inner = applicationBytes("com.example.app", [](Writer &x) { x.writeString(13, "future"); });
             w.writeData(1, inner);
         }),
         Got::Application, "com.example.app"},
        {"a field given twice takes the last value",
         envelope([](Writer &w) {
             // Field 2 occurs twice, first with "first" and then with "second". For a field with a
             // single value the later one replaces the earlier, so the id becomes "second".
             Bytes inner = applicationBytes("first", [](Writer &x) { x.writeString(2, "second"); });
             w.writeData(1, inner);
         }),
         Got::Application, "second"},
        {"cut-short string inside the embedded record fails the envelope",
         // The record is 4 bytes long, but its string claims 5.
         {0x0a, 0x04, 0x12, 0x05, 'a', 'b', 'c', 'd', 'e'}, Got::None, ""},
        {"embedded record running past the end fails", {0x0a, 0x08, 0x12, 0x02, 'a', 'b'}, Got::None, ""},
        {"cut-short embedded record after a good one fails the whole envelope",
         envelope([&](Writer &w) {
             // A sound application record goes in first, to show that a later failure discards it
             // too and no partly read envelope is returned.
             w.writeMessage(1, app);
             w.writeTag(3, WireType::LengthDelimited);
             // Announces ten bytes, but three follow, so the embedded record runs past the end of
             // the envelope.
             w.writeRawVarint(10);
             // The letter g is not a hexadecimal digit, so the second escape ends before it and
             // the literal is three bytes long. A letter from a to f in its place would be taken
             // into the escape.
             w.writeRawBytes(text("\x1a\x03g"));
         }),
         Got::None, ""},
        {"failed skip of an unknown field fails", {0x0a, 0x02, 0x6a, 0x09}, Got::None, ""},
        {"end-group key ends the envelope",
         envelope([&](Writer &w) {
             // An end-group key without a start does not fail the decode: the application read
             // before it is still returned.
             w.writeMessage(1, app);
             w.writeTag(5, WireType::EndGroup);
             w.writeMessage(3, glance);
         }),
         Got::Application, "com.example.app"},
    };
}

TEST(TARSYStoreSerializer, DecodesEnvelopesFromThePhone) {
    TARSYStoreSerializer serializer;
    for (const auto &c : decodeCases()) {
        SCOPED_TRACE(c.name);
        // The same bytes go through all three decoding calls, which must agree on whether there is
        // a record. The change types passed in are Delete and Update on purpose, so that a result
        // that merely repeated the argument would show.
        auto object = serializer.SYObjectWithData(c.data);
        auto change = serializer.changeFromDataOfType(c.data, platform::companionsync::SYChangeTypeDelete);
        auto versioned = serializer.decodeChangeDataFromProtocolVersionOfType(c.data, 7,
                                                                             platform::companionsync::SYChangeTypeUpdate);
        Got got = Got::None;
        // The casts find out which class came back. A null object fails all of them and leaves
        // None.
        if (std::dynamic_pointer_cast<TARPBApplicationWrapper>(object)) got = Got::Application;
        else if (std::dynamic_pointer_cast<TARPBWorkspaceMetadata>(object)) got = Got::Metadata;
        else if (std::dynamic_pointer_cast<TARPBGlanceWrapper>(object)) got = Got::Glance;
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(change == nullptr, c.expected == Got::None);
        EXPECT_EQ(versioned == nullptr, c.expected == Got::None);
        // Rows that expect no record give null pointers, so their fields are not read.
        if (object) {
            EXPECT_EQ(object->syncId(), c.syncId);
            EXPECT_EQ(change->objectIdentifier(), c.syncId);
            // Delete was passed in, yet the decoded record reports Add: the type comes from the
            // record and not from the argument.
            EXPECT_EQ(change->changeType(), platform::companionsync::SYChangeTypeAdd);
            EXPECT_EQ(change->sequencer(), "");
        }
    }
}

TEST(TARSYStoreSerializer, EncodesEachPayloadInItsOwnField) {
    TARSYStoreSerializer serializer;
    struct Case {
        const char *name;
        std::shared_ptr<platform::companionsync::SYObject> object;
        uint32_t field;
    };
    const std::vector<Case> cases = {
        {"application record", filledApplication(), 1},
        {"workspace metadata", filledMetadata(), 2},
        {"glance record", filledGlance(), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto data = serializer.dataWithSYObject(c.object);
        ASSERT_TRUE(data);
        // A key is the field number shifted left by three plus the wire type, so field 1 gives 8 +
        // 2 = 10. Field numbers up to 15 fit in one byte, which is why comparing the first byte is
        // enough here.
        EXPECT_EQ((*data)[0], platform::protobuf::makeTag(c.field, WireType::LengthDelimited));
        // The payload classes are both objects and changes, so the same instance can go through
        // either encoding call, and the two must give equal bytes.
        auto change = std::dynamic_pointer_cast<platform::companionsync::SYChange>(c.object);
        EXPECT_EQ(serializer.dataFromChange(change), data);
        auto back = serializer.SYObjectWithData(*data);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->syncId(), c.object->syncId());
        // Decoding the envelope itself and writing it again must reproduce the data, which also
        // shows that nothing was lost in between.
        auto envelopeBack = platform::protobuf::Message::createWithData<TARPBProtoBuffMessage>(*data);
        ASSERT_TRUE(envelopeBack);
        EXPECT_EQ(envelopeBack->data(), *data);
    }
}

// The result is an empty optional and not an empty byte string, so a caller can tell that there is
// nothing to send. Null input to either call ends the same way.
TEST(TARSYStoreSerializer, DeletedObjectRecordSerialisesToNothing) {
    TARSYStoreSerializer serializer;
    auto deleted = std::make_shared<platform::companionsync::SYDeletedObject>("com.example.gone");
    EXPECT_FALSE(serializer.dataWithSYObject(deleted));
    EXPECT_FALSE(serializer.dataFromChange(deleted));
    EXPECT_FALSE(serializer.dataWithSYObject(nullptr));
    EXPECT_FALSE(serializer.dataFromChange(nullptr));
}

// ---- Identity, equality, hash, merge.

TEST(WireMessages, WorkspaceMetadataSyncIdIsTheSequenceNumber) {
    TARPBWorkspaceMetadata m;
    // An unset sequence number reads as zero, so its id is "0", the same as for a record
    // explicitly numbered 0.
    EXPECT_EQ(m.syncId(), "0");
    EXPECT_EQ(m.objectIdentifier(), "0");
    m.setSequenceNumber(42);
    EXPECT_EQ(m.syncId(), "42");
    EXPECT_EQ(m.objectIdentifier(), "42");
    // The largest unsigned 32-bit value. Formatted as signed it would come out as -1.
    m.setSequenceNumber(4294967295u);
    EXPECT_EQ(m.syncId(), "4294967295");
}

TEST(WireMessages, EqualityTellsAClearFlagFromAZeroValue) {
    TARPBApplicationWrapper clear;
    clear.setSyncId("a");
    auto zero = clear.copy();
    // The number reads as 0 in both messages, and just the presence flag differs. The comparison
    // is made both ways round because a check that looked at one side's flags alone could pass in
    // one direction.
    zero->setSequenceNumber(0);
    EXPECT_FALSE(clear.isEqual(*zero));
    EXPECT_FALSE(zero->isEqual(clear));
    // Clearing the flag is enough to make the two equal again, so the stored value does not count
    // while the flag is clear.
    zero->setHasSequenceNumber(false);
    EXPECT_TRUE(clear.isEqual(*zero));

    // An empty string is present, unlike an absent one.
    TARPBWorkspaceMetadata noUuid, emptyUuid;
    emptyUuid.setUUID("");
    EXPECT_FALSE(noUuid.isEqual(emptyUuid));

    // An absent embedded record differs from an empty one.
    TARPBApplicationWrapper noState, emptyState;
    emptyState.setAppState(std::make_shared<TARPBApplicationStateWrapper>());
    EXPECT_FALSE(noState.isEqual(emptyState));
}

TEST(WireMessages, HashIsTheXorOfTheFieldHashes) {
    // A scalar contributes its value times this constant, kept to 32 bits. For 5 the product
    // 13272178805 wraps to 387276917. Changing the constant or the way fields are combined breaks
    // these expected values.
    constexpr uint32_t k = 2654435761u;
    struct Case {
        const char *name;
        std::function<uint32_t()> hash;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"nothing set", [] { return TARPBWorkspaceMetadata().hash(); }, 0},
        {"sequence number 5",
         [] {
             TARPBWorkspaceMetadata m;
             m.setSequenceNumber(5);
             return m.hash();
         },
         static_cast<uint32_t>(5u * k)},
        {"sequence number 0 set",
         [] {
             TARPBWorkspaceMetadata m;
             // 0 * k = 0, so a zero that is set hashes like an unset field although equality tells
             // the two apart. Equal hashes therefore do not mean equal messages.
             m.setSequenceNumber(0);
             return m.hash();
         },
         0},
        {"one boolean true",
         [] {
             TARPBApplicationStateWrapper s;
             // True counts as 1 and gives k, false counts as 0 and adds nothing.
             s.setIsRestricted(true);
             s.setIsRemovedSystemApp(false);
             return s.hash();
         },
         k},
        {"two booleans true cancel",
         [] {
             TARPBApplicationStateWrapper s;
             // k ^ k = 0. The field number does not enter the hash, so equal contributions from
             // two fields cancel.
             s.setIsRestricted(true);
             s.setIsRemovedSystemApp(true);
             return s.hash();
         },
         0},
        {"version and sequence number",
         [] {
             TARPBApplicationWrapper a;
             // The contributions are joined by exclusive or, so their order does not matter, and
             // swapping the values 3 and 7 between the two fields would give the same hash.
             a.setVersion(3);
             a.setSequenceNumber(7);
             return a.hash();
         },
         static_cast<uint32_t>(3u * k) ^ static_cast<uint32_t>(7u * k)},
        {"embedded record contributes its hash",
         [] {
             TARPBApplicationWrapper a;
             auto s = std::make_shared<TARPBApplicationStateWrapper>();
             // The state record hashes to k, and that goes in as it is, without another
             // multiplication. Version 2 adds 2 * k.
             s->setIsRestricted(true);
             a.setAppState(s);
             a.setVersion(2);
             return a.hash();
         },
         k ^ static_cast<uint32_t>(2u * k)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.hash(), c.expected);
    }
}

TEST(WireMessages, MergeCopiesSetScalarsOverwritesStringsAppendsListsAndMergesRecords) {
    TARPBApplicationWrapper into;
    into.setSyncId("old");
    // The source leaves the version unset, so this 1 has to survive the merge.
    into.setVersion(1);
    into.setSequenceNumber(9);
    into.addAppTags("a");
    auto state = std::make_shared<TARPBApplicationStateWrapper>();
    state->setIsRestricted(true);
    into.setAppState(state);

    TARPBApplicationWrapper from;
    from.setSyncId("new");
    // Zero but set, so it must replace the 9. A merge that tested the value instead of the flag
    // would keep the 9.
    from.setSequenceNumber(0);
    from.addAppTags("b");
    from.addInfoPlistLocalizations(filledLocalization("en"));
    auto fromState = std::make_shared<TARPBApplicationStateWrapper>();
    // Sets the flag that the target's state lacks. If the merge replaced the record instead of
    // merging into it, the target would lose its restricted flag.
    fromState->setIsRemovedSystemApp(true);
    from.setAppState(fromState);
    // The target has no glance, so the merge has to create one there, and sharing the source's
    // pointer would let later changes reach the source.
    from.setGlance(filledGlance());

    into.mergeFrom(from);
    EXPECT_EQ(into.syncId(), "new");
    EXPECT_EQ(into.version(), 1u);
    EXPECT_TRUE(into.hasSequenceNumber());
    EXPECT_EQ(into.sequenceNumber(), 0u);
    EXPECT_EQ(into.appTags(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(into.infoPlistLocalizationsCount(), 1u);
    EXPECT_TRUE(into.appState()->isRestricted());
    EXPECT_TRUE(into.appState()->isRemovedSystemApp());
    ASSERT_TRUE(into.glance());
    EXPECT_TRUE(into.glance()->isEqual(*from.glance()));
    // The merged-in records are copies.
    into.glance()->setDisplayName("changed");
    EXPECT_EQ(from.glance()->displayName(), "Weather");
    // The source state must not gain the target's flag: merging goes one way.
    EXPECT_FALSE(fromState->hasIsRestricted());
}

TEST(WireMessages, DictionaryRenderingUsesTheFieldNames) {
    auto d = filledEnvelope()->dictionaryRepresentation();
    const auto *app = d.get("applicationWrapper");
    ASSERT_TRUE(app);
    // These names are matched exactly, including the capital letter at the start of
    // MelistoPlistKeys and MelistoPlistValues, so renaming a key in the rendering fails here.
    for (const char *key : {"version", "syncId", "sparsePlistData", "infoPlistLocalizations", "MelistoPlistKeys",
                            "MelistoPlistValues", "sequenceNumber", "vantrelBundleType",
                            "containsGlanceWithMatchingMetadata", "glance", "appState", "appTags"})
        EXPECT_TRUE(app->get(key)) << key;
    // A flag with the value true is looked up inside the nested record, which shows that embedded
    // messages are rendered as dictionaries of their own.
    EXPECT_TRUE(app->get("appState")->get("isRestricted"));
    const auto *locs = app->get("infoPlistLocalizations");
    ASSERT_TRUE(locs);
    ASSERT_EQ(locs->size(), 2u);
    EXPECT_TRUE(d.get("workspaceMetadata")->get("UUID"));
    EXPECT_TRUE(d.get("glanceWrapper")->get("localizedDisplayNameMapKeys"));
    // Unset fields leave no key behind, so an empty message renders as an empty dictionary.
    EXPECT_EQ(TARPBWorkspaceMetadata().dictionaryRepresentation().size(), 0u);
    EXPECT_NE(filledMetadata()->description().find("TARPBWorkspaceMetadata"), std::string::npos);
}

}  // namespace
}  // namespace companion
