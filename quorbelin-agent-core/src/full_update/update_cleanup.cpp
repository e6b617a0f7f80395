/*
 * Clears out the update folder in the agent data folder and, through the async entry, prunes patch
 * bundles first. Each entry in the folder is removed: folders recursively and everything else by
 * unlink. The one exception is a regular file named like a disk image of this platform for an
 * agent version newer than kAgentVersion. The async entry first asks the instance manager which
 * bundles its Runtimes use, then prunes and clears in that order on the blocking pool. All errors
 * end or skip the work silently.
 */
#include "full_update/update_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "full_update/full_update.hpp"
#include "instances/runtime_version.hpp"
#include "patch/patch_apply.hpp"
#include "patch/patch_install.hpp"
#include "updates/update_offer.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackagePrefix = "Quorbelin-";

// Whether a name is a disk image of this platform for an agent version newer than this one.
bool is_newer_package_name(std::string_view name, const std::optional<std::string>& suffix) {
  // Without a suffix, because the platform has no package extension, no file is kept and every
  // entry is removed.
  if (!suffix || !is_valid_utf8(name)) return false;
  if (name.size() < kPackagePrefix.size() || !name.starts_with(kPackagePrefix)) return false;
  std::string_view rest = name.substr(kPackagePrefix.size());
  // Example: with suffix "-p.x", the name "Quorbelin-2.0-p.x" leaves rest "2.0-p.x" and version
  // "2.0", which is then compared with kAgentVersion.
  if (rest.size() < suffix->size() || !rest.ends_with(*suffix)) return false;
  std::string_view version = rest.substr(0, rest.size() - suffix->size());
  return is_newer_version(version, kAgentVersion);
}

}  // namespace

void cleanup_update_folder_blocking(const fs::path& data_dir) {
  const fs::path folder = data_dir / kUpdateFolderName;
  struct stat st {};
  // lstat is used so that an update folder which is a symbolic link is left untouched rather than
  // followed and emptied.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a link counts as not a folder
  const std::string platform = platform_key();
  std::optional<std::string> suffix;
  if (auto ext = package_extension_for_platform(platform)) suffix = "-" + platform + "." + *ext;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // A failing increment stops the sweep, so entries after that point stay until the next start.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    struct stat es {};
    // An entry whose lstat fails is not kept: it falls through to unlink.
    bool known = ::lstat(entry.c_str(), &es) == 0;
    if (known && S_ISREG(es.st_mode) && is_newer_package_name(entry.filename().string(), suffix)) continue;
    if (known && S_ISDIR(es.st_mode)) {
      std::error_code ignored;
      fs::remove_all(entry, ignored);
    } else {
      (void)::unlink(entry.c_str());  // a link goes itself, never its target
    }
  }
}

Task<void> startup_update_cleanup_files(fs::path data_dir, fs::path runtime_root,
                                        const RuntimeInstanceManager* instances) {
  std::vector<fs::path> in_use;
  // Without a manager, in_use stays empty and pruning keeps only what the patch record names.
  if (instances) in_use = co_await patch_bundles_in_use(*instances);
  co_await run_blocking([&] {
    prune_patch_bundles_blocking(runtime_root, in_use);
    cleanup_update_folder_blocking(data_dir);
  });
}

}  // namespace qb
