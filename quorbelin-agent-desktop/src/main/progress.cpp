/*
 * Builds the JSON text of "runtime-update-progress" events and emits them through the AppHandle.
 * Status messages and download reports both pass through serialize_update_progress. Download
 * reports turn byte counts into whole percentages and are sent only when the percentage differs
 * from the last one sent, tracked in an atomic the caller owns.
 */
#include "main/progress.hpp"

#include <limits>

#include "common/message.hpp"
#include "main/app_handle.hpp"

namespace qb::desktop {

// Fields come in a fixed order and an absent value becomes null; message "x" with percent 42 gives
// {"message":"x","percent":42,"received":null,"total":null}.
std::string serialize_update_progress(const UpdateProgress& p) {
  std::string out = "{\"message\":";
  append_json_string(out, p.message);
  out += ",\"percent\":" + (p.percent ? std::to_string(*p.percent) : std::string("null"));
  out += ",\"received\":" + (p.received ? std::to_string(*p.received) : std::string("null"));
  out += ",\"total\":" + (p.total ? std::to_string(*p.total) : std::string("null"));
  return out + "}";
}

Status emit_update_progress(AppHandle& app, const UpdateProgress& p) {
  return app.emit(kUpdateProgressEvent, serialize_update_progress(p));
}

// The emit's Status is dropped, so a failed status event goes unnoticed by the caller.
void emit_status_message(AppHandle& app, std::string_view key, std::optional<unsigned> percent) {
  (void)emit_update_progress(app, {message_error(key), percent, std::nullopt, std::nullopt});
}

// Example: 50 received of 200 gives 5000 / 200 = 25; received above total is capped at 100; a
// product that would overflow is held at the largest value before dividing.
std::optional<unsigned> download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return std::nullopt;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(received, std::uint64_t{100}, &product))
    product = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t q = product / *total;
  return static_cast<unsigned>(q > 100 ? 100 : q);
}

void emit_download_progress(AppHandle& app, std::atomic<std::uint8_t>& last_sent, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
  auto percent = download_percent(received, total);
  if (!percent) return;
  auto value = static_cast<std::uint8_t>(*percent);
  // exchange stores the new value and returns the old one in one step, so of two threads reporting
  // the same percentage only one sends; if last_sent starts at 0, a first 0% report sends nothing.
  if (last_sent.exchange(value) == value) return;
  (void)emit_update_progress(app, {message_error("agent.update.progress.downloading"), *percent, received, total});
}

}  // namespace qb::desktop
