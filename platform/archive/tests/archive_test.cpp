/*
 * Drives the keyed archiver and unarchiver end to end and compares what comes out with values,
 * whole byte strings or error codes. Small coded classes stand in for real records: the archiver
 * calls their encodeWithCoder, and the unarchiver makes fresh objects and calls their
 * initWithCoder. Archives that an archiver does not produce are put together from class names and
 * object entries by handMade, and some are then altered byte by byte with patched. Values take two
 * routes, through runtime objects or straight through the coder, and the tests require both to
 * agree on bytes, results and errors. The reading route is picked by one global flag, which has to
 * be put back after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/archive/error_object.h"
#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/value/plist.h"

namespace {

using namespace platform;
using namespace platform::archive;
using runtime::QFArray;
using runtime::QFNumber;
using runtime::QFObject;
using runtime::QFString;

// A change record of the kind daemons carry between devices.
class AccessAction : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(AccessAction, platform::runtime::QFObject)

    std::string service;
    int64_t version = 0;
    // Read back as a 32-bit integer, so a stored number that does not fit, such as 1 << 40, fails
    // the whole archive with kErrorWrongType instead of being cut down.
    int32_t clientType = 0;
    bool granted = false;
    double weight = 0;
    std::shared_ptr<QFNumber> status;
    // A record of the same class, which lets the tests build shared references, where two holders
    // point to one peer, and cycles, where a peer points back.
    std::shared_ptr<AccessAction> peer;
    Id note;  // any property-list object

    // The order of the object calls decides the numbers in the archive's object table: the service
    // string comes first, then status, peer with everything below it, and note. Reordering them
    // changes the bytes that WritesTheDocumentedListByteForByte expects. A null status, peer or
    // note leaves its key out, while zero scalars are still written.
    void encodeWithCoder(QFKeyedArchiver &coder) const override {
        coder.encodeStringForKey(service, "service");
        coder.encodeInt64ForKey(version, "version");
        coder.encodeInt32ForKey(clientType, "clientType");
        coder.encodeBoolForKey(granted, "granted");
        coder.encodeDoubleForKey(weight, "weight");
        coder.encodeObjectForKey(status, "status");
        coder.encodeObjectForKey(peer, "peer");
        coder.encodeObjectForKey(note, "note");
    }
    // Returning false makes the archive fail with kErrorDecodingFailed, as when service is absent.
    // A field of the wrong type does not need a check here: the coder keeps that error itself, so
    // the archive fails with kErrorWrongType although this method goes on and returns true.
    bool initWithCoder(QFKeyedUnarchiver &coder) override {
        std::optional<std::string> s = coder.decodeStringForKey("service");
        if (!s) return false;
        service = *s;
        version = coder.decodeInt64ForKey("version");
        clientType = coder.decodeInt32ForKey("clientType");
        granted = coder.decodeBoolForKey("granted");
        weight = coder.decodeDoubleForKey("weight");
        // The class named here is what admits the field, apart from the classes the caller of the
        // unarchiver allowed. That is why the round-trip test can read numbers and dictionaries
        // while allowing just QFArray and AccessAction at the top.
        status = coder.decodeObjectOfClassForKey<QFNumber>("status");
        peer = coder.decodeObjectOfClassForKey<AccessAction>("peer");
        note = coder.decodeObjectOfClassesForKey(propertyListClasses(), "note");
        return true;
    }
};
// Overriding the two coding methods is not enough. Without this declared conformance the archiver
// refuses the object with kErrorNotCodable, as it does for Undeclared below.
PLATFORM_RUNTIME_REGISTER(AccessAction) { c.conformsTo(kSecureCodingProtocol); }

// Codes itself in C++ but never declares secure coding to the runtime.
class Undeclared : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Undeclared, platform::runtime::QFObject)
    void encodeWithCoder(QFKeyedArchiver &) const override {}
    bool initWithCoder(QFKeyedUnarchiver &) override { return true; }
};
// The empty body is the point of the class: it is registered, so the runtime knows it, but it has
// no secure coding conformance.
PLATFORM_RUNTIME_REGISTER(Undeclared) {}

Class *actionClass() { return AccessAction::runtimeClass(); }

// An error from another domain gives -1, so comparing with one of the archive's codes checks the
// domain as well as the number. Tests that expect property-list errors compare domain and code
// separately.
int64_t codeOf(const Error &e) { return e.domain() == kErrorDomain ? e.code() : -1; }

// An archive written by hand, for inputs no archiver makes.
Bytes handMade(Value::Array classes, Value::Array objects, Value root = uint64_t{0}) {
    // The layout is a flat list: classes holds names, objects holds the entries, and root is an
    // index into objects, 0 unless given. Entries point to each other by index, so nothing checks
    // here that an index exists, which lets tests pass bad ones. The result of serialize is
    // dereferenced unchecked, so the parts must be ones a binary list can hold.
    Value archive = Value::dictionary();
    archive.set("format", "com.ovrin.platform.keyed-archive");
    archive.set("version", 1);
    archive.set("classes", std::move(classes));
    archive.set("objects", std::move(objects));
    archive.set("root", std::move(root));
    return *plist::serialize(archive, plist::Format::Binary);
}
// The form of a link to another object in the table. The coder takes it for an object where a
// field asks for one; a bare value in that place, such as a string written inline, is a
// kErrorWrongType.
Value ref(uint64_t index) { return Value(Value::Dictionary{{"ref", Value(index)}}); }
// The form of an object with a class: an index into the class names and a dictionary of its
// fields. Strings, numbers, data and dates are not written this way but stand in the table as
// plain values.
Value coded(uint64_t classIndex, Value::Dictionary fields) {
    return Value(Value::Dictionary{{"class", Value(classIndex)}, {"fields", Value(std::move(fields))}});
}

TEST(KeyedArchive, ValuesRoundTrip) {
    Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The cases sit at the edges of each kind: an empty string and an empty dictionary, a negative
    // integer beside 2^64 - 1, which no signed 64-bit integer holds, a date with a negative
    // offset, and containers inside containers.
    const Value cases[] = {
        Value("text"),
        Value(""),
        Value(-42),
        Value(uint64_t{18446744073709551615u}),
        Value(2.5),
        Value(true),
        Value(Bytes{0, 1, 2, 255}),
        Value(Value::Date{123456.5}),
        Value(Value::Date{-0.25}),  // just before the reference date
        Value(uuid),
        Value(Value::Array{Value(1), Value("two"), Value(Value::Array{Value(false)})}),
        Value(Value::Dictionary{{"name", Value("oil")}, {"levels", Value(Value::Array{Value(1), Value(2)})},
                                {"empty", Value(Value::Dictionary{})}}),
    };
    for (const Value &value : cases) {
        Error error;
        std::optional<Bytes> data = archiveValue(value, &error);
        ASSERT_TRUE(data) << value.description() << ": " << error.description();
        std::optional<Value> back = unarchiveValue(*data, &error);
        ASSERT_TRUE(back) << value.description() << ": " << error.description();
        EXPECT_EQ(*back, value) << value.description();
    }
    // Null has no archived form, so it is refused both as the root and as an element inside an
    // array. One null anywhere fails the whole value; it is not dropped.
    Error error;
    EXPECT_FALSE(archiveValue(Value(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(archiveValue(Value(Value::Array{Value(1), Value()}), &error));
}

TEST(KeyedArchive, CodedObjectsRoundTripWithSharedReferences) {
    auto shared = std::make_shared<AccessAction>();
    shared->service = "camera";
    auto action = std::make_shared<AccessAction>();
    action->service = "microphone";
    action->version = 2;
    action->clientType = -7;
    action->granted = true;
    action->weight = 0.25;
    action->status = std::make_shared<QFNumber>(uint64_t{3});
    action->peer = shared;
    action->note = objectFromValue(Value(Value::Dictionary{{"why", Value("setup")}}));
    // The shared record is reached three times, once as the peer of action and twice as an
    // element. The identity checks at the end fail if the archive stores a copy for any of these.
    auto list = std::make_shared<QFArray>(std::vector<Id>{action, shared, shared});

    Error error;
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(list, &error);
    ASSERT_TRUE(data) << error.description();
    auto back = runtime::cast<QFArray>(
        QFKeyedUnarchiver::unarchiveObjectOfClassesWithData({QFArray::runtimeClass(), actionClass()}, *data, &error));
    ASSERT_TRUE(back) << error.description();
    ASSERT_EQ(back->count(), 3u);
    auto first = runtime::cast<AccessAction>(back->objectAtIndex(0));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->service, "microphone");
    EXPECT_EQ(first->version, 2);
    EXPECT_EQ(first->clientType, -7);
    EXPECT_TRUE(first->granted);
    EXPECT_EQ(first->weight, 0.25);
    ASSERT_TRUE(first->status);
    EXPECT_EQ(first->status->unsignedIntegerValue(), 3u);
    EXPECT_EQ(valueFromObject(first->note), Value(Value::Dictionary{{"why", Value("setup")}}));
    // One object written once is one object read back.
    ASSERT_TRUE(first->peer);
    EXPECT_EQ(first->peer->service, "camera");
    EXPECT_EQ(first->peer, back->objectAtIndex(1));
    EXPECT_EQ(back->objectAtIndex(1), back->objectAtIndex(2));

    // Absent fields read as zero.
    EXPECT_EQ(first->peer->version, 0);
    EXPECT_EQ(first->peer->status, nullptr);
}

TEST(KeyedArchive, ErrorValuesRoundTripEqual) {
    Error underlying = Error::make("com.ovrin.test.io", 5, "disk full");
    Error error = Error::make("com.ovrin.test.usage", 3, "purge failed", underlying);
    // Set after make, so this entry and the underlying error both have to survive the trip for the
    // equality below to hold.
    error.userInfo()["path"] = Value("/var/cache");
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFError>(error));
    ASSERT_TRUE(data);
    auto back = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<QFError>(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error(), error);
    EXPECT_EQ(back->error().underlying(), underlying);
    // Asked for as a date only, the same archive is refused.
    Error why;
    // The root's class is checked against the class asked for, so bytes that decode well as a
    // QFError give null here and not an object of another type.
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassWithData(runtime::QFDate::runtimeClass(), *data, &why), nullptr);
    EXPECT_EQ(codeOf(why), kErrorClassNotAllowed);
}

TEST(KeyedArchive, WritingRefusesWhatCannotBeRead) {
    Error error;
    // A cycle.
    auto a = std::make_shared<AccessAction>();
    a->service = "a";
    a->peer = std::make_shared<AccessAction>();
    a->peer->service = "b";
    a->peer->peer = a;
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(a, &error));
    EXPECT_EQ(codeOf(error), kErrorCycle);
    a->peer->peer = nullptr;  // break it, so both are freed
    // Classes without secure coding, declared or implemented.
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<QFObject>(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(std::make_shared<Undeclared>(), &error));
    EXPECT_EQ(codeOf(error), kErrorNotCodable);
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(nullptr, &error));
    // Too deep.
    Id nested = std::make_shared<QFString>("leaf");
    // This wraps the leaf in kMaxDepth + 1 arrays, so the path from the root to the string is
    // kMaxDepth + 2 objects long.
    for (size_t i = 0; i < kMaxDepth + 1; ++i) nested = std::make_shared<QFArray>(std::vector<Id>{nested});
    EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(nested, &error));
    EXPECT_EQ(codeOf(error), kErrorTooDeep);
}

// Encodes one key twice: the later value is the one written.
class Reencoded : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(Reencoded, platform::runtime::QFObject)
    void encodeWithCoder(QFKeyedArchiver &coder) const override {
        // The first value for state, the integer 1, must leave no trace, not even its type: the
        // byte test below expects state as true, next to a as -1 and b as 0.5.
        coder.encodeInt64ForKey(1, "state");
        coder.encodeDoubleForKey(0.5, "b");
        coder.encodeBoolForKey(true, "state");
        coder.encodeInt32ForKey(-1, "a");
    }
    bool initWithCoder(QFKeyedUnarchiver &) override { return true; }
};
PLATFORM_RUNTIME_REGISTER(Reencoded) { c.conformsTo(kSecureCodingProtocol); }

// Class numbers follow completion, not first meeting. The peer is finished first, so AccessAction
// is class 0; inside the note the UUID is done before its dictionary, giving QFUUID 1 and
// QFDictionary 2; Reencoded is 3; the root array is done last, so QFArray is 4 although it is
// object 0.
TEST(KeyedArchive, WritesTheDocumentedListByteForByte) {
    auto shared = std::make_shared<AccessAction>();
    // Everything but the service is left at its default. Its expected entry therefore has zero
    // version, clientType, granted and weight, but no status, peer or note key at all.
    shared->service = "camera";
    auto action = std::make_shared<AccessAction>();
    action->service = "microphone";
    action->version = -2;
    action->clientType = 7;
    action->granted = true;
    action->weight = 0.25;
    action->status = std::make_shared<QFNumber>(uint64_t{18446744073709551615u});
    action->peer = shared;
    const Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // The entries are given here as when, id, blob but are numbered in key order: blob is object
    // 7, id is 8 and when is 9.
    action->note = objectFromValue(Value(Value::Dictionary{
        {"when", Value(Value::Date{12.5})}, {"id", Value(uuid)}, {"blob", Value(Bytes{1, 2})}}));
    // Object numbers, traced depth first: the array is 0, action 1, its service 2, its status 3,
    // the peer 4, the peer's service 5, the note 6 with its three entries 7 to 9, and the
    // Reencoded object 10. The two further uses of shared add no entries, just links to 4.
    auto root = std::make_shared<QFArray>(std::vector<Id>{action, shared, shared, std::make_shared<Reencoded>()});

    // Objects are numbered as they are first met, classes as their objects are done.
    const Bytes expected = handMade(
        {Value("AccessAction"), Value("QFUUID"), Value("QFDictionary"), Value("Reencoded"), Value("QFArray")},
        {
            coded(4, {{"items", Value(Value::Array{ref(1), ref(4), ref(4), ref(10)})}}),
            coded(0, {{"service", ref(2)}, {"version", Value(-2)}, {"clientType", Value(7)}, {"granted", Value(true)},
                      {"weight", Value(0.25)}, {"status", ref(3)}, {"peer", ref(4)}, {"note", ref(6)}}),
            Value("microphone"),
            Value(uint64_t{18446744073709551615u}),
            coded(0, {{"service", ref(5)}, {"version", Value(0)}, {"clientType", Value(0)}, {"granted", Value(false)},
                      {"weight", Value(0.0)}}),
            Value("camera"),
            coded(2, {{"entries", Value(Value::Dictionary{{"blob", ref(7)}, {"id", ref(8)}, {"when", ref(9)}})}}),
            Value(Bytes{1, 2}),
            coded(1, {{"bytes", Value(Bytes(uuid.bytes.begin(), uuid.bytes.end()))}}),
            Value(Value::Date{12.5}),
            coded(3, {{"a", Value(-1)}, {"b", Value(0.5)}, {"state", Value(true)}}),
        });
    Error error;
    std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(root, &error);
    ASSERT_TRUE(data) << error.description();
    // Comparing whole bytes, not decoded values, catches any change in numbering, key names or
    // number encoding, including changes that the unarchiver would read back without complaint.
    EXPECT_EQ(*data, expected);
}

TEST(KeyedArchive, AValueTheListCannotHoldFailsTheArchive) {
    // The length has to be passed, since a string built from the literal alone would stop at the
    // NUL and become a valid "a".
    const Id badString = std::make_shared<QFString>(std::string("a\0b", 3));
    const Id notCodable = std::make_shared<QFObject>();
    auto action = std::make_shared<AccessAction>();
    action->service = "\xff";
    struct Case {
        const char *what;
        Id root;
        // The failures come from two domains, the property list's for content it cannot hold and
        // the archive's for objects that cannot be coded, so each case names the domain along with
        // the code.
        const char *domain;
        int64_t code;
    };
    const Case cases[] = {
        {"a string with a NUL", badString, plist::kErrorDomain, plist::kErrorUnsupported},
        {"a field that is not UTF-8", action, plist::kErrorDomain, plist::kErrorUnsupported},
        {"a key with a NUL", std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
                                 {std::string("k\0", 2), std::make_shared<QFString>("v")}}),
         plist::kErrorDomain, plist::kErrorUnsupported},
        {"a date past what the list holds", std::make_shared<runtime::QFDate>(1e12), plist::kErrorDomain,
         plist::kErrorUnsupported},
        // What the graph itself cannot be is told first, as when the list was written after it.
        {"a bad string before an object that cannot be coded",
         std::make_shared<QFArray>(std::vector<Id>{badString, notCodable}), kErrorDomain, kErrorNotCodable},
    };
    for (const Case &c : cases) {
        Error error;
        EXPECT_FALSE(QFKeyedArchiver::archivedDataWithRootObject(c.root, &error)) << c.what;
        EXPECT_EQ(error.domain(), c.domain) << c.what << ": " << error.description();
        EXPECT_EQ(error.code(), c.code) << c.what << ": " << error.description();
    }
}

// Keeps a value, written either as objectFromValue's objects or straight
// from the value, between two other objects; read back either way too.
bool gReadStraight = false;
// The unarchiver makes the object it decodes into, so a test has no chance to set a member on it
// before initWithCoder runs. That is why the reading route is a global, while the writing route is
// the member straight, set on an object the test made itself.
class ValueHolder : public QFObject, public QFSecureCoding {
  public:
    PLATFORM_RUNTIME_CLASS(ValueHolder, platform::runtime::QFObject)
    Value value;
    bool straight = false;
    bool written = false;  // what encodeValueForKey answered
    // What initWithCoder saw, kept for the test to compare. readValue is none when the field is
    // absent or could not be turned into a value.
    std::optional<Value> readValue, readAfter;
    void encodeWithCoder(QFKeyedArchiver &coder) const override {
        // Gives the value something to follow: the holder is object 0, this array 1 and its string
        // 2, so the objects of the value start at 3 and QFArray is already in the class table. A
        // straight writer that counted from its own start would produce other bytes.
        coder.encodeObjectForKey(objectFromValue(Value(Value::Array{Value("before")})), "a");
        if (straight) {
            // encodeWithCoder is const, so the answer is stored through a cast. This is well
            // defined because the tests create their holders as non-const objects.
            const_cast<ValueHolder *>(this)->written = coder.encodeValueForKey(value, "value");
        } else if (Id object = objectFromValue(value)) {
            // When objectFromValue gives no object, the field is left out and the archive goes on.
            // The straight route must then do the same, leaving none of the refused value's
            // objects or classes behind.
            coder.encodeObjectForKey(object, "value");
        }
        // Written last so that its number and place reveal whether the straight route left the
        // coder's counting as the object route does.
        coder.encodeObjectForKey(std::make_shared<QFString>("after"), "z");
    }
    bool initWithCoder(QFKeyedUnarchiver &coder) override {
        readValue = gReadStraight ? coder.decodeValueForKey("value")
                                  : valueFromObject(coder.decodeObjectOfClassesForKey(propertyListClasses(), "value"));
        // Read after it through the objects, as a class's other fields are.
        readAfter = valueFromObject(coder.decodeObjectOfClassesForKey(propertyListClasses(), "z"));
        // An absent field is a good result with no value; a field that is present but could not be
        // read is a refusal. The case named "no value" depends on this difference.
        return readValue.has_value() || !coder.containsValueForKey("value");
    }
};
PLATFORM_RUNTIME_REGISTER(ValueHolder) { c.conformsTo(kSecureCodingProtocol); }

TEST(KeyedArchive, AValueWrittenStraightGivesTheBytesAndErrorsOfItsObjects) {
    const Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    Value deep = Value(1);
    // With the holder on top and the integer at the bottom this path is kMaxDepth + 2 objects
    // long, the same length that WritingRefusesWhatCannotBeRead sees refused as too deep.
    for (size_t i = 0; i < kMaxDepth; ++i) deep = Value(Value::Array{std::move(deep)});
    struct Case {
        const char *what;
        Value value;
        // The expected answer of encodeValueForKey, which is not the same as success of the
        // archive. Strings with a NUL, overlong dates and too deep containers are answered with
        // true, and their errors appear in the result of the whole archive.
        bool codable;
    };
    const Case cases[] = {
        {"a string", Value("text"), true},
        {"an integer", Value(-42), true},
        {"an unsigned integer past the signed ones", Value(uint64_t{18446744073709551615u}), true},
        {"a real", Value(2.5), true},
        {"a boolean", Value(false), true},
        {"data", Value(Bytes{0, 1, 2, 255}), true},
        {"a date", Value(Value::Date{123456.5}), true},
        {"a UUID", Value(uuid), true},
        {"nested containers with repeated scalars",
         Value(Value::Dictionary{
             {"headers", Value(Value::Array{Value(Value::Array{Value("Accept"), Value("*/*")}),
                                            Value(Value::Array{Value("Accept"), Value("*/*")})})},
             {"empty", Value(Value::Dictionary{})},
             {"id", Value(uuid)},
             {"before", Value("before")}}),
         true},
        {"a string with a NUL", Value(std::string("a\0b", 3)), true},
        {"a string that is not UTF-8", Value(Value::Array{Value(1), Value("\xff")}), true},
        {"a key with a NUL", Value(Value::Dictionary{{std::string("k\0", 2), Value("v")}}), true},
        {"a date past what the list holds", Value(Value::Date{1e12}), true},
        {"containers nested too deep", deep, true},
        {"a null inside", Value(Value::Dictionary{{"a", Value(1)}, {"b", Value()}}), false},
        {"a null", Value(), false},
    };
    for (const Case &c : cases) {
        auto viaObjects = std::make_shared<ValueHolder>();
        viaObjects->value = c.value;
        auto straight = std::make_shared<ValueHolder>();
        straight->value = c.value;
        straight->straight = true;
        Error objectsError, straightError;
        const std::optional<Bytes> expected = QFKeyedArchiver::archivedDataWithRootObject(viaObjects, &objectsError);
        const std::optional<Bytes> written = QFKeyedArchiver::archivedDataWithRootObject(straight, &straightError);
        EXPECT_EQ(straight->written, c.codable) << c.what;
        // The loop fixes agreement between the two routes, not which cases succeed. This has to be
        // an ASSERT, because the lines below dereference both results on the strength of it.
        ASSERT_EQ(static_cast<bool>(written), static_cast<bool>(expected)) << c.what;
        if (expected) {
            EXPECT_EQ(*written, *expected) << c.what;
        } else {
            EXPECT_EQ(straightError.domain(), objectsError.domain()) << c.what;
            EXPECT_EQ(straightError.code(), objectsError.code()) << c.what;
            EXPECT_EQ(straightError.description(), objectsError.description()) << c.what;
        }
    }
}

