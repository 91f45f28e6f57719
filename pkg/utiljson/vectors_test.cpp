// Reproduces the JSON reference vectors in APM_TESTDATA_DIR "/json/". The
// vector files are read with simdjson so that a fault in our reader cannot
// hide a fault in the data it is checked against.
#include <simdjson.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/utiljson/json.h"

namespace utiljson {
namespace {

using simdjson::dom::element;

// ---- record types named by the vector files ----

struct Inner {
  int64_t A = 0;
  std::string B;
  static constexpr auto JsonFields() {
    using T = Inner;
    return Fields(Field("a", &T::A), Field("b", &T::B));
  }
};

struct Agent {
  std::string AgentVersion, Name, Status, Key;
  int64_t Count = 0;
  int64_t Big = 0;
  double Ratio = 0;
  bool Enabled = false;
  Inner InnerValue;
  List<std::string> ListValue;
  Map<std::string, std::string> Labels;
  std::optional<Inner> Ptr;
  Any AnyValue;
  std::string Untagged, Cafe;
  static constexpr auto JsonFields() {
    using T = Agent;
    return Fields(Field("agent.version", &T::AgentVersion), Field("name", &T::Name), Field("status", &T::Status),
                  Field("key", &T::Key), Field("count", &T::Count), Field("big", &T::Big), Field("ratio", &T::Ratio),
                  Field("enabled", &T::Enabled), Field("inner", &T::InnerValue), Field("list", &T::ListValue),
                  Field("labels", &T::Labels), Field("ptr", &T::Ptr), Field("any", &T::AnyValue),
                  Field("Untagged", &T::Untagged), Field("caf\xC3\xA9", &T::Cafe));
  }
};

struct TwinsLowerFirst {
  std::string Lower, Upper;
  static constexpr auto JsonFields() {
    return Fields(Field("id", &TwinsLowerFirst::Lower), Field("ID", &TwinsLowerFirst::Upper));
  }
};

struct TwinsUpperFirst {
  std::string Upper, Lower;
  static constexpr auto JsonFields() {
    return Fields(Field("ID", &TwinsUpperFirst::Upper), Field("id", &TwinsUpperFirst::Lower));
  }
};

struct KeyTxnInfo {
  double ApdexThreshold = 0;
  bool SQLCaptureEnabled = false;
  static constexpr auto JsonFields() {
    return Fields(Field("apdex.threshold", &KeyTxnInfo::ApdexThreshold),
                  Field("sql.capture.enabled", &KeyTxnInfo::SQLCaptureEnabled));
  }
};

struct KeyTransaction {
  List<std::string> Transactions;
  KeyTxnInfo ConfigInfo;
  static constexpr auto JsonFields() {
    return Fields(Field("transactions", &KeyTransaction::Transactions),
                  Field("config_info", &KeyTransaction::ConfigInfo));
  }
};

struct ConfigInfo {
  double ApdexThreshold = 0;
  std::string LogLevel;
  static constexpr auto JsonFields() {
    return Fields(Field("apdex.threshold", &ConfigInfo::ApdexThreshold),
                  Field("fernhollow.log.level", &ConfigInfo::LogLevel));
  }
};

struct InstanceInfo {
  std::string InstanceID;
  static constexpr auto JsonFields() { return Fields(Field("instanceid", &InstanceInfo::InstanceID)); }
};

struct InstanceData {
  int64_t ResponseCode = 0;
  InstanceInfo Info;
  List<KeyTransaction> TransactionSpecificConfig;
  ConfigInfo Config;
  static constexpr auto JsonFields() {
    using T = InstanceData;
    return Fields(Field("response-code", &T::ResponseCode), Field("instance-info", &T::Info),
                  Field("transaction_specific_config", &T::TransactionSpecificConfig),
                  Field("config_info", &T::Config));
  }
};

struct ServerResponse {
  InstanceData Data;
  static constexpr auto JsonFields() { return Fields(Field("data", &ServerResponse::Data)); }
};

// struct{F float64 "f"; I int64 "i"; N int "n"; X interface{} "x"}
struct NumTarget {
  double F = 0;
  int64_t I = 0;
  int64_t N = 0;
  Any X;
  static constexpr auto JsonFields() {
    using T = NumTarget;
    return Fields(Field("f", &T::F), Field("i", &T::I), Field("n", &T::N), Field("x", &T::X));
  }
};

struct AnyHolder {
  Any Value;
  static constexpr auto JsonFields() { return Fields(Field("any", &AnyHolder::Value)); }
};

template <class V>
struct ValueHolder {
  V Value{};
  static constexpr auto JsonFields() { return Fields(Field("v", &ValueHolder::Value)); }
};

struct NilVsEmpty {
  Map<std::string, int64_t> NilMap;
  Map<std::string, int64_t> EmptyMap = Map<std::string, int64_t>::Empty();
  List<int64_t> NilSlice;
  List<int64_t> EmptySlice = List<int64_t>::Empty();
  std::optional<int64_t> NilPtr;
  Any NilIface;
  static constexpr auto JsonFields() {
    using T = NilVsEmpty;
    return Fields(Field("nil_map", &T::NilMap), Field("empty_map", &T::EmptyMap), Field("nil_slice", &T::NilSlice),
                  Field("empty_slice", &T::EmptySlice), Field("nil_ptr", &T::NilPtr), Field("nil_iface", &T::NilIface));
  }
};

struct StructOrder {
  std::string Zeta = "declared first";
  int64_t Int64Field = INT64_MIN;
  double Float64Field = 0.1;
  double FloatWhole = 2.0;
  bool BoolField = true;
  std::string StringField = "a<b>&c";
  List<std::string> NilSlice;
  List<std::string> EmptySlice = List<std::string>::Empty();
  Map<std::string, int64_t> NilMap;
  Map<std::string, int64_t> EmptyMap = Map<std::string, int64_t>::Empty();
  Map<int64_t, int64_t> IntKeyMap{{5, 1}, {10, 2}, {404, 3}, {1000, 4}, {0, 5}, {99, 6}};
  Map<int64_t, std::string> NegIntKeyMap{{-1, "m1"}, {-10, "m10"}, {2, "p2"}, {0, "zero"}, {-2, "m2"}};
  std::string Alpha = "declared last";
  static constexpr auto JsonFields() {
    using T = StructOrder;
    return Fields(Field("zeta", &T::Zeta), Field("int64_field", &T::Int64Field),
                  Field("float64_field", &T::Float64Field), Field("float_whole", &T::FloatWhole),
                  Field("bool_field", &T::BoolField), Field("string_field", &T::StringField),
                  Field("nil_slice", &T::NilSlice), Field("empty_slice", &T::EmptySlice),
                  Field("nil_map", &T::NilMap), Field("empty_map", &T::EmptyMap),
                  Field("int_key_map", &T::IntKeyMap), Field("neg_int_key_map", &T::NegIntKeyMap),
                  Field("alpha", &T::Alpha));
  }
};

struct TagHtml {
  int64_t A = 1;
  static constexpr auto JsonFields() { return Fields(Field("a<b&c>", &TagHtml::A)); }
};

// ---- helpers ----

class VectorFile {
 public:
  explicit VectorFile(const std::string& name) {
    std::string path = std::string(APM_TESTDATA_DIR) + "/json/" + name;
    auto err = parser_.load(path).get(root_);
    if (err) ADD_FAILURE() << "cannot read " << path << ": " << simdjson::error_message(err);
  }
  // The vectors of one section.
  std::vector<element> Section(std::string_view section) {
    std::vector<element> out;
    for (element s : root_["sections"].get_array()) {
      if (std::string_view(s["section"].get_string()) == section) {
        for (element v : s["vectors"].get_array()) out.push_back(v);
      }
    }
    EXPECT_FALSE(out.empty()) << "no vectors in section " << section;
    return out;
  }

