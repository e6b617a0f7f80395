// The command dispatcher: every action of a page arrives as a command name and one JSON object
// of arguments, after the window shell has checked that the calling window may use it. The
// dispatcher is a table: name -> argument binder -> body. A synchronous body answers on the
// calling (main) thread before dispatch returns; an asynchronous body runs as its own task on
// the asynchronous runtime and answers when it ends. Names the table does not hold are not
// handled, and the shell answers them "Command <name> not found".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async.hpp"
#include "common/result.hpp"

namespace qb::desktop {

class AppHandle;
struct DesktopState;

// A success value (JSON, members kept in the order the body wrote them) or the error text the
// page receives as the rejection.
using JsonValue = nlohmann::ordered_json;
using CommandResult = Result<JsonValue, std::string>;

// One call from a page, as the shell hands it over.
struct Invoke {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON object
  std::string window_label;
  std::function<void(CommandResult)> reply;  // called exactly once
};

enum class ArgType {
  Text,               // a JSON string
  OptionalText,       // a string, null or absent
  OptionalBool,       // true, false, null or absent
  OptionalTextList,   // an array of strings, null or absent
  UpdateKind,         // "patch" or "full"
  Object,             // a JSON object (read further by the body)
  NetworkConfig,      // an object that reads as a network setting
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// What a body receives: the shared state, the application handle, the calling window and the
// bound arguments (every declared key present; absent optional ones are null).
struct CommandCall {
  DesktopState& state;
  AppHandle& app;
  std::string window_label;
  nlohmann::json args;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::function<CommandResult(CommandCall&)> sync_body;            // set for synchronous ones
  std::function<Task<CommandResult>(CommandCall)> async_body;      // set for asynchronous ones
};

// Binds the declared arguments in order; the first that fails gives
// "invalid args `<key>` for command `<name>`: <cause>".
Result<nlohmann::json, std::string> bind_command_args(const CommandSpec& spec, const Invoke& invoke);

class CommandTable {
 public:
  void add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  size_t size() const { return specs_.size(); }

 private:
  std::vector<CommandSpec> specs_;
};

// The table of every command whose body exists in this build.
CommandTable build_command_table();

// Returns false (and answers nothing) for a name the table does not hold; otherwise answers
// the invoke now (synchronous commands) or from a spawned task (asynchronous ones).
bool dispatch_app_command(const CommandTable& table, AppHandle& app, Invoke invoke);

}  // namespace qb::desktop
