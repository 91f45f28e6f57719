// The method record of one transaction: its spans (instrumented calls) in
// the agent's order, each with its exception records. Indexes into Span_info
// identify spans, so the order is kept as received.
//
// A transaction may carry very many spans, so members that most spans leave
// empty (query, database, tracing data, stack trace, exceptions and the
// database and child details derived from them) are Boxed: one pointer while
// empty, read with * or ->, changed with Mutable() or by assignment. The
// tracing data and the stack trace are mostly passed on unread, so they are
// TextBoxed: kept as their JSON text, their tree built when first read. The
// host, which most spans fill, is held inline behind the same interface.
//
//   if (!span.Query->empty()) Classify(*span.Query);
//   span.Childrenindex.Mutable().push_back(child);
#pragma once

#include <cstdint>
#include <string>

#include "pkg/utiljson/boxed.h"
#include "pkg/utiljson/json.h"
#include "pkg/utiljson/shortstring.h"

namespace transactiondata {

// One exception record of a span.
struct EInfo {
  utiljson::ShortString Exception_class;
  std::string File_name;
  int64_t Line_number = 0;
  std::string Level;
  int64_t Time = 0;
  std::string Message;

  static constexpr auto JsonFields() {
    using T = EInfo;
    return utiljson::Fields(utiljson::Field("err_clz", &T::Exception_class),
                            utiljson::Field("filename", &T::File_name),
                            utiljson::Field("linenumber", &T::Line_number),
                            utiljson::Field("level", &T::Level),
                            utiljson::Field("time", &T::Time),
                            utiljson::Field("str", &T::Message));
  }
};

struct SpanInfo {
  bool Isasyncroot = false;
  // Derived while processing; never on the wire. 1: host name, 2: IP
  // address, 0: no host information. Beside the flag, where it takes no room.
  int8_t Hosttype = 0;
  // 1: a call to an external component.
  int64_t Isexternal = 0;
  int64_t Isfault = 0;
  int64_t Iserror = 0;
  int64_t Componentinfoport = 0;
  // Replaced by Endtime - Starttime while processing.
  int64_t Duration = 0;
  int64_t Starttime = 0;
  int64_t Endtime = 0;
  utiljson::ShortString Function;  // most names fit inline (23 bytes)
  std::string Component;
  // Ids are short (16 hex digits) and kept inline.
  utiljson::ShortString Spanid;
  utiljson::ShortString Parentspanid;  // empty for the root span
  utiljson::Boxed<std::string> Query;
  // Most spans of a transaction call something somewhere: held inline.
  utiljson::InlineBoxed<std::string> Componentinfohost;
  utiljson::Boxed<std::string> Dbname;
  // Passed on as they came; kept as JSON text until read.
  utiljson::TextBoxed<utiljson::Map<std::string, utiljson::Any>> Distributedtracing;
  utiljson::TextBoxed<utiljson::List<utiljson::Any>> Stacktrace;
  utiljson::Boxed<utiljson::List<EInfo>> Einfo;

  // Derived while processing; never on the wire.
  int64_t Exclusivetime = 0;
  utiljson::Boxed<std::string> Dboperation;
  utiljson::Boxed<std::string> Dbtable;
  utiljson::Boxed<utiljson::List<int64_t>> Childrenindex;

  static constexpr auto JsonFields() {
    using T = SpanInfo;
    return utiljson::Fields(utiljson::Field("ar", &T::Isasyncroot),
                            utiljson::Field("ex", &T::Isexternal),
                            utiljson::Field("if", &T::Isfault),
                            utiljson::Field("ie", &T::Iserror),
                            utiljson::Field("pn", &T::Componentinfoport),
                            utiljson::Field("md", &T::Duration),
                            utiljson::Field("st", &T::Starttime),
                            utiljson::Field("et", &T::Endtime),
                            utiljson::Field("fn", &T::Function),
                            utiljson::Field("cn", &T::Component),
                            utiljson::Field("si", &T::Spanid),
                            utiljson::Field("psi", &T::Parentspanid),
                            utiljson::Field("qs", &T::Query),
                            utiljson::Field("hn", &T::Componentinfohost),
                            utiljson::Field("dn", &T::Dbname),
                            utiljson::Field("dt", &T::Distributedtracing),
                            utiljson::Field("mst", &T::Stacktrace),
                            utiljson::Field("ei", &T::Einfo));
  }
};

struct MethodInfo {
  // Derived while processing; never on the wire.
  int64_t Rootspan_index = 0;
  int64_t Method_count = 0;
  // Per-transaction counts of "warning", "fatal" and each exception class.
  utiljson::Map<std::string, int64_t> Log_metrics;

  utiljson::List<SpanInfo> Span_info;

  static constexpr auto JsonFields() {
    using T = MethodInfo;
    return utiljson::Fields(utiljson::Field("span_info", &T::Span_info));
  }
};

// Links a child span to its parent while spans are normalised.
struct Childspandetails {
  std::string Spanid;
  int64_t Duration = 0;
  int64_t Index = 0;  // into MethodInfo::Span_info
};

}  // namespace transactiondata
