// The body of the "/arh/data" request: a positional JSON array
// [previous send time, time of forming, entries], where entries lists the
// web, background, database and application-parameter sections of one
// instance's snapshot (null when none has an entry). Each entry is
// [{"ns": transaction name or "" or "appparam", "name": kind}, payload].
//
//   utilerror::Result<std::string> body = FormArhDataJson(now_ms, snapshot);
//
// Forming reads only the snapshot; it fails when a value cannot be written
// as JSON (a total that overflowed to infinity, say).
//
// Order: the per-transaction entries of a section follow the ascending byte
// order of the transaction names, database entries that of their keys, and
// the instance-wide entries come after them; component lists follow their
// keys (name, host name, IP, port, external flag). Objects that are maps
// (details, components, status codes, log names, parameters) have their
// keys in ascending byte order. A minimum or maximum still at its initial
// value (no value yet) is written as 0, and instance-wide sums add the
// values as written. Integer sums wrap around on overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/apm/outputdata/instancemetrics/instancemetrics.h"
#include "pkg/utilerror/error.h"
#include "pkg/utiljson/writer.h"

namespace request {

utilerror::Result<std::string> FormArhDataJson(int64_t now_ms, const instancemetrics::InstanceMetrics& snapshot);

// The entry list of a body being formed, written straight into the body:
// its opening bracket comes with the first entry, and Close writes the
// closing one, or null when no entry was written.
class ArhEntries {
 public:
  explicit ArhEntries(utiljson::Writer& writer) : w_(writer) {}
  ArhEntries(const ArhEntries&) = delete;
  ArhEntries& operator=(const ArhEntries&) = delete;

  // Writes the entry's opening and namespace; the caller writes the payload
  // with the returned writer, then calls EndEntry.
  utiljson::Writer& BeginEntry(std::string_view ns, std::string_view name);
  void EndEntry() { w_.EndList(); }
  std::size_t Count() const { return count_; }
  void Close();

 private:
  utiljson::Writer& w_;
  std::size_t count_ = 0;
};

// The sections, in body order; each appends its entries.
void FormAPMDataApdex(ArhEntries& entries, const instancemetrics::InstanceMetrics& snapshot);
void FormAPMDataBckgrnd(ArhEntries& entries, const instancemetrics::InstanceMetrics& snapshot);
void FormAPMDataDatabase(ArhEntries& entries, const instancemetrics::InstanceMetrics& snapshot);
void FormAPMDataAppparametersum(ArhEntries& entries, const instancemetrics::InstanceMetrics& snapshot);
void FormAPMDataAppparameteraverage(ArhEntries& entries, const instancemetrics::InstanceMetrics& snapshot);

}  // namespace request
