// Strict typed JSON: the one reader and writer behind every stored file and every document the
// agent reads (registry, network setting, preferences, patch record, manifest, version summary).
//
// A record type is described once by a table of fields (JSON name -> member, required or
// defaulted); the table drives both reading and writing, so the member order of written files is
// the declared order. Reading is strict where it matters and lenient where the files allow it:
//   - members may come in any order; unknown members are skipped whatever their value;
//   - a known member given twice fails with "duplicate field `name`";
//   - a missing required member fails with "missing field `name`"; a missing defaulted member
//     keeps the value the default-constructed record has;
//   - the array form holds the values in declared order; a shorter array leaves the defaulted
//     trailing fields alone (a missing required one fails), a longer array fails;
//   - types are exact: integers must be whole and in range, null is not a string, enums are
//     read from their names ("unknown variant `x`, expected one of `a`, `b`, `c`");
//   - only white space may follow the top-level value.
// Errors read from text end with " at line L column C"; errors read from an already parsed
// nlohmann value have no position.
//
// Usage:
//
//   enum class Mode { direct, socks5 };
//   inline json::EnumInfo json_enum(Mode) {
//     static constexpr std::string_view names[] = {"direct", "socks5"};
//     return {"Mode", names};
//   }
//   struct Setting { Mode mode = Mode::direct; std::string host; uint16_t port = 0;
//                    std::optional<std::string> note; };
//   inline const json::Record<Setting>& json_record(const Setting*) {
//     static const json::Record<Setting> r{"Setting", {
//         json::required("mode", &Setting::mode),     // missing -> "missing field `mode`"
//         json::field("host", &Setting::host),        // missing -> keeps ""
//         json::field("port", &Setting::port),
//         json::field("note", &Setting::note)}};      // null or missing -> nullopt
//     return r;
//   }
//   Result<Setting> s = json::read<Setting>(text);            // from text, with positions
//   Result<Setting> t = json::read_value<Setting>(parsed);    // from a nlohmann::json
//   std::string pretty = json::write_pretty(*s);              // two-space indent, no final LF
//   std::string compact = json::write_compact(*s);
//
// json_record and json_enum are found by argument-dependent lookup, so define them in the
// namespace of the type. Nested records, std::optional, std::vector, std::string,
// std::filesystem::path, bool and the integer types need no further code.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace qb::json {

// ---------------------------------------------------------------------------------------------
// Parsed tree. Unlike a nlohmann value it keeps every member of an object, duplicates included,
// in document order, and the byte offset just past each value for error positions.

struct Member;

class Value {
 public:
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;          // Kind::integer (negative numbers)
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (non-negative whole numbers)
  double floating = 0;
  std::string text;                  // Kind::string; for Kind::floating its source text
  std::vector<Value> items;          // Kind::array
  // Kind::object, in document order. A struct of its own rather than a std::pair: a pair of an
  // incomplete Value cannot be named inside Value on every standard library.
  std::vector<Member> members;
  std::size_t end_offset = kNoOffset;  // bytes of the document read when the value ended

  static constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

  // How an error names an unexpected value: `string "abc"`, `integer `5``, `null`, `map`...
  std::string describe() const;
};

