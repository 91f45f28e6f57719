#include "tools/collector-stub/recorder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "pkg/utiljson/writer.h"
#include "pkg/utilstd/base64.h"
#include "pkg/utilstd/unicode.h"

namespace collectorstub {

std::string FormatRecordLine(const RecordedRequest& record) {
  const HttpRequest& request = *record.request;
  std::string line;
  utiljson::Writer w(line);
  w.BeginObject();
  w.Key("seq").Int(static_cast<int64_t>(record.seq));
  w.Key("time_ms").Int(record.time_ms);
  w.Key("remote").String(record.remote);
  w.Key("method").String(request.method);
  w.Key("target").String(request.target);
  w.Key("path").String(request.path);
  w.Key("query").String(request.query);
  w.Key("params").BeginObject();
  std::map<std::string, bool> seen;
  for (const auto& [name, value] : SplitQuery(request.query)) {
    const std::string key = PercentDecode(name);
    if (!seen.emplace(key, true).second) continue;
    w.Key(key).String(PercentDecode(value));
  }
  w.EndObject();
  // Headers by name in arrival order of their first occurrence.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it == headers.end()) {
      headers.emplace_back(name, value);
    } else {
      it->second += ", " + value;
    }
  }
  w.Key("headers").BeginObject();
  for (const auto& [name, value] : headers) w.Key(name).String(value);
  w.EndObject();
  if (utilstd::IsValidUtf8(request.body)) {
    w.Key("body").String(request.body);
  } else {
    w.Key("body_base64").String(utilstd::EncodeBase64(request.body));
  }
  w.Key("status").Int(record.status);
  w.EndObject();
  line.push_back('\n');
  return line;
}

Recorder::~Recorder() {
  if (file_ != nullptr) std::fclose(file_);
}

utilerror::Error Recorder::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    return utilerror::Error("cannot open record file " + path + ": " + std::strerror(errno));
  }
  return {};
}

void Recorder::Write(const RecordedRequest& record) {
  const std::string line = FormatRecordLine(record);
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace collectorstub