TEST(KeyedArchive, AValueReadStraightIsWhatItsObjectsGive) {
    const Value::Uuid uuid = *Value::Uuid::fromString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Leaves straight at false, so these archives come from the object route. A failed write is
    // reported and then gives empty bytes, so the table can still be built.
    auto archived = [](Value value) {
        auto holder = std::make_shared<ValueHolder>();
        holder->value = std::move(value);
        Error error;
        std::optional<Bytes> data = QFKeyedArchiver::archivedDataWithRootObject(holder, &error);
        EXPECT_TRUE(data) << error.description();
        return data.value_or(Bytes());
    };
    Value deep = Value(1);
    // Three fewer than the limit, because the holder above and the integer below also count: the
    // path is kMaxDepth - 1 objects long and still has to be written.
    for (size_t i = 0; i < kMaxDepth - 3; ++i) deep = Value(Value::Array{std::move(deep)});
    // The holder is object 0 and its class 0; QFArray is class 1, QFDictionary 2.
    auto holderWith = [](Value::Array more, Value value, Value z = ref(1)) {
        Value::Dictionary fields{{"z", std::move(z)}};
        if (!value.isNull()) fields.emplace("value", std::move(value));
        Value::Array objects{coded(0, std::move(fields)), Value("after")};
        // These follow the holder at 0 and "after" at 1, so the first of them is object 2. That is
        // why most cases pass ref(2) as the value, and why ref(2) inside that first object makes
        // it contain itself.
        for (Value &object : more) objects.push_back(std::move(object));
        return handMade({Value("ValueHolder"), Value("QFArray"), Value("QFDictionary"), Value("QFUUID"),
                         Value("QFString"), Value("NoSuchClass")},
                        std::move(objects));
    };
    auto array = [](Value::Array items) { return coded(1, {{"items", Value(std::move(items))}}); };
    struct Case {
        const char *what;
        Bytes archive;
    };
    const std::vector<Case> cases = {
        {"a string", archived(Value("text"))},
        {"numbers of each kind", archived(Value(Value::Array{Value(-42), Value(uint64_t{18446744073709551615u}),
                                                             Value(2.5), Value(true)}))},
        {"data, a date and a UUID",
         archived(Value(Value::Array{Value(Bytes{0, 1, 255}), Value(Value::Date{123456.5}), Value(uuid)}))},
        {"nested containers",
         archived(Value(Value::Dictionary{{"headers", Value(Value::Array{Value(Value::Array{Value("A"), Value("b")})})},
                                          {"empty", Value(Value::Dictionary{})}}))},
        {"containers nested nearly as deep as allowed", archived(deep)},
        {"no value", holderWith({}, Value())},
        {"an object met twice", holderWith({array({ref(3), ref(3)}), Value("twice")}, ref(2))},
        {"an object the other field reads too", holderWith({array({ref(1)})}, ref(2))},
        {"an array inside itself", holderWith({array({ref(2)})}, ref(2))},
        {"the holder inside its value", holderWith({array({ref(0)})}, ref(2))},
        {"a reference outside the table", holderWith({array({ref(9)})}, ref(2))},
        {"a value that is no reference", holderWith({}, Value(3))},
        {"a reference inside that is no reference", holderWith({array({Value("x")})}, ref(2))},
        {"a class index outside the table", holderWith({coded(17, {{"items", Value(Value::Array{})}})}, ref(2))},
        {"an array without items", holderWith({coded(1, {{"entries", Value(Value::Dictionary{})}})}, ref(2))},
        {"a dictionary without entries", holderWith({coded(2, {{"items", Value(Value::Array{})}})}, ref(2))},
        {"a short UUID", holderWith({coded(3, {{"bytes", Value(Bytes(15, 1))}})}, ref(2))},
        {"a string written as a coded object", holderWith({coded(4, {})}, ref(2))},
        {"a class no code registers", holderWith({coded(5, {})}, ref(2))},
        {"a class outside the value classes", holderWith({array({ref(0)}), coded(0, {})}, ref(3))},
        {"an entry without fields", holderWith({Value(Value::Dictionary{{"class", Value(1)}})}, ref(2))},
    };
    for (const Case &c : cases) {
        // Index 0 is the reading through objects and index 1 the straight one, matching the loop
        // variable that sets the flag.
        std::shared_ptr<ValueHolder> read[2];
        Error errors[2];
        for (int straight = 0; straight < 2; ++straight) {
            gReadStraight = straight == 1;
            read[straight] = QFKeyedUnarchiver::unarchiveObjectOfClassWithData<ValueHolder>(c.archive, &errors[straight]);
        }
        // Reset before the assertion below, which leaves the test when it fails; the flag would
        // otherwise stay set for later tests that read a ValueHolder.
        gReadStraight = false;
        ASSERT_EQ(static_cast<bool>(read[1]), static_cast<bool>(read[0])) << c.what << ": " << errors[0].description();
        if (read[0]) {
            EXPECT_EQ(read[1]->readValue, read[0]->readValue) << c.what;
            // Shows that reading the value straight does not disturb the fields read after it,
            // even where both use the same object, as when the array in value and the field z both
            // link to object 1.
            EXPECT_EQ(read[1]->readAfter, read[0]->readAfter) << c.what;
        } else {
            EXPECT_EQ(errors[1].code(), errors[0].code()) << c.what;
            EXPECT_EQ(errors[1].description(), errors[0].description()) << c.what;
        }
    }
}

