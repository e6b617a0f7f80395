/*
 * Keeps a mutex-guarded queue of prepared answers and a list of shown dialogs; from_file fills the
 * queue, and the closure from backend() records each dialog and pops one answer under the same
 * lock, so answers are consumed in the order they were pushed.
 */
#include "test_hooks/prepared_picker_answers.hpp"

#include <fstream>

namespace qb::desktop {

void PreparedPickerAnswers::push(std::vector<std::string> paths) {
  std::lock_guard g(m_);
  answers_.emplace_back(std::move(paths));
}

void PreparedPickerAnswers::push_failure(std::string text) {
  std::lock_guard g(m_);
  answers_.emplace_back(fail(std::move(text)));
}

std::vector<PickerDialog> PreparedPickerAnswers::shown() const {
  std::lock_guard g(m_);
  return shown_;
}

PickerBackend PreparedPickerAnswers::backend() {
  return [this](const PickerDialog& d) -> Result<std::optional<std::vector<std::string>>> {
    std::lock_guard g(m_);
    shown_.push_back(d);
    // Running out of answers fails the dialog rather than cancelling it, and the dialog has
    // already been recorded in shown_.
    if (answers_.empty()) return fail("no prepared answer for this dialog");
    auto next = std::move(answers_.front());
    answers_.pop_front();
    if (!next) return fail(std::move(next).error());
    // An empty path list becomes an empty optional, the cancel case.
    if (next->empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(*next));
  };
}

Result<std::shared_ptr<PreparedPickerAnswers>> PreparedPickerAnswers::from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the prepared picker answers in " + file.string());
  auto answers = std::make_shared<PreparedPickerAnswers>();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '!') {
      answers->push_failure(line.substr(1));
      continue;
    }
    std::vector<std::string> paths;
    std::size_t start = 0;
    // Splits on TAB: "a\tb" gives "a" and "b"; "a\t" gives "a" and a final empty path, because
    // start may equal line.size(); an empty line skips the loop and pushes an empty list, a
    // cancel.
    while (!line.empty() && start <= line.size()) {
      std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) tab = line.size();
      paths.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    answers->push(std::move(paths));
  }
  return answers;
}

}  // namespace qb::desktop
