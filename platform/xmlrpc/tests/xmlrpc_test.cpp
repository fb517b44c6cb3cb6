// XML-RPC messages in property-list values, and the client against the
// loopback account server over TLS.

#include "platform/xmlrpc/xmlrpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/errors.h"
#include "platform/xmlrpc/answer_reader.h"
#include "platform/xmlrpc/client.h"
#include "tests/support/test_support.h"
#include "tests/support/xmlrpc_account_server.h"

namespace platform::xmlrpc {
namespace {

using corvel::testing::XmlRpcAccountServer;
using corvel::testing::XmlRpcReply;
namespace authorities = trust::testing;

// Copies the view's whole length, so a std::string with zero bytes inside arrives complete, while
// a plain literal already ends at its first zero when it becomes a view.
Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sends one dictionary holding many kinds of value through both pairs, serializeCall with
// parseCall and serializeResponse with parseResponse, and expects an equal dictionary back, types
// included.
TEST(XmlRpcCodecTest, ValuesSurviveACallAndAnAnswer) {
    // The numbers are chosen so that exact equality is fair: 1 << 40 is 1099511627776 and does not
    // fit 32 bits, while 822.5 and the quarter second in the date are sums of powers of two, so
    // decimal text can hold them without rounding.
    Value::Dictionary dict{
        {"int", Value(101)},
        {"big", Value(int64_t{1} << 40)},
        {"real", Value(822.5)},
        {"text", Value("a < b & \"c\"")},
        {"data", Value(Bytes{0, 1, 2, 255})},
        {"date", Value(Value::Date{789012345.25})},
        {"yes", Value(true)},
        {"none", Value()},
        {"list", Value(Value::Array{Value(1), Value("two")})},
        {"nested", Value(Value::Dictionary{{"k", Value("v")}})},
    };
    Error error;
    auto call = serializeCall("Service.method", {Value(dict)}, &error);
    ASSERT_TRUE(call) << error.description();
    auto parsed = parseCall(*call, &error);
    ASSERT_TRUE(parsed) << error.description();
    EXPECT_EQ(parsed->methodName, "Service.method");
    ASSERT_EQ(parsed->params.size(), 1u);
    EXPECT_EQ(parsed->params[0], Value(dict));

    auto answer = serializeResponse(Value(dict), &error);
    ASSERT_TRUE(answer);
    auto response = parseResponse(*answer, &error);
    ASSERT_TRUE(response && response->value);
    EXPECT_FALSE(response->fault);
    EXPECT_EQ(*response->value, Value(dict));

    // A UUID goes as its text; a descriptor cannot go at all.
    auto uuid = Value::Uuid::random();
    auto withUuid = serializeResponse(Value(uuid), &error);
    // Only the text survives this trip: the answer's value comes back as a string and no longer as
    // a UUID, so the comparison is with uuid.string().
    EXPECT_EQ(*parseResponse(*withUuid, &error)->value, Value(uuid.string()));
    EXPECT_FALSE(serializeCall("m", {Value(std::make_shared<FileDescriptor>())}, &error));
    EXPECT_EQ(error.code(), kXMLRPCErrorType);
    EXPECT_FALSE(serializeCall("m", {Value(Value::Date{1e300})}, &error)) << "a date past year 9999";
}

// Code and string are each optional in a decoded fault, and the three parts tell apart a code that
// is there, one that is missing and one that is there but is no number.
TEST(XmlRpcCodecTest, FaultsWithAndWithoutTheirCode) {
    Error error;
    auto coded = parseResponse(serializeFault(-20101, "bad password"), &error);
    ASSERT_TRUE(coded && coded->fault);
    EXPECT_EQ(coded->fault->code, -20101);
    EXPECT_EQ(coded->fault->string, "bad password");
    EXPECT_FALSE(coded->value);

    auto codeless = parseResponse(serializeFault(std::nullopt, "no code"), &error);
    ASSERT_TRUE(codeless && codeless->fault);
    // This asks whether a code is present, not whether it is zero: a fault without a code must
    // stay distinct from a fault whose code is 0.
    EXPECT_FALSE(codeless->fault->code);
    EXPECT_EQ(codeless->fault->string, "no code");

    auto textCode = parseResponse(bytesOf("<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
                                          "<member><name>faultCode</name><value><string>x</string></value></member>"
                                          "</struct></value></fault></methodResponse>"),
                                  &error);
    ASSERT_TRUE(textCode && textCode->fault);
    // An empty optional never equals 0, so this also proves the code is present: the text x counts
    // as a code of 0, whereas the missing faultString below stays absent.
    EXPECT_EQ(textCode->fault->code, 0);
    EXPECT_FALSE(textCode->fault->string);
}

// A thread keeps its member names and its room for writing from one text to
// the next: each text is still the one a thread writing it first would
// write, past the names it keeps, a refused value and a text larger than the
// room it keeps.
TEST(XmlRpcCodecTest, EachTextIsWrittenAsAFreshThreadWritesIt) {
    // The names run from name-0 to name-299, so name-7 is shared with the two dictionaries below,
    // each time with another value (7, then seven, then 7). A kept name that carried its old value
    // along would show up as a difference.
    Value::Dictionary many;
    for (int i = 0; i < 300; ++i) many["name-" + std::to_string(i)] = Value(i);
    const Value::Dictionary small{{"dsSession", Value("S-1")}, {"name-7", Value("seven")}, {"yes", Value(true)}};
    const Value::Dictionary large{{"dsSession", Value(std::string(100 * 1024, 'x'))}, {"name-7", Value(7)}};
    // `what` labels a failure, and `refused` tells whether serializeCall must give nothing for
    // these parameters; the answer is held to what a fresh thread gives for the same value.
    struct Case {
        const char *what;
        Value::Dictionary params;
        bool refused;
    };
    // The order matters, since the cases run one after another on this thread and each meets what
    // the earlier ones left behind. The small dictionary comes first, then after the 300 names and
    // again after the large text; a new case belongs where its predecessor is the state to be
    // tested.
    const Case cases[] = {
        {"a few names", small, false},
        {"more names than a thread keeps", many, false},
        {"names kept and dropped", small, false},
        {"a real refused after a kept name", {{"name-7", Value(1)}, {"zz", Value(std::nan(""))}}, true},
        {"a name refused beside kept ones", {{"dsSession", Value(1)}, {"bad\x8f", Value(1)}}, true},
        {"a text larger than the kept room", large, false},
        {"a small text after it", small, false},
        {"a struct inside a struct", {{"dsSession", Value(small)}, {"name-7", Value(many)}}, false},
    };
    for (const Case &c : cases) {
        const Value::Array params{Value(c.params)};
        Error error;
        // Both texts are written on the test's own thread, which carries its state through the
        // whole loop, before the fresh thread writes the same two for comparison.
        auto call = serializeCall("Service.method", params, &error);
        auto answer = serializeResponse(Value(c.params), &error);
        std::optional<Bytes> freshCall, freshAnswer;
        // A new thread starts with thread-local state of its own, which makes its output the
        // reference. The join comes before any comparison, so the two results captured by
        // reference are complete and no longer shared when they are read.
        std::thread([&] {
            freshCall = serializeCall("Service.method", params, nullptr);
            freshAnswer = serializeResponse(Value(c.params), nullptr);
        }).join();
        // This has to stop the test on a mismatch, because *call is dereferenced further down; the
        // two comparisons after it may fail and let the loop go on.
        ASSERT_EQ(call.has_value(), !c.refused) << c.what;
        // Optionals are compared here, so two refusals count as equal and the refused cases pass
        // through these lines as well.
        EXPECT_EQ(call, freshCall) << c.what;
        EXPECT_EQ(answer, freshAnswer) << c.what;
        if (c.refused) continue;
        auto parsed = parseCall(*call, &error);
        ASSERT_TRUE(parsed) << c.what << ": " << error.description();
        EXPECT_EQ(parsed->params, params) << c.what;
        auto response = parseResponse(*answer, &error);
        ASSERT_TRUE(response && response->value) << c.what;
        EXPECT_EQ(*response->value, Value(c.params)) << c.what;
    }
}

// Values XML-RPC cannot carry are refused, also inside structures, never
// leaving the library something undefined to release.
TEST(XmlRpcCodecTest, TextThatIsNoUTF8IsRefused) {
    // The byte 8F can only continue a UTF-8 sequence, and after the letter a there is none to
    // continue. The colon behind it also ends the hex escape, which would otherwise take in any
    // hex digits that follow.
    const Value bad("Fuzz@Exa\x8f:e.com");
    // Each case is a whole parameter list with the bad text in another place: as the value itself,
    // as a member's value, as an array element after a good one, and as a member's name.
    const Value::Array cases[] = {
        {bad},
        {Value(Value::Dictionary{{"OvrinID", bad}, {"ok", Value(1)}})},
        {Value(Value::Array{Value(1), bad})},
        // libxmlrpc's struct crashed on a name that is not UTF-8.
        {Value(Value::Dictionary{{*bad.asString(), Value(1)}})},
    };
    for (const auto &params : cases) {
        Error error;
        EXPECT_FALSE(serializeCall("m", params, &error));
        EXPECT_EQ(error.domain(), kXMLRPCErrorDomain);
        // An answer carries a single value, so the list's only element is sent. The code checked
        // next is the one this call reports, while the domain above came from serializeCall.
        EXPECT_FALSE(serializeResponse(params[0], &error));
        EXPECT_EQ(error.code(), kXMLRPCErrorParse);
    }
}

// XML-RPC has no infinities nor NaN: libxmlrpc wrote NaN as 0 and recursed
// without end on an infinity, ending the process.
TEST(XmlRpcCodecTest, RealsWithoutANumberAreRefused) {
    // HUGE_VAL is infinity where doubles follow IEEE 754. Each number is tried inside a struct and
    // alone in a call, then inside a struct in an answer, and the code is checked after each
    // attempt because they share one Error.
    for (double real : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
        const Value nestedReal(Value::Dictionary{{"lifetime", Value(real)}, {"ok", Value(1)}});
        Error error;
        EXPECT_FALSE(serializeCall("m", {nestedReal}, &error)) << real;
        EXPECT_EQ(error.code(), kXMLRPCErrorType) << real;
        EXPECT_FALSE(serializeCall("m", {Value(real)}, &error)) << real;
        EXPECT_EQ(error.code(), kXMLRPCErrorType) << real;
        EXPECT_FALSE(serializeResponse(nestedReal, &error)) << real;
        EXPECT_EQ(error.code(), kXMLRPCErrorType) << real;
    }
}

TEST(XmlRpcCodecTest, MalformedDocumentsAreRefused) {
    // Holds opening tags only, five levels more than kMaxNesting. The document made from it below
    // is therefore both too deep and cut off, and must be refused whichever is noticed first.
    std::string deep;
    for (int i = 0; i < kMaxNesting + 5; ++i) deep += "<value><array><data>";
    // Apart from the first two, these are well-formed XML with the wrong content: a response with
    // neither params nor fault, an i4 that holds a letter, and a fault whose value is a number
    // instead of a struct.
    const char *cases[] = {
        "",
        "not xml",
        "<methodResponse></methodResponse>",
        "<methodResponse><params><param><value><i4>x</i4></value></param></params></methodResponse>",
        "<methodResponse><fault><value><i4>1</i4></value></fault></methodResponse>",
    };
    for (const char *text : cases) {
        Error error;
        EXPECT_FALSE(parseResponse(bytesOf(text), &error)) << text;
        EXPECT_EQ(error.domain(), kXMLRPCErrorDomain) << text;
    }
    Error error;
    EXPECT_FALSE(parseResponse(bytesOf("<methodResponse><params><param>" + deep), &error));
    // The call itself is complete; the single x after the root element is what makes the document
    // malformed, as XML allows no text there.
    EXPECT_FALSE(parseCall(bytesOf("<methodCall><methodName>m</methodName></methodCall>x"), &error));
}

// The caller passes the value element with its own tags, so a case can give it an attribute, put
// an instruction before it or leave it empty. The line ends between the outer elements are CR LF,
// so each document made here also has white space to be skipped.
std::string answerWith(std::string_view value) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<methodResponse>\r\n<params>\r\n<param>" + std::string(value) +
           "</param>\r\n</params>\r\n</methodResponse>\r\n";
}

// An answer longer than libxml2's 250-byte refill window, with values
// before it and within it, under a given declaration.
std::string longAnswer(std::string_view declaration, std::string_view last = "last") {
    std::string members;
    // Each member takes 114 bytes, or 115 once its number has two digits, so the twelve make 1370
    // bytes and span several refill windows. The member named last and the closing tags after it
    // take 127 bytes with the default text, which puts them inside the final window.
    for (int i = 0; i < 12; ++i) {
        // Every value is forty times its own letter, from a for member 0 to l for member 11, so a
        // value that was cut, doubled or given to the wrong name makes the comparison fail.
        members += "<member><name>member " + std::to_string(i) + "</name>\r\n<value><string>" + std::string(40, static_cast<char>('a' + i)) +
                   "</string></value></member>\r\n";
    }
    return std::string(declaration) + "<methodResponse>\r\n<params>\r\n<param><value><struct>\r\n" + members +
           "<member><name>last</name><value><string>" + std::string(last) +
           "</string></value></member></struct></value></param>\r\n</params>\r\n</methodResponse>\r\n";
}

// Wraps the inner text in that many arrays: nested(2, x) opens value, array and data twice, puts x
// in the inner data and closes everything in reverse. The inner text stands below all the levels,
// so a value given there lies one element deeper than the last array.
std::string nested(int levels, std::string_view inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<value><array><data>";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</data></array></value>";
    return text;
}

// Value answers are read in one pass without libxmlrpc's tree; whatever that
// reading takes must be what libxmlrpc itself reads.
TEST(XmlRpcAnswerReaderTest, ReadsValueAnswersAsTheLibraryDoes) {
    Error error;
    // The members hold what is awkward to write as XML: markup characters, the sequence ]]> that
    // must not stand unescaped in text, a very small negative real, containers without elements,
    // and names that are empty or have spaces at their ends.
    Value::Dictionary all{
        {"int", Value(101)},          {"big", Value(int64_t{1} << 40)},   {"real", Value(822.125)},
        {"small", Value(-1e-300)},    {"text", Value("a < b & \"c\" \n\t]]> é\uFFFD")},
        {"data", Value(Bytes{0, 1, 2, 255, 254})},  {"date", Value(Value::Date{789012345.25})},
        {"yes", Value(true)},         {"no", Value(false)},              {"none", Value()},
        {"list", Value(Value::Array{Value(1), Value("two"), Value(Value::Array{}), Value(Value::Dictionary{})})},
        {"nested", Value(Value::Dictionary{{"k", Value("v")}, {"", Value("empty name")}})},
        {" spaced name ", Value("")},
    };
    // The lambda gives an empty string when serializing fails and leaves the stopping to the
    // ASSERT below, because GoogleTest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    const std::string serialized = [&] {
        auto bytes = serializeResponse(Value(all), &error);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    ASSERT_FALSE(serialized.empty()) << error.description();

    // Many entries sit just inside a limit, such as the least and greatest 64-bit integers and
    // exactly kMaxNesting arrays; their neighbours just outside are in LeavesTheRestToTheLibrary.
    // Others pin down leniencies, such as a name given twice in one struct, or base64 broken over
    // lines: AAEC gives 0, 1, 2 and /w== gives 255.
    const std::string documents[] = {
        serialized,
        answerWith("<value>  bare text\n</value>"),
        answerWith("<value/>"),
        answerWith("<value><string/></value>"),
        answerWith("<value> <string>beside space</string>\n</value>"),
        answerWith("<value><i4>+7</i4></value>"),
        answerWith("<value><int>-2147483648</int></value>"),
        answerWith("<value><i8>-9223372036854775808</i8></value>"),
        answerWith("<value><ex:i8>9223372036854775807</ex:i8></value>"),
        answerWith("<value><ex:nil/></value>"),
        answerWith("<value><nil>ignored</nil></value>"),
        answerWith("<value><string>a<![CDATA[<b>&amp;]]>c<!-- gone -->d&#10;&#xFFFD;&lt;</string></value>"),
        answerWith("<value><double>-3.25</double></value>"),
        answerWith("<value><double>1.5E3</double></value>"),
        answerWith("<value><double> 2.5</double></value>"),
        answerWith("<value><double>.1</double></value>"),
        answerWith("<value><dateTime.iso8601>20300101T12:34:56</dateTime.iso8601></value>"),
        answerWith("<value><dateTime.iso8601>20300101T12:34:56.250000</dateTime.iso8601></value>"),
        answerWith("<value><base64>AAEC\r\n/w==</base64></value>"),
        answerWith("<value><base64>&#13;AAEC</base64></value>"),
        answerWith("<value><double>&#13;1.5</double></value>"),
        answerWith("<value><struct>text between <member>\n<name>k</name> <value>1</value></member>"
                   "<member><name>k</name><value><i4>2</i4></value></member></struct></value>"),
        answerWith("<value><array><data>\n<value><boolean>0</boolean></value></data></array></value>"),
        answerWith(nested(kMaxNesting, "<value>deepest</value>")),
        "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?><methodResponse><params><param>"
        "<value>lower case</value></param></params></methodResponse>",
        " \r\n<methodResponse> <params> <param> <value>no declaration</value> </param> </params> </methodResponse>",
        longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", "caf\xC3\xA9"),
        longAnswer("<?xml version='1.0' encoding = 'utf-8'?>"),
        longAnswer("<?xml version=\"1.0\"?>"),
        longAnswer("\n"),
        longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>") + "<!-- after -->\r\n",
    };
    for (const std::string &text : documents) {
        const Bytes body = bytesOf(text);
        // No expected values are written down: libxmlrpc's own reading is the reference. An entry
        // it refuses stops the test here, so only texts that it reads as a value belong in this
        // list.
        auto library = parseResponseWithLibrary(body, &error);
        ASSERT_TRUE(library && library->value) << text << "\n" << error.description();
        auto read = readAnswer(text).value;
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, *library->value) << text << "\n" << read->description() << "\n" << library->value->description();
        // parseResponse is checked as well, so that a caller gets the same value whichever of the
        // two readers answered.
        auto parsed = parseResponse(body, &error);
        ASSERT_TRUE(parsed && parsed->value);
        EXPECT_EQ(*parsed->value, *read);
    }
}