TEST(KeyedArchive, ReadingRejectsBadArchives) {
    const std::vector<Class *> actions = {actionClass()};
    const Value::Dictionary goodFields = {{"service", ref(1)}};
    struct Case {
        const char *what;
        Bytes data;
        std::vector<Class *> allowed;
        int64_t code;
    };
    // The codes follow the check that fails first. An empty field dictionary gets as far as
    // AccessAction::initWithCoder, which finds no service, hence kErrorDecodingFailed; a service
    // linked to the number 12 stops at its class, hence kErrorClassNotAllowed; an index such as 9
    // in a table of one object is kErrorMalformed. An empty list of allowed classes admits
    // nothing, not even a plain string.
    const Case cases[] = {
        {"a class the caller did not allow", handMade({Value("AccessAction")}, {coded(0, goodFields), Value("s")}),
         {QFString::runtimeClass()}, kErrorClassNotAllowed},
        {"an element of a class the caller did not allow",
         handMade({Value("QFArray"), Value("AccessAction")},
                  {coded(0, {{"items", Value(Value::Array{ref(1)})}}), coded(1, {{"service", ref(2)}}), Value("s")}),
         {QFArray::runtimeClass(), QFString::runtimeClass()}, kErrorClassNotAllowed},
        {"a field of a class its decoder did not ask for",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}}), Value(12)}), actions,
         kErrorClassNotAllowed},
        {"an unknown class", handMade({Value("NoSuchClass")}, {coded(0, {})}), {QFObject::runtimeClass()},
         kErrorUnknownClass},
        {"a class without secure coding", handMade({Value("QFObject")}, {coded(0, {})}), {QFObject::runtimeClass()},
         kErrorNotCodable},
        {"a box class in coded form", handMade({Value("QFString")}, {coded(0, {})}), {QFString::runtimeClass()},
         kErrorNotCodable},
        {"an object that contains itself",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"peer", ref(0)}}), Value("s")}), actions,
         kErrorCycle},
        {"an array that contains itself", handMade({Value("QFArray")}, {coded(0, {{"items", Value(Value::Array{ref(0)})}})}),
         {QFArray::runtimeClass()}, kErrorCycle},
        {"a number where a 32-bit integer is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"clientType", Value(int64_t{1} << 40)}}), Value("s")}),
         actions, kErrorWrongType},
        {"a string where a boolean is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"granted", Value("yes")}}), Value("s")}),
         actions, kErrorWrongType},
        {"a plain value where an object is asked",
         handMade({Value("AccessAction")}, {coded(0, {{"service", Value("inline")}})}), actions, kErrorWrongType},
        {"a class that refuses its fields", handMade({Value("AccessAction")}, {coded(0, {})}), actions,
         kErrorDecodingFailed},
        {"a reference outside the table",
         handMade({Value("AccessAction")}, {coded(0, {{"service", ref(9)}})}), actions, kErrorMalformed},
        {"a root outside the table", handMade({}, {Value("s")}, uint64_t{4}), {QFString::runtimeClass()},
         kErrorMalformed},
        {"a bad class index", handMade({}, {coded(3, {})}), actions, kErrorMalformed},
        {"an entry of no known form", handMade({}, {Value(Value::Array{})}), actions, kErrorMalformed},
        {"a property list that is not an archive", *plist::serialize(Value(Value::Dictionary{{"a", Value(1)}}), plist::Format::Xml),
         actions, kErrorMalformed},
        {"garbage", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}, actions, kErrorMalformed},
        {"nothing", Bytes{}, actions, kErrorMalformed},
        {"no allowed class", handMade({}, {Value("s")}), {}, kErrorClassNotAllowed},
    };
    for (const Case &c : cases) {
        Error error;
        Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(c.allowed, c.data, &error);
        EXPECT_EQ(object, nullptr) << c.what;
        EXPECT_EQ(codeOf(error), c.code) << c.what << ": " << error.description();
    }

    // A chain of objects deeper than the limit, without deep plist nesting.
    Value::Array chain;
    // Array i holds just a link to entry i + 1, so the last array, number kMaxDepth + 9, points at
    // entry kMaxDepth + 10, the string added after the loop. The depth exists in the links alone,
    // so it is the unarchiver that has to count it.
    for (uint64_t i = 0; i < kMaxDepth + 10; ++i) chain.push_back(coded(0, {{"items", Value(Value::Array{ref(i + 1)})}}));
    chain.push_back(Value("end"));
    Error error;
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
                  {QFArray::runtimeClass(), QFString::runtimeClass()}, handMade({Value("QFArray")}, chain), &error),
              nullptr);
    EXPECT_EQ(codeOf(error), kErrorTooDeep);
}

