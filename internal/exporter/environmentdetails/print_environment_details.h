// Writes the environment block to a log, each line at INFO:
//   ************** Environment details **************
//   installpath=<install path>
//   operatingsystem=<operating system>
//   systemarchitecture=<architecture>
//   platform=<cloud kind>          (only on a cloud instance)
//   *************************************************
#pragma once

#include "internal/exporter/environmentdetails/environment_details.h"
#include "pkg/utillogger/logger.h"

namespace environmentdetails {

void PrintEnvironmentDetails(const EnvironmentDetails& details, utillogger::Log& log);

}  // namespace environmentdetails
