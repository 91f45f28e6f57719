#include "tools/collector-stub/file_server.h"

#include <system_error>
#include <vector>

#include "tools/collector-stub/http_message.h"

namespace collectorstub {
namespace {

namespace fs = std::filesystem;

// Splits a decoded URL path into its non-empty segments; nullopt when a
// segment could step out of the folder or is not a plain name.
std::optional<std::vector<std::string>> Segments(std::string_view decoded) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    const std::string_view segment = decoded.substr(start, slash - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    start = slash + 1;
  }
  return segments;
}

std::optional<fs::path> Check(const fs::path& root_real, const fs::path& candidate) {
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec) || ec) return std::nullopt;
  const fs::path real = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // The real location must lie below the real folder.
  auto r = root_real.begin();
  auto c = real.begin();
  for (; r != root_real.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return std::nullopt;
  }
  return real;
}

}  // namespace

std::optional<fs::path> ResolveFile(const fs::path& root, std::string_view url_path) {
  if (root.empty()) return std::nullopt;
  const std::string decoded = PercentDecode(url_path);
  if (decoded.find('\\') != std::string::npos || decoded.find('\0') != std::string::npos) return std::nullopt;
  const auto segments = Segments(decoded);
  if (!segments || segments->empty()) return std::nullopt;
  std::error_code ec;
  const fs::path root_real = fs::canonical(root, ec);
  if (ec) return std::nullopt;

  fs::path exact = root_real;
  for (const std::string& s : *segments) exact /= s;
  if (auto found = Check(root_real, exact)) return found;

  if (segments->size() > 1 && segments->front() == "download") {
    fs::path rest = root_real;
    for (size_t i = 1; i < segments->size(); ++i) rest /= (*segments)[i];
    if (auto found = Check(root_real, rest)) return found;
  }
  return Check(root_real, root_real / segments->back());
}

std::string ContentTypeFor(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".txt" || ext == ".sha256") return "text/plain; charset=utf-8";
  if (ext == ".html") return "text/html; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace collectorstub