// A copy of data with the first `from` written as `to` (same length).
Bytes patched(Bytes data, std::string_view from, std::string_view to) {
    // Just the first match is changed, so the text sought must not occur earlier in the bytes. The
    // equal length matters because a binary list finds its objects by stored offsets, which would
    // all be wrong after a shift.
    auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
    EXPECT_NE(at, data.end()) << from;
    if (at != data.end()) std::copy(to.begin(), to.end(), at);
    return data;
}

// A dictionary value cannot hold one key twice, so the archives are written with a neighbouring
// key that is then renamed in the bytes. servicf sorts right after service, and alphb right after
// alpha, so the renamed entry is the later one and its value must win.
TEST(KeyedArchive, ReadsKeysWrittenTwiceAndValuesNoReaderAsksFor) {
    const std::vector<Class *> actions = {actionClass()};
    // Binary lists may hold a key twice; the later value is the one read, in
    // a coded object's fields and in a dictionary's entries alike.
    Bytes fields = patched(handMade({Value("AccessAction")},
                                    {coded(0, {{"service", ref(1)}, {"servicf", ref(2)}}), Value("first"), Value("second")}),
                           "servicf", "service");
    Error error;
    auto action = runtime::cast<AccessAction>(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, fields, &error));
    ASSERT_TRUE(action) << error.description();
    EXPECT_EQ(action->service, "second");

    Bytes entries = patched(handMade({Value("QFDictionary")},
                                     {coded(0, {{"entries", Value(Value::Dictionary{{"alpha", ref(1)}, {"alphb", ref(2)}})}}),
                                      Value(1), Value(2)}),
                            "alphb", "alpha");
    std::optional<Value> value = unarchiveValue(entries, &error);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, Value(Value::Dictionary{{"alpha", Value(2)}}));

    // Signed and unsigned integers stay apart: an unsigned value above
    // INT64_MAX is no 64-bit integer, -1 is no object reference.
    Bytes big = handMade({Value("AccessAction")},
                         {coded(0, {{"service", ref(1)}, {"version", Value(uint64_t{18446744073709551615u})}}), Value("s")});
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, big, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorWrongType) << error.description();
    // An index that is merely too large is kErrorMalformed in the table test above, while a
    // negative one already fails as a number of the wrong type.
    Bytes negative = handMade({Value("AccessAction")}, {coded(0, {{"service", Value(Value::Dictionary{{"ref", Value(-1)}})}})});
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, negative, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorWrongType) << error.description();

    // A UID anywhere fails the archive, even under a key nothing reads.
    Bytes uid = handMade({Value("AccessAction")}, {coded(0, {{"service", ref(1)}, {"unread", Value(90)}}), Value("s")});
    // The unpatched archive has to be read first: it proves that an extra key nobody asks for does
    // no harm, so the failure after the patch comes from the UID alone.
    ASSERT_TRUE(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, uid, &error)) << error.description();
    // In a binary list a one-byte integer is the marker 0x10 and its byte, here 0x5a for 90, and a
    // one-byte UID is the marker 0x80 and its byte. Changing the marker turns the number 90 into
    // the UID 90 without moving anything.
    uid = patched(uid, std::string_view("\x10\x5a", 2), std::string_view("\x80\x5a", 2));
    EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(actions, uid, &error), nullptr);
    EXPECT_EQ(codeOf(error), kErrorMalformed) << error.description();
    // The archive reports its own kErrorMalformed and keeps the property list's error beneath it,
    // so the cause stays available to the caller.
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->code(), plist::kErrorUnsupported) << error.description();
}

