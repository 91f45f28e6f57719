#include "internal/apm/communication/request/arhdata.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/utilstd/unicode.h"

namespace request {

namespace {

using instancemetrics::InstanceMetrics;
using utiljson::Writer;

constexpr int64_t kNoMinimum = std::numeric_limits<int64_t>::max();
constexpr int64_t kNoMaximum = std::numeric_limits<int64_t>::min();

// A minimum or maximum as written: 0 while it holds no value yet.
int64_t Minimum(int64_t v) { return v == kNoMinimum ? 0 : v; }
int64_t Maximum(int64_t v) { return v == kNoMaximum ? 0 : v; }

// Integer sums wrap around instead of overflowing.
void Add(int64_t& sum, int64_t v) {
  sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(v));
}

template <std::size_t N>
void AddAll(std::array<int64_t, N>& sums, const std::array<int64_t, N>& values) {
  for (std::size_t i = 0; i < N; ++i) Add(sums[i], values[i]);
}

template <std::size_t N>
void WriteInts(Writer& w, const std::array<int64_t, N>& values) {
  w.BeginList();
  for (int64_t v : values) w.Int(v);
  w.EndList();
}

// The names of the snapshot in ascending byte order. They point into the
// snapshot's name set, which nobody changes while the body is formed.
using Names = std::vector<const std::string*>;

Names SortedNames(const InstanceMetrics& snapshot) {
  Names names;
  names.reserve(snapshot.Transaction_name_list->Size());
  snapshot.Transaction_name_list->ForEach([&names](const std::string& name) { names.push_back(&name); });
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  return names;
}

// Map entries in ascending order of their keys.
template <class Map>
std::vector<const typename Map::value_type*> SortedEntries(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// Name to count as an object with its keys in ascending byte order.
void WriteLogCounts(Writer& w, const std::unordered_map<std::string, int64_t>& counts) {
  w.BeginObject();
  for (const auto* entry : SortedEntries(counts)) w.Key(entry->first).Int(entry->second);
  w.EndObject();
}

void AddLogCounts(std::unordered_map<std::string, int64_t>& sums,
                  const std::unordered_map<std::string, int64_t>& counts) {
  for (const auto& [name, count] : counts) Add(sums[name], count);
}

// Status code to count, the codes as decimal text in ascending byte order.
void WriteCodeCounts(Writer& w, const std::unordered_map<int64_t, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> entries;
  entries.reserve(counts.size());
  for (const auto& [code, count] : counts) entries.emplace_back(std::to_string(code), count);
  std::sort(entries.begin(), entries.end());
  w.BeginObject();
  for (const auto& [code, count] : entries) w.Key(code).Int(count);
  w.EndObject();
}

// ---- components ----

using component::ComponentMetricKey;
using component::ComponentMetricValue;
using component::OverallComponentMap;

bool KeyLess(const ComponentMetricKey& a, const ComponentMetricKey& b) {
  return std::tie(a.Componentname, a.Hostname, a.Ip, a.Port, a.Isexternal) <
         std::tie(b.Componentname, b.Hostname, b.Ip, b.Port, b.Isexternal);
}

void WriteComponent(Writer& w, const ComponentMetricKey& k, const ComponentMetricValue& v) {
  const bool host = !k.Hostname.empty();
  const bool ip = !host && !k.Ip.empty();
  w.BeginObject();
  w.Key("ct").Int(v.Componentcount);
  w.Key("error").Int(v.Errorcount);
  if (host) w.Key("host").String(k.Hostname);
  if (ip) w.Key("ip").String(k.Ip);
  w.Key("isExt").Int(k.Isexternal);
  w.Key("name").String(k.Componentname);
  if (host || ip) w.Key("port").Int(k.Port);
  w.Key("rt").Int(v.Responsetime);
  w.EndObject();
}

// The component objects of a map, in key order; null when it is empty.
void WriteComponents(Writer& w, const OverallComponentMap& components) {
  if (components.empty()) {
    w.Null();
    return;
  }
  std::vector<const OverallComponentMap::value_type*> entries;
  entries.reserve(components.size());
  for (const auto& entry : components) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return KeyLess(a->first, b->first); });
  w.BeginList();
  for (const auto* entry : entries) WriteComponent(w, entry->first, entry->second);
  w.EndList();
}

