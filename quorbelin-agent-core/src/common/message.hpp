// Message strings: how every failure, status and progress text travels from the agent to a
// page. The agent never shows a sentence of its own; it sends "kavo-msg:" followed by a compact
// JSON object naming a message key (and, for one key, the parameter `name`), and the page
// translates the key. This header also holds the agent's internal error kinds and the one
// place where each is turned into a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/sys_error.hpp"

namespace qb {

inline constexpr std::string_view kMessagePrefix = "kavo-msg:";

// Appends s to out as a JSON string in the minimal escaping form: quote and backslash
// escaped, \b \t \n \f \r for those controls, \u00xx (lower-case hex) for the other controls
// below U+0020, everything else (including "/", DEL and non-ASCII UTF-8) written as is.
void append_json_string(std::string& out, std::string_view s);

// "kavo-msg:{"key":"<key>"}"
std::string message_error(std::string_view key);
// "kavo-msg:{"key":"<key>","params":{"<param>":"<value>"}}"
std::string message_error(std::string_view key, std::string_view param, std::string_view value);

// True when text is a message string (starts with the prefix).
bool is_message_string(std::string_view text);

// The error value of the Runtime process operations: exactly three kinds.
struct RuntimeOperationError {
  struct NotInstalled { std::string path; };
  struct Message { std::string message; };  // an already encoded message string
  struct System { SysError error; };
  std::variant<NotInstalled, Message, System> kind;

  static RuntimeOperationError not_installed(std::string path) { return {NotInstalled{std::move(path)}}; }
  static RuntimeOperationError message(std::string msg) { return {Message{std::move(msg)}}; }
  static RuntimeOperationError system(SysError e) { return {System{e}}; }

  // "Quorbelin Runtime is not installed: <path>", the message string itself, or
  // "local Runtime operation failed: <system error text>".
  std::string display() const;
};

// The error value of loading the stored state at start-up: one message string.
struct RuntimeInstancesError {
  std::string message;
  // RuntimeInstancesError("<message with \" and \\ escaped>")
  std::string debug() const;
};

// Writes s as a quoted string with each quotation mark and backslash preceded by a backslash.
std::string debug_quoted(std::string_view s);

// The message string of an operation error's kind; writes nothing.
std::string startup_error_key(const RuntimeOperationError& e);
// Logs "[Quorbelin] Runtime operation failed: <display>" and returns startup_error_key.
std::string log_runtime_error(RuntimeOperationError e);
// Logs "[Quorbelin] instance file operation failed: <text>"; folderInaccessible for permission
// or read-only errors, operation.failed for everything else (not found included).
std::string instance_file_error(const SysError& e);
// Logs "[Quorbelin] instance registry is unreadable: <the JSON reader's description>" and
// returns agent.instance.registryBroken.
std::string registry_unreadable_error(std::string_view json_error);
// Logs "[Quorbelin] files folder <path> is not usable: <text>"; operation.failed for "already
// exists", filesDirNotWritable for every other kind.
std::string files_folder_unusable_error(std::string_view path, const SysError& e);
// Nothing when no error, else files_folder_unusable_error.
std::optional<std::string> check_files_folder_usable(const std::optional<SysError>& e,
                                                     std::string_view path);
// Logs "[Quorbelin] network operation failed (<key>): <error text>" and returns
// message_error(key).
std::string network_error_message(std::string_view key, std::string_view error_text);

}  // namespace qb
