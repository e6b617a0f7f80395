/*
 * Downloads, keeps and installs full-update packages. The download asks for the offer and reuses a
 * valid package already at its final name. Otherwise it clears the update folder and streams each
 * candidate in turn into one ".partial" file, which is flushed, size-checked, verified and
 * renamed; the first candidate that passes becomes the PendingFullUpdate. The install stops every
 * instance, verifies the package again and runs the opener, and restarts the formerly active
 * instances when either step fails. File system work runs on the blocking pool through
 * run_blocking.
 */
#include "full_update/full_update.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/message.hpp"
#include "full_update/package_verify.hpp"
#include "full_update/regular_file.hpp"
#include "manager/instance_listing.hpp"
#include "manager/supervision.hpp"
#include "updates/download.hpp"
#include "updates/update_offer.hpp"

extern char** environ;

namespace qb {

namespace fs = std::filesystem;

namespace {

enum class Kind { missing, regular, folder, other, unknown };
// lstat reports a link as other rather than as its target. An error other than ENOENT gives
// unknown, which the folder step neither removes nor refuses, so create_directories then decides.
Kind lstat_kind(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? Kind::missing : Kind::unknown;
  if (S_ISREG(st.st_mode)) return Kind::regular;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  return Kind::other;
}

auto key_error(std::string_view key) { return fail(message_error(key)); }

}  // namespace

std::string full_package_file_name(std::string_view version, std::string_view platform_key,
                                   std::string_view extension) {
  // Version "2.0.1", platform "darwin-x64" and extension "dmg" give
  // "Quorbelin-2.0.1-darwin-x64.dmg".
  return "Quorbelin-" + std::string(version) + "-" + std::string(platform_key) + "." + std::string(extension);
}

std::string save_error_key(const SysError& error) {
  return message_error(error.code == ENOSPC ? "agent.update.diskFull" : "agent.update.saveFailed");
}

Task<Result<PendingFullUpdate>> download_full_update_package(const UpdateContext& ctx, fs::path data_dir,
                                                             FullDownloadCheckpoint checkpoint) {
  // The checkpoint is optional; when it is empty, each at() does nothing.
  auto at = [&](std::string_view point) {
    if (checkpoint) checkpoint(point);
  };
  const UpdateEndpoints& ep = ctx.endpoints;
  ctx.send_status("agent.update.progress.downloading", 0);
  auto offer = co_await check_for_updates(ep, ctx.manager.runtime_root(), ctx.summary_options);
  if (!offer) co_return fail(offer.error());
  const UpdateOffer::Full* full = offer->full();
  if (!full) co_return key_error("agent.update.noUpdate");
  if (full->packages.empty()) co_return key_error("agent.update.fullManual");
  const std::string platform = platform_key();
  auto extension = package_extension_for_platform(platform);
  if (!extension) co_return key_error("agent.update.fullManual");

  const fs::path folder = data_dir / kUpdateFolderName;
  const fs::path final_path = folder / full_package_file_name(full->version, platform, *extension);
  // The partial file sits in the same folder as the final name, so the rename at the end stays
  // within one file system.
  const fs::path partial_path = fs::path(final_path.string() + ".partial");
  auto accept = [&](const std::string& signature) -> Result<PendingFullUpdate> {
    ctx.send_status("agent.update.progress.downloaded", 100);
    return PendingFullUpdate{final_path, full->version, platform, signature};
  };

  // A valid package already in place is kept: one hash of the file instead of a download.
  const FullPackage& first = full->packages.front();
  // Only the first package's signature and hash are checked against a file already in place; a
  // file that fails the check is removed by the folder clean-up below.
  if (co_await run_blocking([&] { return lstat_kind(final_path); }) == Kind::regular) {
    // The check is made before it is awaited: g++ 12 can destroy the argument copies of a call
    // inside a co_await expression twice.
    Task<Status> check = validate_full_package(final_path, platform, full->version, first.signature, first.hash,
                                               ep.ed25519_public_key_hex, ep.message_tag);
    auto valid = co_await std::move(check);
    if (valid) co_return accept(first.signature);
  }

  // Older packages, partial files and a package that failed its check all go.
  Kind folder_kind = co_await run_blocking([&] { return lstat_kind(folder); });
  // A folder is removed with all its contents, and errors are ignored. A regular file or other
  // entry in the folder's place is refused, because create_directories cannot make a folder over
  // it.
  if (folder_kind == Kind::folder) {
    co_await run_blocking([&] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    });
  } else if (folder_kind == Kind::regular || folder_kind == Kind::other) {
    co_return key_error("agent.update.saveFailed");
  }
  auto created = co_await run_blocking([&]() -> Result<void, SysError> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(SysError::from(ec));
    return {};
  });
  if (!created) co_return fail(save_error_key(created.error()));

  // One client serves every candidate, with the limits for a full download.
  auto client = new_update_client_builder(new_ipv6_first_flag(), ep).limits(UpdateClientLimits::full_download()).build();
  if (!client) co_return key_error("agent.update.downloadIncomplete");

  // Holds the reason the latest candidate failed and is returned when none succeeds; it starts as
  // downloadIncomplete for candidates whose download failed with an ordinary error.
  std::string last_error = message_error("agent.update.downloadIncomplete");
  auto remove_partial = [&]() -> Task<void> {
    co_await run_blocking([&] { (void)::unlink(partial_path.c_str()); });
  };
  at("full-folder-ready");
  for (const FullPackage& candidate : full->packages) {
    // Created, or emptied when a regular file is already there. A link there is not followed,
    // and a FIFO or device fails the open at once instead of blocking it. The job returns its
    // own error: errno belongs to the pool thread that made the calls.
    auto opened = co_await run_blocking([&]() -> Result<int, SysError> {
      auto fd = open_regular_file(partial_path, O_WRONLY | O_CREAT, 0666);
      // The open does not truncate, so this clears whatever an earlier candidate left in the same
      // partial file.
      if (fd && ::ftruncate(*fd, 0) != 0) {
        SysError e = SysError::last();
        ::close(*fd);
        return fail(std::move(e));
      }
      return fd;
    });
    // A failure to open ends the whole download instead of moving on to the next candidate.
    if (!opened) co_return fail(save_error_key(opened.error()));
    const int fd = *opened;
    FileSink sink(fd);
    auto done = co_await download_with_resume(*client, candidate.download_path, ep, sink, ctx.download_progress,
                                              kFullDownloadLimit, ctx.download_options);
    if (!done) {
      ::close(fd);
      // A too-large download or an ordinary download error moves on to the next candidate; only a
      // storage error stops everything, after the partial file is removed.
      if (done.error().kind == DownloadError::Kind::TooLarge) {
        last_error = message_error("agent.update.tooLarge");
      } else if (done.error().kind == DownloadError::Kind::Storage) {
        co_await remove_partial();
        co_return fail(save_error_key(done.error().storage));
      }
      continue;
    }
    auto settled = co_await run_blocking([&]() -> Result<void, SysError> {
      // Flush, then sync, then close. The first failure is kept, and a close error is reported
      // only when the earlier steps passed.
      Result<void, SysError> r = sink.flush();
      if (r) r = sink.sync();
      if (::close(fd) != 0 && r) r = fail(SysError::last());
      return r;
    });
    if (!settled) co_return fail(save_error_key(settled.error()));
    // A size of 0 in the offer means there is nothing to compare; a size of 1000 with 999 bytes
    // written rejects the candidate.
    if (candidate.size != 0 && candidate.size != sink.len()) {
      last_error = message_error("agent.update.invalidPackage");
      continue;
    }
    Task<Status> check = validate_full_package(partial_path, platform, full->version, candidate.signature,
                                               candidate.hash, ep.ed25519_public_key_hex, ep.message_tag);
    auto valid = co_await std::move(check);
    if (!valid) {
      last_error = valid.error();
      continue;
    }
    at("full-verified");
    auto renamed = co_await run_blocking([&]() -> Result<void, SysError> {
      // rename replaces the final name in one step, so a half-written package never appears under
      // it.
      if (::rename(partial_path.c_str(), final_path.c_str()) != 0) return fail(SysError::last());
      return {};
    });
    if (!renamed) co_return fail(save_error_key(renamed.error()));
    at("full-renamed");
    co_return accept(candidate.signature);
  }
  // The partial file left by the last failed candidate is removed, and that candidate's reason is
  // returned.
  co_await remove_partial();
  co_return fail(last_error);
}