void AddComponents(OverallComponentMap& sums, const OverallComponentMap& components) {
  for (const auto& [key, value] : components) {
    ComponentMetricValue& sum = sums[key];
    Add(sum.Componentcount, value.Componentcount);
    Add(sum.Responsetime, value.Responsetime);
    Add(sum.Errorcount, value.Errorcount);
  }
}

// The name's component record, or null when it has none.
const OverallComponentMap* ComponentsOf(const InstanceMetrics& snapshot, const std::string& name) {
  auto it = snapshot.Component_metrics_map.find(name);
  return it == snapshot.Component_metrics_map.end() ? nullptr : &it->second.Overall_component_map;
}

// ---- web transactions ----

constexpr std::string_view kInstanceWide = "";

struct ApdexFigures {
  std::array<int64_t, 4> times{};   // total, minimum, maximum, count
  double score = 0;
  std::array<int64_t, 4> ratings{};  // satisfied, tolerating, frustrated, errors
  std::array<int64_t, 4> bytes_in{};
  std::array<int64_t, 4> bytes_out{};
  int64_t cputime = 0;
  int64_t error_rt = 0;

  ApdexFigures() = default;
  explicit ApdexFigures(const apdex::ApdexMetrics& m)
      : times{m.Total_responsetime, Minimum(m.Minimum_responsetime), Maximum(m.Maximum_responsetime),
              m.Transaction_count},
        score(m.Apdex_score),
        ratings{m.Satisfied, m.Tolerating, m.Frustrated, m.Error_transaction_count},
        bytes_in{m.Total_bytesin, Minimum(m.Minimum_bytesin), Maximum(m.Maximum_bytesin), m.Total_bytesin_count},
        bytes_out{m.Total_bytesout, Minimum(m.Minimum_bytesout), Maximum(m.Maximum_bytesout),
                  m.Total_bytesout_count},
        cputime(m.Total_cputime),
        error_rt(m.Error_responsetime) {}

  void Add(const ApdexFigures& o) {
    AddAll(times, o.times);
    score += o.score;
    AddAll(ratings, o.ratings);
    AddAll(bytes_in, o.bytes_in);
    AddAll(bytes_out, o.bytes_out);
    request::Add(cputime, o.cputime);
    request::Add(error_rt, o.error_rt);
  }

  // The apdex array, then the detail object up to its "components".
  void WriteUpToComponents(Writer& w) const {
    w.BeginList();
    for (int64_t v : times) w.Int(v);
    w.Double(score);
    for (int64_t v : ratings) w.Int(v);
    w.EndList();
    w.BeginObject();
    w.Key("bytes_in");
    WriteInts(w, bytes_in);
    w.Key("bytes_out");
    WriteInts(w, bytes_out);
  }
};

// The detail members after "components".
void WriteApdexDetailRest(Writer& w, const ApdexFigures& f, const std::unordered_map<int64_t, int64_t>& codes,
                          const std::unordered_map<std::string, int64_t>& logs) {
  w.Key("cputime").Int(f.cputime);
  w.Key("error_rt").Int(f.error_rt);
  w.Key("httpcode");
  WriteCodeCounts(w, codes);
  w.Key("logmetric");
  WriteLogCounts(w, logs);
  w.EndObject();
}

// ---- background transactions ----

struct BckgrndFigures {
  std::array<int64_t, 5> values{};  // total, minimum, maximum, count, errors
  int64_t cputime = 0;
  int64_t error_rt = 0;

  BckgrndFigures() = default;
  explicit BckgrndFigures(const bckgrnd::BckgrndMetrics& m)
      : values{m.Total_responsetime, Minimum(m.Minimum_responsetime), Maximum(m.Maximum_responsetime),
               m.Transaction_count, m.Error_transaction_count},
        cputime(m.Total_cputime),
        error_rt(m.Error_responsetime) {}

  void Add(const BckgrndFigures& o) {
    AddAll(values, o.values);
    request::Add(cputime, o.cputime);
    request::Add(error_rt, o.error_rt);
  }
};

