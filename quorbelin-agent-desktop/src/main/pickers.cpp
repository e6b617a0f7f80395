// The file and folder pickers: the backend the shell (or a test) installs, the cleaning of a
// page's extensions and filter name (a filter name is counted in characters), the dialog a
// request becomes, and the picker command's body, which waits for the dialog on the blocking
// pool.
#include "main/pickers.hpp"

#include <algorithm>
#include <mutex>

#include "common/log.hpp"
#include "common/message.hpp"
#include "common/text.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

// Guards g_backend: set_picker_backend writes under it and current_backend copies under it, so a
// picker already running keeps the backend it copied even when a new one is installed meanwhile.
std::mutex g_backend_lock;
PickerBackend g_backend;

// Only ASCII letters, digits, '-' and '_' pass; normalize_picker_extensions calls this after
// lower-casing, so upper-case letters never reach it from there.
bool is_extension_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every picker failure gives the page the same message key; job_failure only carries the backend's
// text for the log, and stays empty when the request itself was unusable.
PickerError picker_failed(std::optional<std::string> job_failure = std::nullopt) {
  return {message_error("agent.file.pickerFailed"), std::move(job_failure)};
}

// Hands out a copy taken under the lock, so the dialog runs with the lock already released and
// set_picker_backend is never held up by an open dialog.
PickerBackend current_backend() {
  std::lock_guard g(g_backend_lock);
  return g_backend;
}

}  // namespace

void set_picker_backend(PickerBackend backend) {
  std::lock_guard g(g_backend_lock);
  g_backend = std::move(backend);
}

// Each item is trimmed, stripped of every leading dot and lower-cased, then dropped when empty,
// longer than kMaxExtensionBytes, holding another character, or already kept; for example ["
// .TXT", "txt", "..Md", "a b"] gives ["txt", "md"].
std::vector<std::string> normalize_picker_extensions(const std::vector<std::string>& raw) {
  std::vector<std::string> kept;
  for (const auto& item : raw) {
    std::string_view t = trim_white_space(item);
    while (!t.empty() && t.front() == '.') t.remove_prefix(1);
    std::string ext(t);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length is measured after trimming and dot stripping, so "..abc" counts as 3 bytes.
    if (ext.empty() || ext.size() > kMaxExtensionBytes) continue;
    bool valid = true;
    for (char c : ext) valid = valid && is_extension_char(c);
    if (!valid || std::find(kept.begin(), kept.end(), ext) != kept.end()) continue;
    kept.push_back(std::move(ext));
    // Items after the kMaxPickerExtensions-th kept one are never looked at.
    if (kept.size() == kMaxPickerExtensions) break;
  }
  return kept;
}

std::string normalize_filter_name(std::string_view raw) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts kept code points, not bytes, and dropped control characters do not count
  // toward it; trimming comes after the cut, so the result can be shorter than 48 characters.
  for (std::size_t i = 0; i < raw.size() && chars < kMaxFilterNameChars;) {
    // Bytes that are not UTF-8 become U+FFFD, never passed on raw to the dialog.
    const char32_t cp = next_code_point(raw, i);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      append_utf8(out, cp);
      ++chars;
    }
  }
  std::string trimmed(trim_white_space(out));
  // A name that is empty or only white space after cleaning falls back to kDefaultFilterName.
  return trimmed.empty() ? std::string(kDefaultFilterName) : trimmed;
}

std::string picker_title(DialogKind kind, Locale locale) {
  // Any locale other than zh_CN gets the second title of each pair; OpenFile leaves the switch and
  // shares the final return.
  const bool zh = locale == Locale::zh_CN;
  switch (kind) {
    case DialogKind::Directory: return zh ? "选择文件夹" : "Chọn thư mục";
    case DialogKind::SaveFile: return zh ? "保存文件" : "Lưu tệp";
    case DialogKind::OpenFile: break;
  }
  return zh ? "选择文件" : "Chọn tệp";
}