 private:
  simdjson::dom::parser parser_;
  element root_;
};

std::string Str(element v, const char* key) { return std::string(std::string_view(v[key].get_string())); }
bool IsNull(element v, const char* key) { return v[key].is_null(); }
std::string Bytes(element v, const char* key) {
  std::string out;
  for (element b : v[key].get_array()) out.push_back(static_cast<char>(uint64_t(b.get_uint64())));
  return out;
}
bool Reproduce(element v) {
  auto r = v["reproduce"];
  return r.error() || r.get_bool().value();
}

template <class T>
std::string MustMarshal(const T& v) {
  utilerror::Result<std::string> r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

struct Outcome {
  std::string prior;
  std::string result;
  bool error = false;
};

// Builds a value from prior (over the zero value), then decodes input over it.
template <class T>
Outcome DecodeOver(const std::string& prior, const std::string& input) {
  T v{};
  Outcome o;
  if (!prior.empty()) {
    utilerror::Error err = Unmarshal(prior, v);
    EXPECT_FALSE(err) << err.Message();
    o.prior = MustMarshal(v);
  }
  o.error = static_cast<bool>(Unmarshal(input, v));
  o.result = MustMarshal(v);
  return o;
}

struct Tally {
  int checked = 0;
  int skipped = 0;
  ~Tally() { std::cout << "[vectors] checked " << checked << ", skipped " << skipped << "\n"; }
};

// ---- floats.json ----

TEST(Vectors, Float64) {
  VectorFile f("floats.json");
  Tally t;
  for (element v : f.Section("float64")) {
    SCOPED_TRACE(Str(v, "name"));
    uint64_t bits = std::stoull(Str(v, "bits"), nullptr, 16);
    double d;
    std::memcpy(&d, &bits, 8);
    utilerror::Result<std::string> r = Marshal(d);
    EXPECT_EQ(r.ok(), IsNull(v, "error"));
    if (r.ok()) {
      EXPECT_EQ(*r, Str(v, "output"));
    }
    ++t.checked;
  }
}

TEST(Vectors, Float32) {
  VectorFile f("floats.json");
  Tally t;
  for (element v : f.Section("float32")) {
    SCOPED_TRACE(Str(v, "name"));
    uint32_t bits = static_cast<uint32_t>(std::stoul(Str(v, "bits"), nullptr, 16));
    float x;
    std::memcpy(&x, &bits, 4);
    utilerror::Result<std::string> r = Marshal(x);
    EXPECT_EQ(r.ok(), IsNull(v, "error"));
    if (r.ok()) {
      EXPECT_EQ(*r, Str(v, "output"));
    }
    ++t.checked;
  }
}

TEST(Vectors, Ints) {
  VectorFile f("floats.json");
  Tally t;
  for (element v : f.Section("ints")) {
    SCOPED_TRACE(Str(v, "name"));
    std::string type = Str(v, "go_type");
    std::string input = Str(v, "input");
    std::string out, in_struct;
    if (type == "uint64") {
      ValueHolder<uint64_t> h;
      h.Value = std::stoull(input);
      out = MustMarshal(h.Value);
      in_struct = MustMarshal(h);
    } else if (type == "int32") {
      ValueHolder<int32_t> h;
      h.Value = static_cast<int32_t>(std::stol(input));
      out = MustMarshal(h.Value);
      in_struct = MustMarshal(h);
    } else {  // int, int64: 64-bit
      ValueHolder<int64_t> h;
      h.Value = std::stoll(input);
      out = MustMarshal(h.Value);
      in_struct = MustMarshal(h);
    }
    EXPECT_EQ(out, Str(v, "output"));
    EXPECT_EQ(in_struct, Str(v, "output_in_struct"));
    ++t.checked;
  }
}

TEST(Vectors, NumberDecode) {
  VectorFile f("floats.json");
  Tally t;
  for (element v : f.Section("number_decode")) {
    SCOPED_TRACE(Str(v, "name"));
    Outcome o = DecodeOver<NumTarget>("", Str(v, "input"));
    EXPECT_EQ(o.result, Str(v, "result"));
    EXPECT_EQ(o.error, !IsNull(v, "error"));
    ++t.checked;
  }
}

// ---- strings.json ----

TEST(Vectors, StringEncode) {
  VectorFile f("strings.json");
  Tally t;
  for (element v : f.Section("encode")) {
    SCOPED_TRACE(Str(v, "name"));
    EXPECT_EQ(MustMarshal(Bytes(v, "input_bytes")), Str(v, "output"));
    ++t.checked;
  }
}

TEST(Vectors, StringDecode) {
  VectorFile f("strings.json");
  Tally t;
  for (element v : f.Section("decode")) {
    SCOPED_TRACE(Str(v, "name"));
    std::string s;
    utilerror::Error err = Unmarshal(Bytes(v, "input_bytes"), s);
    EXPECT_EQ(static_cast<bool>(err), !IsNull(v, "error"));
    if (!err) {
      EXPECT_EQ(s, Bytes(v, "result_bytes"));
      EXPECT_EQ(MustMarshal(s), Str(v, "reencoded"));
    } else {
      EXPECT_EQ(s, "");  // nothing changed
    }
    ++t.checked;
  }
}

TEST(Vectors, Keys) {
  VectorFile f("strings.json");
  Tally t;
  const std::map<std::string, std::function<std::string()>> built = {
      {"map_key_html", [] { return MustMarshal(std::map<std::string, int>{{"<", 1}, {"&", 2}, {">", 3}}); }},
      {"map_key_controls",
       [] {
         return MustMarshal(
             std::map<std::string, int>{{"a\n", 1}, {"\t", 2}, {"\xE2\x80\xA8", 3}, {"\xFF", 4}});
       }},
      {"struct_tag_html", [] { return MustMarshal(TagHtml{}); }},
  };
  // Not part of this system: writing without HTML escaping, and base64 byte
  // strings.
  const std::set<std::string> skipped = {"encoder_no_html_escape_for_contrast", "byte_slice_is_base64",
                                         "nil_byte_slice"};
  for (element v : f.Section("keys")) {
    std::string name = Str(v, "name");
    SCOPED_TRACE(name);
    if (skipped.count(name)) {
      ++t.skipped;
      continue;
    }
    auto it = built.find(name);
    ASSERT_NE(it, built.end()) << "vector without a builder";
    EXPECT_EQ(it->second(), Str(v, "output"));
    ++t.checked;
  }
}

// ---- maps.json ----

TEST(Vectors, AnyRoundTrip) {
  VectorFile f("maps.json");
  Tally t;
  for (const char* section : {"roundtrip", "usenumber"}) {
    DecodeOptions options;
    options.keep_number_text = std::string_view(section) == "usenumber";
    for (element v : f.Section(section)) {
      SCOPED_TRACE(Str(v, "name"));
      Any a;
      utilerror::Error err = Unmarshal(Str(v, "input"), a, options);
      EXPECT_EQ(static_cast<bool>(err), !IsNull(v, "error"));
      if (!err) {
        EXPECT_EQ(MustMarshal(a), Str(v, "output"));
      }
      ++t.checked;
    }
  }
}

TEST(Vectors, Built) {
  VectorFile f("maps.json");
  Tally t;
  using SList = List<std::string>;
  using SIMap = Map<std::string, int64_t>;
  const std::map<std::string, std::function<std::string()>> built = {
      {"map_iface_nil_slice", [] { return MustMarshal(std::map<std::string, SList>{{"s", SList()}}); }},
      {"map_iface_empty_slice", [] { return MustMarshal(std::map<std::string, SList>{{"s", SList::Empty()}}); }},
      {"map_iface_nil_map", [] { return MustMarshal(std::map<std::string, SIMap>{{"m", SIMap()}}); }},
      {"map_iface_empty_map", [] { return MustMarshal(std::map<std::string, SIMap>{{"m", SIMap::Empty()}}); }},
      {"map_iface_nil_value", [] { return MustMarshal(std::map<std::string, Any>{{"v", Any()}}); }},
      {"list_iface_with_nil", [] { return MustMarshal(std::vector<Any>{Any(1), Any(nullptr), Any("x"), Any()}); }},
      {"map_iface_float_whole",
       [] { return MustMarshal(std::map<std::string, Any>{{"f", 1.0}, {"g", 100.0}, {"h", 0.5}}); }},
      {"nil_map_top", [] { return MustMarshal(Map<std::string, int64_t>()); }},
      {"nil_slice_top", [] { return MustMarshal(List<int64_t>()); }},
      {"empty_slice_top", [] { return MustMarshal(List<int64_t>::Empty()); }},
      {"struct_nil_vs_empty", [] { return MustMarshal(NilVsEmpty{}); }},
      {"map_int_keys", [] { return MustMarshal(std::map<int64_t, int64_t>{{5, 1}, {10, 2}, {404, 3}, {1000, 4}}); }},
      {"map_int_keys_negative",
       [] { return MustMarshal(std::map<int64_t, int64_t>{{-1, 1}, {-10, 2}, {2, 3}, {0, 4}, {-2, 5}, {11, 6}}); }},
      {"map_uint64_keys",
       [] { return MustMarshal(std::map<uint64_t, bool>{{UINT64_MAX, true}, {9, false}, {100, true}}); }},
      {"map_nested_int_keys",
       [] {
         return MustMarshal(std::map<std::string, Map<int64_t, std::string>>{
             {"b", Map<int64_t, std::string>{{20, "x"}, {3, "y"}}}, {"a", Map<int64_t, std::string>()}});
       }},
      {"structorder_program", [] { return MustMarshal(StructOrder{}); }},
  };
  for (element v : f.Section("built")) {
    std::string name = Str(v, "name");
    SCOPED_TRACE(name);
    auto it = built.find(name);
    ASSERT_NE(it, built.end()) << "vector without a builder";
    EXPECT_EQ(it->second(), Str(v, "output"));
    ++t.checked;
  }
}

TEST(Vectors, TypedDecode) {
  VectorFile f("maps.json");
  Tally t;
  using Decode = std::function<Outcome(const std::string&, const std::string&)>;
  const std::map<std::string, Decode> by_name = {
      {"int_key_map_decode", DecodeOver<Map<int64_t, int64_t>>},
      {"int_key_map_bad_key", DecodeOver<Map<int64_t, int64_t>>},
      {"int_key_map_float_key", DecodeOver<Map<int64_t, int64_t>>},
      {"existing_map_is_merged_not_replaced", DecodeOver<Map<std::string, int64_t>>},
      {"existing_map_null_sets_nil", DecodeOver<Map<std::string, int64_t>>},
      {"existing_map_empty_object_keeps_all", DecodeOver<Map<std::string, int64_t>>},
      {"iface_holding_map_is_replaced", DecodeOver<AnyHolder>},
      {"existing_slice_replaced_by_shorter", DecodeOver<List<int64_t>>},
      {"existing_slice_empty_array", DecodeOver<List<int64_t>>},
      {"nil_slice_empty_array", DecodeOver<List<int64_t>>},
  };
  for (element v : f.Section("typed_decode")) {
    std::string name = Str(v, "name");
    SCOPED_TRACE(name);
    auto it = by_name.find(name);
    ASSERT_NE(it, by_name.end()) << "vector without a type";
    // "prior P ; then Unmarshal I" or just I.
    std::string input = Str(v, "input");
    std::string prior;
    const std::string kSep = " ; then Unmarshal ";
    if (input.rfind("prior ", 0) == 0) {
      size_t sep = input.find(kSep);
      ASSERT_NE(sep, std::string::npos);
      prior = input.substr(6, sep - 6);
      input = input.substr(sep + kSep.size());
    }
    Outcome o = it->second(prior, input);
    EXPECT_EQ(o.error, !IsNull(v, "error"));
    EXPECT_EQ(o.result, Str(v, "output"));
    ++t.checked;
  }
}

// ---- decode_case.json ----

TEST(Vectors, DecodeCase) {
  VectorFile f("decode_case.json");
  Tally t;
  using Decode = std::function<Outcome(const std::string&, const std::string&)>;
  const std::map<std::string, Decode> by_type = {
      {"Agent", DecodeOver<Agent>},
      {"TwinsLowerFirst", DecodeOver<TwinsLowerFirst>},
      {"TwinsUpperFirst", DecodeOver<TwinsUpperFirst>},
  };
  for (element v : f.Section("decode")) {
    SCOPED_TRACE(Str(v, "name"));
    auto it = by_type.find(Str(v, "type"));
    ASSERT_NE(it, by_type.end());
    Outcome o = it->second(Str(v, "prior"), Str(v, "input"));
    EXPECT_EQ(o.prior, Str(v, "prior"));
    EXPECT_EQ(o.result, Str(v, "result"));
    EXPECT_EQ(o.error, !IsNull(v, "error"));
    ++t.checked;
  }
}

// ---- merge.json ----

// What our merge rule gives where Go differs (vectors marked not to be
// reproduced), by vector name and step.
const std::map<std::pair<std::string, int>, std::string>& OurMergeResults() {
  static const auto* results = new std::map<std::pair<std::string, int>, std::string>{
      // A list that shrank and grows again: new elements start empty.
      {{"go_quirk_shrink_then_grow_resurrects", 1},
       R"({"data":{"response-code":0,"instance-info":{"instanceid":""},"transaction_specific_config":[)"
       R"({"transactions":["/a2"],"config_info":{"apdex.threshold":1,"sql.capture.enabled":true}},)"
       R"({"transactions":["/x"],"config_info":{"apdex.threshold":0,"sql.capture.enabled":false}},)"
       R"({"transactions":null,"config_info":{"apdex.threshold":9,"sql.capture.enabled":false}}],)"
       R"("config_info":{"apdex.threshold":0,"fernhollow.log.level":""}}})"},
  };
  return *results;
}

TEST(Vectors, Merge) {
  VectorFile f("merge.json");
  Tally t;
  for (element v : f.Section("merge")) {
    std::string name = Str(v, "name");
    SCOPED_TRACE(name);
    bool reproduce = Reproduce(v);
    ServerResponse plain;   // Go's rule: Unmarshal over the running value
    ServerResponse merged;  // our rule: UnmarshalMerge
    ASSERT_FALSE(Unmarshal(Str(v, "stored"), plain));
    ASSERT_EQ(MustMarshal(plain), Str(v, "stored"));
    merged = plain;
    int step = 0;
    for (element s : v["steps"].get_array()) {
      SCOPED_TRACE("step " + std::to_string(step));
      std::string answer = Str(s, "answer");
      bool want_error = !IsNull(s, "error");
      std::string before = MustMarshal(merged);
      utilerror::Error merge_err = UnmarshalMerge(answer, merged);
      EXPECT_EQ(static_cast<bool>(merge_err), want_error);
      if (reproduce) {
        EXPECT_EQ(static_cast<bool>(Unmarshal(answer, plain)), want_error);
        EXPECT_EQ(MustMarshal(plain), Str(s, "result"));
        // A failed merge changes nothing; a successful one equals Go's result.
        EXPECT_EQ(MustMarshal(merged), want_error ? before : Str(s, "result"));
      } else if (want_error) {
        EXPECT_EQ(MustMarshal(merged), before);
      } else {
        auto it = OurMergeResults().find({name, step});
        EXPECT_EQ(MustMarshal(merged), it != OurMergeResults().end() ? it->second : Str(s, "result"));
      }
      ++step;
    }
    ++t.checked;
  }
}

}  // namespace
}  // namespace utiljson
