/*
 * Decides which program starts the Runtime and from which folder. The variants are tried in a
 * fixed order: a development project named by an environment variable, a launcher packaged next to
 * the executable, a native launcher under the Runtime root, then the installed Java with the
 * Runtime jar. build_runtime_command, runtime_working_dir and is_runtime_installed test the
 * variants in that same order. As a result, the working folder always belongs to the program that
 * was chosen. Nothing is cached: the environment and file system are consulted again on each call.
 */
#include "instances/launch_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <system_error>

#include "common/platform.hpp"
#include "paths/paths.hpp"

namespace qb {

namespace fs = std::filesystem;

namespace {

// Following symbolic links.
bool is_file_followed(const fs::path& p) {
  struct stat st {};
  // stat follows links, unlike is_regular_file, so the installed Java, jar or launcher may
  // themselves be symbolic links.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  // realpath resolves every link and "." or ".." component, and fails when the path does not
  // exist, which yields none.
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

const std::vector<std::string>& maven_args() {
  static const std::vector<std::string> args = {
      "-q", "-B", "-DskipTests", "-Dexec.mainClass=b.App", "-Dexec.cleanupDaemonThreads=false",
      "-Dexec.classpathScope=test", "compile", "exec:java"};
  return args;
}

const std::vector<std::string>& java_args() {
  static const std::vector<std::string> args = {
      "-XX:+UseG1GC", "-XX:InitialRAMPercentage=10.0", "-XX:MaxRAMPercentage=60.0",
      "-XX:MaxGCPauseMillis=200", "-XX:+ParallelRefProcEnabled", "-XX:+UseStringDeduplication",
      "-XX:+ExitOnOutOfMemoryError", "-Djava.awt.headless=true", "-Dfile.encoding=UTF-8",
      "-Dsun.jnu.encoding=UTF-8", "--enable-native-access=ALL-UNNAMED", "-jar"};
  return args;
}

}  // namespace

fs::path runtime_jar_path(const fs::path& r) { return r / "current" / "app" / "quorbelin-runtime.jar"; }
fs::path installed_java_path(const fs::path& r) { return r / "current" / "jre" / "bin" / "java"; }
fs::path native_core_path(const fs::path& r) { return r / "current" / "bin" / "quorbelin-core"; }
fs::path patch_bundle_path(const fs::path& r) { return r / "patch" / "f.bundle"; }

bool is_regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> dev_project_dir() {
  const char* value = std::getenv(std::string(kDevProjectVar).c_str());
  if (!value) return std::nullopt;
  fs::path folder;
  // Only a leading "/" counts as absolute; an empty value joins nothing to the working folder and
  // so names the working folder itself.
  if (*value == '/') {
    folder = value;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    folder = cwd / value;
  }
  auto resolved = real_path(folder);
  if (!resolved) return std::nullopt;
  fs::path project = normalize_path(std::move(*resolved));
  // Only a project folder holding pom.xml is accepted; otherwise the development variant does not
  // apply.
  if (!is_file_followed(project / "pom.xml")) return std::nullopt;
  return project;
}

std::optional<fs::path> current_executable() { return platform::current_executable_path(); }

std::optional<fs::path> packaged_core_app_for(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  auto resolved = real_path(*executable);
  if (!resolved) return std::nullopt;
  fs::path exe = normalize_path(std::move(*resolved));
  // Both has_relative_path checks stop the walk at the root. Example: "/A/X.app/Contents/MacOS/x"
  // gives contents "/A/X.app/Contents", and the launcher is looked up under
  // "/A/X.app/Contents/Resources/runtime/...".
  if (!exe.has_relative_path()) return std::nullopt;
  fs::path macos = exe.parent_path();
  if (!macos.has_relative_path()) return std::nullopt;
  fs::path contents = macos.parent_path();
  fs::path app = contents / "Resources/runtime/quorbelin-core.app/Contents/MacOS/quorbelin-core";
  // This check uses lstat, so a symbolic link at the launcher path does not count as a packaged
  // launcher.
  if (!qb::is_regular_file(app)) return std::nullopt;
  return normalize_path(std::move(app));
}

std::optional<fs::path> packaged_core_app() { return packaged_core_app_for(current_executable()); }

std::string maven_command() {
  if (const char* v = std::getenv(std::string(kMavenCommandVar).c_str())) return v;
  return "mvn";
}

Result<RuntimeCommand, RuntimeOperationError> build_runtime_command(
    const fs::path& r, const std::optional<fs::path>& executable) {
  // The Maven arguments do not name the project; Maven finds it because runtime_working_dir
  // returns the project folder for this same variant.
  if (dev_project_dir()) return RuntimeCommand{maven_command(), maven_args()};
  // The packaged and native launchers are started without arguments.
  if (auto packaged = packaged_core_app_for(executable)) return RuntimeCommand{*packaged, {}};
  fs::path native = normalize_path(native_core_path(r));
  if (is_file_followed(native)) return RuntimeCommand{native, {}};
  fs::path java = normalize_path(installed_java_path(r));
  fs::path jar = normalize_path(runtime_jar_path(r));
  if (is_file_followed(java) && is_file_followed(jar)) {
    RuntimeCommand cmd{java, java_args()};
    // The jar path comes last, right after the fixed "-jar" that closes java_args.
    cmd.args.push_back(jar.native());
    return cmd;
  }
  // The error names <runtime root>/current whichever variants were missing.
  return fail(RuntimeOperationError::not_installed((r / "current").native()));
}

Result<RuntimeCommand, RuntimeOperationError> build_runtime_command(const fs::path& r) {
  return build_runtime_command(r, current_executable());
}

fs::path runtime_working_dir(const fs::path& r, const std::optional<fs::path>& executable) {
  if (auto project = dev_project_dir()) return *project;
  // This mirrors the packaged branch of build_runtime_command, so the launcher runs from its own
  // folder.
  if (auto packaged = packaged_core_app_for(executable); packaged && packaged->has_parent_path())
    return packaged->parent_path();
  return r / "current";
}

fs::path runtime_working_dir(const fs::path& r) { return runtime_working_dir(r, current_executable()); }

bool is_runtime_installed(const fs::path& r, const std::optional<fs::path>& executable) {
  // The order matches build_runtime_command, so this is true exactly when that call would succeed
  // for the same root and executable.
  return dev_project_dir().has_value() || packaged_core_app_for(executable).has_value() ||
         is_file_followed(native_core_path(r)) ||
         (is_file_followed(installed_java_path(r)) && is_file_followed(runtime_jar_path(r)));
}

bool is_runtime_installed(const fs::path& r) { return is_runtime_installed(r, current_executable()); }

}  // namespace qb
