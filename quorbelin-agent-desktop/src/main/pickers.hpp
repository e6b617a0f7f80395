// Native file and folder pickers for pages. A Runtime page asks for an open, save or folder
// dialog through `pick_runtime_path`; the main window's files-folder change uses the folder
// dialog too. The agent cleans the page's request (extensions, filter name), works out where the
// dialog starts, and then the window shell shows the platform's dialog on the main thread while
// the caller waits on the blocking pool.
//
// The dialog itself belongs to the window shell, which installs a PickerBackend at start-up.
// Until one is installed every picker fails. The tests install one that answers from prepared
// answers instead of showing anything (test_hooks/prepared_picker_answers.hpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"
#include "main/dispatcher.hpp"
#include "main/locale.hpp"

namespace qb::desktop {

inline constexpr std::string_view kDefaultFilterName = "Quorbelin";
inline constexpr std::size_t kMaxPickerExtensions = 16;
inline constexpr std::size_t kMaxExtensionBytes = 32;
inline constexpr std::size_t kMaxFilterNameChars = 48;

// The arguments of run_native_picker.
struct PickerRequest {
  std::string kind;  // "directory", "save-file" or "open-file"
  std::vector<std::string> extensions;
  std::string filter_name;
  bool multiple = false;
  std::string default_path;
  // The dialog's title: the given one, else the kind's usual title in this locale.
  Locale locale = Locale::vi;
  std::string title;
};

// What the dialog is told: its kind, at most one filter, where it starts and the proposed name.
enum class DialogKind { Directory, SaveFile, OpenFile };
struct PickerDialog {
  DialogKind kind = DialogKind::OpenFile;
  bool multiple = false;
  std::optional<std::string> filter_name;  // set exactly when extensions is not empty
  std::vector<std::string> extensions;
  std::optional<std::filesystem::path> start_folder;
  std::optional<std::string> proposed_name;
  std::string title;  // never empty: a dialog without a title leaves the user guessing
};

// The usual title of a dialog of this kind ("Chọn thư mục", "选择文件夹", ...).
std::string picker_title(DialogKind kind, Locale locale);
// The title of the folder dialog of the main window's files-folder change.
inline constexpr std::string_view kFilesFolderPickerTitle = "Chọn nơi lưu tệp";

// Nothing (cancelled or nothing chosen), one path, or several paths.
using PickerResult = std::variant<std::monostate, std::string, std::vector<std::string>>;

// Shows the dialog and waits for it; the paths it answers with (none when cancelled), or a
// failure text. Called from any thread; the backend carries the dialog to the main thread.
using PickerBackend = std::function<Result<std::optional<std::vector<std::string>>>(const PickerDialog&)>;

// Installs the backend (the shell at start-up; tests). Replaces an earlier one.
void set_picker_backend(PickerBackend backend);

// The dialog a request asks for, or the message string of agent.file.pickerFailed for an
// unknown kind (compared byte for byte).
[[nodiscard]] Result<PickerDialog> picker_dialog_for(const PickerRequest& request);

// Why a picker gave no answer: the message string for the page, and, when the dialog could not
// be shown at all, the backend's failure text (each caller logs it in its own words).
struct PickerError {
  std::string message;
  std::optional<std::string> job_failure;
};

// Blocks until the dialog closes; never call it from a worker of the asynchronous runtime.
[[nodiscard]] Result<PickerResult, PickerError> run_native_picker(const PickerRequest& request);

// The folder dialog of the files-folder change, starting at default_path.
[[nodiscard]] Result<PickerResult, PickerError> pick_directory_blocking(std::string default_path);

// The cleaning of a page's request.
std::vector<std::string> normalize_picker_extensions(const std::vector<std::string>& raw);
std::string normalize_filter_name(std::string_view raw);

// The command body: mode, extensions, filterName, multiple, defaultPath as bound by the
// dispatcher. Replies null, a path string or an array of path strings.
// The dialog's title follows the locale the Runtime pages use.
Task<CommandResult> pick_runtime_path(nlohmann::json args, Locale locale);

}  // namespace qb::desktop
