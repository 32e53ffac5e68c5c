// zembosim: the box simulator as a program. Parses options, serves until SIGINT or SIGTERM;
// SIGUSR1 restarts the box as a power cut would.

#include <pthread.h>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.h"
#include "zembo/sim/commandLine.h"
#include "zembo/sim/simulator.h"
#include "zembo/version.h"

int main(int argc, char** argv) {
  zembo::sim::CommandLine commandLine;
  try {
    commandLine = zembo::sim::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    std::cerr << "zembosim: " << error.what() << " (see --help)" << std::endl;
    return 2;
  }
  if (commandLine.help) {
    std::cout << zembo::sim::Usage() << std::flush;
    return 0;
  }
  if (commandLine.version) {
    std::cout << "zembosim " << zembo::kVersion << std::endl;
    return 0;
  }

  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait below instead of interrupting a worker.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    zembo::sim::Simulator simulator(commandLine.options);
    simulator.Start();
    std::cout << "command-port=" << simulator.CommandPort() << '\n'
              << "config-port=" << simulator.ConfigPort() << '\n'
              << "sensor-port=" << simulator.SensorPort() << '\n'
              << "ready" << std::endl;
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1) {
      zembo::sim::LogInfo(zembo::sim::Log().sim, "signal {} received, restarting the box", signal);
      simulator.Restart();
    }
    zembo::sim::LogInfo(zembo::sim::Log().sim, "signal {} received, stopping", signal);
    simulator.Stop();
  } catch (const std::exception& error) {
    std::cerr << "zembosim: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
