#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

struct Span {
  std::string Function;
  int64_t Start = 0;
  List<Any> Stack;
  static constexpr auto JsonFields() {
    return Fields(Field("fn", &Span::Function), Field("st", &Span::Start), Field("mst", &Span::Stack));
  }
};

struct Config {
  std::string License_key;
  std::string Server_host;
  int64_t Server_port = 0;
  bool Behind_proxy = false;
  std::vector<Span> Spans;
  std::optional<Span> Maybe;
  Map<std::string, List<double>> Sums;
  static constexpr auto JsonFields() {
    using T = Config;
    return Fields(Field("license.key", &T::License_key), Field("apm.host", &T::Server_host, kOmitEmpty),
                  Field("apm.port", &T::Server_port, kOmitEmpty), Field("behind.proxy", &T::Behind_proxy),
                  Field("spans", &T::Spans, kOmitEmpty), Field("maybe", &T::Maybe, kOmitEmpty),
                  Field("sum", &T::Sums, kOmitEmpty));
  }
};

struct Holder {
  std::optional<Span> Maybe;
  std::unique_ptr<Span> Owned;
  std::shared_ptr<Span> Shared;
  static constexpr auto JsonFields() {
    return Fields(Field("maybe", &Holder::Maybe), Field("owned", &Holder::Owned), Field("shared", &Holder::Shared));
  }
};

TEST(Writer, HandBuiltBodies) {
  std::string out = "prefix:";
  Writer w(out);
  w.BeginList();
  w.Int(-5);
  w.Uint(18446744073709551615ull);
  w.BeginObject();
  w.Key("a<b");
  w.Double(0.5);
  w.Key("empty");
  w.BeginList();
  w.EndList();
  w.Key("obj");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  w.BeginList();
  w.Bool(true);
  w.Null();
  w.EndList();
  w.Raw(R"({"pre":1})");
  w.Value(Span{"f", 7, {}});
  w.Float(0.1f);
  w.String("x\"y");
  w.EndList();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out,
            R"(prefix:[-5,18446744073709551615,{"a\u003cb":0.5,"empty":[],"obj":{}},[true,null],{"pre":1},)"
            R"({"fn":"f","st":7,"mst":null},0.1,"x\"y"])");
}

TEST(Writer, ChainedCallsEscapeAndShortenNumbers) {
  std::string out;
  Writer(out)
      .BeginObject()
      .Key("s").String("a\"b\\c\n<>&\x01\xE2\x80\xA8\xff")
      .Key("n").Int(-3)
      .Key("d").BeginList().Double(0.5).Double(2.0).Double(1e-7).Double(1e21).Double(123456789.125).EndList()
      .Key("e").BeginObject().EndObject()
      .Key("b").Bool(true)
      .Key("z").Null()
      .Key("r").Raw("[1]")
      .EndObject();
  EXPECT_EQ(out,
            R"({"s":"a\"b\\c\n\u003c\u003e\u0026\u0001\u2028\ufffd","n":-3,)"
            R"("d":[0.5,2,1e-7,1e+21,123456789.125],"e":{},"b":true,"z":null,"r":[1]})");
}

TEST(Writer, NonFiniteNumbersAreErrors) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    Writer w(out);
    w.BeginList();
    w.Double(v);
    w.Int(1);
    w.EndList();
    EXPECT_TRUE(w.error());
    EXPECT_EQ(out, "[null,1]");  // still well formed
    EXPECT_FALSE(Marshal(std::vector<double>{1, v}).ok());
    EXPECT_FALSE(Marshal(Any(v)).ok());
  }
}

TEST(Record, OmitEmptyAndNullableMembers) {
  Config c;
  EXPECT_EQ(*Marshal(c), R"({"license.key":"","behind.proxy":false})");
  c.Server_host = "h";
  c.Server_port = 8443;
  c.Spans.push_back(Span{"a", 1, List<Any>::Empty()});
  c.Maybe = Span{};
  c.Sums["p"] = {1.5, 2};
  EXPECT_EQ(*Marshal(c),
            R"({"license.key":"","apm.host":"h","apm.port":8443,"behind.proxy":false,)"
            R"("spans":[{"fn":"a","st":1,"mst":[]}],"maybe":{"fn":"","st":0,"mst":null},)"
            R"("sum":{"p":[1.5,2]}})");
}

