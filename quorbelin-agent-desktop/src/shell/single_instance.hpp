// One agent per data folder. The first launch holds an exclusive lock on a file in the agent
// data folder and listens on a UNIX socket beside it; a later launch finds the lock taken,
// tells the first one over the socket (its working folder and arguments) and ends with exit
// status zero. A lock file rather than a session-bus name, because without a session bus the
// bus-based uniqueness silently lets every launch through.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qb::desktop::shell {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Starts accepting hand-offs; on_second_instance runs on the listener's own thread with the
  // second launch's arguments and working folder.
  virtual void listen(std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance) = 0;
};

struct HandOff {
  bool handed_over = false;                 // a first instance runs and was told
  std::unique_ptr<SingleInstance> primary;  // set when this launch is the first
};

// Takes the lock or hands this launch over to the holder of it.
Result<HandOff> claim_single_instance(const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& args);

}  // namespace qb::desktop::shell
