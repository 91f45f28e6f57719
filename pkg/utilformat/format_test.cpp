#include "pkg/utilformat/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/utilerror/error.h"

namespace utilformat {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

struct Named {
  std::string String() const { return "named"; }
};

enum class Color { kRed = 2 };

TEST(SprintfTest, VerbsOnScalars) {
  const std::string text = "abc";
  const std::string_view view = "view";
  const char* c_text = "ctext";
  Check({
      {Sprintf("plain text"), "plain text"},
      {Sprintf("%s|%v|%d", text, view, c_text), "abc|view|ctext"},
      {Sprintf("%s", "literal"), "literal"},
      {Sprintf("%d %v %s", 42, -7L, 3u), "42 -7 3"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %s %d", true, false, true), "true false true"},
      {Sprintf("%v%s", 'a', 'b'), "ab"},
      {Sprintf("%d", 'a'), "97"},
      {Sprintf("%v", static_cast<uint8_t>(200)), "200"},
      {Sprintf("%v", Color::kRed), "2"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d%%", 5), "5%"},
  });
}

TEST(SprintfTest, FloatsLikeGo) {
  Check({
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 2.0), "2"},
      {Sprintf("%v", 0.1), "0.1"},
      {Sprintf("%v", 100000.0), "100000"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1.5e-300), "1.5e-300"},
      {Sprintf("%v", -3.25), "-3.25"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", 1.0f / 3.0f), "0.3333333432674408"},
      {Sprintf("%v %v %v", std::nan(""), HUGE_VAL, -HUGE_VAL), "NaN +Inf -Inf"},
  });
}

TEST(SprintfTest, PrecisionCutsText) {
  Check({
      {Sprintf("%.*s", 3, std::string("abcdef")), "abc"},
      {Sprintf("%.*s", 10, "abc"), "abc"},
      {Sprintf("%.*s", 0, "abc"), ""},
      {Sprintf("%.*s", 2, "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t"},  // characters, not bytes
      {Sprintf("[%.*v]", 4, utilerror::Error("disk full")), "[disk]"},
      {Sprintf("%.*q", 2, "abc"), "\"ab\""},
      {Sprintf("%.*d", 3, 7), "7"},  // numbers ignore it
  });
}

TEST(SprintfTest, ErrorsOptionalsAndPointers) {
  std::optional<int> none;
  std::shared_ptr<std::string> null_text;
  Check({
      {Sprintf("failed [%v]", utilerror::Error("disk full")), "failed [disk full]"},
      {Sprintf("%s", utilerror::Error("x")), "x"},
      {Sprintf("[%v]", utilerror::Error()), "[<nil>]"},
      {Sprintf("%v %v", std::optional<int>(5), none), "5 <nil>"},
      {Sprintf("%v", std::make_shared<std::string>("shared")), "shared"},
      {Sprintf("%v", null_text), "<nil>"},
      {Sprintf("%v", std::make_unique<int>(9)), "9"},
      {Sprintf("%v", std::pair<std::string, int>("k", 1)), "{k 1}"},
  });
}

TEST(SprintfTest, Containers) {
  const std::unordered_map<std::string, int> unordered{{"b", 2}, {"a", 1}, {"c", 3}};
  const std::unordered_set<int> unordered_set{3};
  Check({
      {Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::set<int>{3, 1, 2}), "[1 2 3]"},
      {Sprintf("%v", unordered_set), "[3]"},
      {Sprintf("%v", std::map<std::string, int>{{"y", 2}, {"x", 1}}), "map[x:1 y:2]"},
      {Sprintf("%v", unordered), "map[a:1 b:2 c:3]"},
      {Sprintf("%v", std::map<int, std::vector<int>>{{1, {2, 3}}}), "map[1:[2 3]]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%d", std::vector<bool>{true, false}), "[true false]"},
      {Sprintf("%v", std::vector<double>{0.5, 1e21}), "[0.5 1e+21]"},
  });
}

TEST(SprintfTest, DurationsLikeGo) {
  using namespace std::chrono_literals;
  Check({
      {Sprintf("%v", 0ms), "0s"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%v", 90s), "1m30s"},
      {Sprintf("%v", 2h), "2h0m0s"},
      {Sprintf("%v", 250us), "250\xC2\xB5s"},
      {Sprintf("%v", 1200us), "1.2ms"},
      {Sprintf("%v", 7ns), "7ns"},
      {Sprintf("%v", -5s), "-5s"},
      {Sprintf("%d", 2ms), "2000000"},
  });
}

TEST(SprintfTest, MismatchesNeverThrow) {
  Check({
      {Sprintf("%s and %d", "one"), "one and %!d(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {Sprintf("%d", 1, 2.5), "1%!(EXTRA float64=2.5)"},
      {Sprintf("%z", 5), "%!z(int=5)"},
      {Sprintf("%x", true), "%!x(bool=true)"},
      {Sprintf("%q", 5), "%!q(int=5)"},
      {Sprintf("[%5d]", 42), "[%!5(int=42)d]"},  // no widths
      {Sprintf("%z", std::vector<int>{1}), "[%!z(int=1)]"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%.*s", "no", "text"), "%!(BADPREC)text"},
      {Sprintf("%.*s", -1, "text"), "%!(BADPREC)text"},
      {Sprintf("%.*s", 2), "%!s(MISSING)"},
      {Sprintf("%.*s"), "%!(BADPREC)%!s(MISSING)"},
  });
}

TEST(SprintfTest, AppendKeepsExistingText) {
  std::string out = "[INFO]\t";
  Append(out, "count=%d", 3);
  EXPECT_EQ(out, "[INFO]\tcount=3");
}

}  // namespace
}  // namespace utilformat
