/*
 * Defines the temporary folder each test gets and the recording shell's members. Every recording
 * method takes the one mutex and appends to its own list, and each reader returns a copy under
 * that same lock. This lets the commands' worker threads record while the test thread reads what
 * was recorded so far.
 */
#include "support/recording_app.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

namespace qb::desktop::testing {

TempDir::TempDir() {
  // The counter keeps apart two folders made by one process, the pid keeps apart test programs run
  // together, and the random part makes a clash with a leftover folder unlikely.
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("qb-desktop-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // QB_KEEP_TEST_DIRS=1 keeps the folders (logs, records) for a look after a failure.
  if (const char* keep = std::getenv("QB_KEEP_TEST_DIRS"); keep && std::string(keep) == "1") return;
  std::error_code ec;
  // Owner rights are given back first so that remove_all can enter the folder even when a test
  // took its permissions away; the error_code overloads keep a failure from throwing out of the
  // destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

RecordingApp::RecordingApp(const std::filesystem::path& data_dir, std::optional<Locale> stored)
    : state_(data_dir, data_dir / "runtime", stored) {}

Status RecordingApp::emit(std::string_view event, const std::string& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), payload);
  return {};
}

void RecordingApp::request_exit(int code) {
  std::lock_guard lock(mu_);
  exits_.push_back(code);
}

void RecordingApp::hide_window(std::string_view label) {
  std::lock_guard lock(mu_);
  hidden_.emplace_back(label);
}

bool RecordingApp::set_tray_locale(Locale l) {
  std::lock_guard lock(mu_);
  tray_.push_back(l);
  return true;
}

std::vector<std::pair<std::string, std::string>> RecordingApp::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> RecordingApp::hidden() {
  std::lock_guard lock(mu_);
  return hidden_;
}

std::vector<int> RecordingApp::exits() {
  std::lock_guard lock(mu_);
  return exits_;
}

std::vector<Locale> RecordingApp::tray_locales() {
  std::lock_guard lock(mu_);
  return tray_;
}

}  // namespace qb::desktop::testing
