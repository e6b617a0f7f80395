/*
 * Entry point: hands every argument after the program name to run_desktop_app, and "--automation"
 * also sets the automation flag.
 */
#include <string>
#include <vector>

#include "main/startup.hpp"

int main(int argc, char** argv) {
  qb::desktop::StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--automation") options.automation = true;
    options.args.push_back(std::move(a));
  }
  return qb::desktop::run_desktop_app(options);
}