TEST(Record, OptionalAndPointerMembers) {
  Holder c;
  EXPECT_EQ(*Marshal(c), R"({"maybe":null,"owned":null,"shared":null})");
  ASSERT_FALSE(Unmarshal(R"({"maybe":{"fn":"m"},"owned":{"st":3},"shared":{"fn":"s"}})", c));
  ASSERT_TRUE(c.Maybe && c.Owned && c.Shared);
  EXPECT_EQ(c.Maybe->Function, "m");
  EXPECT_EQ(c.Owned->Start, 3);
  EXPECT_EQ(c.Shared->Function, "s");
  // A present value is read over the held one; null resets.
  ASSERT_FALSE(Unmarshal(R"({"maybe":{"st":9},"owned":null,"shared":null})", c));
  EXPECT_EQ(c.Maybe->Function, "m");
  EXPECT_EQ(c.Maybe->Start, 9);
  EXPECT_EQ(c.Owned, nullptr);
  EXPECT_EQ(c.Shared, nullptr);
}

TEST(Record, KeysInAnyOrderAndCase) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"behind.proxy":true,"license.key":"k","APM.PORT":5,"Apm.Host":"h"})",
       R"({"license.key":"k","apm.host":"h","apm.port":5,"behind.proxy":true})"},
      {R"({"LICENSE.KEY":"a","license.key":"b"})", R"({"license.key":"b","behind.proxy":false})"},
      {"{\"license.\xE2\x84\xAA" "ey\":\"kelvin\"}", R"({"license.key":"kelvin","behind.proxy":false})"},
      {R"({"unknown":{"deep":[1,{"x":null}]},"spans":[{"FN":"z","mst":[1,"a",null,{"k":[]}]}]})",
       R"({"license.key":"","behind.proxy":false,"spans":[{"fn":"z","st":0,"mst":[1,"a",null,{"k":[]}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Config cfg;
    EXPECT_FALSE(Unmarshal(c.input, cfg));
    EXPECT_EQ(*Marshal(cfg), c.want);
  }
}

// Member names with non-ASCII letters match keys in any case of those
// letters, in every script, including the lower-case letters that fold onto
// another (final sigma, micro sign, theta symbol); dotted capital I and
// dotless i match no plain i.
struct Letters {
  std::string Dz, Ayb, Sigma, Mu, Theta, Ie, Deseret;
  static constexpr auto JsonFields() {
    using T = Letters;
    return Fields(Field("\u01C6", &T::Dz), Field("\u0561", &T::Ayb), Field("\u03C3", &T::Sigma),
                  Field("\u03BC", &T::Mu), Field("\u03B8", &T::Theta), Field("i\u0451", &T::Ie),
                  Field("\U00010428", &T::Deseret));
  }
  // The names of the members that were set.
  std::string Set() const {
    const std::pair<const char*, const std::string*> members[] = {
        {"dz", &Dz}, {"ayb", &Ayb}, {"sigma", &Sigma}, {"mu", &Mu}, {"theta", &Theta}, {"ie", &Ie},
        {"deseret", &Deseret}};
    std::string set;
    for (const auto& [name, value] : members) {
      if (value->empty()) continue;
      if (!set.empty()) set += ' ';
      set += name;
    }
    return set;
  }
};

