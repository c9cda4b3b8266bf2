// A minimal SMTP sink for the benchmark: answers every command with success,
// reads the message up to the final "." and counts it. Python sinks cannot
// keep up with the engine, so the benchmark brings its own.
#pragma once

#include <string>

namespace kovra::bench {

// Serves until killed; prints "READY" once listening. Returns on a setup error.
// With maxConnections > 0 a connection beyond that many open at once is
// greeted "421 4.7.0 Too many connections" and closed; each connection then
// prints "CONN <connections so far> <open now> <refused so far>".
int RunFastSink(const std::string& address, int port, int maxConnections = 0);

}  // namespace kovra::bench
