// A minimal SMTP sink for the benchmark: answers every command with success,
// reads the message up to the final "." and counts it. Python sinks cannot
// keep up with the engine, so the benchmark brings its own.
#pragma once

#include <string>

namespace kovra::bench {

// Serves until killed; prints "READY" once listening. Returns on a setup error.
int RunFastSink(const std::string& address, int port);

}  // namespace kovra::bench
