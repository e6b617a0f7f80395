// File dialogs answered without a person, for the tests: a picker backend that answers each
// dialog with the next prepared answer and remembers the dialogs it was shown. Only the
// automation-enabled test variant of the program and the unit tests link it; the normal
// program always shows the platform's dialog.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "main/pickers.hpp"

namespace qb::desktop {

// An answer is a list of paths; an empty list is a cancel; a missing answer (queue empty) is a
// failure, as a dialog that cannot be shown.
class PreparedPickerAnswers {
 public:
  void push(std::vector<std::string> paths);
  void push_failure(std::string text);
  std::vector<PickerDialog> shown() const;
  // The backend to install with set_picker_backend; it refers to this object, which must
  // outlive its installation.
  PickerBackend backend();

  // Reads answers from a file: one answer per line, paths separated by a TAB, an empty line
  // for a cancel and "!" + text for a failure.
  [[nodiscard]] static Result<std::shared_ptr<PreparedPickerAnswers>> from_file(const std::filesystem::path& file);

 private:
  mutable std::mutex m_;
  std::deque<Result<std::vector<std::string>>> answers_;
  std::vector<PickerDialog> shown_;
};

}  // namespace qb::desktop
