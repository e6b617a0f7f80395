// A registry file written straight into a data folder, for end-to-end tests that start the
// program with instances it already knows.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/instance_ports.hpp"

namespace qb::desktop::testing {

// A registry of stopped instances QB-1, QB-2, ... on the first ports of the program's block
// (DrivenApp::ports()), as the program itself would have given them.
inline void write_registry(const std::filesystem::path& data, const std::filesystem::path& files, std::size_t count,
                           const InstancePorts& ports) {
  using nlohmann::json;
  ASSERT_LE(count, ports.size());
  json instances = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = "QB-" + std::to_string(i + 1);
    instances.push_back({{"instance_id", id}, {"display_name", id}, {"port", ports.port(i)},
                         {"data_dir", (data / id).string()}, {"cache_dir", (data / id / "cache").string()},
                         {"files_dir", (files / id).string()}, {"desired_running", false},
                         {"selected_files_dir", nullptr}, {"selected_files_dir_synced", false}});
  }
  std::filesystem::create_directories(data);
  std::ofstream(data / "runtime-instances.json") << json({{"active_instance_id", "QB-1"}, {"instances", instances}}).dump(2);
}

}  // namespace qb::desktop::testing
