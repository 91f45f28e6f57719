/*
 * Checks the text that FormArhDataJson makes of snapshots filled by hand. Web, Components and Db
 * build records, Name lists the transaction names, Body forms the text at a fixed time, and
 * Entries wraps an expected entry list in the outer array. The results are compared as text, in
 * whole or in cut-out pieces, so the expected strings also pin the order of entries and object
 * members and the spelling of numbers. A web or database record has to be stored under a name that
 * was also given to Name, or it does not reach the body.
 */
#include "internal/apm/communication/request/arhdata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace request {
namespace {

using instancemetrics::InstanceMetrics;

// Fixed, so that the second element of the body can be spelled out in expected strings.
constexpr int64_t kNow = 1700000060000;

// A failed forming is reported here and yields an empty string, so the caller's comparison fails
// too instead of reading a value that does not exist.
std::string Body(const InstanceMetrics& snapshot) {
  utilerror::Result<std::string> body = FormArhDataJson(kNow, snapshot);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : std::string();
}

// The entries of a body formed at kNow by an instance that never sent before.
std::string Entries(const std::string& entries) { return "[0," + std::to_string(kNow) + "," + entries + "]"; }

// Builds the record through UpdateApdexMetrics, one call per duration, so its totals and extremes
// are derived rather than set. Web({100, 300}) comes out as total 400, minimum 100, maximum 300
// and count 2, the first four figures of a web entry.
apdex::ApdexMetrics Web(std::initializer_list<int64_t> durations) {
  apdex::ApdexMetrics m;
  for (int64_t duration : durations) {
    apdex::ApdexData d;
    d.Response_code = 200;
    d.Transaction_tracking_request_interval = 1;
    d.Transaction_duration = duration;
    d.Apdex_threshold = 0.5;
    m.UpdateApdexMetrics(d);
  }
  return m;
}

// Listing a name is separate from storing its records; a test needs both before a per-transaction
// entry appears.
void Name(InstanceMetrics& snapshot, const std::string& name) { snapshot.Transaction_name_list->Insert(name); }

TEST(FormArhDataJsonTest, AnIntervalWithoutTransactionsSendsNullEntries) {
  InstanceMetrics snapshot;
  snapshot.Last_send_time = 1700000000000;
  EXPECT_EQ(Body(snapshot), "[1700000000000,1700000060000,null]");
  // A name without any record, and records under names not in the list, write nothing.
  Name(snapshot, "/gone");
  snapshot.Apdex_metrics_map["/unlisted"] = Web({10});
  // The subscript creates a default value for the key, so the unlisted name really has a database
  // entry that must be left out, not just an empty record.
  snapshot.Database_metrics_map["/unlisted"].Transaction_database_map["select/users"];
  EXPECT_EQ(Body(snapshot), "[1700000000000,1700000060000,null]");
}

TEST(FormArhDataJsonTest, OneWebNameIsFollowedByTheInstanceWideEntry) {
  InstanceMetrics snapshot;
  Name(snapshot, "/cart");
  snapshot.Apdex_metrics_map["/cart"] = Web({100, 300});
  const std::string figures = "[400,100,300,2,1,2,0,0,0]";
  // The text is split here because "components" sorts between "bytes_out" and "cputime": the
  // instance-wide entry has that member as null, while "/cart", without a component record, lacks
  // it.
  const std::string bytes = R"("bytes_in":[0,0,0,0],"bytes_out":[0,0,0,0],)";
  const std::string rest = R"("cputime":0,"error_rt":0,"httpcode":{},"logmetric":{}})";
  EXPECT_EQ(Body(snapshot),
            Entries("[[{\"ns\":\"/cart\",\"name\":\"apdex\"},[" + figures + ",{" + bytes + rest + "]]," +
                    "[{\"ns\":\"\",\"name\":\"apdex\"},[" + figures + ",{" + bytes + "\"components\":null," + rest +
                    "]]]"));
}

// The minimums and maximums of the instance-wide entry are sums as well, not the extremes over the
// names: 50 + 70 + 0 = 120 and 400 + 70 + 0 = 470. Status codes add up per code, 1 + 3 = 4 for
// 404, and are ordered as text, which puts "1001" before "404".
TEST(FormArhDataJsonTest, InstanceWideWebFiguresAreSumsOfTheValuesAsWritten) {
  InstanceMetrics snapshot;
  for (const char* name : {"/b", "/a", "/c"}) Name(snapshot, name);
  apdex::ApdexMetrics a = Web({50, 400});
  a.Total_bytesin = 30;
  a.Minimum_bytesin = 0;
  a.Maximum_bytesin = 30;
  a.Total_bytesin_count = 1;
  a.Error_transaction_count = 1;
  a.Error_responsetime = 9;
  a.Total_cputime = 4;
  a.Http_code = {{404, 1}, {1001, 2}};
  a.Log_metrics = {{"warning", 1}, {"Error", 2}};
  apdex::ApdexMetrics b = Web({70});
  // Replaces the score Web worked out, so that the instance-wide score of 1.25 can only be the
  // plain sum 1 + 0.25 + 0, not an average or a recomputed score.
  b.Apdex_score = 0.25;
  b.Http_code = {{404, 3}};
  b.Log_metrics = {{"warning", 5}};
  apdex::ApdexMetrics c;  // only skipped transactions: minimums and maximums hold no value
  // This count does not show up in the entry: the nine figures of "/c" are expected to be 0.
  c.Total_transaction_count = 2;
  snapshot.Apdex_metrics_map = {{"/a", a}, {"/b", b}, {"/c", c}};

  EXPECT_EQ(
      Body(snapshot),
      Entries(
          R"([[{"ns":"/a","name":"apdex"},[[450,50,400,2,1,2,0,0,1],{"bytes_in":[30,0,30,1],"bytes_out":[0,0,0,0],)"
          R"("cputime":4,"error_rt":9,"httpcode":{"1001":2,"404":1},"logmetric":{"Error":2,"warning":1}}]],)"
          R"([{"ns":"/b","name":"apdex"},[[70,70,70,1,0.25,1,0,0,0],{"bytes_in":[0,0,0,0],"bytes_out":[0,0,0,0],)"
          R"("cputime":0,"error_rt":0,"httpcode":{"404":3},"logmetric":{"warning":5}}]],)"
          R"([{"ns":"/c","name":"apdex"},[[0,0,0,0,0,0,0,0,0],{"bytes_in":[0,0,0,0],"bytes_out":[0,0,0,0],)"
          R"("cputime":0,"error_rt":0,"httpcode":{},"logmetric":{}}]],)"
          R"([{"ns":"","name":"apdex"},[[520,120,470,3,1.25,3,0,0,1],{"bytes_in":[30,0,30,1],"bytes_out":[0,0,0,0],)"
          R"("components":null,"cputime":4,"error_rt":9,"httpcode":{"1001":2,"404":4},)"
          R"("logmetric":{"Error":2,"warning":6}}]]])"));
}

// Keys are name, host, IP, port and external flag; values are count, response time and errors.
// PGSQL has an IP but no host and REDIS has both, which shows that the host is preferred and an
// empty one left out. FILE has neither, nor a port, so only its flag remains. The PGSQL error
// count stays 1 whatever the argument, so it sums differently from the calls.
component::OverallComponentMap Components(int64_t count) {
  component::OverallComponentMap m;
  m[{"PGSQL", "", "10.0.0.5", 5432, 1}] = {count, 10 * count, 1};
  m[{"REDIS", "cache1", "10.0.0.9", 6379, 1}] = {count, 2 * count, 0};
  m[{"FILE", "", "", 0, 0}] = {1, 1, 0};
  return m;
}

// With Components(1) and Components(2) the instance-wide PGSQL figures are 1 + 2 = 3 calls, 10 +
// 20 = 30 response time and 1 + 1 = 2 errors. FILE does not scale with the argument and gives 2
// calls.
TEST(FormArhDataJsonTest, ComponentsAreWrittenPerTransactionAndSummedPerKey) {
  InstanceMetrics snapshot;
  for (const char* name : {"/a", "/b", "/c", "/job"}) Name(snapshot, name);
  snapshot.Apdex_metrics_map = {{"/a", Web({1})}, {"/b", Web({1})}, {"/c", Web({1})}};
  // A default background record is enough to get "/job" an entry of its own.
  snapshot.Bckgrnd_metrics_map["/job"];
  snapshot.Component_metrics_map["/a"].Overall_component_map = Components(1);
  snapshot.Component_metrics_map["/b"].Overall_component_map = Components(2);
  snapshot.Component_metrics_map["/c"];  // a component record without components

  const std::string body = Body(snapshot);
  // Cuts from "components" up to the "cputime" member that follows it. The search runs on past the
  // end of an entry, so for one without "components" it would return a later entry's list; "/job"
  // is therefore checked another way below.
  auto components_of = [&body](const std::string& entry_start) {
    const std::size_t at = body.find(entry_start);
    EXPECT_NE(at, std::string::npos) << entry_start;
    const std::size_t from = body.find("\"components\":", at);
    const std::size_t to = body.find(",\"cputime\"", from);
    return body.substr(from, to - from);
  };
  EXPECT_EQ(components_of(R"({"ns":"/a","name":"apdex"})"),
            R"("components":[{"ct":1,"error":0,"isExt":0,"name":"FILE","rt":1},)"
            R"({"ct":1,"error":1,"ip":"10.0.0.5","isExt":1,"name":"PGSQL","port":5432,"rt":10},)"
            R"({"ct":1,"error":0,"host":"cache1","isExt":1,"name":"REDIS","port":6379,"rt":2}])");
  // An empty component record gives null, unlike no record at all, which leaves the member out.
  EXPECT_EQ(components_of(R"({"ns":"/c","name":"apdex"})"), R"("components":null)");
  EXPECT_EQ(components_of(R"({"ns":"","name":"apdex"})"),
            R"("components":[{"ct":2,"error":0,"isExt":0,"name":"FILE","rt":2},)"
            R"({"ct":3,"error":2,"ip":"10.0.0.5","isExt":1,"name":"PGSQL","port":5432,"rt":30},)"
            R"({"ct":3,"error":0,"host":"cache1","isExt":1,"name":"REDIS","port":6379,"rt":6}])");
  // Background entries sum the components of background names only.
  EXPECT_EQ(components_of(R"({"ns":"","name":"bckgrnd"})"), R"("components":null)");
  // A name without a component record has no "components" member.
  const std::size_t job = body.find(R"({"ns":"/job","name":"bckgrnd"})");
  // The piece ends where the instance-wide background entry starts, because that entry has a
  // "components" member which would otherwise be found.
  const std::string job_entry = body.substr(job, body.find(R"({"ns":"","name":"bckgrnd"})") - job);
  EXPECT_EQ(job_entry.find("components"), std::string::npos) << job_entry;
}

// The names are listed against byte order, yet "/import" has to come first. The last entry adds up
// both records, extremes included: total 600 + 40 = 640, minimum 100 + 10 = 110, maximum 300 + 10
// = 310, count 3 + 4 = 7. "/nightly" has no component record and so no "components" member.
TEST(FormArhDataJsonTest, BackgroundEntriesAndTheirSums) {
  InstanceMetrics snapshot;
  for (const char* name : {"/nightly", "/import"}) Name(snapshot, name);
  bckgrnd::BckgrndMetrics nightly;
  nightly.Transaction_count = 3;
  nightly.Error_transaction_count = 1;
  nightly.Total_responsetime = 600;
  nightly.Minimum_responsetime = 100;
  nightly.Maximum_responsetime = 300;
  nightly.Error_responsetime = 50;
  nightly.Total_cputime = 7;
  nightly.Log_metrics = {{"fatal", 1}};
  bckgrnd::BckgrndMetrics import;
  import.Transaction_count = 4;
  import.Total_responsetime = 40;
  import.Minimum_responsetime = 10;
  import.Maximum_responsetime = 10;
  snapshot.Bckgrnd_metrics_map = {{"/nightly", nightly}, {"/import", import}};
  snapshot.Component_metrics_map["/import"].Overall_component_map[{"HTTP", "api", "", 80, 1}] = {4, 8, 0};

  EXPECT_EQ(Body(snapshot),
            Entries(R"([[{"ns":"/import","name":"bckgrnd"},[[40,10,10,4,0],{"components":)"
                    R"([{"ct":4,"error":0,"host":"api","isExt":1,"name":"HTTP","port":80,"rt":8}],)"
                    R"("cputime":0,"error_rt":0,"logmetric":{}}]],)"
                    R"([{"ns":"/nightly","name":"bckgrnd"},[[600,100,300,3,1],{"cputime":7,"error_rt":50,)"
                    R"("logmetric":{"fatal":1}}]],)"
                    R"([{"ns":"","name":"bckgrnd"},[[640,110,310,7,1],{"components":)"
                    R"([{"ct":4,"error":0,"host":"api","isExt":1,"name":"HTTP","port":80,"rt":8}],)"
                    R"("cputime":7,"error_rt":50,"logmetric":{"fatal":1}}]]])"));
}

// The arguments follow the record's field order, not that of the body, which puts the durations
// first: Db(2, 0, 30, 10, 20) is written as [30,10,20,2,0].
database::DatabaseMetricValue Db(int64_t calls, int64_t errors, int64_t total, int64_t min, int64_t max) {
  return {calls, errors, total, min, max};
}

// Entries per key keep the case of the operation, while entries per operation merge "SELECT" and
// "select" in lower case. "select/all" thus has total 30 + 7 + 5 = 42, minimum 10 + 7 + 5 = 22 and
// 2 + 1 + 1 = 4 calls. The "insert/log" record holds the two limits that stand for no value yet;
// both are written as 0 and add nothing to "all/all", which equals "select/all".
TEST(FormArhDataJsonTest, DatabaseEntriesPerTransactionPerKeyPerOperationAndOverall) {
  InstanceMetrics snapshot;
  for (const char* name : {"/b", "/a"}) Name(snapshot, name);
  snapshot.Database_metrics_map["/a"].Transaction_database_map = {{"select/users", Db(2, 0, 30, 10, 20)},
                                                                  {"SELECT/orders", Db(1, 1, 5, 5, 5)}};
  snapshot.Database_metrics_map["/b"].Transaction_database_map = {
      {"select/users", Db(1, 0, 7, 7, 7)},
      {"insert/log", Db(0, 0, 0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min())}};

  EXPECT_EQ(Body(snapshot),
            Entries(R"([[{"ns":"/a","name":"db/SELECT/orders/dummy-db"},[5,5,5,1,1]],)"
                    R"([{"ns":"/a","name":"db/select/users/dummy-db"},[30,10,20,2,0]],)"
                    R"([{"ns":"/b","name":"db/insert/log/dummy-db"},[0,0,0,0,0]],)"
                    R"([{"ns":"/b","name":"db/select/users/dummy-db"},[7,7,7,1,0]],)"
                    R"([{"ns":"","name":"db/SELECT/orders/dummy-db"},[5,5,5,1,1]],)"
                    R"([{"ns":"","name":"db/insert/log/dummy-db"},[0,0,0,0,0]],)"
                    R"([{"ns":"","name":"db/select/users/dummy-db"},[37,17,27,3,0]],)"
                    R"([{"ns":"","name":"db/insert/all/dummy-db"},[0,0,0,0,0]],)"
                    R"([{"ns":"","name":"db/select/all/dummy-db"},[42,22,32,4,1]],)"
                    R"([{"ns":"","name":"db/all/all/dummy-db"},[42,22,32,4,1]]])"));
}

// Lower-casing ASCII letters alone would leave the capital Ü and split the two records into
// separate groups. Merged, their totals give 1 + 2 = 3 over two calls.
TEST(FormArhDataJsonTest, TheOperationIsLowerCasedBeyondAsciiForGrouping) {
  InstanceMetrics snapshot;
  Name(snapshot, "/a");
  snapshot.Database_metrics_map["/a"].Transaction_database_map = {{"ÜBER/t", Db(1, 0, 1, 1, 1)},
                                                                  {"über/u", Db(1, 0, 2, 2, 2)}};
  const std::string body = Body(snapshot);
  EXPECT_NE(body.find(R"([{"ns":"","name":"db/über/all/dummy-db"},[3,3,3,2,0]])"), std::string::npos) << body;
}

// These entries need no transaction name. The untouched "idle" average shows its initial minimum,
// the largest double, as it is, whereas an unset minimum in the other sections is written as 0.
TEST(FormArhDataJsonTest, ApplicationParameterSumsAndAveragesAsStored) {
  InstanceMetrics snapshot;
  snapshot.Appparametersum_metrics = {{"items", {8}}, {"amount", {2.5}}};
  snapshot.Appparameteraverage_metrics = {{"load", {11, 1, 5, 4}}, {"idle", {}}};
  EXPECT_EQ(Body(snapshot),
            Entries(R"([[{"ns":"appparam","name":"sum"},[[{"amount":2.5,"items":8}]]],)"
                    R"([{"ns":"appparam","name":"average"},[[{"idle":[0,1.7976931348623157e+308,0,0],)"
                    R"("load":[11,1,5,4]}]]]])"));

  snapshot.Appparameteraverage_metrics.clear();  // an empty average map writes no entry
  EXPECT_EQ(Body(snapshot), Entries(R"([[{"ns":"appparam","name":"sum"},[[{"amount":2.5,"items":8}]]]])"));
}

TEST(FormArhDataJsonTest, ANonFiniteValueFailsTheBody) {
  const double kInf = std::numeric_limits<double>::infinity();
  // JSON has no number notation for either infinity or for NaN, so each must fail the whole body.
  for (double value : {kInf, -kInf, std::nan("")}) {
    SCOPED_TRACE(value);
    InstanceMetrics averages;
    averages.Appparameteraverage_metrics["load"] = {value, 1, 2, 3};
    EXPECT_FALSE(FormArhDataJson(kNow, averages).ok());
    // A snapshot of its own, so that the failure can come only from the sum section.
    InstanceMetrics sums;
    sums.Appparametersum_metrics["items"] = {value};
    EXPECT_FALSE(FormArhDataJson(kNow, sums).ok());
  }
}

TEST(FormArhDataJsonTest, NamesAreEscapedAsEveryJsonText) {
  InstanceMetrics snapshot;
  Name(snapshot, "/a<b>&\"c\"");
  snapshot.Bckgrnd_metrics_map["/a<b>&\"c\""];
  const std::string body = Body(snapshot);
  EXPECT_NE(body.find(R"({"ns":"/a\u003cb\u003e\u0026\"c\"","name":"bckgrnd"})"), std::string::npos) << body;
}

}  // namespace
}  // namespace request