// The background array and detail object; without components (null) the
// detail has no "components" member.
void WriteBckgrndPayload(Writer& w, const BckgrndFigures& f, const OverallComponentMap* components,
                         const std::unordered_map<std::string, int64_t>& logs) {
  w.BeginList();
  WriteInts(w, f.values);
  w.BeginObject();
  if (components != nullptr) {
    w.Key("components");
    WriteComponents(w, *components);
  }
  w.Key("cputime").Int(f.cputime);
  w.Key("error_rt").Int(f.error_rt);
  w.Key("logmetric");
  WriteLogCounts(w, logs);
  w.EndObject();
  w.EndList();
}

// ---- databases ----

using DatabaseFigures = std::array<int64_t, 5>;  // total, minimum, maximum, calls, errors

DatabaseFigures Figures(const database::DatabaseMetricValue& v) {
  return {v.Total_responsetime, Minimum(v.Minimum_responsetime), Maximum(v.Maximum_responsetime), v.Callcount,
          v.Errorcount};
}

std::string DatabaseName(std::string_view middle) {
  std::string name;
  name.reserve(middle.size() + 12);
  name.append("db/").append(middle).append("/dummy-db");
  return name;
}

void WriteDatabaseEntry(ArhEntries& entries, std::string_view ns, std::string_view name,
                        const DatabaseFigures& figures) {
  WriteInts(entries.BeginEntry(ns, name), figures);
  entries.EndEntry();
}

void ApdexSection(ArhEntries& entries, const InstanceMetrics& snapshot, const Names& names) {
  ApdexFigures sums;
  std::unordered_map<int64_t, int64_t> codes;
  std::unordered_map<std::string, int64_t> logs;
  OverallComponentMap components;
  bool any = false;
  for (const std::string* name_in_set : names) {
    const std::string& name = *name_in_set;
    auto it = snapshot.Apdex_metrics_map.find(name);
    if (it == snapshot.Apdex_metrics_map.end()) continue;
    const apdex::ApdexMetrics& m = it->second;
    const ApdexFigures figures(m);
    const OverallComponentMap* own = ComponentsOf(snapshot, name);

    Writer& w = entries.BeginEntry(name, "apdex");
    w.BeginList();
    figures.WriteUpToComponents(w);
    if (own != nullptr) {
      w.Key("components");
      WriteComponents(w, *own);
    }
    WriteApdexDetailRest(w, figures, m.Http_code, m.Log_metrics);
    w.EndList();
    entries.EndEntry();

    any = true;
    sums.Add(figures);
    for (const auto& [code, count] : m.Http_code) Add(codes[code], count);
    AddLogCounts(logs, m.Log_metrics);
    if (own != nullptr) AddComponents(components, *own);
  }
  if (!any) return;
  Writer& w = entries.BeginEntry(kInstanceWide, "apdex");
  w.BeginList();
  sums.WriteUpToComponents(w);
  w.Key("components");
  WriteComponents(w, components);
  WriteApdexDetailRest(w, sums, codes, logs);
  w.EndList();
  entries.EndEntry();
}

void BckgrndSection(ArhEntries& entries, const InstanceMetrics& snapshot, const Names& names) {
  BckgrndFigures sums;
  std::unordered_map<std::string, int64_t> logs;
  OverallComponentMap components;
  bool any = false;
  for (const std::string* name_in_set : names) {
    const std::string& name = *name_in_set;
    auto it = snapshot.Bckgrnd_metrics_map.find(name);
    if (it == snapshot.Bckgrnd_metrics_map.end()) continue;
    const bckgrnd::BckgrndMetrics& m = it->second;
    const BckgrndFigures figures(m);
    const OverallComponentMap* own = ComponentsOf(snapshot, name);

    WriteBckgrndPayload(entries.BeginEntry(name, "bckgrnd"), figures, own, m.Log_metrics);
    entries.EndEntry();

    any = true;
    sums.Add(figures);
    AddLogCounts(logs, m.Log_metrics);
    if (own != nullptr) AddComponents(components, *own);
  }
  if (!any) return;
  WriteBckgrndPayload(entries.BeginEntry(kInstanceWide, "bckgrnd"), sums, &components, logs);
  entries.EndEntry();
}