// Each array holds the next one twice: n levels are 2^n strings written out.
Bytes doublingArchive(uint64_t levels) {
    Value::Array objects;
    // Both links of array i go to entry i + 1, so n levels need just n + 1 entries: 24 levels are
    // 25 entries but 2^24, or 16,777,216, strings once expanded.
    for (uint64_t i = 0; i < levels; ++i) objects.push_back(coded(0, {{"items", Value(Value::Array{ref(i + 1), ref(i + 1)})}}));
    objects.push_back(Value("leaf"));
    return handMade({Value("QFArray")}, std::move(objects));
}

TEST(KeyedArchive, SharedContainersExpandOnlySoFar) {
    // Shared, within the bound: the value as written out in full.
    Value expected("leaf");
    // A value tree has no shared nodes, so each step holds two copies of the last one. Eight steps
    // give 2^8 = 256 leaves, which is still within the bound.
    for (int i = 0; i < 8; ++i) expected = Value(Value::Array{expected, expected});
    Error error;
    std::optional<Value> value = unarchiveValue(doublingArchive(8), &error);
    ASSERT_TRUE(value) << error.description();
    EXPECT_EQ(*value, expected);

    // A kilobyte or two that would be 2^24 or 2^64 strings is refused, and
    // soon (with few containers and with many).
    for (uint64_t levels : {24, 64}) {
        EXPECT_FALSE(unarchiveValue(doublingArchive(levels), &error)) << levels;
        // The refusal must be for the expanded size, kErrorMalformed, and not kErrorTooDeep, for
        // the long chain of 64 levels as well.
        EXPECT_EQ(codeOf(error), kErrorMalformed) << levels << ": " << error.description();
    }
}

