/*
 * Forwards each request to the wrapped sender, then records its URL, body size and outcome through
 * RequestDone() and returns the response unchanged.
 */
#include "cmd/service/health/counting_sender.h"

#include <utility>

namespace health {

CountingSender::CountingSender(std::shared_ptr<utilhttp::Sender> inner, Counters& counters,
                               std::function<int64_t()> now_ms)
    : inner_(std::move(inner)), counters_(counters), now_ms_(std::move(now_ms)) {}

utilhttp::Response CountingSender::Send(const utilhttp::Request& request) {
  utilhttp::Response response = inner_->Send(request);
  // Url is used only when Api is empty; with neither, the request counts as "other".
  const std::string url = request.Api.empty() && request.Url ? request.Url->String() : request.Api;
  counters_.RequestDone(url, request.Body.size(), response.Err ? response.Err.Message() : std::string(), now_ms_());
  return response;
}

}  // namespace health
