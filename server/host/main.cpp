/*
 * Passes every argument after the program name to the host.
 */
#include <string>
#include <vector>

#include "server/host/server_host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kovra::RunServerProgram(kovra::ParseHostOptions(args));
}
