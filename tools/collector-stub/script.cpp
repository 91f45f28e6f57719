#include "tools/collector-stub/script.h"

#include <simdjson.h>

namespace collectorstub {
namespace {

using utilerror::Error;

constexpr int64_t kMaxRepeat = 100000;
constexpr int64_t kMaxDelayMs = 3600 * 1000;

utilerror::Result<std::vector<Answer>> ParseAnswer(simdjson::dom::element element, const std::string& where) {
  simdjson::dom::object object;
  if (element.get(object) != simdjson::SUCCESS) return Error(where + ": an answer must be an object");
  Answer answer;
  int64_t repeat = 1;
  for (auto field : object) {
    const std::string_view key = field.key;
    const simdjson::dom::element value = field.value;
    if (key == "status") {
      int64_t status = 0;
      if (value.get(status) != simdjson::SUCCESS || status < 100 || status > 599) {
        return Error(where + ": \"status\" must be an integer from 100 to 599");
      }
      answer.status = static_cast<int>(status);
    } else if (key == "body") {
      std::string_view text;
      if (value.get(text) == simdjson::SUCCESS) {
        answer.body = std::string(text);
      } else {
        answer.body = simdjson::minify(value);
      }
    } else if (key == "headers") {
      simdjson::dom::object headers;
      if (value.get(headers) != simdjson::SUCCESS) return Error(where + ": \"headers\" must be an object");
      for (auto header : headers) {
        std::string_view header_value;
        if (header.value.get(header_value) != simdjson::SUCCESS) {
          return Error(where + ": header values must be strings");
        }
        const std::string_view name = header.key;
        bool clean = !name.empty();
        for (char c : name) clean = clean && c > 0x20 && c < 0x7F && c != ':';
        for (char c : header_value) clean = clean && c != '\r' && c != '\n';
        if (!clean) return Error(where + ": malformed header \"" + std::string(name) + "\"");
        answer.headers.emplace_back(std::string(name), std::string(header_value));
      }
    } else if (key == "delay_ms") {
      int64_t delay = 0;
      if (value.get(delay) != simdjson::SUCCESS || delay < 0 || delay > kMaxDelayMs) {
        return Error(where + ": \"delay_ms\" must be an integer from 0 to 3600000");
      }
      answer.delay = std::chrono::milliseconds(delay);
    } else if (key == "drop") {
      if (value.get(answer.drop) != simdjson::SUCCESS) return Error(where + ": \"drop\" must be a boolean");
    } else if (key == "truncate_body") {
      int64_t keep = 0;
      if (value.get(keep) != simdjson::SUCCESS || keep < 0) {
        return Error(where + ": \"truncate_body\" must be a whole number of bytes");
      }
      answer.truncate_body = static_cast<size_t>(keep);
    } else if (key == "repeat") {
      if (value.get(repeat) != simdjson::SUCCESS || repeat < 1 || repeat > kMaxRepeat) {
        return Error(where + ": \"repeat\" must be an integer from 1 to 100000");
      }
    } else {
      return Error(where + ": unknown member \"" + std::string(key) + "\"");
    }
  }
  return std::vector<Answer>(static_cast<size_t>(repeat), answer);
}

}  // namespace

utilerror::Result<Script> ParseScript(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string padded(json);
  if (const auto error = parser.parse(padded).get(root); error != simdjson::SUCCESS) {
    return Error(std::string("script is not JSON: ") + simdjson::error_message(error));
  }
  simdjson::dom::object top;
  if (root.get(top) != simdjson::SUCCESS) return Error("script must be a JSON object");
  Script script;
  for (auto field : top) {
    const std::string_view key = field.key;
    if (key == "merge") {
      if (field.value.get(script.merge) != simdjson::SUCCESS) return Error("\"merge\" must be a boolean");
    } else if (key == "endpoints") {
      simdjson::dom::object endpoints;
      if (field.value.get(endpoints) != simdjson::SUCCESS) return Error("\"endpoints\" must be an object");
      for (auto endpoint : endpoints) {
        const std::string path(endpoint.key);
        if (path.empty() || path.front() != '/') return Error("endpoint \"" + path + "\" must start with /");
        std::vector<Answer> answers;
        simdjson::dom::array list;
        if (endpoint.value.get(list) == simdjson::SUCCESS) {
          size_t index = 0;
          for (simdjson::dom::element item : list) {
            auto parsed = ParseAnswer(item, path + "[" + std::to_string(index++) + "]");
            if (!parsed.ok()) return parsed.error();
            answers.insert(answers.end(), parsed->begin(), parsed->end());
          }
        } else {
          auto parsed = ParseAnswer(endpoint.value, path);
          if (!parsed.ok()) return parsed.error();
          answers = std::move(*parsed);
        }
        script.endpoints[path] = std::move(answers);  // an empty list means: default answers
      }
    } else {
      return Error("unknown member \"" + std::string(key) + "\"");
    }
  }
  return script;
}

void AnswerBook::Install(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!script.merge) sequences_.clear();
  for (auto& [path, answers] : script.endpoints) {
    if (answers.empty()) {
      sequences_.erase(path);
    } else {
      sequences_[path] = Sequence{std::move(answers), 0};
    }
  }
}

void AnswerBook::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  sequences_.clear();
}

std::optional<Answer> AnswerBook::Next(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sequences_.find(path);
  if (it == sequences_.end()) return std::nullopt;
  Sequence& sequence = it->second;
  const Answer& answer = sequence.answers[sequence.next];
  if (sequence.next + 1 < sequence.answers.size()) ++sequence.next;
  return answer;
}

}  // namespace collectorstub
