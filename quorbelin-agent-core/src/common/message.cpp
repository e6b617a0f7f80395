/*
 * Builds message strings, the prefix followed by a compact JSON object with a key and at most one
 * parameter, and turns the agent's error values into such keys. Each *_error helper first logs a
 * detailed English line through log_line and then returns only the key string meant for the page.
 * RuntimeOperationError is dispatched with std::visit twice: display gives the log text,
 * startup_error_key gives the key.
 */
#include "common/message.hpp"

#include "common/log.hpp"

namespace qb {

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string message_error(std::string_view key) {
  std::string out(kMessagePrefix);
  out += "{\"key\":";
  append_json_string(out, key);
  out += "}";
  return out;
}

// With key "k", param "name" and value "x" this yields kavo-msg:{"key":"k","params":{"name":"x"}};
// every part goes through append_json_string, so a quotation mark in the value still leaves valid
// JSON.
std::string message_error(std::string_view key, std::string_view param, std::string_view value) {
  std::string out(kMessagePrefix);
  out += "{\"key\":";
  append_json_string(out, key);
  out += ",\"params\":{";
  append_json_string(out, param);
  out += ":";
  append_json_string(out, value);
  out += "}}";
  return out;
}

bool is_message_string(std::string_view text) { return text.starts_with(kMessagePrefix); }

std::string RuntimeOperationError::display() const {
  struct V {
    std::string operator()(const NotInstalled& n) const {
      return "Quorbelin Runtime is not installed: " + n.path;
    }
    std::string operator()(const Message& m) const { return m.message; }
    std::string operator()(const System& s) const {
      return "local Runtime operation failed: " + s.error.text();
    }
  };
  return std::visit(V{}, kind);
}

// Only quotation marks and backslashes are escaped; a newline or other control byte is copied raw,
// so the result is fit for a log line but not for JSON.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string RuntimeInstancesError::debug() const {
  return "RuntimeInstancesError(" + debug_quoted(message) + ")";
}

std::string startup_error_key(const RuntimeOperationError& e) {
  struct V {
    std::string operator()(const RuntimeOperationError::NotInstalled&) const {
      return message_error("agent.runtime.notInstalled");
    }
    // A Message already holds an encoded message string, so it passes through unchanged instead of
    // being wrapped a second time.
    std::string operator()(const RuntimeOperationError::Message& m) const { return m.message; }
    std::string operator()(const RuntimeOperationError::System& s) const {
      // Checked in this order: ENOENT gives filesBroken, then EACCES, EPERM or EROFS gives
      // folderInaccessible, and any other errno falls back to the generic operation key.
      if (s.error.not_found()) return message_error("agent.startup.filesBroken");
      if (s.error.permission_denied() || s.error.read_only())
        return message_error("agent.startup.folderInaccessible");
      return message_error("agent.operation.failed");
    }
  };
  return std::visit(V{}, e.kind);
}

std::string log_runtime_error(RuntimeOperationError e) {
  log_line("Runtime operation failed: " + e.display());
  return startup_error_key(e);
}

std::string instance_file_error(const SysError& e) {
  log_line("instance file operation failed: " + e.text());
  if (e.permission_denied() || e.read_only()) return message_error("agent.startup.folderInaccessible");
  return message_error("agent.operation.failed");
}

std::string registry_unreadable_error(std::string_view json_error) {
  log_line("instance registry is unreadable: " + std::string(json_error));
  return message_error("agent.instance.registryBroken");
}

std::string files_folder_unusable_error(std::string_view path, const SysError& e) {
  log_line("files folder " + std::string(path) + " is not usable: " + e.text());
  // Only EEXIST gets the generic key; every other error, not found included, reports the folder as
  // not writable.
  if (e.already_exists()) return message_error("agent.operation.failed");
  return message_error("agent.instance.filesDirNotWritable");
}

std::optional<std::string> check_files_folder_usable(const std::optional<SysError>& e,
                                                     std::string_view path) {
  if (!e) return std::nullopt;
  return files_folder_unusable_error(path, *e);
}

std::string network_error_message(std::string_view key, std::string_view error_text) {
  log_line("network operation failed (" + std::string(key) + "): " + std::string(error_text));
  return message_error(key);
}

}  // namespace qb
