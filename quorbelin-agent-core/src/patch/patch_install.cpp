#include "patch/patch_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/message.hpp"
#include "common/platform.hpp"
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

using SystemTime = std::chrono::system_clock::time_point;

// The time since the Unix epoch in the unit D; 0 for a clock before the epoch.
template <class D>
std::uint64_t since_epoch(SystemTime t) {
  auto n = std::chrono::duration_cast<D>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// How many successive numbers an install tries when the clock's bundle name is taken. After the
// install's prune a name is held only by a bundle it kept (the active one, those running
// instances use) or by an entry that is not a regular file, so the next few numbers are free;
// the bound ends the search in a folder crowded with such entries.
constexpr int kBundleNameAttempts = 256;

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

// Opens path for writing, never through a link: created new when `exclusive` (an existing entry
// of that name gives EEXIST), else created or truncated. The descriptor, or -1 with errno set.
int open_for_writing(const fs::path& path, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  return ::open(path.c_str(), flags, 0666);
}

// Writes all bytes, flushes them to stable storage and closes the descriptor, whatever happens.
Result<void, SysError> write_synced_and_close(int fd, std::string_view bytes) {
  auto written = write_all(fd, bytes);
  if (written) written = platform::full_sync(fd);
  if (::close(fd) != 0 && written) written = fail(SysError::last());
  return written;
}

// Creates a bundle file under the first free versioned name from `number` on. The file's path
// and descriptor, or none when no name could be created (nothing was created then).
struct NewBundle {
  fs::path path;
  std::string name;
  int fd = -1;
};
std::optional<NewBundle> create_bundle_file(const fs::path& folder, std::uint64_t number) {
  for (int attempt = 0; attempt < kBundleNameAttempts; ++attempt, ++number) {
    NewBundle b;
    b.name = "f-" + std::to_string(number) + ".bundle";
    b.path = folder / b.name;
    b.fd = open_for_writing(b.path, true);
    if (b.fd >= 0) return b;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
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
                     std::to_string(since_epoch<std::chrono::nanoseconds>(std::chrono::system_clock::now())) + "." + std::string(suffix);
  return file.parent_path() / name;
}

void prune_patch_bundles_blocking(const fs::path& root, const std::vector<fs::path>& keep) {
  const fs::path folder = root / "patch";
  std::vector<fs::path> kept;
  for (const auto& k : keep) kept.push_back(k.lexically_normal());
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
      bool in_use = std::find(kept.begin(), kept.end(), entry.lexically_normal()) != kept.end();
      remove = !active && !in_use;
    }
    if (remove) remove_quietly(entry);
  }
}

Task<void> prune_patch_bundles(fs::path root, std::vector<fs::path> keep) {
  co_await run_blocking([&] { prune_patch_bundles_blocking(root, keep); });
}

Status install_patch_blocking(const fs::path& root, std::string_view container, std::string_view display_version,
                              std::string_view bundle_secret, const std::vector<fs::path>& keep,
                              const InstallHooks& hooks) {
  auto at = [&](std::string_view point) {
    if (hooks.checkpoint) hooks.checkpoint(point);
  };
  const SystemTime now = hooks.now ? hooks.now() : std::chrono::system_clock::now();
  // Nothing is written for a bundle that does not open with the agent's key.
  QB_TRY(decrypt_bundle_entry(container, bundle_secret));
  // The patch folder, created with its parents when missing, but never used through a link.
  const fs::path folder = root / "patch";
  if (entry_kind(folder) == EntryKind::link) return save_failed();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec || entry_kind(folder) != EntryKind::other) return save_failed();
  // Bundles nobody uses go first. The prune still sees the current record, so the bundle it
  // names stays, and so do those that running instances were started with.
  prune_patch_bundles_blocking(root, keep);
  // The new bundle, complete on disk before any record names it, under a name that was free.
  // From here on a failure removes what this install created, and nothing else.
  auto created = create_bundle_file(folder, since_epoch<std::chrono::nanoseconds>(now));
  if (!created) return save_failed();
  const fs::path bundle = created->path;
  if (!write_synced_and_close(created->fd, container) || !sync_folder(folder)) {
    remove_quietly(bundle);
    return save_failed();
  }
  at("bundle-written");
  PatchVersionRecord rec;
  rec.version = 1;
  rec.baseVersion = std::string(kAgentVersion);
  rec.appliedAt = std::to_string(since_epoch<std::chrono::seconds>(now));
  rec.displayVersion = std::string(display_version);
  rec.bundle = created->name;
  const std::string text = json::write_compact(rec);
  // The record is never written through a link.
  const fs::path record = patch_version_path(root);
  if (entry_kind(record) == EntryKind::link) {
    remove_quietly(bundle);
    return save_failed();
  }
  // Temporary siblings of the record that an earlier process left behind.
  {
    const std::string prefix = std::string(kRecordName) + ".";
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(prefix) && is_leftover_name(name) && entry_kind(it->path()) == EntryKind::regular)
        remove_quietly(it->path());
    }
  }
  // The new record beside the old one, flushed. An entry at the temporary name that could not
  // be opened (a link, a folder) is not this install's to remove.
  const fs::path temp = temp_sibling_path(record, "partial");
  const int temp_fd = open_for_writing(temp, false);
  if (temp_fd < 0) {
    remove_quietly(bundle);
    return save_failed();
  }
  if (!write_synced_and_close(temp_fd, text)) {
    remove_quietly(temp);
    remove_quietly(bundle);
    return save_failed();
  }
  at("record-written");
  // One rename switches the version: there is never a moment without a record. When it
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
                           std::string bundle_secret, std::vector<fs::path> keep) {
  co_return co_await run_blocking(
      [&] { return install_patch_blocking(root, container, display_version, bundle_secret, keep); });
}

}  // namespace qb
