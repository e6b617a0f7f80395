/*
 * Looks up a command by exact name, checks its declared arguments against the call's JSON, and
 * runs its body. A synchronous body runs and replies before dispatch returns. An asynchronous body
 * is spawned on the runtime, where binding and the reply both happen inside the task. Binding
 * keeps only the declared keys, with absent optional ones set to null, so bodies can index every
 * declared key.
 */
#include "main/dispatcher.hpp"

#include "common/json_record.hpp"
#include "main/app_handle.hpp"
#include "main/commands.hpp"
#include "main/instance_bridge.hpp"
#include "main/runtime_windows.hpp"
#include "main/update_commands.hpp"
#include "network/network_config.hpp"

namespace qb::desktop {
namespace {

// For example: invalid args `locale` for command `set_locale`: command set_locale missing required
// key locale.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(cause);
}

std::string mismatch(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + json::from_nlohmann(v).describe() + ", expected " + std::string(expected);
}

// Checks one present, non-null member against its declared type; the cause text on failure.
std::optional<std::string> check_type(const nlohmann::json& v, ArgType type) {
  // Optional types reach this only with a non-null value, so they share the checks of their
  // required forms. Any failing array item fails the whole list.
  switch (type) {
    case ArgType::Text:
    case ArgType::OptionalText:
      if (!v.is_string()) return mismatch(v, "a string");
      return std::nullopt;
    case ArgType::OptionalBool:
      if (!v.is_boolean()) return mismatch(v, "a boolean");
      return std::nullopt;
    case ArgType::OptionalTextList:
      if (!v.is_array()) return mismatch(v, "a sequence");
      for (auto& item : v)
        if (!item.is_string()) return mismatch(item, "a string");
      return std::nullopt;
    case ArgType::UpdateKind:
      if (!v.is_string()) return mismatch(v, "a string");
      if (v != "patch" && v != "full")
        return "unknown variant `" + v.get<std::string>() + "`, expected `patch` or `full`";
      return std::nullopt;
    case ArgType::Object:
      if (!v.is_object()) return mismatch(v, "a map");
      return std::nullopt;
    case ArgType::NetworkConfig:
      if (auto c = deserialize_network_config(v); !c) return c.error();
      return std::nullopt;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// Only these three accept null or an absent key; every other type needs a present, non-null value.
bool optional_type(ArgType t) {
  return t == ArgType::OptionalText || t == ArgType::OptionalBool || t == ArgType::OptionalTextList;
}

// The spec pointer points into the table, so the table must outlive every spawned task.
Task<void> run_async_command(const CommandSpec* spec, AppHandle* app, Invoke invoke) {
  auto bound = bind_command_args(*spec, invoke);
  if (!bound) {
    invoke.reply(fail(std::move(bound).error()));
    co_return;
  }
  CommandCall call{app->state(), *app, invoke.window_label, std::move(*bound)};
  CommandResult result = co_await spec->async_body(std::move(call));
  invoke.reply(std::move(result));
}

}  // namespace

// A bytes payload fails at the first declared argument, so commands with no arguments still accept
// one. Keys that are not declared are dropped. Args that are not an object count as every key
// being absent. A null value for a required type goes on to check_type and fails there as a type
// mismatch.
Result<nlohmann::json, std::string> bind_command_args(const CommandSpec& spec, const Invoke& invoke) {
  nlohmann::json bound = nlohmann::json::object();
  for (auto& arg : spec.args) {
    if (invoke.bytes_payload)
      return fail(invalid_args(arg.key, spec.name,
                               "command " + std::string(spec.name) + " expected a value for key " +
                                   std::string(arg.key) + " but the IPC call used a bytes payload"));
    const nlohmann::json* v = nullptr;
    if (invoke.args.is_object()) {
      auto it = invoke.args.find(std::string(arg.key));
      if (it != invoke.args.end()) v = &*it;
    }
    if (!v || (v->is_null() && optional_type(arg.type))) {
      if (!optional_type(arg.type))
        return fail(invalid_args(arg.key, spec.name,
                                 "command " + std::string(spec.name) + " missing required key " +
                                     std::string(arg.key)));
      bound[std::string(arg.key)] = nullptr;
      continue;
    }
    if (auto cause = check_type(*v, arg.type)) return fail(invalid_args(arg.key, spec.name, *cause));
    bound[std::string(arg.key)] = *v;
  }
  return bound;
}

// Duplicate names are not rejected; find returns the one added first.
void CommandTable::add(CommandSpec spec) { specs_.push_back(std::move(spec)); }

const CommandSpec* CommandTable::find(std::string_view name) const {
  // Exact, case-sensitive comparison of the whole name; no prefix or trimming rule.
  for (auto& s : specs_)
    if (s.name.size() == name.size() && s.name == name) return &s;
  return nullptr;
}

// When both bodies are set, the synchronous one is used.
bool dispatch_app_command(const CommandTable& table, AppHandle& app, Invoke invoke) {
  const CommandSpec* spec = table.find(invoke.command);
  if (!spec) return false;
  if (spec->sync_body) {
    auto bound = bind_command_args(*spec, invoke);
    if (!bound) {
      invoke.reply(fail(std::move(bound).error()));
      return true;
    }
    CommandCall call{app.state(), app, invoke.window_label, std::move(*bound)};
    invoke.reply(spec->sync_body(call));
    return true;
  }
  app.runtime().spawn(run_async_command(spec, &app, std::move(invoke)));
  return true;
}

// The registration order decides which row wins when two groups add the same name.
CommandTable build_command_table() {
  CommandTable t;
  register_shell_commands(t);
  register_core_commands(t);
  register_runtime_window_commands(t);
  register_update_commands(t);
  return t;
}

}  // namespace qb::desktop