Result<PickerDialog> picker_dialog_for(const PickerRequest& request) {
  PickerDialog d;
  if (request.kind == "directory") {
    d.kind = DialogKind::Directory;
  } else if (request.kind == "save-file") {
    d.kind = DialogKind::SaveFile;
  } else if (request.kind == "open-file") {
    d.kind = DialogKind::OpenFile;
    // multiple is kept only for open-file; directory and save-file dialogs always pick one path.
    d.multiple = request.multiple;
  } else {
    return fail(message_error("agent.file.pickerFailed"));
  }
  d.title = request.title.empty() ? picker_title(d.kind, request.locale) : request.title;
  // With no extensions the dialog gets no filter at all, and the filter name is not passed on.
  if (!request.extensions.empty()) {
    d.filter_name = request.filter_name;
    d.extensions = request.extensions;
  }
  std::string_view path = trim_white_space(request.default_path);
  // A path holding a NUL byte is ignored entirely, so the dialog starts wherever the backend
  // chooses.
  if (!path.empty() && path.find('\0') == std::string_view::npos) {
    fs::path p{std::string(path)};
    std::error_code ec;
    // The error_code form does not throw; a missing path or a failed check falls through to the
    // split below. For example "/home/u/report.txt" gives start folder "/home/u" and proposed name
    // "report.txt".
    if (fs::is_directory(p, ec)) {
      d.start_folder = p;
    } else {
      // A trailing separator does not make a further, empty component.
      std::string text(path);
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      fs::path q{text};
      // A root-only path such as "/" has no relative part and sets neither field; a bare
      // "report.txt" has an empty parent, so only the proposed name is set.
      fs::path parent = q.has_relative_path() ? q.parent_path() : fs::path();
      if (!parent.empty()) d.start_folder = parent;
      std::string name = q.has_relative_path() ? q.filename().string() : std::string();
      if (!name.empty() && name != "." && name != "..") d.proposed_name = name;
    }
  }
  return d;
}

Result<PickerResult, PickerError> run_native_picker(const PickerRequest& request) {
  auto dialog = picker_dialog_for(request);
  // An unusable request fails without job_failure, so pick_runtime_path logs nothing for it.
  if (!dialog) return fail(picker_failed());
  PickerBackend backend = current_backend();
  if (!backend) return fail(picker_failed("no dialog facility in this program"));
  auto answer = backend(*dialog);
  if (!answer) return fail(picker_failed(std::move(answer).error()));
  // A cancelled dialog is the empty optional and replies monostate, which the command turns into
  // null.
  if (!answer->has_value()) return PickerResult{};
  std::vector<std::string> paths;
  // Empty paths are dropped and the rest converted with utf8_lossy; if nothing remains the result
  // is monostate as for a cancel.
  for (auto& p : **answer)
    if (!p.empty()) paths.push_back(utf8_lossy(p));
  if (paths.empty()) return PickerResult{};
  // With multiple set the reply is always a list, even of one path; otherwise only the first path
  // is kept.
  if (dialog->multiple) return PickerResult{std::move(paths)};
  return PickerResult{std::move(paths.front())};
}

Result<PickerResult, PickerError> pick_directory_blocking(std::string default_path) {
  // Fields in order: kind, no extensions (so no filter), filter name, single choice, start path.
  // The explicit title means the request's default locale is never used.
  PickerRequest request{"directory", {}, std::string(kDefaultFilterName), false, std::move(default_path)};
  request.title = std::string(kFilesFolderPickerTitle);
  return run_native_picker(request);
}

Task<CommandResult> pick_runtime_path(nlohmann::json args, Locale locale) {
  PickerRequest request;
  request.locale = locale;
  request.kind = args["mode"].get<std::string>();
  std::vector<std::string> raw;
  if (args["extensions"].is_array())
    for (auto& e : args["extensions"]) raw.push_back(e.get<std::string>());
  // Extensions and filter name are cleaned here, before the request leaves the async side, so
  // picker_dialog_for only ever sees normalized values.
  request.extensions = normalize_picker_extensions(raw);
  request.filter_name = normalize_filter_name(args["filterName"].is_string() ? args["filterName"].get<std::string>() : "");
  request.multiple = args["multiple"].is_boolean() && args["multiple"].get<bool>();
  request.default_path = args["defaultPath"].is_string() ? args["defaultPath"].get<std::string>() : "";

  // The job captures by reference only: g++ 12 may destroy a temporary inside a co_await
  // expression twice, which a captured text would not survive.
  auto result = co_await run_blocking([&request] { return run_native_picker(request); });
  if (!result) {
    // Only a backend failure is logged; the page receives just the message string.
    if (result.error().job_failure) log_raw_line("Unable to open the system file dialog: " + *result.error().job_failure);
    co_return fail(std::move(result).error().message);
  }
  // One path becomes a JSON string, several an array, and monostate falls through to null.
  if (auto* one = std::get_if<std::string>(&*result)) co_return JsonValue(*one);
  if (auto* many = std::get_if<std::vector<std::string>>(&*result)) co_return JsonValue(*many);
  co_return JsonValue(nullptr);
}

}  // namespace qb::desktop