Result<void> run_opener_and_wait(const std::string& program, const std::string& argument) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for program and passes on the agent's environment; it returns the
  // error number itself rather than setting errno.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail("cannot start " + program + ": " + SysError(rc).text());
  int status = 0;
  // An interrupted wait is retried; any other wait error gives up on the child.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("cannot wait for " + program + ": " + SysError::last().text());
  }
  // A child killed by a signal fails just as a non-zero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(program + " reported failure");
  return {};
}

Task<Status> install_full_update(const UpdateContext& ctx, PendingFullUpdate pending,
                                 std::function<Result<void>(const std::string& path)> opener) {
  // The ids are taken before the stop, so exactly these instances can be restarted on failure.
  std::vector<std::string> active = co_await active_instance_ids(ctx.manager);
  if (!active.empty()) {
    ctx.send_status("agent.update.progress.stopping", 100);
    for (const auto& id : active)
      if (ctx.close_window) ctx.close_window(id);
  }
  co_await stop_all_instances(ctx.manager);

  const UpdateEndpoints& ep = ctx.endpoints;
  std::string error;
  Task<Status> check = validate_full_package(pending.path, pending.platform_key, pending.version, pending.signature,
                                             std::nullopt, ep.ed25519_public_key_hex, ep.message_tag);
  auto valid = co_await std::move(check);
  if (!valid) {
    error = valid.error();
  } else {
    auto opened = co_await run_blocking([&] { return opener(pending.path.string()); });
    // On success the instances stay stopped, because the caller ends the agent.
    if (opened) co_return Status{};
    error = message_error("agent.update.fullOpenFailed");
  }
  if (!active.empty()) {
    ctx.send_status("agent.update.progress.restarting", 100);
    // Each restart result is ignored, so every instance gets its attempt and the error returned
    // stays the check or opener failure.
    for (const auto& id : active) (void)co_await start_instance(ctx.manager, ctx.network, id);
  }
  co_return fail(error);
}

}  // namespace qb
