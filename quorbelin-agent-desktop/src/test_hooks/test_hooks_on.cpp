// The test hooks of the automation variant: each reads the file its environment variable
// names and replaces one of the program's own facilities with what the file says.
#include "test_hooks/test_hooks.hpp"

#include <cstdlib>
#include <memory>

#include "common/log.hpp"
#include "main/update_commands.hpp"
#include "paths/stored_file.hpp"
#include "test_hooks/prepared_picker_answers.hpp"
#include "updates/update_endpoints.hpp"

namespace qb::desktop {
namespace {

constexpr std::size_t kEndpointsFileMaxBytes = 64 * 1024;

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

void use_prepared_picker_answers() {
  const char* file = variable("QUORBELIN_TEST_PICKER_ANSWERS");
  if (!file) return;
  auto answers = PreparedPickerAnswers::from_file(file);
  if (!answers) {
    log_line("prepared picker answers unreadable: " + answers.error());
    return;
  }
  // The backend refers to the answers, which therefore stay until the process ends.
  static std::shared_ptr<PreparedPickerAnswers> kept;
  kept = *answers;
  set_picker_backend(kept->backend());
}

void use_test_update_endpoints() {
  const char* file = variable("QUORBELIN_TEST_UPDATE_ENDPOINTS");
  if (!file) return;
  auto text = read_stored_file(file, kEndpointsFileMaxBytes);
  if (!text) {
    log_line("test update endpoints unreadable: " + text.error().text());
    return;
  }
  auto endpoints = update_endpoints_from_json(*text);
  if (!endpoints) {
    log_line("test update endpoints unreadable: " + endpoints.error());
    return;
  }
  replace_update_endpoints(std::move(*endpoints));
}

void install_test_hooks() {
  use_prepared_picker_answers();
  use_test_update_endpoints();
}

}  // namespace qb::desktop