void DatabaseSection(ArhEntries& entries, const InstanceMetrics& snapshot, const Names& names) {
  std::unordered_map<std::string, DatabaseFigures> per_key;
  for (const std::string* name_in_set : names) {
    const std::string& name = *name_in_set;
    auto it = snapshot.Database_metrics_map.find(name);
    if (it == snapshot.Database_metrics_map.end()) continue;
    for (const auto* entry : SortedEntries(it->second.Transaction_database_map)) {
      const DatabaseFigures figures = Figures(entry->second);
      WriteDatabaseEntry(entries, name, DatabaseName(entry->first), figures);
      AddAll(per_key[entry->first], figures);
    }
  }
  if (per_key.empty()) return;

  std::unordered_map<std::string, DatabaseFigures> per_operation;
  DatabaseFigures all{};
  for (const auto* entry : SortedEntries(per_key)) {
    WriteDatabaseEntry(entries, kInstanceWide, DatabaseName(entry->first), entry->second);
    const std::string_view key = entry->first;
    const std::string operation = utilstd::ToLower(key.substr(0, key.find('/')));
    AddAll(per_operation[operation], entry->second);
    AddAll(all, entry->second);
  }
  for (const auto* entry : SortedEntries(per_operation)) {
    WriteDatabaseEntry(entries, kInstanceWide, DatabaseName(entry->first + "/all"), entry->second);
  }
  WriteDatabaseEntry(entries, kInstanceWide, "db/all/all/dummy-db", all);
}

}  // namespace

Writer& ArhEntries::BeginEntry(std::string_view ns, std::string_view name) {
  if (count_++ == 0) w_.BeginList();
  w_.BeginList();
  w_.BeginObject().Key("ns").String(ns).Key("name").String(name).EndObject();
  return w_;
}

void ArhEntries::Close() {
  if (count_ == 0) {
    w_.Null();
  } else {
    w_.EndList();
  }
}

void FormAPMDataApdex(ArhEntries& entries, const InstanceMetrics& snapshot) {
  ApdexSection(entries, snapshot, SortedNames(snapshot));
}

void FormAPMDataBckgrnd(ArhEntries& entries, const InstanceMetrics& snapshot) {
  BckgrndSection(entries, snapshot, SortedNames(snapshot));
}

void FormAPMDataDatabase(ArhEntries& entries, const InstanceMetrics& snapshot) {
  DatabaseSection(entries, snapshot, SortedNames(snapshot));
}

void FormAPMDataAppparametersum(ArhEntries& entries, const InstanceMetrics& snapshot) {
  if (snapshot.Appparametersum_metrics.empty()) return;
  Writer& w = entries.BeginEntry("appparam", "sum");
  w.BeginList().BeginList().BeginObject();
  for (const auto* entry : SortedEntries(snapshot.Appparametersum_metrics)) {
    w.Key(entry->first).Double(entry->second.Total);
  }
  w.EndObject().EndList().EndList();
  entries.EndEntry();
}

void FormAPMDataAppparameteraverage(ArhEntries& entries, const InstanceMetrics& snapshot) {
  if (snapshot.Appparameteraverage_metrics.empty()) return;
  Writer& w = entries.BeginEntry("appparam", "average");
  w.BeginList().BeginList().BeginObject();
  for (const auto* entry : SortedEntries(snapshot.Appparameteraverage_metrics)) {
    const appparameters::AverageMetricsValue& v = entry->second;
    w.Key(entry->first).BeginList().Double(v.Total).Double(v.Minimum).Double(v.Maximum).Int(v.Count).EndList();
  }
  w.EndObject().EndList().EndList();
  entries.EndEntry();
}

utilerror::Result<std::string> FormArhDataJson(int64_t now_ms, const InstanceMetrics& snapshot) {
  std::string body;
  // Room for the usual size (a web entry with a few components takes about
  // 700 bytes), so the body is not copied while it grows.
  body.reserve(4096 + 1024 * snapshot.Transaction_name_list->Size());
  Writer w(body);
  w.BeginList().Int(snapshot.Last_send_time).Int(now_ms);
  ArhEntries entries(w);
  const Names names = SortedNames(snapshot);
  ApdexSection(entries, snapshot, names);
  BckgrndSection(entries, snapshot, names);
  DatabaseSection(entries, snapshot, names);
  FormAPMDataAppparametersum(entries, snapshot);
  FormAPMDataAppparameteraverage(entries, snapshot);
  entries.Close();
  w.EndList();
  if (w.error()) return w.error();
  return body;
}

}  // namespace request
