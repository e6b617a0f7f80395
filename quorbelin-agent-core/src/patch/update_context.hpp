// What the update commands need of the rest of the agent, as one value: the instance and
// network managers, the update endpoints (built afresh for each command; they hold secrets in
// the clear and are never logged) and the callbacks through which the desktop shell sends
// progress events and closes Runtime windows. The core never sees a window or a page; tests
// record the callbacks instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "manager/runtime_instance_manager.hpp"
#include "network/network_manager.hpp"
#include "updates/download.hpp"
#include "updates/update_client.hpp"
#include "updates/update_endpoints.hpp"

namespace qb {

struct UpdateContext {
  RuntimeInstanceManager& manager;
  const NetworkManager& network;
  UpdateEndpoints endpoints;
  // A status message (message key, percent or none) as the event runtime-update-progress.
  std::function<void(std::string_view key, std::optional<unsigned> percent)> status;
  // The download progress of the command; its last-sent percentage starts at 0 per command.
  DownloadProgress download_progress;
  // Closes the Runtime window of an instance, if one is open.
  std::function<void(const std::string& instance_id)> close_window;
  // Retry waits of downloads and the summary query's limits (tests shorten them).
  DownloadOptions download_options;
  SummaryQueryOptions summary_options;

  void send_status(std::string_view key, std::optional<unsigned> percent) const {
    if (status) status(key, percent);
  }
};

}  // namespace qb