// One member of an object: its name and its value, read as `first` and `second` (or with a
// structured binding) like a std::pair.
struct Member {
  Member(std::string name, Value value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  Value second;
};

struct ReadError {
  std::string message;
  std::size_t offset = Value::kNoOffset;
};
using ReadStatus = Result<void, ReadError>;

// Containers may nest at most this deep in any document the agent reads. The agent's own
// documents nest three or four levels; the cap keeps a hostile document (a million "[") from
// building a tree whose recursive destruction, copy or reading would exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

// Parses one JSON document (only white space may follow it). The error text carries the
// position: "EOF while parsing a value at line 1 column 0"; a document nested deeper than
// kMaxNestingDepth fails with "recursion limit exceeded at line L column C".
Result<Value> parse(std::string_view text);

// Converts an already parsed nlohmann value (its duplicates are already gone; no positions).
// Containers deeper than kMaxNestingDepth come out as null; from_nlohmann_checked refuses such
// a value with "recursion limit exceeded" instead.
Value from_nlohmann(const nlohmann::json& j);
Result<Value> from_nlohmann_checked(const nlohmann::json& j);

// Parses text from outside the agent (a page's call, a Runtime's answer) into a nlohmann value:
// none when it is not JSON or nests deeper than kMaxNestingDepth. A nlohmann value copies and
// writes itself recursively, so every such text must come through here, not through
// nlohmann::json::parse.
std::optional<nlohmann::json> parse_dom(std::string_view text);

// "message at line L column C" for an error found in text (message alone without an offset).
std::string error_text(const ReadError& e, std::string_view text);

ReadError invalid_type(const Value& v, std::string_view expected);
ReadError invalid_value(const Value& v, std::string_view expected);
ReadError custom_error(const Value& v, std::string message);

// ---------------------------------------------------------------------------------------------
// Writer: compact (no white space) or pretty (two-space indentation, ": " after names, empty
// containers as {} and []); never a final line feed. Strings use the minimal escaping of
// append_json_string. Text that is not valid UTF-8 marks the writer as failed.

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();
  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void string(std::string_view s);

  bool utf8_ok() const { return utf8_ok_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  bool utf8_ok_ = true;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // one entry per open container
  std::string out_;
};

// ---------------------------------------------------------------------------------------------
// Field tables.

template <class T>
struct Field {
  std::string_view name;
  bool required = false;
  std::function<ReadStatus(const Value&, T&)> read;
  std::function<void(Writer&, const T&)> write;
};

template <class T>
struct Record {
  std::string_view type_name;  // used in "expected struct <type_name>"
  std::vector<Field<T>> fields;
};

struct EnumInfo {
  std::string_view type_name;
  std::span<const std::string_view> names;  // enum value i is written as names[i]
};

template <class T, class = void>
struct Codec;  // read(const Value&, T&) -> ReadStatus; write(Writer&, const T&)

template <class T>
concept JsonRecord = requires(const T* p) {
  { json_record(p) } -> std::convertible_to<const Record<T>&>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T e) {
  { json_enum(e) } -> std::convertible_to<EnumInfo>;
};

// A member that keeps its default value when missing (and in a short array).
template <class T, class M>
Field<T> field(std::string_view name, M T::*member) {
  return Field<T>{
      name, false,
      [member](const Value& v, T& obj) -> ReadStatus { return Codec<M>::read(v, obj.*member); },
      [member](Writer& w, const T& obj) { Codec<M>::write(w, obj.*member); }};
}

// A member that must be present.
template <class T, class M>
Field<T> required(std::string_view name, M T::*member) {
  Field<T> f = field(name, member);
  f.required = true;
  return f;
}

// Shared record reading; RecordOps keeps the member-by-member logic out of the templates.
struct RecordShape {
  std::string_view type_name;
  std::size_t field_count;
  std::function<std::string_view(std::size_t)> name_of;
  std::function<bool(std::size_t)> is_required;
  std::function<ReadStatus(std::size_t, const Value&)> read_field;
};
ReadStatus read_record(const Value& v, const RecordShape& shape);

template <JsonRecord T>
struct Codec<T> {
  static ReadStatus read(const Value& v, T& out) {
    const Record<T>& r = json_record(static_cast<const T*>(nullptr));
    RecordShape shape{
        r.type_name, r.fields.size(), [&](std::size_t i) { return r.fields[i].name; },
        [&](std::size_t i) { return r.fields[i].required; },
        [&](std::size_t i, const Value& fv) { return r.fields[i].read(fv, out); }};
    return read_record(v, shape);
  }
  static void write(Writer& w, const T& obj) {
    const Record<T>& r = json_record(static_cast<const T*>(nullptr));
    w.begin_object();
    for (const auto& f : r.fields) {
      w.key(f.name);
      f.write(w, obj);
    }
    w.end_object();
  }
};

ReadStatus read_enum_index(const Value& v, const EnumInfo& info, std::size_t& index);

template <JsonEnum E>
struct Codec<E> {
  static ReadStatus read(const Value& v, E& out) {
    std::size_t index = 0;
    auto st = read_enum_index(v, json_enum(E{}), index);
    if (st) out = static_cast<E>(index);
    return st;
  }
  static void write(Writer& w, const E& e) {
    w.string(json_enum(E{}).names[static_cast<std::size_t>(e)]);
  }
};

template <>
struct Codec<bool> {
  static ReadStatus read(const Value& v, bool& out);
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<std::string> {
  static ReadStatus read(const Value& v, std::string& out);
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<std::filesystem::path> {
  static ReadStatus read(const Value& v, std::filesystem::path& out);
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
};

// Reads a whole number in [min, max]; `expected` names the type ("u16", "i64"...).
ReadStatus read_integer(const Value& v, std::int64_t min, std::uint64_t max,
                        std::string_view expected, std::uint64_t& magnitude, bool& negative);

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<I>) {
      if constexpr (sizeof(I) == 1) return "i8";
      else if constexpr (sizeof(I) == 2) return "i16";
      else if constexpr (sizeof(I) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(I) == 1) return "u8";
      else if constexpr (sizeof(I) == 2) return "u16";
      else if constexpr (sizeof(I) == 4) return "u32";
      else return "u64";
    }
  }
  static ReadStatus read(const Value& v, I& out) {
    std::uint64_t magnitude = 0;
    bool negative = false;
    auto st = read_integer(v, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                           static_cast<std::uint64_t>(std::numeric_limits<I>::max()),
                           type_name(), magnitude, negative);
    if (!st) return st;
    out = negative ? static_cast<I>(-static_cast<std::int64_t>(magnitude - 1) - 1)
                   : static_cast<I>(magnitude);
    return {};
  }
  static void write(Writer& w, I n) {
    if constexpr (std::is_signed_v<I>) w.integer(n);
    else w.unsigned_integer(n);
  }
};

