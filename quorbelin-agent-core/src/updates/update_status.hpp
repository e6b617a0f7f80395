// The update status that the main window asks for: the installed version, the offer with its
// release notes, whether the agent can install it itself, how large the download is, and
// whether a browser download exists. Also the writer of the installed Runtime's version record,
// the answer of the version command and of the patch commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/result.hpp"
#include "instances/runtime_version.hpp"
#include "updates/update_client.hpp"
#include "updates/update_offer.hpp"

namespace qb {

struct UpdateStatus {
  std::string kind;  // "current", "patch", "full" or "notice"
  std::string current_version;
  std::string display_version;
  std::string release_notes;
  bool force_update = false;
  std::string notice;
  bool installable = false;
  std::optional<std::uint64_t> download_size;
  bool manual_download = false;
};
const json::Record<UpdateStatus>& json_record(const UpdateStatus*);

// A status with the given values, `notice` empty, `installable` and `manual_download` false
// and no download size.
UpdateStatus new_update_status(std::string_view kind, const RuntimeVersionRecord& installed,
                               std::string_view display_version, std::string_view release_notes,
                               bool force_update);

// The status for an offer and the installed version record.
UpdateStatus update_status_for_offer(const UpdateOffer& offer, const RuntimeVersionRecord& installed);

// Compact JSON, members in the order of UpdateStatus.
std::string serialize_update_status(const UpdateStatus& status);

// {"base_version":..,"patch_version":..,"display_version":..}, compact.
std::string serialize_runtime_version(const RuntimeVersionRecord& record);

// The command body: a fresh offer for the Runtime under runtime_root, answered as the compact
// status JSON; fails with the message string of check_for_updates (agent.update.checkFailed).
// Takes no lock.
Task<Result<std::string>> check_runtime_update_status(UpdateEndpoints endpoints,
                                                      std::filesystem::path runtime_root,
                                                      SummaryQueryOptions options = {});

}  // namespace qb
