// Progress events: long update operations tell every window how far they have come through the
// event "runtime-update-progress". A download sends an event only when its whole percentage
// changes, so however small its chunks are it sends at most 100 of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::desktop {

class AppHandle;

inline constexpr std::string_view kUpdateProgressEvent = "runtime-update-progress";

struct UpdateProgress {
  std::string message;  // a message string
  std::optional<unsigned> percent;
  std::optional<std::uint64_t> received, total;
};
std::string serialize_update_progress(const UpdateProgress& p);

Status emit_update_progress(AppHandle& app, const UpdateProgress& p);
void emit_status_message(AppHandle& app, std::string_view key, std::optional<unsigned> percent);
// The percentage a report stands for: received x 100 (saturating) / total, at most 100;
// nothing when the total is absent or 0.
std::optional<unsigned> download_percent(std::uint64_t received, std::optional<std::uint64_t> total);
void emit_download_progress(AppHandle& app, std::atomic<std::uint8_t>& last_sent, std::uint64_t received,
                            std::optional<std::uint64_t> total);

}  // namespace qb::desktop
