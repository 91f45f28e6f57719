// CountingSender: an HTTP sender that passes every request to another and
// counts it in Counters (by the path it posts to): made, failed, body bytes,
// when it last succeeded or failed and why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "cmd/service/health/counters.h"
#include "pkg/utilhttp/http.h"

namespace health {

class CountingSender : public utilhttp::Sender {
 public:
  CountingSender(std::shared_ptr<utilhttp::Sender> inner, Counters& counters, std::function<int64_t()> now_ms);
  utilhttp::Response Send(const utilhttp::Request& request) override;

 private:
  std::shared_ptr<utilhttp::Sender> inner_;
  Counters& counters_;
  std::function<int64_t()> now_ms_;
};

}  // namespace health
