// Where the update package comes from, how it is fetched and how it is
// checked.
//
// Addresses: the cloud edition downloads from the server of its key's region
// (domains.h); the on-premise edition from its own server ("apm.host",
// "apm.port", "apm.protocol.https"), whatever "apm.host" holds; with an empty
// "apm.host" it has no server and downloads nothing. Every
// package lives under <base>/fernhollow/QLMTBrightQuay/windows/amd64/ for
// both editions and every platform; only the file name differs.
//
// Downloads: one GET per file, no retry, 60 seconds at most, through the
// configured proxy and certificate setting, streamed into the target file.
// A failure is logged as WARNING "Download request was unsuccessful [...]".
//
// Verification: the SHA-256 digest of the package, read as a stream, against
// the first word of the checksum file ("<64 lower-case hex digits> <name>").
// The comparison is exact, so upper-case digits are a mismatch. The digest
// only detects a damaged download: a forged package with a matching checksum
// file passes, so TLS verification of the download server is what guards
// against forgery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/updater/context.h"
#include "pkg/utilerror/error.h"

namespace updater {

inline constexpr int64_t kDownloadTimeoutSeconds = 60;
inline constexpr std::string_view kProductFolder = "fernhollow/QLMTBrightQuay/";
inline constexpr std::string_view kPlatformFolder = "windows/amd64/";
inline constexpr std::string_view kExporterPackage = "EXPORTER";
inline constexpr std::string_view kChecksumPackage = "CHECKSUM";
inline constexpr std::string_view kChecksumSuffix = ".sha256";
// Bytes of the checksum file looked at: its two words fit well within.
inline constexpr std::size_t kChecksumFileReadLimit = 4096;

// Sets PRODUCT_INFO, PACKAGE_NAME and DOWNLOAD_PACKAGE_NAME from the account
// key (nothing when it is empty) and logs INFO "Product identified as [...]".
void SetProductInfo(UpdaterContext& ctx);

// Download base of the current edition; an "apm.host" that does not parse is
// logged at INFO and used as written.
std::string GetStaticServerHost(UpdaterContext& ctx);

// GetStaticServerHost + ["/"] + product folder + platform folder + file name.
std::string GetDownloadUrl(UpdaterContext& ctx, std::string_view file_name);

// Logs INFO "Downloading <type> package", then DownloadPackage; false
// without a request when the on-premise edition has no "apm.host".
bool StartDownload(UpdaterContext& ctx, std::string_view file_name, const std::string& target_path,
                   std::string_view package_type);

// One GET of url into target_path; true when status 200 arrived and the body
// was written whole.
bool DownloadPackage(UpdaterContext& ctx, const std::string& url, const std::string& target_path);

// No error when the package's digest equals the checksum file's first word;
// "checksum mismatch [<computed>,<expected>]" otherwise, or the error met
// opening or reading the package or opening the checksum file.
utilerror::Error VerifyChecksum(const std::string& package_path, const std::string& checksum_path);

}  // namespace updater
