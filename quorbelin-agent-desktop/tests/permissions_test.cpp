// The grant table: every application command from both window kinds and from each kind of
// page origin, plus the shell's own commands and the window-label globbing.
#include <gtest/gtest.h>

#include "main/permissions.hpp"

namespace qb::desktop {
namespace {

// Each case has a label for failure messages, the origin under test and whether Runtime windows
// expect grants from it.
struct OriginCase {
  const char* name;
  CallOrigin origin;
  bool loopback_http;  // the only remote origin Runtime windows are granted
};

const OriginCase kOrigins[] = {
    {"local", CallOrigin::local_page(), false},
    {"127.0.0.1 port 63181", CallOrigin::remote("http://127.0.0.1:63181/index.html"), true},
    {"127.0.0.1 port 1", CallOrigin::remote("http://127.0.0.1:1/"), true},
    {"127.0.0.1 default port", CallOrigin::remote("http://127.0.0.1/a/b?c=d#e"), true},
    {"https 127.0.0.1", CallOrigin::remote("https://127.0.0.1:63181/"), false},
    {"localhost", CallOrigin::remote("http://localhost:63181/"), false},
    {"another host", CallOrigin::remote("http://example.com:63181/"), false},
    {"host with 127.0.0.1 prefix", CallOrigin::remote("http://127.0.0.1.example.com:80/"), false},
    {"127.0.0.1 as user info", CallOrigin::remote("http://127.0.0.1@example.com/"), false},
};

// The labels cover "main" and names matching "runtime-*", including the bare prefix and a
// two-digit id.
const char* kLabels[] = {"main", "runtime-QB-1", "runtime-", "runtime-QB-27"};

// For every command, label and origin, the table must agree with the per-window columns. The main
// window needs a local page, and Runtime windows need loopback http.
TEST(CommandGrantTable, EveryCommandEveryWindowEveryOrigin) {
  auto table = CommandGrantTable::build();
  ASSERT_TRUE(table) << table.error();
  // The 21 and 10 checked below add up to more than 29, so at least two commands sit in both
  // columns.
  ASSERT_EQ(app_command_names().size(), 29u);
  int main_count = 0, runtime_count = 0;
  for (auto command : app_command_names()) {
    main_count += main_window_may_call(command);
    runtime_count += runtime_window_may_call(command);
    for (const char* label : kLabels) {
      bool is_main = std::string_view(label) == "main";
      for (auto& o : kOrigins) {
        bool expected = is_main ? (o.origin.local && main_window_may_call(command))
                                : (o.loopback_http && runtime_window_may_call(command));
        auto st = table->check(command, label, o.origin);
        EXPECT_EQ(st.has_value(), expected) << command << " from " << label << " on " << o.name;
        // A refusal names the command in a fixed message format.
        if (!st) EXPECT_EQ(st.error(), "Command " + std::string(command) + " not allowed by ACL");
      }
    }
  }
  EXPECT_EQ(main_count, 21);
  EXPECT_EQ(runtime_count, 10);
}

// These spot checks pin the two columns directly, apart from the built table.
TEST(CommandGrantTable, TheGrantColumnsNameTheRightCommands) {
  for (auto c : {"network_config", "open_external_url", "pick_runtime_path", "detect_network_proxy",
                 "test_network_config", "apply_network_config", "reveal_file_in_folder",
                 "sync_runtime_files_dir"}) {
    EXPECT_FALSE(main_window_may_call(c)) << c;
    EXPECT_TRUE(runtime_window_may_call(c)) << c;
  }
  for (auto c : {"runtime_instances", "start_runtime_instance", "apply_runtime_update",
                 "desktop_platform", "runtime_version", "install_full_update"}) {
    EXPECT_TRUE(main_window_may_call(c)) << c;
    EXPECT_FALSE(runtime_window_may_call(c)) << c;
  }
  for (auto c : {"get_locale", "set_locale"}) {
    EXPECT_TRUE(main_window_may_call(c)) << c;
    EXPECT_TRUE(runtime_window_may_call(c)) << c;
  }
}

TEST(CommandGrantTable, ShellCommandsAndUnknownKeys) {
  auto table = CommandGrantTable::build();
  ASSERT_TRUE(table);
  auto local = CallOrigin::local_page();
  auto loopback = CallOrigin::remote("http://127.0.0.1:5000/x");
  auto https = CallOrigin::remote("https://127.0.0.1:5000/x");
  // Window, clipboard, app and event keys are granted to both window kinds, each only from its own
  // origin kind.
  for (auto key : {shell_command::kWindowClose, shell_command::kWindowMinimize,
                   shell_command::kWindowStartDragging, shell_command::kWindowToggleMaximize,
                   shell_command::kWindowIsMaximized, shell_command::kClipboardReadText,
                   shell_command::kClipboardWriteText, shell_command::kAppName,
                   shell_command::kAppVersion, shell_command::kEventListen}) {
    EXPECT_TRUE(table->check(key, "main", local)) << key;
    EXPECT_TRUE(table->check(key, "runtime-QB-1", loopback)) << key;
    EXPECT_FALSE(table->check(key, "runtime-QB-1", https)) << key;
    EXPECT_FALSE(table->check(key, "main", loopback)) << key;
  }
  // File dialogs are granted only to Runtime windows.
  for (auto key : {shell_command::kDialogOpen, shell_command::kDialogSave}) {
    EXPECT_FALSE(table->check(key, "main", local)) << key;
    EXPECT_TRUE(table->check(key, "runtime-QB-1", loopback)) << key;
  }
  // A window of neither kind, and a key nobody granted, are refused.
  EXPECT_FALSE(table->check("get_locale", "settings", local));
  // Labels match case-sensitively, so "Main" is neither window kind.
  EXPECT_FALSE(table->check("get_locale", "Main", local));
  auto refused = table->check("no_such_command", "main", local);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command no_such_command not allowed by ACL");
  // Grants of the main window come first in every list.
  auto* both = table->grants_for("set_locale");
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_TRUE((*both)[0].local);
  EXPECT_EQ((*both)[1].remote->source(), "http://127.0.0.1:*/*");
}

// A "*" matches any run of characters, including an empty one, and the pattern must cover the
// whole text. "a*b*c" fails on "aXXbYY" because the final "c" has nothing to match.
TEST(GlobMatches, Cases) {
  struct Case { const char* pattern; const char* text; bool match; };
  const Case cases[] = {
      {"runtime-*", "runtime-", true},        {"runtime-*", "runtime-QB-1", true},
      {"runtime-*", "runtime", false},        {"runtime-*", "xruntime-QB-1", false},
      {"main", "main", true},                 {"main", "main2", false},
      {"*", "", true},                        {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
  };
  for (auto& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace qb::desktop
