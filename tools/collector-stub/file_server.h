// Maps a GET request path of the collector stub to a file below the folder
// given with --files, never to anything outside it.
//
// Candidates, first existing regular file wins:
//   1. the decoded path below the folder ("/a/b.msi" -> DIR/a/b.msi);
//   2. for "/download/..." the rest below the folder ("/download/b.msi" -> DIR/b.msi);
//   3. the path's last segment directly in the folder ("/x/y/b.msi" -> DIR/b.msi),
//      so a flat folder serves any download address.
// Paths with ".." segments, backslashes or NUL bytes are refused, and so is a
// candidate whose real location (after symbolic links) is outside the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace collectorstub {

std::optional<std::filesystem::path> ResolveFile(const std::filesystem::path& root, std::string_view url_path);

// Content type by file extension; "application/octet-stream" when unknown.
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace collectorstub
