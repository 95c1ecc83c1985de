/*
 * Tests for Pack in four groups. Writer vectors build a Pack and compare its serialized bytes with
 * a hex string. A parse table feeds hand-built wire bytes to Pack::parse and expects either one
 * exact EngineError with the exact log lines, or success followed by a check on the parsed Pack.
 * Model tests cover case-folded lookup, the readers' absent cases, addIp4 and
 * addUdpAccelerationFields. Writer-limit cases call serializePackWithFieldLimit with a field limit
 * of 8, so every 32-bit refusal shows up with a few bytes of data.
 */
#include "transport/pack.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>

#include "transport/test_hex.h"
#include "transport/test_log_capture.h"

namespace varnel {
namespace {

using testing::appendText;
using testing::appendU32;
using testing::fromHex;
using testing::toHex;

// Stands for "no error" in the case tables below; errorOf and the table tests compare against it
// rather than against any named error.
constexpr EngineError kOk{};

// Turns a Status into one EngineError, so a single EXPECT_EQ covers both a call that succeeds and
// one that fails.
EngineError errorOf(const Status& s) { return s.ok() ? kOk : s.error(); }

// ---- writer vectors ----

struct WriteCase {
  const char* name;
  // Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
  friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
  // Runs on a fresh empty Pack. An ASSERT inside the lambda returns only from the lambda, so the
  // test still goes on and fails on the byte comparison.
  std::function<void(Pack&)> build;
  const char* hex;
};

class PackWriteVectors : public ::testing::TestWithParam<WriteCase> {};

TEST_P(PackWriteVectors, SerializesToExactBytes) {
  Pack pack;
  GetParam().build(pack);
  auto bytes = pack.serialize();
  ASSERT_TRUE(bytes.ok());
  // Both sides pass through toHex, so a mismatch prints as readable hex and the expected text is
  // compared in toHex's own format, whatever grouping it was written with.
  EXPECT_EQ(toHex(*bytes), toHex(fromHex(GetParam().hex)));
}

// The reader's limits as the format states them, written out so that a
// wrong constant in the code cannot move the test along with it.
constexpr std::uint32_t kReaderMaxElements = 131072;
// The largest value count one element may declare; one more must fail with TooManyValues and log
// the element.
constexpr std::uint32_t kReaderMaxValues = 65536;

// Three bytes whose last is nonzero, so the data vector shows a length field of 3 followed by the
// raw bytes with no terminator added.
const std::array<std::uint8_t, 3> kThreeBytes{0xde, 0xad, 0x01};

// Each expected string reads as: element count, then per element the name field (name bytes plus
// one), the name bytes, the type code, the value count and the values. Every integer is
// big-endian, for example 0x0102030405060708 written as 0102030405060708.
INSTANTIATE_TEST_SUITE_P(
    Vectors, PackWriteVectors,
    ::testing::Values(
        WriteCase{"EmptyPack", [](Pack&) {}, "00000000"},
        WriteCase{"OneIntNamedA", [](Pack& p) { ASSERT_TRUE(p.addInt("a", 1).ok()); },
                  "00000001 00000002 61 00000000 00000001 00000001"},
        WriteCase{"UniStrHi", [](Pack& p) { ASSERT_TRUE(p.addUniStr("u", "hi").ok()); },
                  "00000001 00000002 75 00000003 00000001 00000003 686900"},
        WriteCase{"EmptyUniStr", [](Pack& p) { ASSERT_TRUE(p.addUniStr("u", "").ok()); },
                  "00000001 00000002 75 00000003 00000001 00000001 00"},
        WriteCase{"EmptyData", [](Pack& p) { ASSERT_TRUE(p.addData("d", {}).ok()); },
                  "00000001 00000002 64 00000001 00000001 00000000"},
        WriteCase{"EmptyStr", [](Pack& p) { ASSERT_TRUE(p.addStr("s", "").ok()); },
                  "00000001 00000002 73 00000002 00000001 00000000"},
        WriteCase{"DataBytes", [](Pack& p) { ASSERT_TRUE(p.addData("d", kThreeBytes).ok()); },
                  "00000001 00000002 64 00000001 00000001 00000003 dead01"},
        WriteCase{"Int64BigEndian", [](Pack& p) { ASSERT_TRUE(p.addInt64("q", 0x0102030405060708ULL).ok()); },
                  "00000001 00000002 71 00000004 00000001 0102030405060708"},
        WriteCase{"TwoValuesOneElement",
                  [](Pack& p) {
                    // "N" folds onto the existing "n" element, so the wire shows one element
                    // spelled "n" (6e) with a value count of 2.
                    ASSERT_TRUE(p.addInt("n", 7).ok());
                    ASSERT_TRUE(p.addInt("N", 8).ok());
                  },
                  "00000001 00000002 6e 00000000 00000002 00000007 00000008"},
        WriteCase{"ElementWithoutValues", [](Pack& p) { (void)p.getOrAddElement("e", PackValueType::Str); },
                  "00000001 00000002 65 00000002 00000000"},
        WriteCase{"EmptyNameInCreationOrder",
                  [](Pack& p) {
                    // Elements serialize in creation order, not in the index's hash order. "b"
                    // comes first, then the empty name with name field 1 and no name bytes.
                    ASSERT_TRUE(p.addInt("b", 2).ok());
                    ASSERT_TRUE(p.addStr("", "x").ok());
                  },
                  "00000002 00000002 62 00000000 00000001 00000002 00000001 00000002 00000001 00000001 78"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- reader: every limit and failure ----

std::vector<std::uint8_t> elementHeader(std::uint32_t name_field, std::string_view name, std::uint32_t type,
                                        std::uint32_t count) {
  // name_field is written as given, not derived from name, so cases can declare a length that
  // disagrees with the bytes behind it. A valid header uses name size plus one.
  std::vector<std::uint8_t> out;
  appendU32(out, name_field);
  appendText(out, name);
  appendU32(out, type);
  appendU32(out, count);
  return out;
}

// The declared count is separate from the parts, so a case can declare more elements than it
// supplies.
std::vector<std::uint8_t> packOf(std::uint32_t count, std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  appendU32(out, count);
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// count one-value Int elements alternating "K" and "k". All of them fold to one name, so parse
// merges every value into the first element.
std::vector<std::uint8_t> sameNameElements(std::uint32_t count) {
  std::vector<std::uint8_t> out;
  appendU32(out, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // i = 0 gives "K", so the merged element keeps that spelling.
    auto header = elementHeader(2, i % 2 ? "k" : "K", 0, 1);
    out.insert(out.end(), header.begin(), header.end());
    appendU32(out, i);
  }
  return out;
}

// With false, every element is "x" declaring zero values (13 bytes each). Parse never creates
// them, so the Pack stays empty even at the maximum count.
std::vector<std::uint8_t> manyElements(std::uint32_t count, bool distinct_names_with_a_value) {
  std::vector<std::uint8_t> out;
  appendU32(out, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // "n0", "n1", … stay distinct after folding, so the index holds one entry per element.
    const std::string name = distinct_names_with_a_value ? "n" + std::to_string(i) : "x";
    auto header = elementHeader(static_cast<std::uint32_t>(name.size() + 1), name, 0, distinct_names_with_a_value ? 1 : 0);
    out.insert(out.end(), header.begin(), header.end());
    if (distinct_names_with_a_value) appendU32(out, i);
  }
  return out;
}

// One Int element "v" declaring count values, written as 0 to count - 1.
std::vector<std::uint8_t> manyIntValues(std::uint32_t count) {
  auto out = packOf(1, {elementHeader(2, "v", 0, count)});
  for (std::uint32_t i = 0; i < count; ++i) appendU32(out, i);
  return out;
}

// Parse input given as bytes, or made only when its test runs (the large
// inputs would otherwise be built in every test process).
struct ParseInput {
  ParseInput() = default;
  // Both constructors are implicit, so a case can give either a byte vector or a captureless
  // lambda turned into a function pointer with unary plus.
  ParseInput(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) {}
  ParseInput(std::vector<std::uint8_t> (*make)()) : make(make) {}
  // Calls make on every get, so a large input exists only while its own test runs.
  std::vector<std::uint8_t> get() const { return make ? make() : bytes; }

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> (*make)() = nullptr;
};

struct ParseCase {
  const char* name;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
  ParseInput input;
  EngineError error;  // kOk: parse succeeds and `check` runs
  std::function<void(const Pack&)> check = nullptr;
  // Defaults to empty and the comparison is exact, so a case that expects nothing fails if parse
  // logs anything.
  std::vector<testing::LoggedLine> logged = {};
};

class PackParseCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PackParseCases, ParsesOrRefuses) {
  const ParseCase& c = GetParam();
  // The capture is set up before parsing and read after it, so the expected list must match what
  // parse logs in full and in order.
  testing::LogCapture log;
  const auto input = c.input.get();
  auto parsed = Pack::parse(input);
  // Checked for successful cases too, where the expectation is usually that nothing is logged.
  EXPECT_EQ(log.lines(), c.logged);
  if (c.error != kOk) {
    ASSERT_FALSE(parsed.ok());
    // Compared as int, so a mismatch prints plain numbers.
    EXPECT_EQ(static_cast<int>(parsed.error()), static_cast<int>(c.error));
    return;
  }
  // On an unexpected failure the streamed error code appears in the failure message.
  ASSERT_TRUE(parsed.ok()) << static_cast<int>(parsed.error());
  if (c.check) c.check(*parsed);
}

// Requires exactly one value. The comparison goes by length, so embedded zero bytes count:
// "00000004 61620000" read as unistr must give the three bytes "ab\0", because only one trailing
// zero is dropped.
void expectSingleText(const Pack& p, std::string_view name, std::string_view text) {
  const PackElement* e = p.findElement(name);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->valueCount(), 1u);
  EXPECT_EQ(e->textAt(0), text);
}

// Appends raw hex after a header. It is also used to put garbage after a complete Pack.
std::vector<std::uint8_t> withValue(std::vector<std::uint8_t> header, std::string_view hex) {
  auto tail = fromHex(hex);
  header.insert(header.end(), tail.begin(), tail.end());
  return header;
}

// The cases follow the order in which parse checks its input: element count, name field, name
// bytes, type, value count, then each value. Most limits appear once exactly at the boundary and
// once just past it.
INSTANTIATE_TEST_SUITE_P(
    Limits, PackParseCases,
    ::testing::Values(
        ParseCase{"NoBytes", {}, EngineError::EndOfStream},
        ParseCase{"ThreeBytes", fromHex("000000"), EngineError::EndOfStream},
        ParseCase{"EmptyPack", fromHex("00000000"), kOk, [](const Pack& p) { EXPECT_TRUE(p.empty()); }},
        ParseCase{"ExactlyMaxElementsAccepted", +[] { return manyElements(kReaderMaxElements, false); }, kOk,
                  [](const Pack& p) { EXPECT_TRUE(p.empty()); }},
        ParseCase{"OneElementTooMany", fromHex("00020001"), EngineError::TooManyElements},
        ParseCase{"ManyDistinctNames", +[] { return manyElements(kReaderMaxElements, true); }, kOk,
                  [](const Pack& p) {
                    // "N131071" finds "n131071" through folding, so the last of 131072 distinct
                    // elements was indexed.
                    EXPECT_EQ(p.elements().size(), kReaderMaxElements);
                    EXPECT_EQ(p.firstInt("N131071"), 131071u);
                  }},
        ParseCase{"ManyElementsMergeIntoOne", +[] { return sameNameElements(kReaderMaxElements); }, kOk,
                  [](const Pack& p) {
                    // 131072 alternating "K"/"k" elements merge into one. Its capacity grows
                    // geometrically rather than by one reservation per element.
                    ASSERT_EQ(p.elements().size(), 1u);
                    EXPECT_EQ(p.elements()[0].name(), "K");
                    // Each merged element contributed one value, so the value count equals the
                    // element count.
                    EXPECT_EQ(p.elements()[0].valueCount(), kReaderMaxElements);
                    // The last value equals the last index written, which shows the values were
                    // appended in input order.
                    EXPECT_EQ(p.elements()[0].numberAt(kReaderMaxElements - 1), kReaderMaxElements - 1);
                  }},
        ParseCase{"ElementCountButNoElement", fromHex("00000001"), EngineError::EndOfStream},
        ParseCase{"NameFieldZero", fromHex("00000001 00000000"), EngineError::InvalidStringLength},
        ParseCase{"NameFieldOverLimit", fromHex("00000001 06000001"), EngineError::StringTooLong},
        ParseCase{"NameFieldAtLimitButNoBytes", fromHex("00000001 06000000 61"), EngineError::UnexpectedEof},
        ParseCase{"NameShort", fromHex("00000001 00000004 6162"), EngineError::UnexpectedEof},
        ParseCase{"EmptyName", packOf(1, {withValue(elementHeader(1, "", 0, 1), "00000009")}), kOk,
                  [](const Pack& p) { EXPECT_EQ(p.firstInt(""), 9u); }},
        ParseCase{"TypeMissing", fromHex("00000001 00000002 61 0000"), EngineError::EndOfStream},
        ParseCase{"TypeFive", packOf(1, {elementHeader(2, "a", 5, 1)}), EngineError::InvalidElementType, nullptr,
                  {{testing::kLogError, "Invalid element type 5 for 'a'"}}},
        ParseCase{"TypeFiveNameEscaped", packOf(1, {elementHeader(6, "x\r\nyz", 9, 1)}),
                  EngineError::InvalidElementType, nullptr,
                  {{testing::kLogError, "Invalid element type 9 for 'x\\x0d\\x0ayz'"}}},
        ParseCase{"TypeFiveLongNameCutToOneLine",
                  packOf(1, {elementHeader(3001, std::string(3000, 'a'), 5, 1)}), EngineError::InvalidElementType,
                  nullptr,
                  {{testing::kLogError,
                    ("Invalid element type 5 for '" + std::string(3000, 'a') + "'").substr(0, kLogLineMaxLength)}}},
        ParseCase{"CountMissing", fromHex("00000001 00000002 61 00000000"), EngineError::EndOfStream},
        ParseCase{"MaxValuesAccepted", +[] { return manyIntValues(kReaderMaxValues); }, kOk,
                  [](const Pack& p) {
                    // After the first value is read, 65535 values are still declared and 262140
                    // bytes remain, enough for 262140 / 4 = 65535 ints, so parse reserves exactly
                    // 1 + 65535 slots.
                    ASSERT_NE(p.findElement("v"), nullptr);
                    EXPECT_EQ(p.findElement("v")->valueCount(), kReaderMaxValues);
                    // Index 65535 is the last value, and manyIntValues wrote each value equal to
                    // its index.
                    EXPECT_EQ(p.findElement("v")->numberAt(65535), 65535u);
                  }},
        ParseCase{"OneValueTooMany", packOf(1, {elementHeader(2, "v", 1, kReaderMaxValues + 1)}),
                  EngineError::TooManyValues, nullptr,
                  {{testing::kLogError, "Element 'v': type=1, num_values=65537 exceeds MAX_VALUE_NUM"}}},
        ParseCase{"DeclaredValuesMissing", packOf(1, {elementHeader(2, "v", 1, kReaderMaxValues)}),
                  EngineError::EndOfStream},
        ParseCase{"IntShort", packOf(1, {withValue(elementHeader(2, "a", 0, 1), "000001")}), EngineError::EndOfStream},
        ParseCase{"Int64Short", packOf(1, {withValue(elementHeader(2, "a", 4, 1), "00000000000001")}),
                  EngineError::EndOfStream},
        ParseCase{"DataLengthMissing", packOf(1, {withValue(elementHeader(2, "a", 1, 1), "0000")}),
                  EngineError::EndOfStream},
        ParseCase{"DataOverLimit", packOf(1, {withValue(elementHeader(2, "a", 1, 1), "06000001")}),
                  EngineError::DataTooLarge},
        ParseCase{"DataAtLimitButShort", packOf(1, {withValue(elementHeader(2, "a", 1, 1), "06000000 00")}),
                  EngineError::UnexpectedEof},
        ParseCase{"StrOverLimit", packOf(1, {withValue(elementHeader(2, "a", 2, 1), "06000001")}),
                  EngineError::StringTooLong},
        ParseCase{"UniStrOverLimit", packOf(1, {withValue(elementHeader(2, "a", 3, 1), "06000001")}),
                  EngineError::StringTooLong},
        ParseCase{"StrShort", packOf(1, {withValue(elementHeader(2, "a", 2, 1), "00000003 6162")}),
                  EngineError::UnexpectedEof},
        ParseCase{"UniStrFieldZero", packOf(1, {withValue(elementHeader(2, "u", 3, 1), "00000000")}), kOk,
                  [](const Pack& p) { expectSingleText(p, "u", ""); }},
        ParseCase{"UniStrOnlyTerminator", packOf(1, {withValue(elementHeader(2, "u", 3, 1), "00000001 00")}), kOk,
                  [](const Pack& p) { expectSingleText(p, "u", ""); }},
        ParseCase{"UniStrDropsOneTerminator",
                  packOf(1, {withValue(elementHeader(2, "u", 3, 1), "00000004 61620000")}), kOk,
                  [](const Pack& p) { expectSingleText(p, "u", std::string_view("ab\0", 3)); }},
        ParseCase{"UniStrWithoutTerminatorKept",
                  packOf(1, {withValue(elementHeader(2, "u", 3, 1), "00000002 6162")}), kOk,
                  [](const Pack& p) { expectSingleText(p, "u", "ab"); }},
        ParseCase{"StrKeepsTrailingZero", packOf(1, {withValue(elementHeader(2, "s", 2, 1), "00000002 6100")}),
                  kOk, [](const Pack& p) { expectSingleText(p, "s", std::string_view("a\0", 2)); }},
        ParseCase{"EqualNamesMerge",
                  packOf(2, {withValue(elementHeader(4, "Key", 0, 1), "00000001"),
                             withValue(elementHeader(4, "key", 0, 2), "00000002 00000003")}),
                  kOk,
                  [](const Pack& p) {
                    // "Key" then "key" merge into one element of three values that keeps the first
                    // spelling.
                    ASSERT_EQ(p.elements().size(), 1u);
                    const PackElement& e = p.elements()[0];
                    EXPECT_EQ(e.name(), "Key");
                    ASSERT_EQ(e.valueCount(), 3u);
                    EXPECT_EQ(e.numberAt(0), 1u);
                    EXPECT_EQ(e.numberAt(2), 3u);
                  }},
        ParseCase{"EqualNameOtherType",
                  packOf(2, {withValue(elementHeader(4, "Key", 0, 1), "00000001"),
                             withValue(elementHeader(4, "key", 1, 1), "00000000")}),
                  EngineError::TypeMismatch},
        ParseCase{"DeclaredEmptyElementVanishesEvenWhenConflicting",
                  packOf(3, {withValue(elementHeader(2, "a", 0, 1), "00000001"), elementHeader(2, "A", 1, 0),
                             elementHeader(2, "b", 2, 0)}),
                  kOk,
                  [](const Pack& p) {
                    // "A" as data would mismatch the Int "a", but with zero values it is never
                    // looked up. "b" likewise never appears, so only "a" remains.
                    ASSERT_EQ(p.elements().size(), 1u);
                    EXPECT_EQ(p.findElement("b"), nullptr);
                  }},
        ParseCase{"GarbageAfterLastElementIgnored",
                  withValue(packOf(1, {withValue(elementHeader(2, "a", 0, 1), "00000001")}), "ffffffff 00"), kOk,
                  [](const Pack& p) { EXPECT_EQ(p.firstInt("a"), 1u); }},
        ParseCase{"HighBytesMatchExactlyOnly",
                  packOf(2, {withValue(elementHeader(2, "\xC4", 0, 1), "00000001"),
                             withValue(elementHeader(2, "\xE4", 0, 1), "00000002")}),
                  kOk, [](const Pack& p) { EXPECT_EQ(p.elements().size(), 2u); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- round trips and the model ----

TEST(PackModel, RoundTripKeepsEveryTypeAndOrder) {
  Pack pack;
  // Zero at both ends: data keeps its trailing zero byte, unlike a unistr whose single terminator
  // is dropped.
  const std::array<std::uint8_t, 4> data{0, 1, 2, 0};
  // The largest values of both number types must survive the round trip unchanged.
  ASSERT_TRUE(pack.addInt("int", 0xFFFFFFFFu).ok());
  ASSERT_TRUE(pack.addInt64("int64", 0xFFFFFFFFFFFFFFFFULL).ok());
  ASSERT_TRUE(pack.addData("data", data).ok());
  ASSERT_TRUE(pack.addStr("str", "plain").ok());
  // Written with a terminator and read back without it; expectSingleText checks the bytes come
  // back exactly as given.
  ASSERT_TRUE(pack.addUniStr("unistr", "\xE6\x97\xA5\xE6\x9C\xAC").ok());
  // "STR" folds onto "str", so six adds produce five elements, and "Str" later finds both values.
  ASSERT_TRUE(pack.addStr("STR", "second").ok());

  auto bytes = pack.serialize();
  ASSERT_TRUE(bytes.ok());
  auto back = Pack::parse(*bytes);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->elements().size(), 5u);
  EXPECT_EQ(back->elements()[0].name(), "int");
  EXPECT_EQ(back->firstInt("int"), 0xFFFFFFFFu);
  EXPECT_EQ(back->firstInt64("int64"), 0xFFFFFFFFFFFFFFFFULL);
  auto d = back->firstBytes("data", PackValueType::Data);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::equal(d->begin(), d->end(), data.begin(), data.end()));
  const PackElement* str = back->findElement("Str");
  ASSERT_NE(str, nullptr);
  ASSERT_EQ(str->valueCount(), 2u);
  EXPECT_EQ(str->textAt(1), "second");
  expectSingleText(*back, "unistr", "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(PackModel, GetOrAddElementFoldsAsciiCaseOnly) {
  Pack pack;
  auto first = pack.getOrAddElement("a", PackValueType::Int);
  ASSERT_TRUE(first.ok());
  auto again = pack.getOrAddElement("A", PackValueType::Int);
  ASSERT_TRUE(again.ok());
  // The same element pointer comes back for "A", and the element keeps the spelling it was created
  // with.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ((*again)->name(), "a");

  // An existing name with another type is refused whatever the case of the request.
  auto other = pack.getOrAddElement("A", PackValueType::Data);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), EngineError::TypeMismatch);
  EXPECT_EQ(errorOf(pack.addStr("a", "x")), EngineError::TypeMismatch);
  // Neither failure changed the Pack: still one element, and it still has the zero values
  // getOrAddElement created it with.
  EXPECT_EQ(pack.elements().size(), 1u);
  EXPECT_EQ(pack.elements()[0].valueCount(), 0u);
}

TEST(PackModel, ReadersTreatWrongTypeOrNoValuesAsAbsent) {
  Pack pack;
  ASSERT_TRUE(pack.addStr("error", "1").ok());
  // An element that exists with no values reads as absent, like a missing one.
  ASSERT_TRUE(pack.getOrAddElement("empty", PackValueType::Int).ok());
  ASSERT_TRUE(pack.addInt("Version", 4).ok());
  ASSERT_TRUE(pack.addInt("version", 5).ok());

  // A Str element read as Int is absent rather than converted.
  EXPECT_FALSE(pack.firstInt("error"));
  EXPECT_FALSE(pack.firstInt("empty"));
  EXPECT_FALSE(pack.firstInt("missing"));
  // "VERSION" finds the "Version" element, whose first value is 4; the 5 was appended after it.
  EXPECT_EQ(pack.firstInt("VERSION"), 4u);
  // The type must match exactly: a Str element is absent when asked for as UniStr.
  EXPECT_FALSE(pack.firstBytes("error", PackValueType::UniStr));
}

TEST(PackModel, AddIp4AddsCompanionsFirst) {
  // Fifty bytes is the longest name accepted; fifty-one fails, as checked below.
  const std::string fifty(50, 'n');
  Pack pack;
  ASSERT_TRUE(pack.addIp4(fifty, 0x0100007F).ok());
  // Three companions are appended before the address element, so the name itself is fourth.
  ASSERT_EQ(pack.elements().size(), 4u);
  EXPECT_EQ(pack.elements()[0].name(), fifty + "@ipv6_bool");
  EXPECT_EQ(pack.elements()[0].type(), PackValueType::Int);
  EXPECT_EQ(pack.elements()[0].numberAt(0), 0u);
  EXPECT_EQ(pack.elements()[1].name(), fifty + "@ipv6_array");
  EXPECT_EQ(pack.elements()[1].type(), PackValueType::Data);
  // The ipv6_array companion is 16 zero bytes, which toHex prints as 32 zeros.
  EXPECT_EQ(toHex({pack.elements()[1].bytesAt(0).begin(), pack.elements()[1].bytesAt(0).end()}),
            std::string(32, '0'));
  EXPECT_EQ(pack.elements()[2].name(), fifty + "@ipv6_scope_id");
  EXPECT_EQ(pack.elements()[2].numberAt(0), 0u);
  EXPECT_EQ(pack.elements()[3].name(), fifty);
  // The address is stored exactly as passed, with no byte reordering.
  EXPECT_EQ(pack.elements()[3].numberAt(0), 0x0100007Fu);

  Pack refused;
  EXPECT_EQ(errorOf(refused.addIp4(std::string(51, 'n'), 1)), EngineError::OutOfMemory);
  // The refused call added no companion either.
  EXPECT_TRUE(refused.empty());
}

TEST(PackModel, UdpAccelerationFields) {
  Pack none;
  // Without keys nothing is added and the call still succeeds.
  EXPECT_TRUE(addUdpAccelerationFields(none, std::nullopt).ok());
  EXPECT_TRUE(none.empty());

  std::array<std::uint8_t, 32> keys{};
  // Keys 0 to 31, so each 16-byte half can be told apart.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i);
  Pack pack;
  ASSERT_TRUE(addUdpAccelerationFields(pack, std::span<const std::uint8_t, 32>(keys)).ok());
  ASSERT_EQ(pack.elements().size(), 3u);
  EXPECT_EQ(pack.elements()[0].name(), "use_udp_acceleration");
  EXPECT_EQ(pack.firstInt("use_udp_acceleration"), 1u);
  EXPECT_EQ(pack.elements()[1].name(), "bulk_on_rudp_send_key");
  EXPECT_EQ(pack.elements()[2].name(), "bulk_on_rudp_recv_key");
  // The first 16 key bytes become the send key and the last 16 the receive key, as the checks on
  // 0, 15, 16 and 31 show.
  auto send = *pack.firstBytes("bulk_on_rudp_send_key", PackValueType::Data);
  auto recv = *pack.firstBytes("bulk_on_rudp_recv_key", PackValueType::Data);
  ASSERT_EQ(send.size(), 16u);
  ASSERT_EQ(recv.size(), 16u);
  EXPECT_EQ(send[0], 0);
  EXPECT_EQ(send[15], 15);
  EXPECT_EQ(recv[0], 16);
  EXPECT_EQ(recv[15], 31);
}

// ---- writer refuses what the 32-bit fields cannot carry ----

struct WriterLimitCase {
  const char* name;
  friend void PrintTo(const WriterLimitCase& c, std::ostream* os) { *os << c.name; }
  std::function<void(Pack&)> build;
  EngineError error;
};

class PackWriterLimits : public ::testing::TestWithParam<WriterLimitCase> {};

// With a limit of 8, a Pack may have 8 elements, 8 values per element and 8 data or str bytes.
// Names can have at most 7 bytes because the name field is the length plus one, and unistr text
// can have at most 7 bytes because the terminator counts.
constexpr std::uint64_t kSmallFieldLimit = 8;

TEST_P(PackWriterLimits, RefusesOverlongFields) {
  Pack pack;
  GetParam().build(pack);
  auto bytes = serializePackWithFieldLimit(pack, kSmallFieldLimit);
  // kOk means the write must succeed exactly at the limit.
  if (GetParam().error == kOk) {
    EXPECT_TRUE(bytes.ok());
  } else {
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PackWriterLimits,
    ::testing::Values(
        WriterLimitCase{"ElementsAtLimit",
                        [](Pack& p) {
                          // Eight distinct names give eight elements, exactly at the limit.
                          for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.addInt(std::to_string(i), 0).ok());
                        },
                        kOk},
        WriterLimitCase{"ElementsOverLimit",
                        [](Pack& p) {
                          // A ninth element makes the count exceed 8.
                          for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.addInt(std::to_string(i), 0).ok());
                        },
                        EngineError::TooManyElements},
        WriterLimitCase{"NameFieldAtLimit", [](Pack& p) { ASSERT_TRUE(p.addInt("1234567", 0).ok()); }, kOk},
        WriterLimitCase{"NameFieldOverLimit", [](Pack& p) { ASSERT_TRUE(p.addInt("12345678", 0).ok()); }, EngineError::StringTooLong},
        WriterLimitCase{"ValuesOverLimit",
                        [](Pack& p) {
                          // Nine values under one name make a single element whose value count
                          // exceeds 8.
                          for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.addInt("v", 0).ok());
                        },
                        EngineError::TooManyValues},
        WriterLimitCase{"DataAtLimit", [](Pack& p) { ASSERT_TRUE(p.addStr("s", "12345678").ok()); }, kOk},
        WriterLimitCase{"DataOverLimit",
                        [](Pack& p) {
                          // Nine data bytes give a length of 9, one past the limit.
                          const std::array<std::uint8_t, 9> nine{};
                          ASSERT_TRUE(p.addData("d", nine).ok());
                        },
                        EngineError::DataTooLarge},
        WriterLimitCase{"StrOverLimit", [](Pack& p) { ASSERT_TRUE(p.addStr("s", "123456789").ok()); }, EngineError::StringTooLong},
        WriterLimitCase{"UniStrTerminatorCounts", [](Pack& p) { ASSERT_TRUE(p.addUniStr("u", "12345678").ok()); },
                        EngineError::StringTooLong}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
