/*
 * Runs transactions through one ExceptionMetrics and checks which of them keep their exception
 * lists, then checks the JSON text of a single exception. Transactions are described by nested
 * lists of class names, and Classes turns a kept list back into names for comparison.
 */
#include "internal/apm/metrics/exceptions/exceptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace exceptions {
namespace {

// The fields other than the class are fixed, so the JSON test can compare against a literal text.
ExceptionInfo Info(std::string cls) {
  ExceptionInfo info;
  info.Exception_class = std::move(cls);
  info.Level = "error";
  info.Time = 1700000000000;
  info.Message = "failed";
  return info;
}

// One span per list of classes.
ExceptionData Transaction(std::string trace_id, std::vector<std::vector<std::string>> spans) {
  ExceptionData d;
  d.Trace_id = std::move(trace_id);
  for (const auto& classes : spans) {
    SpanExceptionData& span = d.Span_exception_data.emplace_back();
    for (const std::string& cls : classes) span.Exception_list.push_back(Info(cls));
  }
  return d;
}

std::vector<std::string> Classes(const ExceptionMetricValue& v) {
  std::vector<std::string> out;
  for (const ExceptionInfo& info : v.Exceptions_list) out.push_back(info.Exception_class);
  return out;
}

TEST(ExceptionMetricsTest, KeepsTheWholeListOfTransactionsWithANewClass) {
  ExceptionMetrics m;
  // A brings X and Y, with an empty span between them that must add nothing.
  m.UpdateExceptionMetrics(Transaction("A", {{"X"}, {}, {"Y"}}));
  // Y is already seen from A, so B keeps nothing.
  m.UpdateExceptionMetrics(Transaction("B", {{"Y"}}));
  // Z is new, so C keeps Y as well, although Y alone would not have been enough.
  m.UpdateExceptionMetrics(Transaction("C", {{"Y", "Z"}}));
  // Without spans there is no new class, and D leaves no empty entry.
  m.UpdateExceptionMetrics(Transaction("D", {}));
  ASSERT_EQ(m.Transaction_exceptions_map.size(), 2u);
  EXPECT_EQ(Classes(m.Transaction_exceptions_map.at("A")), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(Classes(m.Transaction_exceptions_map.at("C")), (std::vector<std::string>{"Y", "Z"}));
  EXPECT_EQ(m.Trace_id_list->Size(), 2u);
  EXPECT_TRUE(m.Trace_id_list->Exists("A"));
  EXPECT_TRUE(m.Trace_id_list->Exists("C"));
  EXPECT_EQ(m.Exception_class_list->Size(), 3u);
}

TEST(ExceptionMetricsTest, WrittenWithoutAnEmptyStackTrace) {
  ExceptionInfo with = Info("X");
  with.Stacktrace.push_back(utiljson::Any("f:1"));
  // The same record is written without and with a frame, so the "st" key is the one difference
  // between the two objects.
  const auto text = utiljson::Marshal(utiljson::List<ExceptionInfo>({Info("X"), with}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"err_clz":"X","level":"error","time":1700000000000,"str":"failed"},)"
                   R"({"err_clz":"X","level":"error","time":1700000000000,"str":"failed","st":["f:1"]}])");
}

}  // namespace
}  // namespace exceptions
