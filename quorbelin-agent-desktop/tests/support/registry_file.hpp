// A registry file written straight into a data folder, for end-to-end tests that start the
// program with instances it already knows.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../../quorbelin-agent-core/tests/supervision_fixture.hpp"

namespace qb::desktop::testing {

// A registry of stopped instances QB-1, QB-2, ... on ports this test program has claimed.
inline void write_registry(const std::filesystem::path& data, const std::filesystem::path& files, std::size_t count) {
  using nlohmann::json;
  auto ports = qb::testing::free_instance_ports(count);
  ASSERT_EQ(ports.size(), count);
  json instances = json::array();
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = "QB-" + std::to_string(i + 1);
    instances.push_back({{"instance_id", id}, {"display_name", id}, {"port", ports[i]},
                         {"data_dir", (data / id).string()}, {"cache_dir", (data / id / "cache").string()},
                         {"files_dir", (files / id).string()}, {"desired_running", false},
                         {"selected_files_dir", nullptr}, {"selected_files_dir_synced", false}});
  }
  std::filesystem::create_directories(data);
  std::ofstream(data / "runtime-instances.json") << json({{"active_instance_id", "QB-1"}, {"instances", instances}}).dump(2);
}

}  // namespace qb::desktop::testing