TEST(KeyedArchive, TruncatedAndDamagedArchivesNeverCrash) {
    auto action = std::make_shared<AccessAction>();
    action->service = "location";
    action->status = std::make_shared<QFNumber>(int64_t{1});
    action->note = objectFromValue(Value(Value::Array{Value("a"), Value(2)}));
    Bytes data = *QFKeyedArchiver::archivedDataWithRootObject(action);
    const std::vector<Class *> allowed = {actionClass()};
    // Covers each proper prefix, from no bytes up to all but the last. None may decode, since a
    // binary list ends in a trailer that any cut damages, and the error must come in the archive's
    // own domain even when the property list is what failed to parse.
    for (size_t length = 0; length < data.size(); ++length) {
        Error error;
        Bytes cut(data.begin(), data.begin() + static_cast<long>(length));
        EXPECT_EQ(QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(allowed, cut, &error), nullptr) << length;
        EXPECT_EQ(error.domain(), kErrorDomain);
    }
    // Every byte damaged in turn: an error, or an object of an allowed class.
    for (size_t i = 0; i < data.size(); ++i) {
        Bytes damaged = data;
        // Flipping all eight bits guarantees that the byte really changes. Some results can still
        // be valid archives, for instance when just the value of a number differs, so the test
        // accepts an object but insists on its class.
        damaged[i] ^= 0xff;
        Error error;
        Id object = QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(allowed, damaged, &error);
        if (object) {
            EXPECT_TRUE(runtime::isKindOfClass(object, actionClass())) << i;
        }
    }
}

}  // namespace
