// The dispatcher: exact name matching, the argument binder's texts, and the synchronous
// commands answered through the table against a real shared state on disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>

#include "main/dispatcher.hpp"
#include "support/recording_app.hpp"

namespace qb::desktop {
namespace {

using testing::RecordingApp;
using testing::TempDir;

// Dispatches and waits for the answer (synchronous commands answer at once, asynchronous ones
// from their task).
std::optional<CommandResult> call(const CommandTable& table, RecordingApp& app, std::string name,
                                  nlohmann::json args = nlohmann::json::object(), bool bytes = false) {
  // The promise is shared so the reply callback, which may run later from a task, keeps it alive;
  // a false dispatch means the name is unknown and yields nullopt without waiting, otherwise
  // future.get() blocks until the reply.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  Invoke inv{std::move(name), std::move(args), bytes, "main",
             [promise](CommandResult r) { promise->set_value(std::move(r)); }};
  if (!dispatch_app_command(table, app, std::move(inv))) return std::nullopt;
  return future.get();
}

TEST(BindCommandArgs, ErrorTexts) {
  CommandSpec rename{"rename_runtime_instance",
                     {{"instanceId", ArgType::Text}, {"displayName", ArgType::Text}}, {}, {}};
  CommandSpec create{"create_runtime_instance", {{"displayName", ArgType::OptionalText}}, {}, {}};
  CommandSpec link{"open_update_download_link", {{"kind", ArgType::UpdateKind}}, {}, {}};
  CommandSpec pick{"pick_runtime_path",
                   {{"mode", ArgType::Text}, {"extensions", ArgType::OptionalTextList},
                    {"multiple", ArgType::OptionalBool}},
                   {}, {}};
  CommandSpec net{"apply_network_config", {{"config", ArgType::NetworkConfig}}, {}, {}};
  struct Case {
    const CommandSpec* spec;
    nlohmann::json args;
    bool bytes;
    const char* expected;  // nullptr: binds
  };
  using J = nlohmann::json;
  // Error texts follow "invalid args `<key>` for command `<name>`: " plus a detail: a missing key,
  // a type mismatch quoting the value, a bytes payload, or an unknown variant; optional keys
  // accept absence and null, and undeclared keys are ignored.
  const Case cases[] = {
      {&rename, J{{"instanceId", "QB-1"}, {"displayName", "A"}}, false, nullptr},
      {&rename, J{{"instanceId", "QB-1"}}, false,
       "invalid args `displayName` for command `rename_runtime_instance`: command "
       "rename_runtime_instance missing required key displayName"},
      // The first failing argument decides; later ones are not looked at.
      {&rename, J{{"instanceId", 5}}, false,
       "invalid args `instanceId` for command `rename_runtime_instance`: invalid type: integer `5`, "
       "expected a string"},
      {&rename, J{{"instanceId", nullptr}, {"displayName", "A"}}, false,
       "invalid args `instanceId` for command `rename_runtime_instance`: invalid type: null, expected a string"},
      {&rename, J::object(), true,
       "invalid args `instanceId` for command `rename_runtime_instance`: command rename_runtime_instance "
       "expected a value for key instanceId but the IPC call used a bytes payload"},
      {&create, J::object(), false, nullptr},
      {&create, J{{"displayName", nullptr}}, false, nullptr},
      {&create, J{{"displayName", "x"}, {"extra", 1}}, false, nullptr},
      {&link, J{{"kind", "patch"}}, false, nullptr},
      {&link, J{{"kind", "full"}}, false, nullptr},
      {&link, J{{"kind", "Full"}}, false,
       "invalid args `kind` for command `open_update_download_link`: unknown variant `Full`, expected "
       "`patch` or `full`"},
      {&pick, J{{"mode", "file"}, {"extensions", J::array({"png", "jpg"})}}, false, nullptr},
      {&pick, J{{"mode", "file"}, {"extensions", J::array({"png", 3})}}, false,
       "invalid args `extensions` for command `pick_runtime_path`: invalid type: integer `3`, expected a string"},
      {&pick, J{{"mode", "file"}, {"multiple", "yes"}}, false,
       "invalid args `multiple` for command `pick_runtime_path`: invalid type: string \"yes\", expected a boolean"},
      {&net, J{{"config", J{{"mode", "socks5"}}}}, false, nullptr},
  };
  // A bound result holds every declared key, even an optional one absent from the args, and drops
  // undeclared keys such as "extra".
  for (auto& c : cases) {
    // bind_command_args is called directly, so no reply callback is needed.
    Invoke inv{std::string(c.spec->name), c.args, c.bytes, "main", nullptr};
    auto bound = bind_command_args(*c.spec, inv);
    if (!c.expected) {
      ASSERT_TRUE(bound) << c.args.dump() << ": " << bound.error();
      for (auto& a : c.spec->args) EXPECT_TRUE(bound->contains(std::string(a.key)));
      EXPECT_FALSE(bound->contains("extra"));
    } else {
      ASSERT_FALSE(bound) << c.args.dump();
      EXPECT_EQ(bound.error(), c.expected);
    }
  }
  // A config that does not read as a network setting names the key and the command.
  Invoke bad{"apply_network_config", J{{"config", J{{"mode", "http"}}}}, false, "main", nullptr};
  auto r = bind_command_args(net, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("invalid args `config` for command `apply_network_config`: ", 0), 0u) << r.error();
}

TEST(Dispatch, NamesMatchExactly) {
  TempDir dir;
  RecordingApp app(dir.path());
  auto table = build_command_table();
  // Different case, trailing space or newline, a truncated name, the empty name and an unrelated
  // name all miss, so call returns nullopt.
  for (auto name : {"Get_locale", "get_locale ", "get_local", "get_locale\n", "", "x_runtime_instances_and_more_"})
    EXPECT_FALSE(call(table, app, name)) << name;
  // desktop_platform ignores the undeclared key and still answers.
  auto platform = call(table, app, "desktop_platform", nlohmann::json{{"anything", 1}});
  ASSERT_TRUE(platform && *platform);
  // The main page leaves room for window buttons in its title bar only on macOS, so the
  // answer names the platform the program really runs on.
#if defined(__linux__)
  EXPECT_EQ(**platform, "linux");
#elif defined(__APPLE__)
  EXPECT_EQ(**platform, "macos");
#endif
}

TEST(Dispatch, LocaleCommands) {
  TempDir dir;
  RecordingApp app(dir.path());
  auto table = build_command_table();
  auto initial = call(table, app, "get_locale");
  ASSERT_TRUE(initial && *initial);
  // With nothing stored, get_locale reports "vi" with explicit false.
  EXPECT_EQ((*initial)->dump(), R"({"locale":"vi","explicit":false})");

  // Refused texts change nothing and send nothing.
  for (auto text : {"ZH-CN", "", "en", "zh"}) {
    auto r = call(table, app, "set_locale", nlohmann::json{{"locale", text}});
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r) << text;
    EXPECT_EQ(r->error(), R"(kavo-msg:{"key":"agent.operation.failed"})");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "preferences.json"));
  EXPECT_TRUE(app.events().empty());

  // The text is trimmed of spaces, an ideographic space and a tab, and "zh-TW" is answered and
  // stored as "zh-CN".
  auto set = call(table, app, "set_locale", nlohmann::json{{"locale", " \u3000zh-TW\t "}});
  ASSERT_TRUE(set && *set) << (set && !*set ? set->error() : "");
  EXPECT_EQ((*set)->dump(), R"({"locale":"zh-CN","explicit":true})");
  auto events = app.events();
  // One successful change sends exactly one locale-changed event carrying the reply's JSON and
  // updates the tray texts once, for zh_CN.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "locale-changed");
  EXPECT_EQ(events[0].second, R"({"locale":"zh-CN","explicit":true})");
  ASSERT_EQ(app.tray_locales().size(), 1u);
  EXPECT_EQ(app.tray_locales()[0], Locale::zh_CN);
  std::ifstream in(dir.path() / "preferences.json");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is written with two-space indentation and no trailing newline.
  EXPECT_EQ(content, "{\n  \"locale\": \"zh-CN\"\n}");
  auto after = call(table, app, "get_locale");
  EXPECT_EQ((*after)->dump(), R"({"locale":"zh-CN","explicit":true})");

  // Without a locale key the binder's error text is returned instead of the message key.
  auto missing = call(table, app, "set_locale");
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error(),
            "invalid args `locale` for command `set_locale`: command set_locale missing required key locale");
}

TEST(Dispatch, SetLocaleThatCannotBeWrittenFailsWithoutEvent) {
  // A data folder path that is a regular file cannot be written, for the superuser too.
  TempDir dir;
  std::filesystem::path blocked = dir.path() / "not-a-folder";
  std::ofstream(blocked) << "x";
  RecordingApp app(blocked);
  auto table = build_command_table();
  // The failed write answers with the same generic message key as a refused text, and sends
  // neither the event nor a tray update.
  auto r = call(table, app, "set_locale", nlohmann::json{{"locale", "zh-CN"}});
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), R"(kavo-msg:{"key":"agent.operation.failed"})");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(app.tray_locales().empty());
  // get_locale still gives the default, so the failed change left nothing behind in memory.
  auto still = call(table, app, "get_locale");
  EXPECT_EQ((*still)->dump(), R"({"locale":"vi","explicit":false})");
}

}  // namespace
}  // namespace qb::desktop
