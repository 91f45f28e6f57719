// The "status" command of the service program: asks the health endpoint of
// the installation it belongs to and prints a short summary.
//
// The endpoint is found as the service finds it: "service.health.port" of
// <installation root>/conf/configuration.json (kDefaultHealthPort when the
// key is absent; 0 means the endpoint is off) on the agent ports' address
// (a wildcard address is asked on loopback).
//
// Exit status: kStatusOk when the service answers and its last collector
// request succeeded (or none was made yet), kStatusSendFailing when it
// answers and that request failed, kStatusNoAnswer when it does not answer
// (or its configuration cannot be read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/exporter/configuration/configuration.h"
#include "pkg/utilerror/error.h"
#include "pkg/utilhttp/http.h"

namespace health {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusSendFailing = 1;
inline constexpr int kStatusNoAnswer = 3;
// How long the command waits for the answer, in seconds.
inline constexpr int64_t kStatusRequestTimeoutSeconds = 5;

// The endpoint's port from the record: the key's value, or the default when absent.
int64_t HealthPort(const configuration::ExporterConfiguration& record);

// "http://<address>:<port>/status" for the record; an error when the
// endpoint is turned off.
utilerror::Result<std::string> StatusUrl(const configuration::ExporterConfiguration& record);

struct StatusReport {
  int exit_status = kStatusNoAnswer;
  std::string text;  // what is printed, line by line
};

// The summary of one "/status" answer; kStatusNoAnswer when it is no such answer.
StatusReport Summarize(std::string_view status_json);

// Reads the configuration under `installation_root`, asks the endpoint with
// `sender` and returns what to print and the exit status.
StatusReport RunStatusCommand(const std::string& installation_root, utilhttp::Sender& sender);

}  // namespace health
