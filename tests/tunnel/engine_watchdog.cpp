// wux's hidden watchdog mode as a program of its own, for the tests:
//   engine_watchdog PARENT_PID NFDS -- PROGRAM ARG...
#include <string>
#include <vector>

#include "tunnel/tunnel.hpp"

int main(int argc, char** argv) {
  return wux::tunnel::RunEngineWatchdog(std::vector<std::string>(argv + 1, argv + argc));
}