TEST(Record, NonAsciiNamesMatchEveryCaseOfTheirLetters) {
  struct Case {
    std::string key;
    std::string want;  // members set, "" for none
  };
  const std::vector<Case> cases = {
      {"\u01C6", "dz"},          // exact
      {"\u01C4", "dz"},          // upper case
      {"\u01C5", "dz"},          // title case
      {"\u0531", "ayb"},         // Armenian
      {"\u03A3", "sigma"},       // capital sigma
      {"\u03C2", "sigma"},       // final sigma
      {"\u039C", "mu"},          // capital mu
      {"\u00B5", "mu"},          // micro sign
      {"\u0398", "theta"},       // capital theta
      {"\u03F4", "theta"},       // capital theta symbol
      {"\u03D1", "theta"},       // theta symbol
      {"I\u0401", "ie"},         // plain I, capital Io
      {"\u0130\u0451", ""},     // dotted capital I is no i
      {"\u0131\u0451", ""},     // nor is dotless i
      {"\U00010400", "deseret"}, // Deseret, outside the basic plane
      {"\u01C7", ""},            // LJ is another letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Letters letters;
    EXPECT_FALSE(Unmarshal("{\"" + c.key + "\":\"x\"}", letters));
    EXPECT_EQ(letters.Set(), c.want);
  }
}

TEST(Record, UnmarshalMergeIsTransactional) {
  Config c;
  ASSERT_FALSE(Unmarshal(R"({"license.key":"k","spans":[{"fn":"a"},{"fn":"b"}]})", c));
  std::string before = *Marshal(c);
  // A wrong kind late in the document: plain Unmarshal keeps what it read,
  // UnmarshalMerge keeps nothing.
  const std::string answer = R"({"license.key":"new","spans":[{"fn":"c"}],"behind.proxy":"yes"})";
  Config merged = {};
  ASSERT_FALSE(Unmarshal(before, merged));
  EXPECT_TRUE(UnmarshalMerge(answer, merged));
  EXPECT_EQ(*Marshal(merged), before);
  EXPECT_TRUE(Unmarshal(answer, c));
  EXPECT_EQ(*Marshal(c), R"({"license.key":"new","behind.proxy":false,"spans":[{"fn":"c","st":0,"mst":null}]})");
  // Success commits.
  EXPECT_FALSE(UnmarshalMerge(R"({"behind.proxy":true})", merged));
  EXPECT_TRUE(merged.Behind_proxy);
}

TEST(Decode, SyntaxErrorsChangeNothing) {
  const std::vector<std::string> inputs = {
      "", " ", "{", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "{'a':1}", "tru", "nul", "01", "1.", "-", "1e", "1e+",
      "\"\\x\"", "\"\\u12\"", "\"a\tb\"", "{\"a\":1}}", "[1 2]", "{\"a\":1} x", "\xEF\xBB\xBF{}", "+1", ".5", "NaN",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    Any a("kept");
    EXPECT_TRUE(Unmarshal(in, a));
    EXPECT_EQ(a, Any("kept"));
    EXPECT_TRUE(Validate(in));
  }
}

TEST(Decode, DeepNestingIsLimited) {
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  Any a;
  EXPECT_FALSE(Unmarshal(ok, a));
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  EXPECT_TRUE(Unmarshal(deep, a));
}

TEST(Decode, IntegerRanges) {
  struct Small {
    int8_t I8 = 0;
    uint16_t U16 = 0;
    int32_t I32 = 0;
    uint64_t U64 = 0;
    static constexpr auto JsonFields() {
      return Fields(Field("i8", &Small::I8), Field("u16", &Small::U16), Field("i32", &Small::I32),
                    Field("u64", &Small::U64));
    }
  };
  struct Case {
    std::string input;
    bool error;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"i8":-128,"u16":65535,"i32":-2147483648,"u64":18446744073709551615})", false,
       R"({"i8":-128,"u16":65535,"i32":-2147483648,"u64":18446744073709551615})"},
      {R"({"i8":128,"u16":1})", true, R"({"i8":0,"u16":1,"i32":0,"u64":0})"},
      {R"({"u16":-1,"i32":2})", true, R"({"i8":0,"u16":0,"i32":2,"u64":0})"},
      {R"({"u64":18446744073709551616})", true, R"({"i8":0,"u16":0,"i32":0,"u64":0})"},
      {R"({"u64":-0})", true, R"({"i8":0,"u16":0,"i32":0,"u64":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Small s;
    EXPECT_EQ(static_cast<bool>(Unmarshal(c.input, s)), c.error);
    EXPECT_EQ(*Marshal(s), c.want);
  }
}

