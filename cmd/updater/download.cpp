#include "cmd/updater/download.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "cmd/updater/domains.h"
#include "internal/exporter/configuration/edition.h"
#include "internal/exporter/configuration/server.h"
#include "pkg/utilformat/format.h"
#include "pkg/utilstd/hash.h"
#include "pkg/utilstd/os.h"
#include "pkg/utilstd/files.h"

namespace updater {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next blank-separated word of text from `at` on; `at` moves past it.
std::string NextWord(std::string_view text, std::size_t& at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  const std::size_t start = at;
  while (at < text.size() && !IsBlank(text[at])) ++at;
  return std::string(text.substr(start, at - start));
}

std::string CloudProductInfo() { return configuration::ProductNamesFor(configuration::Edition::kCloud).product_info; }

}  // namespace

void SetProductInfo(UpdaterContext& ctx) {
  const std::string& key = ctx.exporterconfiguration.License_key;
  if (key.empty()) return;
  const configuration::ProductNames names =
      configuration::ProductNamesFor(configuration::EditionForLicenseKey(key));
  ctx.PRODUCT_INFO = names.product_info;
  ctx.PACKAGE_NAME = names.package_name;
  ctx.DOWNLOAD_PACKAGE_NAME = ctx.PACKAGE_NAME + ".msi";
  ctx.log.LogMessage(utillogger::INFO, "Product identified as [%s]", ctx.PRODUCT_INFO);
}

std::string GetStaticServerHost(UpdaterContext& ctx) {
  const configuration::ExporterConfiguration& config = ctx.exporterconfiguration;
  if (ctx.PRODUCT_INFO == CloudProductInfo()) {
    return GetStaticServerDefaultDomain(config.License_key);
  }
  configuration::ServerBase base = configuration::OnPremiseServerBase(config);
  if (base.parse_error) {
    ctx.log.LogMessage(utillogger::INFO, "server.host configuration is not valid [%v]", base.parse_error);
  }
  return base.url;
}

std::string GetDownloadUrl(UpdaterContext& ctx, std::string_view file_name) {
  std::string url = GetStaticServerHost(ctx);
  if (!url.ends_with('/')) url.push_back('/');
  url.append(kProductFolder).append(kPlatformFolder).append(file_name);
  return url;
}

bool StartDownload(UpdaterContext& ctx, std::string_view file_name, const std::string& target_path,
                   std::string_view package_type) {
  ctx.log.LogMessage(utillogger::INFO, "Downloading %s package", package_type);
  if (ctx.PRODUCT_INFO != CloudProductInfo() && ctx.exporterconfiguration.Server_host.empty()) {
    // "https://" + "fernhollow/..." would send the request to a host named
    // after the product folder, wherever the network resolves that name.
    ctx.log.LogMessage(utillogger::WARNING, "Download request was unsuccessful [%v]",
                       utilerror::Error("no download server: apm.host is empty"));
    return false;
  }
  return DownloadPackage(ctx, GetDownloadUrl(ctx, file_name), target_path);
}

bool DownloadPackage(UpdaterContext& ctx, const std::string& url, const std::string& target_path) {
  utilhttp::Request request;
  request.Request_type = "GET";
  request.Time_out = kDownloadTimeoutSeconds;
  request.Api = url;
  request.Download_response = true;
  request.Download_location = target_path;
  // A configured proxy that cannot be used stops the download: never direct.
  utilerror::Error err = configuration::ApplyConnectionSettings(ctx.exporterconfiguration, request);
  if (!err) err = ctx.sender.Send(request).Err;
  if (!err) return true;
  ctx.log.LogMessage(utillogger::WARNING, "Download request was unsuccessful [%v]", err);
  ctx.log.LogMessage(utillogger::DEV, "Post request to [%s]", url);
  return false;
}

utilerror::Error VerifyChecksum(const std::string& package_path, const std::string& checksum_path) {
  utilerror::Result<utilstd::HashCode> digest = utilstd::Sha256OfFile(package_path);
  if (!digest.ok()) return digest.error();
  const std::string computed = utilstd::HashCodeToHex(*digest);

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(utilstd::OpenFile(checksum_path, "rb"), &std::fclose);
  if (!file) return utilerror::Error("open " + checksum_path + ": " + utilstd::ErrorText(errno));
  // A read failure leaves the words that were not read empty.
  std::vector<char> head(kChecksumFileReadLimit);
  const std::size_t n = std::fread(head.data(), 1, head.size(), file.get());
  const std::string_view text(head.data(), n);
  std::size_t at = 0;
  const std::string expected = NextWord(text, at);
  const std::string file_name = NextWord(text, at);  // read and not used
  (void)file_name;

  if (computed == expected) return {};
  return utilerror::Error(utilformat::Sprintf("checksum mismatch [%s,%s]", computed, expected));
}

}  // namespace updater
