#include "patch/patch_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/message.hpp"
#include "common/sys_error.hpp"
#include "instances/runtime_version.hpp"
#include "patch/patch_package.hpp"
#include "paths/atomic_write.hpp"
#include "paths/stored_file.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordName = "version.json";
constexpr std::string_view kLegacyBundleName = "f.bundle";

std::uint64_t nanos_since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t seconds_since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

auto save_failed() { return fail(message_error("agent.update.saveFailed")); }

enum class EntryKind { missing, regular, link, other, unknown };
EntryKind entry_kind(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? EntryKind::missing : EntryKind::unknown;
  if (S_ISREG(st.st_mode)) return EntryKind::regular;
  if (S_ISLNK(st.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

bool is_leftover_name(std::string_view name) {
  return name.ends_with(".partial") || name.ends_with(".old") || name.ends_with(".previous");
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

// Creates path new (never an existing file or a link), writes bytes and flushes them to
// stable storage before closing.
Result<void, SysError> write_new_file_synced(const fs::path& path, std::string_view bytes, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return fail(SysError::last());
  auto written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = fail(SysError::last());
  if (::close(fd) != 0 && written) written = fail(SysError::last());
  return written;
}

// What the record says for pruning: the bundle to keep, that there is none (and whether the
// record itself is to go), or that it could not be told.
struct RecordVerdict {
  enum class Kind { active, none, unknown } kind = Kind::none;
  fs::path bundle;
  bool remove_record = false;
};

RecordVerdict judge_record(const fs::path& root) {
  const fs::path record = patch_version_path(root);
  RecordVerdict none{RecordVerdict::Kind::none, {}, false};
  RecordVerdict unknown{RecordVerdict::Kind::unknown, {}, false};
  RecordVerdict unusable{RecordVerdict::Kind::none, {}, true};
  auto text = read_stored_file(record, kPatchRecordMaxBytes);
  if (!text) {
    const int code = text.error().code;
    if (code == ENOENT || code == ENOTDIR) return none;             // no record
    if (code == ELOOP || code == EISDIR || code == EINVAL) return none;  // not a regular file: left alone
    if (code == EFBIG) return unusable;                              // far larger than any record
    return unknown;                                                  // may pass: touch nothing
  }
  auto parsed = json::read<PatchVersionRecord>(*text);
  if (!parsed || parsed->version == 0 || parsed->baseVersion != kAgentVersion) return unusable;
  fs::path bundle;
  if (parsed->bundle.empty()) {
    bundle = record.parent_path() / kLegacyBundleName;
  } else {
    if (!is_versioned_bundle_name(parsed->bundle)) return unusable;
    bundle = record.parent_path() / parsed->bundle;
  }
  switch (entry_kind(bundle)) {
    case EntryKind::regular: return {RecordVerdict::Kind::active, bundle, false};
    case EntryKind::unknown: return unknown;
    default: return unusable;  // the bundle is gone (or not a file): the record names nothing
  }
}

}  // namespace

fs::path temp_sibling_path(const fs::path& file, std::string_view suffix) {
  std::string name = file.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(nanos_since_epoch()) + "." + std::string(suffix);
  return file.parent_path() / name;
}

void prune_patch_bundles_blocking(const fs::path& root, const std::vector<fs::path>& keep) {
  const fs::path folder = root / "patch";
  RecordVerdict verdict = judge_record(root);
  if (verdict.kind == RecordVerdict::Kind::unknown) return;
  const fs::path record = patch_version_path(root);
  if (verdict.remove_record && entry_kind(record) == EntryKind::regular) remove_quietly(record);

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (entry_kind(entry) != EntryKind::regular) continue;  // links and folders are never removed
    bool remove = false;
    if (is_leftover_name(name)) {
      remove = true;
    } else if (name == kLegacyBundleName || is_versioned_bundle_name(name)) {
      bool active = verdict.kind == RecordVerdict::Kind::active && entry == verdict.bundle;
      bool kept = std::find(keep.begin(), keep.end(), entry) != keep.end();
      remove = !active && !kept;
    }
    if (remove) remove_quietly(entry);
  }
}

Task<void> prune_patch_bundles(fs::path root, std::vector<fs::path> keep) {
  co_await run_blocking([&] { prune_patch_bundles_blocking(root, keep); });
}

Status install_patch_blocking(const fs::path& root, std::string_view container, std::string_view display_version,
                              std::string_view bundle_secret, const InstallCheckpoint& checkpoint) {
  auto at = [&](std::string_view point) {
    if (checkpoint) checkpoint(point);
  };
  // 1. The bundle must authenticate before anything is written.
  QB_TRY(decrypt_bundle_entry(container, bundle_secret));
  // 2 and 3. The patch folder, never through a link.
  const fs::path folder = root / "patch";
  if (entry_kind(folder) == EntryKind::link) return save_failed();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || entry_kind(folder) != EntryKind::other) return save_failed();
  // 4. Old bundles go first; the one the current record names (the running instances') stays.
  prune_patch_bundles_blocking(root);
  // 5. The new bundle, complete on disk before any record names it.
  const std::string bundle_name = "f-" + std::to_string(nanos_since_epoch()) + ".bundle";
  const fs::path bundle = folder / bundle_name;
  if (!write_new_file_synced(bundle, container, true)) {
    if (entry_kind(bundle) == EntryKind::regular) remove_quietly(bundle);
    return save_failed();
  }
  if (!sync_folder(folder)) {
    remove_quietly(bundle);
    return save_failed();
  }
  at("bundle-written");
  // 6. The record.
  PatchVersionRecord rec;
  rec.version = 1;
  rec.baseVersion = std::string(kAgentVersion);
  rec.appliedAt = std::to_string(seconds_since_epoch());
  rec.displayVersion = std::string(display_version);
  rec.bundle = bundle_name;
  const std::string text = json::write_compact(rec);
  // 7. Never write through a link.
  const fs::path record = patch_version_path(root);
  if (entry_kind(record) == EntryKind::link) {
    remove_quietly(bundle);
    return save_failed();
  }
  // 8. Temporary siblings an earlier process left behind.
  {
    const std::string prefix = std::string(kRecordName) + ".";
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && is_leftover_name(name) && entry_kind(it->path()) == EntryKind::regular)
        remove_quietly(it->path());
    }
  }
  // 9. The new record beside the old one, flushed.
  const fs::path temp = temp_sibling_path(record, "partial");
  if (!write_new_file_synced(temp, text, false)) {
    remove_quietly(temp);
    remove_quietly(bundle);
    return save_failed();
  }
  at("record-written");
  // 10. One rename switches the version: there is never a moment without a record. When it
  // fails the install fails; moving the old record aside first would open exactly such a moment.
  if (::rename(temp.c_str(), record.c_str()) != 0) {
    remove_quietly(temp);
    remove_quietly(bundle);
    return save_failed();
  }
  // The record is in place; flushing the folder makes the switch durable. A folder that cannot
  // be flushed does not undo an install that readers can already see.
  (void)sync_folder(folder);
  at("record-renamed");
  return {};
}

Task<Status> install_patch(fs::path root, std::string container, std::string display_version,
                           std::string bundle_secret) {
  co_return co_await run_blocking(
      [&] { return install_patch_blocking(root, container, display_version, bundle_secret); });
}

}  // namespace qb