// A thread's parser is kept from one answer to the next: whatever the last
// one was (stopped as unsafe, malformed, refused, or full of names), the
// next is read as if first.
TEST(XmlRpcAnswerReaderTest, EachAnswerIsReadAfresh) {
    std::string manyNames = "<methodResponse><params><param><value>";
    // Two thousand different element names, n0 to n1999, give the parser many names to remember
    // from one answer, which the next answer must not be affected by.
    for (int i = 0; i < 2000; ++i) manyNames += "<n" + std::to_string(i) + "/>";
    manyNames += "</value></param></params></methodResponse>";
    // Each text ends the reading in another way: at a document type, at a bad i8, at a sudden end,
    // at something that is not XML, at another encoding, at an attribute, at unknown elements, or
    // at one level too many.
    const std::string before[] = {
        "<?xml version=\"1.0\"?><!DOCTYPE methodResponse [<!ENTITY who \"world\">]><methodResponse/>",
        answerWith("<value><i8>12x</i8></value>"),
        "<methodResponse><params><param><value>cut",
        "not xml",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><methodResponse><params><param><value>caf\xE9</value>"
        "</param></params></methodResponse>",
        answerWith("<value kind=\"x\">attribute</value>"),
        manyNames,
        answerWith(nested(kMaxNesting + 1, "<value>too deep</value>")),
    };
    // The good answer is long and ends in a letter of two bytes, C3 A9. Read as ISO-8859-1, which
    // one of the texts before it declares, those bytes would be two letters, so an encoding left
    // over from the last answer would change the value.
    const std::string good = longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", "caf\xC3\xA9");
    Error error;
    const auto expected = parseResponseWithLibrary(bytesOf(good), &error);
    ASSERT_TRUE(expected && expected->value);
    for (const std::string &text : before) {
        AnswerReading first = readAnswer(text);
        EXPECT_FALSE(first.value) << text;
        AnswerReading next = readAnswer(good);
        ASSERT_TRUE(next.value) << "after " << text;
        EXPECT_EQ(*next.value, *expected->value) << "after " << text;
        // The text is read a second time, now straight after a good answer, and must get the same
        // verdict as before: the state left by a success matters as much as that left by a
        // failure.
        EXPECT_EQ(readAnswer(text).libraryMayRead, first.libraryMayRead) << text;
    }
}

