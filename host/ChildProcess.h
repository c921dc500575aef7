// Runs another program to its end and keeps what it wrote: the host's way to ask a Python
// installation about itself without starting Python in the host's own process.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  bool started = false;
  std::string start_error;  // why the program could not be started
  bool timed_out = false;   // stopped after the time allowed
  int exit_code = -1;       // -1 when it ended by a signal or did not start
  int signal = 0;           // the signal that ended it, if one did
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with the host's environment plus `extra_environment`
// ("NAME=value"), standard input empty, in the current folder. Stops the program and every
// process it started after `timeout_seconds`.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                     int timeout_seconds);
