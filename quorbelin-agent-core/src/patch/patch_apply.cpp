#include "patch/patch_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/message.hpp"
#include "common/text.hpp"
#include "manager/instance_listing.hpp"
#include "manager/live_record.hpp"
#include "manager/supervision.hpp"
#include "manager/supervision_state.hpp"
#include "patch/patch_install.hpp"
#include "patch/patch_package.hpp"
#include "updates/download.hpp"
#include "updates/update_offer.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

std::vector<OfferedPatchFile> offered_files(const UpdateOffer::Patch& patch) {
  std::vector<OfferedPatchFile> out;
  for (const auto& f : patch.files) out.push_back({f.download_path, f.hash});
  return out;
}

// What reading the chosen file gave.
struct LocalRead {
  enum class Kind { ok, read_failed, mismatch } kind = Kind::ok;
  std::string bytes;
};

// Follows links (the user chose the path), refuses anything but a regular file of at most the
// cap, and never reads more than the cap plus one byte, however the file changes meanwhile.
LocalRead read_local_patch(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {LocalRead::Kind::read_failed, {}};
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPatchPackageMaxBytes)
    return {LocalRead::Kind::mismatch, {}};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {LocalRead::Kind::read_failed, {}};
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew: one more byte than the cap is enough to know it is too large.
      if (out.size() > kPatchPackageMaxBytes) break;
      out.resize(std::min<std::size_t>(out.size() * 2, kPatchPackageMaxBytes + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {LocalRead::Kind::read_failed, {}};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return {LocalRead::Kind::ok, std::move(out)};
}

}  // namespace

Task<std::vector<fs::path>> patch_bundles_in_use(const RuntimeInstanceManager& manager) {
  SupervisionState& state = manager.supervision();
  std::vector<LiveRuntimeRecord> records;
  {
    auto guard = co_await state.live_records_lock.lock();
    for (const auto& [id, r] : state.live_records) records.push_back(clone_live_record(r));
  }
  // Each child slot is read on its own, after the map lock is gone: a launch holds its slot
  // from reading the record until the process is stored with the bundle it was handed, so a
  // launch under way is either seen here whole or reads the record the prune keeps.
  std::vector<fs::path> out;
  for (const auto& r : records) {
    auto slot = co_await r.child->lock.lock();
    if (r.child->child && r.child->child->id() && r.child->patch_bundle) out.push_back(*r.child->patch_bundle);
  }
  co_return out;
}

Task<Result<RuntimeVersionRecord>> apply_patch_and_restart(const UpdateContext& ctx, RuntimeVersionRecord record,
                                                           std::optional<fs::path> previous_bundle) {
  std::vector<std::string> active = co_await active_instance_ids(ctx.manager);
  if (!active.empty()) ctx.send_status("agent.update.progress.stopping", 100);
  std::vector<std::string> stopped;
  bool all_stopped = true, all_started = true;
  for (const auto& id : active) {
    if (ctx.close_window) ctx.close_window(id);
    auto r = co_await stop_instance(ctx.manager, id);
    if (r) stopped.push_back(id);
    else all_stopped = false;
  }
  if (!stopped.empty()) ctx.send_status("agent.update.progress.restarting", 100);
  for (const auto& id : stopped) {
    auto r = co_await start_instance(ctx.manager, ctx.network, id);
    if (!r) all_started = false;
  }
  // The bundles of processes still running stay. So does the previous bundle after a failed
  // stop: the agent no longer holds a process it failed to stop, yet that process may not have
  // ended. A later prune removes the bundle once no process is known to use it.
  std::vector<fs::path> keep = co_await patch_bundles_in_use(ctx.manager);
  if (!all_stopped && previous_bundle) keep.push_back(*previous_bundle);
  co_await prune_patch_bundles(ctx.manager.runtime_root(), keep);
  if (!all_stopped || !all_started) co_return fail(message_error("agent.update.restartManually"));
  co_return record;
}