// What the one-pass reading is not sure of goes to libxmlrpc, whose answer
// (a value, a fault or its error) parseResponse then gives unchanged.
TEST(XmlRpcAnswerReaderTest, LeavesTheRestToTheLibrary) {
    // Several entries are one step past what the reader takes, such as 2147483648 in an i4
    // (2147483647 is the last that fits) and a character above U+FFFF. Texts with a zero byte need
    // their length given, or the literal would end there: 82 is 81 bytes of document and the zero
    // after it. The long answers cut at 700 bytes break off inside their sixth member.
    const std::string documents[] = {
        answerWith("<value><string>&#x1F600;</string></value>"),
        answerWith("<value>\xF0\x9F\x98\x80</value>"),
        answerWith("<value><struct><member><name>\xF0\x9F\x98\x80</name><value>1</value></member></struct></value>"),
        answerWith("<value>a&#13;b</value>"),
        answerWith("<value><string>a&#xd;&#10;b</string></value>"),
        answerWith("<value><struct><member><name>a&#13;</name><value>1</value></member></struct></value>"),
        answerWith("<value><dateTime.iso8601>2030-01-01T12:34:56.5Z</dateTime.iso8601></value>"),
        answerWith("<value><i4> 1</i4></value>"),
        answerWith("<value><i4>1 </i4></value>"),
        answerWith("<value><i4></i4></value>"),
        answerWith("<value><i4>2147483648</i4></value>"),
        answerWith("<value><i4>0x10</i4></value>"),
        answerWith("<value><boolean>true</boolean></value>"),
        answerWith("<value><double>one</double></value>"),
        answerWith("<value><dateTime.iso8601>yesterday</dateTime.iso8601></value>"),
        answerWith("<value><unknown>1</unknown></value>"),
        answerWith("<value><string>a<b/></string></value>"),
        answerWith("<value><string>a</string><string>b</string></value>"),
        answerWith("<value><struct><member><value>1</value><name>k</name></member></struct></value>"),
        answerWith("<value><struct><member><name>k</name></member></struct></value>"),
        answerWith("<value><struct><value>1</value></struct></value>"),
        answerWith("<value><array><value>1</value></array></value>"),
        answerWith("<value><array></array></value>"),
        answerWith("<value kind=\"x\">attribute</value>"),
        answerWith("<?stop here?><value>instruction</value>"),
        answerWith(nested(kMaxNesting + 1, "<value>too deep</value>")),
        answerWith(nested(kMaxNesting + 10, "")),
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><methodResponse><params><param><value>bom</value>"
        "</param></params></methodResponse>",
        std::string("\xFF\xFE<\0m\0e\0t\0h\0o\0d\0R\0e\0s\0p\0o\0n\0s\0e\0/\0>\0", 34),
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><methodResponse><params><param><value>caf\xE9</value>"
        "</param></params></methodResponse>",
        "<methodResponse><params><param><value>1</value></param><param><value>2</value></param></params>"
        "</methodResponse>",
        "<methodResponse><params></params></methodResponse>",
        "<methodResponse><params><param><value>1</value></param></params></methodResponse>trailing",
        std::string("<methodResponse><params><param><value>1</value></param></params></methodResponse>\0", 82),
        std::string("<methodResponse><params><param><value>a\0b</value></param></params></methodResponse>", 83),
        longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + "trailing",
        longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>").substr(0, 700),
        longAnswer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\x8f"),
        longAnswer("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>").substr(0, 700),
        longAnswer("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9"),
        "<methodResponse><params><param><value>\x8f</value></param></params></methodResponse>",
        "<methodCall><params><param><value>1</value></param></params></methodCall>",
        std::string(reinterpret_cast<const char *>(serializeFault(-20101, "bad password").data()),
                    serializeFault(-20101, "bad password").size()),
        std::string(reinterpret_cast<const char *>(serializeFault(std::nullopt, "no code").data()),
                    serializeFault(std::nullopt, "no code").size()),
        "",
        "not xml",
    };
    for (const std::string &text : documents) {
        const Bytes body = bytesOf(text);
        AnswerReading reading = readAnswer(text);
        // Only the value has to be missing here; whether the library may read the text is judged
        // through parseResponse below.
        EXPECT_FALSE(reading.value) << text;
        Error libraryError, error;
        // These texts go to libxmlrpc directly, without the check that parseResponse makes first.
        // A document type or an i8 that holds no 64-bit integer must therefore not be added to
        // this list; such texts belong in the next test.
        auto library = parseResponseWithLibrary(body, &libraryError);
        auto parsed = parseResponse(body, &error);
        ASSERT_EQ(parsed.has_value(), library.has_value()) << text;
        if (library) {
            // Both sides are optionals, so for a fault this compares two absent values, and the
            // fault's own fields are compared below.
            EXPECT_EQ(parsed->value, library->value) << text;
            ASSERT_EQ(parsed->fault.has_value(), library->fault.has_value()) << text;
            if (library->fault) {
                EXPECT_EQ(parsed->fault->code, library->fault->code) << text;
                EXPECT_EQ(parsed->fault->string, library->fault->string) << text;
            }
        } else {
            EXPECT_EQ(error.domain(), kXMLRPCErrorDomain) << text;
            // The refusal must carry the library's own code, so a caller cannot tell from the
            // error that another reader tried the text first.
            EXPECT_EQ(error.code(), libraryError.code()) << text;
        }
    }
}