TEST(AnyValue, BuildReadAndCompare) {
  Any v = Any::MakeObject();
  v.Set("name", "checkout");
  v.Set("count", int64_t{9007199254740993});
  v["tags"].Append(1.5);
  v["tags"].Append(true);
  EXPECT_EQ(*Marshal(v), R"({"count":9007199254740993,"name":"checkout","tags":[1.5,true]})");
  ASSERT_NE(v.Find("name"), nullptr);
  EXPECT_EQ(v.Find("name")->AsString(), "checkout");
  EXPECT_EQ(v.Find("count")->AsInt64(), 9007199254740993);
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(v.Find("tags")->AsList().size(), 2u);
  EXPECT_EQ(v.Find("tags")->kind(), Any::Kind::kList);
  EXPECT_EQ(Any("x").AsDouble(), 0);  // wrong kind: zero value

  Any read;
  ASSERT_FALSE(Unmarshal(R"({"n":1e2,"s":"\u00e9"})", read));
  EXPECT_EQ(read.Find("n")->AsDouble(), 100);
  EXPECT_EQ(read.Find("s")->AsString(), "\xC3\xA9");
  DecodeOptions keep;
  keep.keep_number_text = true;
  ASSERT_FALSE(Unmarshal(R"({"n":1e2})", read, keep));
  EXPECT_EQ(read.Find("n")->NumberLiteral(), "1e2");
  EXPECT_EQ(read.Find("n")->AsInt64(), 100);
}

TEST(AnyValue, EveryRepresentationHasItsKind) {
  using K = Any::Kind;
  struct Case {
    const char* name;
    Any value;
    K kind;
    const char* json;
    double number;  // AsDouble
  };
  const Case cases[] = {
      {"null", Any(), K::kNull, "null", 0},
      {"bool", Any(true), K::kBool, "true", 0},
      {"double", Any(2.5), K::kNumber, "2.5", 2.5},
      {"int64", Any(int64_t{-3}), K::kNumber, "-3", -3},
      {"uint64", Any(uint64_t{18446744073709551615u}), K::kNumber, "18446744073709551615", 18446744073709551615.0},
      {"number text", Any::NumberText("1e2"), K::kNumber, "1e2", 100},
      {"string", Any("s"), K::kString, R"("s")", 0},
      {"list", Any::MakeList(), K::kList, "[]", 0},
      {"object", Any::MakeObject(), K::kObject, "{}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.IsNull(), c.kind == K::kNull);
    EXPECT_EQ(c.value.IsBool(), c.kind == K::kBool);
    EXPECT_EQ(c.value.IsNumber(), c.kind == K::kNumber);
    EXPECT_EQ(c.value.IsString(), c.kind == K::kString);
    EXPECT_EQ(c.value.IsList(), c.kind == K::kList);
    EXPECT_EQ(c.value.IsObject(), c.kind == K::kObject);
    EXPECT_EQ(*Marshal(c.value), c.json);
    EXPECT_EQ(c.value.AsDouble(), c.number);
  }
}

TEST(Containers, NullVersusEmpty) {
  List<int> l;
  EXPECT_TRUE(l.IsNull());
  EXPECT_EQ(*Marshal(l), "null");
  ASSERT_FALSE(Unmarshal("[]", l));
  EXPECT_EQ(*Marshal(l), "[]");
  ASSERT_FALSE(Unmarshal("[1,2]", l));
  ASSERT_FALSE(Unmarshal("null", l));
  EXPECT_EQ(*Marshal(l), "null");
  std::vector<int> plain;
  EXPECT_EQ(*Marshal(plain), "[]");
  Map<std::string, int> m;
  EXPECT_EQ(*Marshal(m), "null");
  m["b"] = 2;
  m["a"] = 1;
  EXPECT_EQ(*Marshal(m), R"({"a":1,"b":2})");
  std::unordered_map<std::string, int> u{{"z", 1}, {"a", 2}, {"m", 3}};
  EXPECT_EQ(*Marshal(u), R"({"a":2,"m":3,"z":1})");
  ASSERT_FALSE(Unmarshal(R"({"b":5})", u));
  EXPECT_EQ(u["b"], 5);
}

}  // namespace
}  // namespace utiljson