template <class U>
struct Codec<std::optional<U>> {
  static ReadStatus read(const Value& v, std::optional<U>& out) {
    if (v.kind == Value::Kind::null) {
      out.reset();
      return {};
    }
    U inner{};
    auto st = Codec<U>::read(v, inner);
    if (st) out = std::move(inner);
    return st;
  }
  static void write(Writer& w, const std::optional<U>& o) {
    if (o) Codec<U>::write(w, *o);
    else w.null();
  }
};

template <class U>
struct Codec<std::vector<U>> {
  static ReadStatus read(const Value& v, std::vector<U>& out) {
    if (v.kind != Value::Kind::array) return fail(invalid_type(v, "a sequence"));
    std::vector<U> items;
    items.reserve(v.items.size());
    for (const Value& item : v.items) {
      U u{};
      auto st = Codec<U>::read(item, u);
      if (!st) return st;
      items.push_back(std::move(u));
    }
    out = std::move(items);
    return {};
  }
  static void write(Writer& w, const std::vector<U>& items) {
    w.begin_array();
    for (const U& u : items) Codec<U>::write(w, u);
    w.end_array();
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

template <class T>
Result<T> read_tree(const Value& v, std::string_view source_text = {}) {
  T out{};
  auto st = Codec<T>::read(v, out);
  if (!st) return fail(error_text(st.error(), source_text));
  return out;
}

// Reads T from a whole JSON text.
template <class T>
Result<T> read(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return fail(std::move(tree).error());
  return read_tree<T>(*tree, text);
}

// Reads T from an already parsed nlohmann value (errors carry no position).
template <class T>
Result<T> read_value(const nlohmann::json& j) {
  auto tree = from_nlohmann_checked(j);
  if (!tree) return fail(std::move(tree).error());
  return read_tree<T>(*tree);
}

// Writes T; fails only when a text or path is not valid UTF-8.
template <class T>
Result<std::string> try_write(const T& value, bool pretty) {
  Writer w(pretty);
  Codec<T>::write(w, value);
  if (!w.utf8_ok()) return fail("path or text is not valid UTF-8");
  return w.take();
}

// Writes T for types whose texts are known to be valid UTF-8 (anything read from JSON is);
// bytes that are not valid UTF-8 are written unchanged.
template <class T>
std::string write_compact(const T& value) {
  Writer w(false);
  Codec<T>::write(w, value);
  return w.take();
}
template <class T>
std::string write_pretty(const T& value) {
  Writer w(true);
  Codec<T>::write(w, value);
  return w.take();
}

}  // namespace qb::json