// Texts libxmlrpc's parser must never see are refused before it: a document
// type (whose entities it expands without bound) and an <i8> that holds no
// 64-bit integer (its report of one reads past its arguments and crashed
// the process), in an answer, a fault or a call.
TEST(XmlRpcAnswerReaderTest, UnsafeTextsNeverReachTheLibrary) {
    // Entity a0 is two letters and each later one is ten references to the one before, so a9
    // stands for 10^9 copies, or two billion bytes, from a document of less than a kilobyte.
    // Expanding it even once would exhaust the test, so it must be refused unexpanded.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE methodResponse [<!ENTITY a0 \"ha\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><methodResponse><params><param><value>&a9;</value></param></params></methodResponse>";
    // The bad number stands where a fault keeps its code. A fault is no value answer, yet the pass
    // must still look at every i8 in it before the library may have the text.
    const std::string badCode = "<methodResponse><fault><value><struct><member><name>faultCode</name>"
                                "<value><i8>not a number</i8></value></member></struct></value></fault></methodResponse>";
    // The bad i8 appears in each place a check could miss: one past the greatest 64-bit integer,
    // under the ex prefix, second in an array after a good one, and below an attribute that
    // already makes the reader give up the value.
    const std::string answers[] = {
        laughs,
        "<?xml version=\"1.0\"?><!DOCTYPE methodResponse [<!ENTITY who \"world\">]><methodResponse><params><param>"
        "<value>hello &who;</value></param></params></methodResponse>",
        answerWith("<value><i8>9223372036854775808</i8></value>"),
        answerWith("<value><ex:i8>12x</ex:i8></value>"),
        answerWith("<value><array><data><value><i8>1</i8></value><value><i8>--1</i8></value></data></array></value>"),
        answerWith("<value kind=\"x\"><i8>0x10</i8></value>"),
        badCode,
    };
    for (const std::string &text : answers) {
        Error error;
        EXPECT_FALSE(readAnswer(text).libraryMayRead) << text;
        EXPECT_FALSE(parseResponse(bytesOf(text), &error)) << text;
        EXPECT_EQ(error.domain(), kXMLRPCErrorDomain) << text;
        EXPECT_EQ(error.code(), kXMLRPCErrorParse) << text;
    }
    Error error;
    std::string call = "<methodCall><methodName>m</methodName><params><param><value><i8>x</i8></value>"
                       "</param></params></methodCall>";
    EXPECT_FALSE(parseCall(bytesOf(call), &error));
    EXPECT_EQ(error.code(), kXMLRPCErrorParse);
    std::string wide = "\xFF\xFE";  // the same call in UTF-16
    // Every character is followed by a zero byte, which is little-endian UTF-16 for ASCII text.
    // The letters i and 8 are then no longer neighbours, so a plain search for i8 finds nothing,
    // and the zero bytes have to be the sign that a full pass is needed.
    for (char c : call) wide += std::string{c, '\0'};
    EXPECT_FALSE(parseCall(bytesOf(wide), &error));
    EXPECT_EQ(error.code(), kXMLRPCErrorParse);
    // The same call with a real number is accepted, which shows that the refusals above come from
    // the content of the i8 and not from its being in a call.
    EXPECT_TRUE(parseCall(bytesOf("<methodCall><methodName>m</methodName><params><param><value><i8>8</i8></value>"
                                  "</param></params></methodCall>"),
                          &error));
    // Empty or led by space, an <i8> is the library's to refuse.
    EXPECT_FALSE(parseResponse(bytesOf(answerWith("<value><i8> 1</i8></value>")), &error));
    // Being allowed to read a text is not the same as its being valid: the pass lets an i8 without
    // digits through, and the library decides what becomes of it.
    EXPECT_TRUE(readAnswer(answerWith("<value><i8></i8></value>")).libraryMayRead);
}

