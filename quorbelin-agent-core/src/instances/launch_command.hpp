// How the Runtime is launched: a Maven build of a development project, a native launcher
// packaged inside the application, a native launcher installed under the Runtime root, or the
// installed Java runtime running the Runtime's jar -- the first that applies wins. Also the
// fixed paths of the installed Runtime under the Runtime root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/message.hpp"
#include "common/result.hpp"

namespace qb {

inline constexpr std::string_view kDevProjectVar = "KA_VO_RUNTIME_DEV_PROJECT";
inline constexpr std::string_view kMavenCommandVar = "KA_VO_MAVEN_COMMAND";

// The program and its arguments; the working folder comes from runtime_working_dir.
struct RuntimeCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  bool operator==(const RuntimeCommand&) const = default;
};

std::filesystem::path runtime_jar_path(const std::filesystem::path& runtime_root);
std::filesystem::path installed_java_path(const std::filesystem::path& runtime_root);
std::filesystem::path native_core_path(const std::filesystem::path& runtime_root);
std::filesystem::path patch_bundle_path(const std::filesystem::path& runtime_root);

// True when the path itself (a final symbolic link not followed) is a regular file.
bool is_regular_file(const std::filesystem::path& p);

// The development project named by KA_VO_RUNTIME_DEV_PROJECT (made absolute against the
// working folder and resolved) when it holds "pom.xml"; otherwise none.
std::optional<std::filesystem::path> dev_project_dir();

// The running executable's real path.
std::optional<std::filesystem::path> current_executable();

// The native launcher packaged with the application: two folders up from the executable,
// then "Resources/runtime/quorbelin-core.app/Contents/MacOS/quorbelin-core", when that is a
// regular file (not a link).
std::optional<std::filesystem::path> packaged_core_app();
std::optional<std::filesystem::path> packaged_core_app_for(const std::optional<std::filesystem::path>& executable);

// KA_VO_MAVEN_COMMAND when set (even empty), else "mvn".
std::string maven_command();

// The launch command of the first variant that applies, or the not-installed error carrying
// <runtime root>/current. The overloads taking an executable path serve the tests.
[[nodiscard]] Result<RuntimeCommand, RuntimeOperationError> build_runtime_command(
    const std::filesystem::path& runtime_root);
[[nodiscard]] Result<RuntimeCommand, RuntimeOperationError> build_runtime_command(
    const std::filesystem::path& runtime_root, const std::optional<std::filesystem::path>& executable);

// The project folder, the packaged launcher's folder, or <runtime root>/current.
std::filesystem::path runtime_working_dir(const std::filesystem::path& runtime_root);
std::filesystem::path runtime_working_dir(const std::filesystem::path& runtime_root,
                                          const std::optional<std::filesystem::path>& executable);

// True when some launch variant is available.
bool is_runtime_installed(const std::filesystem::path& runtime_root);
bool is_runtime_installed(const std::filesystem::path& runtime_root,
                          const std::optional<std::filesystem::path>& executable);

}  // namespace qb
