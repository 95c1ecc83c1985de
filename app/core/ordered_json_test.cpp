#include "core/ordered_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Heap blocks asked for by this thread while counting is on: the cost of an
// operation on an object that does not depend on the machine's speed.
namespace {
thread_local bool countingAllocations = false;
thread_local long allocationCount = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (countingAllocations) ++allocationCount;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace app::json {
namespace {

// The heap blocks `work` asks for.
template <typename Work>
long allocationsOf(Work&& work) {
  allocationCount = 0;
  countingAllocations = true;
  work();
  countingAllocations = false;
  return allocationCount;
}

struct RoundTrip {
  const char* name;
  std::string input;     // UTF-8 JSON text
  std::string expected;  // compact text written back
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, WritesBackCompactInOrder) {
  const RoundTrip& c = GetParam();
  ParseError error;
  std::optional<Value> value = parseUtf8(QByteArray::fromStdString(c.input), &error);
  ASSERT_TRUE(value) << error.message.toStdString();
  EXPECT_EQ(encodeUtf8(*value).toStdString(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    ::testing::Values(
        RoundTrip{"keys_keep_insertion_order", R"({"z":1,"a":2,"m":3})", R"({"z":1,"a":2,"m":3})"},
        RoundTrip{"white_space_dropped", " { \"a\" : [ 1 , true , null ] }\n", R"({"a":[1,true,null]})"},
        RoundTrip{"duplicate_key_first_place_last_value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        RoundTrip{"nested_objects_keep_order", R"({"o":{"y":"1","x":"2"}})", R"({"o":{"y":"1","x":"2"}})"},
        RoundTrip{"escapes_normalized", R"(["\/\u0041\n\t\"\\\u001f"])", R"(["/A\n\t\"\\\u001f"])"},
        RoundTrip{"non_ascii_written_as_is", "[\"\xc3\xa9\xe6\x97\xa5\"]", "[\"\xc3\xa9\xe6\x97\xa5\"]"},
        RoundTrip{"surrogate_pair_escape_joins", R"(["\ud83d\ude00"])", "[\"\xf0\x9f\x98\x80\"]"},
        RoundTrip{"lone_surrogates_stay_escaped", R"(["a\ud83db","\ude00"])", R"(["a\ud83db","\ude00"])"},
        RoundTrip{"negative_and_large_integers", "[-0,-12,9223372036854775807]", "[0,-12,9223372036854775807]"},
        RoundTrip{"integer_beyond_64_bits_becomes_double", "[92233720368547758080]", "[92233720368547758080.0]"},
        RoundTrip{"doubles_stay_doubles", "[1.5,2.0,1e3,-0.25]", "[1.5,2.0,1000.0,-0.25]"},
        RoundTrip{"doubles_too_small_become_zero", "[1e-400,-2.5E-999,0.0e999999999999999999999]",
                  "[0.0,-0.0,0.0]"},
        RoundTrip{"fraction_too_small_becomes_zero", "[0." + std::string(400, '0') + "1]", "[0.0]"},
        RoundTrip{"doubles_too_large_are_written_as_null", "[1e400,-1E+999,1" + std::string(400, '0') + "e-10]",
                  "[null,null,null]"},
        RoundTrip{"empty_containers", R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
        RoundTrip{"top_level_scalar", "\"x\"", "\"x\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Read keeping its text, a value written back is the text it was read from,
// byte for byte, and so is every part of an object the program leaves alone.
struct KeptText {
  const char* name;
  std::string input;  // UTF-8 JSON text
  // The text after setting "set" to true and "new" to 1 in the top-level
  // object, or "" for a text that is not an object: written back untouched.
  std::string changed;
};
void PrintTo(const KeptText& c, std::ostream* os) { *os << c.name; }

class KeptTextTest : public ::testing::TestWithParam<KeptText> {};

TEST_P(KeptTextTest, WritesBackWhatNobodyChanged) {
  const KeptText& c = GetParam();
  ParseDetails details;
  details.keepSourceText = true;
  ParseError error;
  std::optional<Value> value = parseUtf8(QByteArray::fromStdString(c.input), &error, &details);
  ASSERT_TRUE(value) << error.message.toStdString();
  // Outside the top-level value there is only white space, which the caller keeps.
  EXPECT_EQ(encodeUtf8(*value).toStdString(), QByteArray::fromStdString(c.input).trimmed().toStdString());
  if (c.changed.empty()) return;
  Object object = value->toObject();
  object.insert(QStringLiteral("set"), true);
  object.insert(QStringLiteral("new"), 1);
  EXPECT_EQ(encodeUtf8(object).toStdString(), c.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptTextTest,
    ::testing::Values(
        KeptText{"integer_beyond_64_bits", R"({"set":false,"n":18446744073709551615})",
                 R"({"set":true,"n":18446744073709551615,"new":1})"},
        KeptText{"thirty_digits", R"({"n":123456789012345678901234567890,"set":0})",
                 R"({"n":123456789012345678901234567890,"set":true,"new":1})"},
        KeptText{"too_large_for_a_double", R"({"n":1e999,"m":-1E+999})",
                 R"({"n":1e999,"m":-1E+999,"set":true,"new":1})"},
        KeptText{"too_small_for_a_double", R"({"n":1e-400})", R"({"n":1e-400,"set":true,"new":1})"},
        KeptText{"number_forms", R"({"n":[-0,1E3,2.50,0.1e1]})", R"({"n":[-0,1E3,2.50,0.1e1],"set":true,"new":1})"},
        KeptText{"escapes", R"({"s":"\/\u0041\u00e9\ud83d\ude00","\u0073et":"x"})",
                 R"({"s":"\/\u0041\u00e9\ud83d\ude00","\u0073et":true,"new":1})"},
        KeptText{"white_space", " {\n  \"a\" : [ 1 , {\"b\" :2} ],\n  \"set\": null\n}\n",
                 "{\n  \"a\" : [ 1 , {\"b\" :2} ],\n  \"set\": true\n,\"new\":1}"},
        KeptText{"nested_repeated_keys", R"({"o":{"a":1,"a":2}})", R"({"o":{"a":1,"a":2},"set":true,"new":1})"},
        KeptText{"empty_containers", R"({"a":{ },"b":[ ]})", R"({"a":{ },"b":[ ],"set":true,"new":1})"},
        KeptText{"not_an_object", "[1e999, \"\\u0041\"]", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Members taken out of a read object take their separators with them; the
// others keep theirs, and a value the program changes loses its text (an
// array edited in place keeps the white space between its items).
TEST(OrderedJson, ChangedPartsOfAReadTextTakeTheCompactForm) {
  ParseDetails details;
  details.keepSourceText = true;
  std::optional<Value> read = parse(u"{ \"a\" : 1.0 , \"b\" : [ 2 ] , \"c\" : 3 }", nullptr, &details);
  ASSERT_TRUE(read);
  Object object = read->toObject();
  object.remove(u"a");
  EXPECT_EQ(encode(object), QStringLiteral(R"({ "b" : [ 2 ] , "c" : 3 })"));
  object.find(u"b")->asArray().push_back(Value(4));
  EXPECT_EQ(encode(object), QStringLiteral(R"({ "b" : [ 2,4 ] , "c" : 3 })"));
  EXPECT_TRUE(object.find(u"b")->sourceText().isEmpty());
  EXPECT_EQ(object.find(u"c")->sourceText(), u"3");
  // Without keepSourceText a read text takes the compact form.
  EXPECT_EQ(encode(*parse(u"{ \"a\" : 1.0 }")), QStringLiteral(R"({"a":1.0})"));
  EXPECT_TRUE(parse(u"[1e3]")->toArray().front().sourceText().isEmpty());
}

// Only the top-level object's repeated keys are named: a repeated key inside
// a value is kept with the value's text.
TEST(OrderedJson, RepeatedTopLevelKeysAreNamedOnce) {
  ParseDetails details;
  ASSERT_TRUE(parse(uR"({"a":1,"b":{"x":1,"x":2},"a":2,"c":0,"a":3,"c":1})", nullptr, &details));
  EXPECT_EQ(details.repeatedKeys, (QStringList{QStringLiteral("a"), QStringLiteral("c")}));
  ASSERT_TRUE(parse(uR"({"a":1})", nullptr, &details));
  EXPECT_TRUE(details.repeatedKeys.isEmpty());
}

// A key that a read text repeats is one member, in the place it came first
// with the value it had last: whatever the program changes in the object,
// the key is written once there, and the text reads back as the object the
// program holds.
struct RepeatedKey {
  const char* name;
  QString input;
  std::function<void(Object&)> change;
  QString written;
};
void PrintTo(const RepeatedKey& c, std::ostream* os) { *os << c.name; }

class RepeatedKeyTest : public ::testing::TestWithParam<RepeatedKey> {};

TEST_P(RepeatedKeyTest, IsWrittenOnceWithItsLastValue) {
  const RepeatedKey& c = GetParam();
  ParseDetails details;
  details.keepSourceText = true;
  const std::optional<Value> read = parse(c.input, nullptr, &details);
  ASSERT_TRUE(read && read->isObject());
  Object object = read->toObject();
  c.change(object);
  EXPECT_EQ(encode(object), c.written);
  const std::optional<Value> again = parse(encode(object));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->toObject(), object);
  EXPECT_EQ(again->toObject().keys(), object.keys());
}

namespace {

// An object of `size` members k0, k1, ..., each "k<n>":<n> but those given in
// `values`, with ", " between them, and `tail` before its closing brace;
// large enough to keep an index.
QString manyMembers(int size, const std::map<int, QString>& values = {}, const QString& tail = {}) {
  QStringList members;
  for (int n = 0; n < size; ++n) {
    const auto given = values.find(n);
    members << QStringLiteral("\"k%1\":%2").arg(n).arg(given == values.end() ? QString::number(n) : given->second);
  }
  return u'{' + members.join(QStringLiteral(", ")) + tail + u'}';
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedKeyTest,
    ::testing::Values(
        RepeatedKey{"another_member_changed", QStringLiteral(R"({"a":1, "b":0, "a":2})"),
                    [](Object& o) { o.insert(QStringLiteral("b"), true); }, QStringLiteral(R"({"a":2, "b":true})")},
        RepeatedKey{"the_repeated_key_changed", QStringLiteral(R"({"a":1, "b":0, "a" : 2 })"),
                    [](Object& o) { o.insert(QStringLiteral("a"), 3); }, QStringLiteral(R"({"a":3, "b":0})")},
        RepeatedKey{"three_copies", QStringLiteral(R"({"a":1,"a":"two","b":0,"a":[3]})"),
                    [](Object& o) { o.insert(QStringLiteral("b"), 1); }, QStringLiteral(R"({"a":[3],"b":1})")},
        RepeatedKey{"a_key_written_with_an_escape", QStringLiteral(R"({"\u0070ort":1,"port":2,"x":0})"),
                    [](Object& o) { o.insert(QStringLiteral("x"), 1); }, QStringLiteral(R"({"\u0070ort":2,"x":1})")},
        RepeatedKey{"a_member_added", QStringLiteral(R"({"a":1,"a":2})"),
                    [](Object& o) { o.insert(QStringLiteral("c"), true); }, QStringLiteral(R"({"a":2,"c":true})")},
        RepeatedKey{"the_repeated_key_removed", QStringLiteral(R"({"a":1,"b":0,"a":2,"c":0})"),
                    [](Object& o) { o.remove(u"a"); }, QStringLiteral(R"({"b":0,"c":0})")},
        RepeatedKey{"removed_and_given_again", QStringLiteral(R"({"a":1,"b":0,"a":2})"),
                    [](Object& o) {
                      o.remove(u"a");
                      o.insert(QStringLiteral("a"), 5);
                    },
                    QStringLiteral(R"({"b":0,"a":5})")},
        RepeatedKey{"a_large_object", manyMembers(20, {}, QStringLiteral(", \"k3\":-3")),
                    [](Object& o) { o.insert(QStringLiteral("k19"), 0); },
                    manyMembers(20, {{3, QStringLiteral("-3")}, {19, QStringLiteral("0")}})},
        RepeatedKey{"a_large_objects_repeated_key_removed", manyMembers(20, {}, QStringLiteral(", \"k3\":-3")),
                    [](Object& o) { o.remove(u"k3"); },
                    manyMembers(20).replace(QStringLiteral(", \"k3\":3"), QString())}),
    [](const auto& info) { return std::string(info.param.name); });

// An array read with its text and edited in place keeps its white space by
// position: before its first item, between items where it had items on
// both sides, and after its last; items it kept keep their texts.
struct EditedArray {
  const char* name;
  QString earlier;  // the JSON text read
  Array items;      // what the array then holds
  QString written;
};
void PrintTo(const EditedArray& c, std::ostream* os) { *os << c.name; }

class EditedArrayTest : public ::testing::TestWithParam<EditedArray> {};

TEST_P(EditedArrayTest, KeepsItsWhiteSpaceByPosition) {
  const EditedArray& c = GetParam();
  ParseDetails details;
  details.keepSourceText = true;
  const std::optional<Value> earlier = parse(c.earlier, nullptr, &details);
  ASSERT_TRUE(earlier);
  Value array = *earlier;
  array.asArray() = c.items;
  EXPECT_EQ(encode(array), c.written);
  EXPECT_EQ(*parse(encode(array)), Value(c.items));
  // So does the next edit of the same array.
  array.asArray() = c.items;
  EXPECT_EQ(encode(array), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditedArrayTest,
    ::testing::Values(
        EditedArray{"an_item_changed", QStringLiteral("[\r\n  \"a\" ,\r\n  \"b\"\r\n]"), Array{"a", "c"},
                    QStringLiteral("[\r\n  \"a\" ,\r\n  \"c\"\r\n]")},
        EditedArray{"an_item_added_at_the_head", QStringLiteral("[ \"a\" , \"b\" ]"), Array{"n", "a", "b"},
                    QStringLiteral(R"([ "n" , "a","b" ])")},
        EditedArray{"fewer_items", QStringLiteral("[ 1 , 2 , 3 ]"), Array{1}, QStringLiteral("[ 1 ]")},
        EditedArray{"no_items", QStringLiteral("[ 1 ]"), Array{}, QStringLiteral("[]")},
        EditedArray{"an_empty_array_read", QStringLiteral("[ ]"), Array{1, 2}, QStringLiteral("[1,2]")}),
    [](const auto& info) { return std::string(info.param.name); });

// Items an edit leaves in place keep their texts.
TEST(OrderedJson, ItemsAnEditKeepsKeepTheirTexts) {
  ParseDetails details;
  details.keepSourceText = true;
  Value array = *parse(uR"([ "\u0041" ,1E3 ])", nullptr, &details);
  array.asArray().push_back(Value(2));
  EXPECT_EQ(encode(array), QStringLiteral(R"([ "\u0041" ,1E3,2 ])"));
}

struct Rejected {
  const char* name;
  QByteArray input;
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << c.name; }

class RejectedTest : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedTest, FailsWithMessage) {
  ParseError error;
  EXPECT_FALSE(parseUtf8(GetParam().input, &error));
  EXPECT_FALSE(error.message.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedTest,
    ::testing::Values(Rejected{"empty", ""}, Rejected{"only_space", "  "}, Rejected{"trailing_comma", "[1,]"},
                      Rejected{"trailing_text", "{} x"}, Rejected{"single_quotes", "{'a':1}"},
                      Rejected{"unterminated_string", "[\"abc"}, Rejected{"raw_control_char", "[\"a\x01\"]"},
                      Rejected{"bad_escape", R"(["\x"])"}, Rejected{"short_unicode_escape", R"(["\u12"])"},
                      Rejected{"leading_zero", "[01]"}, Rejected{"bare_minus", "[-]"},
                      Rejected{"fraction_without_digits", "[1.]"}, Rejected{"nan_word", "[NaN]"},
                      Rejected{"invalid_utf8", QByteArray("[\"\xc3\x28\"]")},
                      Rejected{"missing_colon", R"({"a" 1})"}, Rejected{"key_not_string", "{1:2}"},
                      Rejected{"too_deep", QByteArray(kMaxDepth + 2, '[') + QByteArray(kMaxDepth + 2, ']')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderedJson, DeepestAllowedNestingParses) {
  EXPECT_TRUE(parseUtf8(QByteArray(kMaxDepth + 1, '[') + QByteArray(kMaxDepth + 1, ']')));
}

TEST(OrderedJson, RemovedKeyInsertedAgainMovesToEnd) {
  Object object{{"a", 1}, {"b", 2}, {"c", 3}};
  object.insert("a", 9);  // in place
  EXPECT_EQ(encode(Value(object)), QStringLiteral(R"({"a":9,"b":2,"c":3})"));
  EXPECT_TRUE(object.remove(u"a"));
  EXPECT_FALSE(object.remove(u"a"));
  object.insert("a", 4);
  EXPECT_EQ(encode(Value(object)), QStringLiteral(R"({"b":2,"c":3,"a":4})"));
}

// Objects large enough to be indexed behave as small ones do: checked
// against a plain list of members through inserts, replacements, removals
// and re-inserts that cross the size at which the index starts.
TEST(OrderedJson, LargeObjectsKeepOrderAndDuplicateRules) {
  Object object;
  std::vector<std::pair<QString, int>> model;
  const auto modelFind = [&](const QString& key) {
    return std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == key; });
  };
  const auto insert = [&](const QString& key, int value) {
    object.insert(key, value);
    if (auto it = modelFind(key); it != model.end()) {
      it->second = value;
    } else {
      model.emplace_back(key, value);
    }
  };
  const auto remove = [&](const QString& key) {
    const auto it = modelFind(key);
    EXPECT_EQ(object.remove(key), it != model.end()) << key.toStdString();
    if (it != model.end()) model.erase(it);
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(object.size(), static_cast<qsizetype>(model.size()));
    qsizetype i = 0;
    for (const auto& [key, value] : object) {
      EXPECT_EQ(key, model[i].first);
      EXPECT_EQ(value.toInteger(), model[i].second);
      ++i;
    }
    for (const auto& [key, value] : model) {
      ASSERT_NE(object.find(key), nullptr) << key.toStdString();
      EXPECT_EQ(object.find(key)->toInteger(), value);
    }
    EXPECT_EQ(object.find(u"absent"), nullptr);
  };
  const auto key = [](int n) { return QStringLiteral("k%1").arg(n); };

  for (int n = 0; n < 40; ++n) insert(key(n), n);
  check("grown past the index size");
  for (int n = 0; n < 40; n += 3) insert(key(n), 100 + n);
  check("replaced in place");
  for (int n = 0; n < 30; ++n) remove(key(n));
  remove(key(5));
  check("shrunk below the index size");
  for (int n = 0; n < 30; n += 2) insert(key(n), 200 + n);
  check("re-inserted at the end");
  Object copy = object;
  copy.insert(key(1), 1);
  object.remove(key(1));
  EXPECT_NE(copy.find(key(1)), nullptr);
  EXPECT_EQ(object.find(key(1)), nullptr);

  // A parsed text with many members and repeated keys: first place, last value.
  QString text = QStringLiteral("{");
  for (int n = 0; n < 100; ++n) text += QStringLiteral("\"k%1\":%1,").arg(n);
  text += QStringLiteral("\"k3\":-3,\"k99\":-99,\"z\":0}");
  const std::optional<Value> parsed = parse(text);
  ASSERT_TRUE(parsed);
  const Object& read = parsed->toObject();
  EXPECT_EQ(read.size(), 101);
  EXPECT_EQ(read.keys().first(), QStringLiteral("k0"));
  EXPECT_EQ(read.keys()[3], QStringLiteral("k3"));
  EXPECT_EQ(read.keys().last(), QStringLiteral("z"));
  EXPECT_EQ(read.find(u"k3")->toInteger(), -3);
  EXPECT_EQ(read.find(u"k99")->toInteger(), -99);
}

// Removing members costs what the removals touch, not the whole object: the
// heap blocks asked for stay a few per removal whatever the object's size
// (rebuilding the key index on each removal asked for one per member).
TEST(OrderedJson, RemovingMembersCostsWhatTheRemovalsTouch) {
  for (const int size : {1000, 20000}) {
    SCOPED_TRACE(size);
    Object object;
    for (int n = 0; n < size; ++n) object.insert(QStringLiteral("k%1").arg(n), n);
    // A few, then most of the members, so that the object also closes the
    // gaps the removals left.
    for (const int removals : {100, size * 3 / 4}) {
      Object copy = object;
      QStringList keys;
      for (int n = 0; n < removals; ++n) keys << QStringLiteral("k%1").arg((n * 7919) % size);
      keys.removeDuplicates();
      const long blocks = allocationsOf([&] {
        for (const QString& key : std::as_const(keys)) ASSERT_TRUE(copy.remove(key));
      });
      EXPECT_LE(blocks, 4 + keys.size() / 100) << keys.size() << " removals";
      ASSERT_EQ(copy.size(), size - keys.size());
      for (const QString& key : std::as_const(keys)) EXPECT_EQ(copy.find(key), nullptr);
      qsizetype i = 0;
      long long previous = -1;
      for (const auto& [key, value] : copy) {
        EXPECT_EQ(copy.find(key)->toInteger(), value.toInteger());
        EXPECT_GT(value.toInteger(), previous) << "order kept";
        previous = value.toInteger();
        ++i;
      }
      EXPECT_EQ(i, copy.size());
      copy.insert(keys.first(), -1);
      EXPECT_EQ(copy.keys().last(), keys.first());
    }
  }
}

TEST(OrderedJson, AccessorsGiveZeroValuesForOtherKinds) {
  const Value number(5);
  EXPECT_EQ(number.toString(), QString());
  EXPECT_FALSE(number.toBool());
  EXPECT_TRUE(number.toArray().empty());
  EXPECT_TRUE(number.toObject().isEmpty());
  EXPECT_EQ(number.toDouble(), 5.0);
  EXPECT_EQ(Value(2.5).toInteger(), 0);
  EXPECT_FALSE(Value::fromStringList({"a"}).toStringList()->isEmpty());
  EXPECT_FALSE(parse(u"[\"a\",1]")->toStringList());
}

TEST(OrderedJson, CopiesAreDeep) {
  Value original(Object{{"list", Value(Array{Value(1)})}});
  Value copy = original;
  copy.asObject().find(u"list")->asArray().push_back(Value(2));
  EXPECT_EQ(encode(original), QStringLiteral(R"({"list":[1]})"));
  EXPECT_EQ(encode(copy), QStringLiteral(R"({"list":[1,2]})"));
  EXPECT_FALSE(original == copy);
}

TEST(OrderedJson, NonFiniteDoubleIsWrittenAsNull) {
  EXPECT_EQ(encode(Value(Array{Value(std::numeric_limits<double>::infinity())})), QStringLiteral("[null]"));
}

}  // namespace
}  // namespace app::json