// Each test gets a fresh fixture with its own root, and starts its own server, so installed
// anchors, prepared replies and recorded calls are set up anew each time.
class XmlRpcClientTest : public ::testing::Test {
  protected:
    // Installs only root-ca as a system anchor. Members are constructed before SetUp runs, so the
    // root declared at the end of the class already exists when the anchor is written.
    void SetUp() override { ASSERT_TRUE(authorities::installAnchor("root-ca", trust::kSystemAnchorsFolder)); }

    // Picks the certificate chain and key by name, which is how a test chooses whether the client
    // will trust the server. A server that does not listen is only noted as a failure here,
    // because a function returning a value cannot use ASSERT.
    std::unique_ptr<XmlRpcAccountServer> serverSigned(const std::string &authority) {
        auto server = std::make_unique<XmlRpcAccountServer>(
            authorities::readText(authorities::authorityFile(authority, "-chain.pem")),
            authorities::readText(authorities::authorityFile(authority, ".key.pem")));
        EXPECT_TRUE(server->listening());
        return server;
    }
    // Builds a complete call with one struct parameter and leaves the time limit at ClientCall's
    // default of 5 seconds. The service prefix is added here, while replies and recorded calls are
    // looked up by the short method name.
    ClientCall callTo(const XmlRpcAccountServer &server, const std::string &method) {
        ClientCall call;
        call.url = *urlload::URL::fromString(server.url());
        call.methodName = std::string(XmlRpcAccountServer::kPersonService) + method;
        call.params = {Value(Value::Dictionary{{"ovrinConnect", Value("someone@example.com")}})};
        call.userAgent = "TestAgent";
        call.headerFields = {{"X-Test", "1"}};
        return call;
    }