Task<Result<RuntimeVersionRecord>> apply_runtime_update(const UpdateContext& ctx) {
  ctx.send_status("agent.update.progress.downloading", 0);
  const fs::path root = ctx.manager.runtime_root();
  auto offer = co_await check_for_updates(ctx.endpoints, root, ctx.summary_options);
  if (!offer) co_return fail(offer.error());
  const UpdateOffer::Patch* patch = offer->patch();
  if (!patch) co_return fail(message_error("agent.update.noUpdate"));

  std::optional<std::string> accepted;
  {
    auto client = new_update_client_builder(new_ipv6_first_flag(), ctx.endpoints)
                      .limits(UpdateClientLimits::patch_download())
                      .build();
    if (!client) co_return fail(message_error("agent.update.downloadIncomplete"));
    bool too_large = false;
    for (const auto& file : patch->files) {
      // A package without an expected hash could be anything the path serves: it is never
      // fetched, as a local file without one is never matched. It is a candidate not accepted,
      // like one whose bytes did not match.
      if (trim_white_space(file.hash).empty()) continue;
      MemorySink sink;
      auto done = co_await download_with_resume(*client, file.download_path, ctx.endpoints, sink,
                                                ctx.download_progress, kPatchDownloadLimit, ctx.download_options);
      if (!done) {
        if (done.error().kind == DownloadError::Kind::TooLarge) too_large = true;
        continue;
      }
      std::string bytes = sink.take();
      if (!starts_with_zip_signature(bytes) || bytes.size() > kPatchPackageMaxBytes ||
          !verify_sha256_bytes(bytes, file.hash))
        continue;
      accepted = std::move(bytes);
      break;
    }
    if (!accepted) {
      if (too_large) co_return fail(message_error("agent.update.tooLarge"));
      co_return fail(message_error("agent.update.downloadIncomplete"));
    }
  }
  auto bundle = extract_patch_bundle(*accepted, ctx.endpoints.bundle_secret);
  accepted.reset();
  if (!bundle) co_return fail(bundle.error());

  auto previous = co_await run_blocking([&] { return active_patch_bundle_name(root); });
  auto in_use = co_await patch_bundles_in_use(ctx.manager);
  auto installed = co_await install_patch(root, std::move(*bundle), patch->version, ctx.endpoints.bundle_secret,
                                          std::move(in_use));
  if (!installed) co_return fail(installed.error());
  RuntimeVersionRecord record = co_await run_blocking([&] { return installed_runtime_version(root); });
  ctx.send_status("agent.update.progress.downloading", 100);
  co_return co_await apply_patch_and_restart(ctx, std::move(record), std::move(previous));
}

Task<Result<std::optional<RuntimeVersionRecord>>> install_runtime_patch_from_file(const UpdateContext& ctx,
                                                                                  PatchFilePicker pick) {
  using Out = std::optional<RuntimeVersionRecord>;
  const fs::path root = ctx.manager.runtime_root();
  auto chosen = co_await run_blocking([&] { return pick(); });
  if (!chosen) co_return fail(message_error("agent.update.localPatchReadFailed"));
  if (!*chosen) co_return Out{};
  const fs::path path = **chosen;
  LocalRead read = co_await run_blocking([&] { return read_local_patch(path); });
  if (read.kind == LocalRead::Kind::read_failed) co_return fail(message_error("agent.update.localPatchReadFailed"));
  if (read.kind == LocalRead::Kind::mismatch) co_return fail(message_error("agent.update.localPatchMismatch"));
  ctx.send_status("agent.update.progress.installing", std::nullopt);
  if (read.bytes.size() > kPatchPackageMaxBytes) co_return fail(message_error("agent.update.localPatchMismatch"));

  auto offer = co_await check_for_updates(ctx.endpoints, root, ctx.summary_options);
  if (!offer) co_return fail(offer.error());
  const UpdateOffer::Patch* patch = offer->patch();
  if (!patch) co_return fail(message_error("agent.update.noUpdate"));
  auto bundle = match_local_patch(offered_files(*patch), read.bytes, ctx.endpoints.bundle_secret);
  read.bytes.clear();
  if (!bundle) co_return fail(bundle.error());

  auto previous = co_await run_blocking([&] { return active_patch_bundle_name(root); });
  auto in_use = co_await patch_bundles_in_use(ctx.manager);
  auto installed = co_await install_patch(root, std::move(*bundle), patch->version, ctx.endpoints.bundle_secret,
                                          std::move(in_use));
  if (!installed) co_return fail(installed.error());
  RuntimeVersionRecord record = co_await run_blocking([&] { return installed_runtime_version(root); });
  auto restarted = co_await apply_patch_and_restart(ctx, std::move(record), std::move(previous));
  if (!restarted) co_return fail(restarted.error());
  co_return Out{std::move(*restarted)};
}

}  // namespace qb
