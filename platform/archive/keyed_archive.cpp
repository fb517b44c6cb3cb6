/*
 * Flattens a graph of runtime objects into a table of entries that refer to one another by index,
 * written as a binary property list, and rebuilds the graph from such bytes. Writing runs from the
 * root through encodeReference and encodeEntry, which call each other for nested objects. Reading
 * checks the outer shape, then makes entries on demand through decodeIndex and makeObject, with
 * the class tested against the allowed list first. On both sides the first archive error is kept
 * and stops further work. Plain values have a shorter path that avoids runtime objects where it
 * can.
 */
#include "platform/archive/keyed_archive.h"

#include <algorithm>

#include "platform/archive/value_objects.h"
#include "platform/base/format.h"
#include "platform/value/plist.h"

namespace platform::archive {
namespace {

using runtime::QFArray;
using runtime::QFData;
using runtime::QFDate;
using runtime::QFDictionary;
using runtime::QFNumber;
using runtime::QFObject;
using runtime::QFString;
using runtime::QFUUID;

// The reader compares both the format and the version exactly, so a change to either makes
// existing archives unreadable.
constexpr const char *kFormat = "com.ovrin.platform.keyed-archive";
constexpr int64_t kVersion = 1;

// A nested object is not written in place but as a pointer into the object table: index 3 becomes
// {"ref": 3}. decodeReference and plainValue read this form back.
plist::Node reference(uint64_t index) {
    plist::Node node = plist::Node::dictionary();
    node.set("ref", plist::Node::unsignedInteger(index));
    return node;
}

// One matching class in the list is enough, and an empty list allows nothing.
bool isAllowed(const Class *cls, const std::vector<Class *> &classes) {
    return std::any_of(classes.begin(), classes.end(), [cls](const Class *c) { return cls->isSubclassOfClass(c); });
}

std::string namesOf(const std::vector<Class *> &classes) {
    std::string names;
    for (const Class *c : classes) {
        if (!names.empty()) names += ", ";
        names += c ? c->name() : "(null)";
    }
    return names;
}

// What objectFromValue makes an object of: no null or file descriptor inside.
bool holdsOnlyListValues(const Value &value) {
    switch (value.type()) {
        case Value::Type::Null:
        case Value::Type::Fd: return false;
        // The test goes all the way down, so one null deep inside refuses the whole value. An
        // empty array or dictionary passes.
        case Value::Type::Array:
            return std::all_of(value.asArray()->begin(), value.asArray()->end(), holdsOnlyListValues);
        case Value::Type::Dictionary:
            return std::all_of(value.asDictionary()->begin(), value.asDictionary()->end(),
                               [](const auto &entry) { return holdsOnlyListValues(entry.second); });
        default: return true;
    }
}

}  // namespace

// The C++ interface is what an archive calls; the runtime protocol is what
// "does this class adopt secure coding" asks by name.
PLATFORM_RUNTIME_PROTOCOL(kSecureCodingProtocol) { p.inherits("QFObject"); }

// ---- writing ----

std::optional<Bytes> QFKeyedArchiver::archivedDataWithRootObject(const Id &root, Error *error) {
    if (!root) {
        setError(error, Error::make(kErrorDomain, kErrorNotCodable, "there is no root object to archive"));
        return std::nullopt;
    }
    QFKeyedArchiver archiver;
    // The table is still empty here, so the root takes index 0. The index is written out all the
    // same, and the reader goes by what is written.
    std::optional<uint64_t> rootIndex = archiver.encodeReference(root);
    if (archiver.error_ || !rootIndex) {
        setError(error, archiver.error_.value_or(Error::make(kErrorDomain, kErrorNotCodable, "archiving failed")));
        return std::nullopt;
    }
    // Two kinds of failure are kept apart. error_ is the archive's own and stops the encoding at
    // once; listError_ is the first node the property list refused, after which encoding runs on.
    // It has to be checked before the tables are put together, since a refused node may sit among
    // the objects.
    if (archiver.listError_) {
        setError(error, *archiver.listError_);
        return std::nullopt;
    }
    // Keys in their sorted order, as a dictionary of them is written.
    plist::Node classes = plist::Node::array();
    for (const std::string &name : archiver.classes_) {
        plist::Node node = plist::Node::string(name, error);
        if (!node) return std::nullopt;
        classes.append(std::move(node));
    }
    plist::Node objects = plist::Node::array();
    for (plist::Node &object : archiver.objects_) objects.append(std::move(object));
    plist::Node archive = plist::Node::dictionary();
    archive.set("classes", std::move(classes));
    archive.set("format", plist::Node::string(kFormat));
    archive.set("objects", std::move(objects));
    archive.set("root", plist::Node::unsignedInteger(*rootIndex));
    archive.set("version", plist::Node::integer(kVersion));
    return plist::serialize(archive, plist::Format::Binary, error);
}

// Gives the object's index in the table, writing the object the first time it is met. Identity
// decides, not equality: an array holding one string object twice takes index 0, the string index
// 1, and both items refer to 1.
std::optional<uint64_t> QFKeyedArchiver::encodeReference(const Id &object) {
    if (error_) return std::nullopt;
    const QFObject *key = object.get();
    if (auto it = written_.find(key); it != written_.end()) {
        // Already numbered but not yet finished means the object was reached through itself. A
        // finished object is merely shared, and its index is used again.
        if (inProgress_.count(key)) {
            fail(kErrorCycle, platform::format("%@ contains itself", object));
            return std::nullopt;
        }
        return it->second;
    }
    if (depth_ >= kMaxDepth) {
        fail(kErrorTooDeep, platform::format("objects are nested deeper than %u", kMaxDepth));
        return std::nullopt;
    }
    // The place is reserved before the contents are encoded, because nested objects append their
    // own entries meanwhile. The finished entry is stored by index for the same reason: the table
    // may have grown since.
    uint64_t index = objects_.size();
    objects_.emplace_back();
    written_.emplace(key, index);
    // Held until the archive is done, so no later object reuses its address.
    retained_.push_back(object);
    inProgress_.insert(key);
    ++depth_;
    plist::Node entry = encodeEntry(object);
    --depth_;
    inProgress_.erase(key);
    // The reserved place stays empty on failure, which does no harm because the root call then
    // gives no archive at all.
    if (error_) return std::nullopt;
    objects_[index] = std::move(entry);
    return index;
}

plist::Node QFKeyedArchiver::encodeEntry(const Id &object) {
    Class *cls = object->objectClass();
    Error listError;
    // Passes the node through and notes the first refusal, so that the caller learns the cause
    // although encoding continues.
    auto kept = [&](plist::Node node) {
        if (!node && !listError_) listError_ = listError;
        return node;
    };
    // The classes are compared exactly, so a subclass of a built-in class does not match here. It
    // ends in the last branch and has to support secure coding itself.
    if (cls == QFString::runtimeClass())
        return kept(plist::Node::string(static_cast<const QFString &>(*object).string(), &listError));
    if (cls == QFNumber::runtimeClass()) {
        const auto &n = static_cast<const QFNumber &>(*object);
        // The number's own kind picks the node, and the reader makes the number from the node's
        // type, so a boolean true does not come back as the integer 1.
        if (n.isBool()) return plist::Node::boolean(n.boolValue());
        if (n.isReal()) return plist::Node::real(n.doubleValue());
        if (n.isUnsigned()) return kept(plist::Node::unsignedInteger(n.unsignedIntegerValue(), &listError));
        return plist::Node::integer(n.integerValue());
    }
    if (cls == QFData::runtimeClass())
        return kept(plist::Node::data(static_cast<const QFData &>(*object).bytes(), &listError));
    if (cls == QFDate::runtimeClass())
        return kept(plist::Node::date(static_cast<const QFDate &>(*object).timeIntervalSinceReferenceDate(), &listError));

    Fields fields;
    if (cls == QFUUID::runtimeClass()) {
        const auto &bytes = static_cast<const QFUUID &>(*object).bytes();
        fields.emplace_back("bytes", plist::Node::data(bytes));
    } else if (cls == QFArray::runtimeClass()) {
        plist::Node items = plist::Node::array();
        for (const Id &item : static_cast<const QFArray &>(*object).objects()) {
            if (!item) {
                fail(kErrorNotCodable, "an array holds a null object");
                // The empty node is never stored: error_ is set by now, and encodeReference
                // returns before it fills the place.
                return {};
            }
            std::optional<uint64_t> ref = encodeReference(item);
            if (!ref) return {};
            items.append(reference(*ref));
        }
        fields.emplace_back("items", std::move(items));
    } else if (cls == QFDictionary::runtimeClass()) {
        // The entries' keys come sorted and once each.
        plist::Node entries = plist::Node::dictionary();
        for (const auto &[key, item] : static_cast<const QFDictionary &>(*object).entries()) {
            if (!item) {
                fail(kErrorNotCodable, platform::format("the dictionary entry %s is a null object", key));
                return {};
            }
            std::optional<uint64_t> ref = encodeReference(item);
            if (!ref) return {};
            if (!entries.set(key, reference(*ref), &listError) && !listError_) listError_ = listError;
        }
        fields.emplace_back("entries", std::move(entries));
    } else {
        auto *coding = dynamic_cast<const QFSecureCoding *>(object.get());
        // Both the interface and the registered protocol are required. makeObject makes the same
        // demand, so a class lacking either is turned away here and not first when its archive is
        // read.
        if (coding == nullptr || !cls->conformsToProtocol(kSecureCodingProtocol)) {
            fail(kErrorNotCodable, platform::format("%s does not support secure coding", cls->name()));
            return {};
        }
        // fields_ points at the list of the object now encoding itself. A custom object inside
        // another comes through here again, so the outer list is put back afterwards; without
        // that, the outer object's remaining keys would go to a list that no longer exists.
        Fields *outer = std::exchange(fields_, &fields);
        coding->encodeWithCoder(*this);
        fields_ = outer;
    }
    return entry(cls->name(), std::move(fields));
}

// A value's objects are each new, so none is met twice or inside itself.
std::optional<uint64_t> QFKeyedArchiver::encodeValueReference(const Value &value) {
    if (error_) return std::nullopt;
    if (depth_ >= kMaxDepth) {
        fail(kErrorTooDeep, platform::format("objects are nested deeper than %u", kMaxDepth));
        return std::nullopt;
    }
    // With no table of objects already written, equal values are stored separately: an array of
    // two equal strings takes three places, 0 for the array and 1 and 2 for the strings.
    uint64_t index = objects_.size();
    objects_.emplace_back();
    ++depth_;
    plist::Node entry = encodeValueEntry(value);
    --depth_;
    if (error_) return std::nullopt;
    objects_[index] = std::move(entry);
    return index;
}

// What encodeEntry writes of the object objectFromValue makes of the value.
plist::Node QFKeyedArchiver::encodeValueEntry(const Value &value) {
    Error listError;
    auto kept = [&](plist::Node node) {
        if (!node && !listError_) listError_ = listError;
        return node;
    };
    Fields fields;
    Class *cls = nullptr;
    // Scalars return as bare nodes. UUIDs, arrays and dictionaries leave the switch with their
    // fields and class set, to be wrapped by entry below.
    switch (value.type()) {
        case Value::Type::Bool: return plist::Node::boolean(value.boolValue());
        case Value::Type::Int: return plist::Node::integer(value.intValue());
        case Value::Type::UInt: return kept(plist::Node::unsignedInteger(value.uintValue(), &listError));
        case Value::Type::Real: return plist::Node::real(value.realValue());
        case Value::Type::String: return kept(plist::Node::string(*value.asString(), &listError));
        case Value::Type::Data: return kept(plist::Node::data(*value.asData(), &listError));
        case Value::Type::Date: return kept(plist::Node::date(value.asDate()->secondsSinceReference, &listError));
        case Value::Type::UUID: {
            const auto bytes = value.asUuid()->bytes;
            fields.emplace_back("bytes", plist::Node::data(bytes));
            cls = QFUUID::runtimeClass();
            break;
        }
        case Value::Type::Array: {
            plist::Node items = plist::Node::array();
            for (const Value &item : *value.asArray()) {
                std::optional<uint64_t> ref = encodeValueReference(item);
                if (!ref) return {};
                items.append(reference(*ref));
            }
            fields.emplace_back("items", std::move(items));
            cls = QFArray::runtimeClass();
            break;
        }
        case Value::Type::Dictionary: {
            plist::Node entries = plist::Node::dictionary();
            for (const auto &[key, item] : *value.asDictionary()) {
                std::optional<uint64_t> ref = encodeValueReference(item);
                if (!ref) return {};
                if (!entries.set(key, reference(*ref), &listError) && !listError_) listError_ = listError;
            }
            fields.emplace_back("entries", std::move(entries));
            cls = QFDictionary::runtimeClass();
            break;
        }
        case Value::Type::Null:
        case Value::Type::Fd: return {};  // refused before anything was written
    }
    return entry(cls->name(), std::move(fields));
}

// {"class": index, "fields": {key: value}}, the fields in key order and a key
// encoded twice with its later value, as a dictionary of them is written.
plist::Node QFKeyedArchiver::entry(const std::string &className, Fields fields) {
    // Most objects encode their fields in order, or have one: no sort (and
    // none of its scratch memory) for them.
    const auto byKey = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (!std::is_sorted(fields.begin(), fields.end(), byKey)) std::stable_sort(fields.begin(), fields.end(), byKey);
    plist::Node dictionary = plist::Node::dictionary();
    for (size_t i = 0; i < fields.size(); ++i) {
        // Equal keys are neighbours after the sort, and its stability keeps them in the order they
        // were encoded. Fields b=1, a=2, b=3 become a=2, b=1, b=3; b=1 is skipped because another
        // b follows, which leaves a=2 and b=3.
        if (i + 1 < fields.size() && fields[i + 1].first == fields[i].first) continue;
        // A value the list refused is kept as its own error already.
        const bool made = static_cast<bool>(fields[i].second);
        Error listError;
        if (!dictionary.set(fields[i].first, std::move(fields[i].second), &listError) && made && !listError_)
            listError_ = listError;
    }
    plist::Node node = plist::Node::dictionary();
    node.set("class", plist::Node::unsignedInteger(classIndex(className)));
    node.set("fields", std::move(dictionary));
    return node;
}

// A name gets the next free number on first use, so its number is also its position in classes_.
// Numbers follow the order in which entries are finished, inner ones first: for an array holding
// one UUID, the UUID's class is 0 and the array's is 1, although the array is object 0.
uint64_t QFKeyedArchiver::classIndex(const std::string &name) {
    auto [it, inserted] = classIndexes_.try_emplace(name, classes_.size());
    if (inserted) classes_.push_back(name);
    return it->second;
}

// Outside a call to encodeWithCoder there is no field list, and the value is dropped without an
// error. The same happens after a failure.
void QFKeyedArchiver::encodeField(std::string_view key, plist::Node value) {
    if (fields_ && !error_) fields_->emplace_back(std::string(key), std::move(value));
}

void QFKeyedArchiver::encodeObjectForKey(const Id &object, std::string_view key) {
    // A null object leaves its key out. On reading, decodeObjectOfClassesForKey then gives null
    // without an error, and containsValueForKey tells the two cases apart from a bad field.
    if (!object || fields_ == nullptr || error_) return;
    if (std::optional<uint64_t> ref = encodeReference(object)) encodeField(key, reference(*ref));
}

bool QFKeyedArchiver::encodeValueForKey(const Value &value, std::string_view key) {
    // Checked over the whole value before anything is written, so encodeValueEntry can count on
    // meeting no null or file descriptor. False means that nothing was written and no error was
    // set, which leaves the choice to the caller.
    if (!holdsOnlyListValues(value)) return false;
    // True says only that the value is of a kind that can be archived. It is also the answer after
    // an earlier failure, when nothing is written.
    if (fields_ == nullptr || error_) return true;
    if (std::optional<uint64_t> ref = encodeValueReference(value)) encodeField(key, reference(*ref));
    return true;
}

void QFKeyedArchiver::encodeStringForKey(std::string_view value, std::string_view key) {
    // Each call makes a new object, so equal strings under two keys take two places in the table.
    encodeObjectForKey(std::make_shared<QFString>(std::string(value)), key);
}

// Scalars stand directly in the field, not in the object table, and have to be read with the
// scalar decoders. The object decoders expect a reference there.
void QFKeyedArchiver::encodeBoolForKey(bool value, std::string_view key) { encodeField(key, plist::Node::boolean(value)); }
void QFKeyedArchiver::encodeInt32ForKey(int32_t value, std::string_view key) {
    // Written as the same integer node as a 64-bit value; the narrower range is checked by
    // decodeInt32ForKey.
    encodeField(key, plist::Node::integer(value));
}
void QFKeyedArchiver::encodeInt64ForKey(int64_t value, std::string_view key) {
    encodeField(key, plist::Node::integer(value));
}
void QFKeyedArchiver::encodeDoubleForKey(double value, std::string_view key) {
    encodeField(key, plist::Node::real(value));
}

void QFKeyedArchiver::failWithError(Error error) {
    // The first error names the cause, so later ones do not replace it.
    if (!error_) error_ = std::move(error);
}

void QFKeyedArchiver::fail(int64_t code, std::string description) {
    failWithError(Error::make(kErrorDomain, code, std::move(description)));
}

// ---- reading ----

Id QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(const std::vector<Class *> &classes,
                                                       std::span<const uint8_t> data, Error *error) {
    QFKeyedUnarchiver reader;
    Id root;
    // An empty list, or one of nulls alone, is refused before the data is parsed.
    if (std::none_of(classes.begin(), classes.end(), [](const Class *c) { return c != nullptr; })) {
        reader.fail(kErrorClassNotAllowed, "no class is allowed");
    } else if (reader.open(data)) {
        std::optional<uint64_t> index = reader.archive_->root().get("root").asUInt();
        if (index) root = reader.decodeIndex(*index, classes);
        else reader.fail(kErrorMalformed, "the archive has no root object");
    }
    if (reader.error_) {
        setError(error, *reader.error_);
        return nullptr;
    }
    return root;
}

// Checks the outer shape only. Entries are checked when a reference reaches them, so a malformed
// entry that nothing refers to goes unnoticed. The parsed tree is kept in archive_ because entries
// are read from it on demand.
bool QFKeyedUnarchiver::open(std::span<const uint8_t> data) {
    Error parseError;
    archive_ = plist::parseTree(data, &parseError);
    if (!archive_) {
        failWithError(Error::make(kErrorDomain, kErrorMalformed, "the archive is not a property list", parseError));
        return false;
    }
    const plist::Item archive = archive_->root();
    const plist::Item format = archive.get("format");
    const plist::Item version = archive.get("version");
    const plist::Item objects = archive.get("objects");
    const plist::Item classes = archive.get("classes");
    // The format is checked ahead of the version, so a property list of another sort is reported
    // as no archive and not as one of an unsupported version.
    if (format.asString() != std::optional<std::string_view>(kFormat)) {
        fail(kErrorMalformed, "the data is not a keyed archive");
        return false;
    }
    // A missing version differs from every number and is refused here too; the message then has no
    // value to show.
    if (version.asInt() != kVersion) {
        const std::optional<Value> described = version ? std::optional<Value>(version.value()) : std::nullopt;
        fail(kErrorMalformed, platform::format("unsupported archive version %@", described ? &*described : nullptr));
        return false;
    }
    if (objects.type() != Value::Type::Array || classes.type() != Value::Type::Array) {
        fail(kErrorMalformed, "the archive has no object or class table");
        return false;
    }
    objects_ = objects.items();
    classes_ = classes.items();
    // Both tables run parallel to objects_, so an index checked against objects_ is good for all
    // three.
    states_.assign(objects_.size(), State::Unread);
    made_.assign(objects_.size(), nullptr);
    return true;
}

Id QFKeyedUnarchiver::decodeReference(plist::Item reference, const std::vector<Class *> &classes) {
    std::optional<uint64_t> index = reference.get("ref").asUInt();
    if (!index) {
        fail(kErrorWrongType, "a value that is not an object reference");
        return nullptr;
    }
    return decodeIndex(*index, classes);
}

// Gives the object at an index, making it on first use and handing out the same one afterwards. A
// null result comes with error_ set. The order of the checks matters: range before any table is
// touched, then state, then class, then depth.
Id QFKeyedUnarchiver::decodeIndex(uint64_t index, const std::vector<Class *> &classes) {
    if (error_) return nullptr;
    if (index >= objects_.size()) {
        fail(kErrorMalformed, platform::format("reference %u is outside the object table", index));
        return nullptr;
    }
    // An entry is in this state only while its contents are being made. If entry 0 is an array
    // with the item {"ref": 0}, the item finds entry 0 still being read and stops here, where it
    // would otherwise recurse without end.
    if (states_[index] == State::Reading) {
        fail(kErrorCycle, platform::format("object %u contains itself", index));
        return nullptr;
    }
    if (states_[index] == State::Done) {
        const Id &made = made_[index];
        // The class is tested again because each call brings its own list: an object made under
        // one key may be referred to under another that allows fewer classes.
        if (!isAllowed(made->objectClass(), classes)) {
            fail(kErrorClassNotAllowed, platform::format("%s is not one of the allowed classes (%s)",
                                                         made->objectClass()->name(), namesOf(classes)));
            return nullptr;
        }
        return made;
    }
    const plist::Item entry = objects_[index];
    Class *cls = classOfEntry(entry);
    if (cls == nullptr) return nullptr;
    // Checked before anything of the class is made.
    if (!isAllowed(cls, classes)) {
        fail(kErrorClassNotAllowed,
             platform::format("%s is not one of the allowed classes (%s)", cls->name(), namesOf(classes)));
        return nullptr;
    }
    // Bounds the recursion through makeObject, whose depth the data decides. Objects already made
    // are returned above and do not count.
    if (depth_ >= kMaxDepth) {
        fail(kErrorTooDeep, platform::format("objects are nested deeper than %u", kMaxDepth));
        return nullptr;
    }
    // On failure the entry stays in this state. No later read is misled by it, since error_ is
    // then set and is the first thing this method looks at.
    states_[index] = State::Reading;
    ++depth_;
    Id object = makeObject(entry, cls, classes);
    --depth_;
    if (error_ || !object) {
        if (!error_) fail(kErrorDecodingFailed, platform::format("%s could not be made", cls->name()));
        return nullptr;
    }
    states_[index] = State::Done;
    made_[index] = object;
    return object;
}

// Scalars are known by their node type; only a dictionary entry names its class, by index into the
// class table. Every null result has set an error, which decodeIndex relies on when it returns
// without one of its own.
Class *QFKeyedUnarchiver::classOfEntry(plist::Item entry) {
    switch (entry.type()) {
        case Value::Type::String: return QFString::runtimeClass();
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::Real: return QFNumber::runtimeClass();
        case Value::Type::Data: return QFData::runtimeClass();
        case Value::Type::Date: return QFDate::runtimeClass();
        case Value::Type::Dictionary: break;
        default: fail(kErrorMalformed, "an object entry of no known form"); return nullptr;
    }
    std::optional<uint64_t> index = entry.get("class").asUInt();
    // A missing index, one past the table and a class entry that is not a string all end up as no
    // name. The bound is tested before the table is read.
    std::optional<std::string_view> name =
        index && *index < classes_.size() ? classes_[*index].asString() : std::nullopt;
    if (!name) {
        fail(kErrorMalformed, "an object entry with a bad class reference");
        return nullptr;
    }
    Class *cls = runtime::classFromString(*name);
    if (cls == nullptr)
        fail(kErrorUnknownClass, platform::format("the archive names an unknown class %s", std::string(*name)));
    return cls;
}

// The caller has already tested cls against the allowed list. The type of the entry vouches for
// each value taken out in the switch, so these are used without a further check.
Id QFKeyedUnarchiver::makeObject(plist::Item entry, Class *cls, const std::vector<Class *> &classes) {
    switch (entry.type()) {
        case Value::Type::String: return std::make_shared<QFString>(std::string(*entry.asString()));
        case Value::Type::Bool: return std::make_shared<QFNumber>(*entry.asBool());
        case Value::Type::Int: return std::make_shared<QFNumber>(*entry.asInt());
        case Value::Type::UInt: return std::make_shared<QFNumber>(*entry.asUInt());
        case Value::Type::Real: return std::make_shared<QFNumber>(*entry.asReal());
        case Value::Type::Data: {
            std::span<const uint8_t> bytes = *entry.asData();
            return std::make_shared<QFData>(Bytes(bytes.begin(), bytes.end()));
        }
        case Value::Type::Date: return std::make_shared<QFDate>(entry.value().asDate()->secondsSinceReference);
        default: break;
    }
    const plist::Item fields = entry.get("fields");
    if (fields.type() != Value::Type::Dictionary) {
        fail(kErrorMalformed, platform::format("a %s without fields", cls->name()));
        return nullptr;
    }

    if (cls == QFUUID::runtimeClass()) {
        std::optional<std::span<const uint8_t>> bytes = fields.get("bytes").asData();
        // The copy below goes into an array of exactly 16 bytes, so a longer value would run past
        // its end and a shorter one would leave zeros.
        if (!bytes || bytes->size() != 16) {
            fail(kErrorWrongType, "a UUID that is not 16 bytes");
            return nullptr;
        }
        std::array<uint8_t, 16> uuid{};
        std::copy(bytes->begin(), bytes->end(), uuid.begin());
        return std::make_shared<QFUUID>(uuid);
    }
    if (cls == QFArray::runtimeClass()) {
        const plist::Item items = fields.get("items");
        if (items.type() != Value::Type::Array) {
            fail(kErrorWrongType, "an array without items");
            return nullptr;
        }
        std::vector<Id> objects;
        for (const plist::Item &item : items.items()) {
            // The items are held to the same list as the array, so a caller has to allow their
            // classes as well: with arrays alone allowed, an array of strings is refused.
            Id object = decodeReference(item, classes);
            if (!object) return nullptr;
            objects.push_back(std::move(object));
        }
        return std::make_shared<QFArray>(std::move(objects));
    }
    if (cls == QFDictionary::runtimeClass()) {
        const plist::Item items = fields.get("entries");
        if (items.type() != Value::Type::Dictionary) {
            fail(kErrorWrongType, "a dictionary without entries");
            return nullptr;
        }
        QFDictionary::Entries entries;
        for (auto &[key, item] : items.entries()) {
            Id object = decodeReference(item, classes);
            if (!object) return nullptr;
            entries.emplace(std::move(key), std::move(object));
        }
        return std::make_shared<QFDictionary>(std::move(entries));
    }

    // Tested before an instance is made, so no code of a class that does not take part in secure
    // coding runs here.
    if (!cls->conformsToProtocol(kSecureCodingProtocol)) {
        fail(kErrorNotCodable, platform::format("%s does not support secure coding", cls->name()));
        return nullptr;
    }
    Id object = cls->createInstance();
    auto *coding = dynamic_cast<QFSecureCoding *>(object.get());
    // Covers both an instance that could not be made and one without the coding interface, since
    // the cast of a null pointer is null.
    if (coding == nullptr) {
        fail(kErrorNotCodable, platform::format("%s cannot be made for decoding", cls->name()));
        return nullptr;
    }
    // The decoders look their keys up in fields_. An object that decodes another custom object
    // comes through here again, so the outer fields are put back for the keys it has yet to read.
    const plist::Item outer = std::exchange(fields_, fields);
    bool accepted = coding->initWithCoder(*this);
    fields_ = outer;
    if (!accepted && !error_) fail(kErrorDecodingFailed, platform::format("%s refused its fields", cls->name()));
    // An error counts even when the object accepted its fields: a decoder that meets a wrong type
    // returns 0 or false and sets error_, which the object may not have looked at.
    return error_ ? nullptr : object;
}

plist::Item QFKeyedUnarchiver::field(std::string_view key) const { return fields_.get(key); }

// Needed wherever absence has a meaning of its own, since the scalar decoders answer 0 or false
// for a missing key.
bool QFKeyedUnarchiver::containsValueForKey(std::string_view key) const { return static_cast<bool>(field(key)); }

Id QFKeyedUnarchiver::decodeObjectOfClassesForKey(const std::vector<Class *> &classes, std::string_view key) {
    const plist::Item value = field(key);
    // Null without an error means that the key is absent; null after a failure leaves error_ set.
    if (error_ || !value) return nullptr;
    return decodeReference(value, classes);
}

// Tries to build the value straight from the entries and turns to runtime objects only if that
// fails. The first attempt sets no error, so whatever is wrong with the data is reported by the
// second.
std::optional<Value> QFKeyedUnarchiver::decodeValueForKey(std::string_view key) {
    const plist::Item value = field(key);
    if (error_ || !value) return std::nullopt;
    std::vector<uint64_t> taken;
    std::optional<Value> plain = plainValue(value, 0, taken);
    // Left unread: a later reference reads them as the object path would
    // have the first time, and a fall-back reads them anew.
    for (uint64_t index : taken) states_[index] = State::Unread;
    if (plain) return plain;
    return valueFromObject(decodeObjectOfClassesForKey(propertyListClasses(), key));
}

// The value of a tree of scalars, arrays, dictionaries and UUIDs, each object
// met once and none read before; empty (with no error) for anything else,
// which the object path then reads and reports on.
std::optional<Value> QFKeyedUnarchiver::plainValue(plist::Item reference, size_t depth,
                                                   std::vector<uint64_t> &taken) {
    const std::optional<uint64_t> index = reference.get("ref").asUInt();
    // An entry already made, or met earlier in this tree, is left to the object path. That covers
    // shared entries as well as cycles: if an array refers to entry 1 twice, the second reference
    // finds it marked and gives up, and the object path then makes entry 1 once and uses it for
    // both items.
    if (!index || *index >= objects_.size() || states_[*index] != State::Unread) return std::nullopt;
    // Gives up one level before decodeIndex would, so the object path has the say near the limit
    // and reports it.
    if (depth_ + depth + 1 >= kMaxDepth) return std::nullopt;
    states_[*index] = State::Reading;
    // Every entry marked here has to be listed, or decodeValueForKey could not clear the mark and
    // a later reference would be taken for a cycle.
    taken.push_back(*index);
    const plist::Item entry = objects_[*index];
    // These cases mirror those of makeObject. A change to one needs the same in the other, or the
    // result would depend on which path was taken.
    switch (entry.type()) {
        case Value::Type::String: return Value(std::string(*entry.asString()));
        case Value::Type::Bool: return Value(*entry.asBool());
        case Value::Type::Int: return Value(*entry.asInt());
        case Value::Type::UInt: return Value(*entry.asUInt());
        case Value::Type::Real: return Value(*entry.asReal());
        case Value::Type::Data: {
            std::span<const uint8_t> bytes = *entry.asData();
            return Value(Bytes(bytes.begin(), bytes.end()));
        }
        case Value::Type::Date: return Value(Value::Date{entry.value().asDate()->secondsSinceReference});
        case Value::Type::Dictionary: break;
        default: return std::nullopt;
    }
    const std::optional<uint64_t> classIndex = entry.get("class").asUInt();
    if (!classIndex || *classIndex >= classes_.size()) return std::nullopt;
    const std::optional<std::string_view> name = classes_[*classIndex].asString();
    const plist::Item fields = entry.get("fields");
    if (!name || fields.type() != Value::Type::Dictionary) return std::nullopt;
    // The names are compared directly, without a lookup in the runtime; an unknown class falls
    // through to the end and is reported by the object path.
    if (*name == QFUUID::runtimeClass()->name()) {
        std::optional<std::span<const uint8_t>> bytes = fields.get("bytes").asData();
        if (!bytes || bytes->size() != 16) return std::nullopt;
        Value::Uuid uuid{};
        std::copy(bytes->begin(), bytes->end(), uuid.bytes.begin());
        return Value(uuid);
    }
    if (*name == QFArray::runtimeClass()->name()) {
        const plist::Item items = fields.get("items");
        if (items.type() != Value::Type::Array) return std::nullopt;
        Value::Array values;
        for (const plist::Item &item : items.items()) {
            std::optional<Value> v = plainValue(item, depth + 1, taken);
            // One item that cannot be taken gives up the whole tree, and the values gathered so
            // far are dropped.
            if (!v) return std::nullopt;
            values.push_back(std::move(*v));
        }
        return Value(std::move(values));
    }
    if (*name == QFDictionary::runtimeClass()->name()) {
        const plist::Item items = fields.get("entries");
        if (items.type() != Value::Type::Dictionary) return std::nullopt;
        Value::Dictionary values;
        for (auto &[key, item] : items.entries()) {
            std::optional<Value> v = plainValue(item, depth + 1, taken);
            if (!v) return std::nullopt;
            values.emplace(std::move(key), std::move(*v));
        }
        return Value(std::move(values));
    }
    // Custom classes arrive here, and the object path tests them against the property-list
    // classes.
    return std::nullopt;
}

std::optional<std::string> QFKeyedUnarchiver::decodeStringForKey(std::string_view key) {
    auto string = decodeObjectOfClassForKey<QFString>(key);
    // A missing string stays distinct from an empty one, which lets QFError insist on its domain.
    if (!string) return std::nullopt;
    return string->string();
}

bool QFKeyedUnarchiver::decodeBoolForKey(std::string_view key) {
    const plist::Item value = field(key);
    if (error_ || !value) return false;
    if (std::optional<bool> b = value.asBool()) return *b;
    // A missing key is harmless, but a value of another type fails the whole archive, as it does
    // in the scalar decoders below.
    fail(kErrorWrongType, platform::format("%s is not a boolean", std::string(key)));
    return false;
}

int64_t QFKeyedUnarchiver::decodeInt64ForKey(std::string_view key) {
    const plist::Item value = field(key);
    if (error_ || !value) return 0;
    if (std::optional<int64_t> i = value.asInt()) return *i;
    fail(kErrorWrongType, platform::format("%s is not a 64-bit integer", std::string(key)));
    return 0;
}

int32_t QFKeyedUnarchiver::decodeInt32ForKey(std::string_view key) {
    const plist::Item value = field(key);
    if (error_ || !value) return 0;
    std::optional<int64_t> i = value.asInt();
    // The range is tested before the cast: 2147483648 is one too many and is refused, where the
    // cast alone would turn it into -2147483648.
    if (i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
    fail(kErrorWrongType, platform::format("%s is not a 32-bit integer", std::string(key)));
    return 0;
}

double QFKeyedUnarchiver::decodeDoubleForKey(std::string_view key) {
    const plist::Item value = field(key);
    if (error_ || !value) return 0;
    if (std::optional<double> d = value.asReal()) return *d;
    fail(kErrorWrongType, platform::format("%s is not a number", std::string(key)));
    return 0;
}

void QFKeyedUnarchiver::failWithError(Error error) {
    // Once set, the error stays, and the decoders answer null, 0 or false from then on, so an
    // object may read all its fields without checking after each.
    if (!error_) error_ = std::move(error);
}

void QFKeyedUnarchiver::fail(int64_t code, std::string description) {
    failWithError(Error::make(kErrorDomain, code, std::move(description)));
}

}  // namespace platform::archive