    corvel::testing::TempRoot root;
};

TEST_F(XmlRpcClientTest, AnswersFaultsAndStatuses) {
    auto server = serverSigned("server");
    server->answer("getMyInfo", XmlRpcReply::value(Value(Value::Dictionary{{"firstNm", Value("Ann")}})));
    server->answer("authenticate", XmlRpcReply::faultWith(-20101, "wrong"));
    server->answer("fetchCert", XmlRpcReply::httpStatus(500));

    // The signer runs after the client has set the method, header fields and body, so the field it
    // adds must reach the server beside the others, as checked below.
    Client client([](urlload::URLRequest &request) { request.setValueForHTTPHeaderField("signed", "X-Signature"); });
    auto ok = client.sendSynchronous(callTo(*server, "getMyInfo"));
    ASSERT_TRUE(ok.response && ok.response->value) << (ok.error ? ok.error->description() : "");
    EXPECT_EQ(ok.response->value->get("firstNm")->stringValue(), "Ann");
    EXPECT_EQ(ok.statusCode, 200);
    auto calls = server->calls("getMyInfo");
    // Stops the test unless exactly one call came in, as the lines below index the first; it also
    // shows that the client sent the request once.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].param("ovrinConnect")->stringValue(), "someone@example.com");
    EXPECT_EQ(calls[0].request.header("User-Agent"), "TestAgent");
    EXPECT_EQ(calls[0].request.header("X-Test"), "1");
    EXPECT_EQ(calls[0].request.header("X-Signature"), "signed");
    EXPECT_EQ(calls[0].request.method, "POST");

    // A fault comes as a normal HTTP answer with a body that decodes, so it is found in the
    // response and not in the error; callers have to look at both.
    auto fault = client.sendSynchronous(callTo(*server, "authenticate"));
    ASSERT_TRUE(fault.response && fault.response->fault);
    EXPECT_EQ(fault.response->fault->code, -20101);

    // With a status of 400 or above the client does not decode the body, so there is no response,
    // but it stores the status before it chooses the error and the caller can still read 500.
    auto status = client.sendSynchronous(callTo(*server, "fetchCert"));
    EXPECT_FALSE(status.response);
    ASSERT_TRUE(status.error);
    EXPECT_EQ(status.error->code(), kXMLRPCErrorHTTPStatus);
    EXPECT_EQ(status.statusCode, 500);
}

TEST_F(XmlRpcClientTest, UnknownAuthorityNeverSeesTheCall) {
    auto server = serverSigned("unknown-server");
    Client client;
    auto result = client.sendSynchronous(callTo(*server, "getMyInfo"));
    EXPECT_FALSE(result.response);
    ASSERT_TRUE(result.error);
    // The exact code matters, since a refused connection or a timeout would also leave no
    // response; this one shows that the certificate's root was the reason.
    EXPECT_EQ(result.error->code(), urlload::kURLErrorServerCertificateHasUnknownRoot);
    // Nothing was recorded under any method name, so the connection ended before the request, with
    // its parameters and header fields, was sent.
    EXPECT_EQ(server->calls().size(), 0u);
}

}  // namespace
}  // namespace platform::xmlrpc
