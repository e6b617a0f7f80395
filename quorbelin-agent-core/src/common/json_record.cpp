/*
 * Parses JSON text into the Value tree with nlohmann's SAX interface, converts already parsed
 * nlohmann values into the same tree, and reads and writes typed records and scalars over it.
 * parse drives TreeBuilder through a CountingIterator that shares one byte counter with it, so
 * each finished value records where it ended and error_text can turn that offset into a line and
 * column. The SAX builder, convert and DepthCheck all refuse containers nested deeper than
 * kMaxNestingDepth. read_record matches object members or array items to a RecordShape's fields.
 * Writer emits compact or indented text by tracking, for each open container, whether a comma is
 * due.
 */
#include "common/json_record.hpp"

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>

#include "common/message.hpp"
#include "common/text.hpp"

namespace qb::json {

namespace {

// An input iterator over the text that remembers how far the parser has read, so that each
// value can be given the position where it ended (nlohmann's SAX events carry none).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The counter is shared by both ends of the range and by the TreeBuilder, and only operator++
  // advances it, so it always equals the number of characters the parser has consumed.
  CountingIterator(const char* p, std::size_t* read) : p_(p), read_(read) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*read_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only positions are compared, so the end iterator built over the same counter matches once
  // every byte has been consumed.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* read_ = nullptr;
};

// Builds the Value tree from SAX events, keeping duplicate members.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // text is kept so that number() can look at the character consumed last.
  TreeBuilder(const std::size_t* read, std::string_view text) : read_(read), text_(text) {}

  bool null() { return add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::boolean;
    v.boolean = b;
    return add(std::move(v));
  }
  // Non-negative numbers are always stored as unsigned_integer, whichever lexer path produced
  // them, so 5 is unsigned_integer 5 while -5 is integer -5; convert splits the same way.
  bool number_integer(number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::unsigned_integer;
      v.unsigned_integer = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::integer;
      v.integer = n;
    }
    return add(number(std::move(v)));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::unsigned_integer;
    v.unsigned_integer = n;
    return add(number(std::move(v)));
  }
  // The source text is kept beside the double in Value::text.
  bool number_float(number_float_t d, const string_t& s) {
    Value v;
    v.kind = Value::Kind::floating;
    v.floating = d;
    v.text = s;
    return add(number(std::move(v)));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::string;
    v.text = std::move(s);
    return add(std::move(v));
  }
  // JSON text cannot contain binary values; returning false stops the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Value::Kind::object); }
  // The key waits on the innermost open object until add attaches its value.
  bool key(string_t& k) {
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse return false; parse then builds its message from the stored
  // position and text.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position = position;
    error_what = ex.what();
    return false;
  }

  // Set once the top-level value is complete, so a later failure can only come from what follows
  // it.
  bool done = false;
  bool too_deep = false;
  Value root;
  std::size_t error_position = 0;
  std::string error_what;

  // What an end of input interrupted: the innermost open container, else a value.
  std::string_view eof_context() const {
    if (stack_.empty()) return "a value";
    return stack_.back().value.kind == Value::Kind::object ? "an object" : "a list";
  }

 private:
  // A container still being filled, together with the key awaiting its value when the container is
  // an object.
  struct Open {
    Value value;
    std::string pending_key;
  };

  // Stops the parse at a container nested deeper than kMaxNestingDepth, so the tree never grows
  // deep enough for its recursive destruction or reading to exhaust the stack.
  bool open(Value::Kind kind) {
    // Once 128 containers are open, the next start is refused; the error offset is the count read
    // so far, just past the refused bracket.
    if (stack_.size() >= kMaxNestingDepth) {
      too_deep = true;
      error_position = *read_;
      return false;
    }
    Value v;
    v.kind = kind;
    stack_.push_back({std::move(v), {}});
    return true;
  }

  bool add(Value v) {
    // Numbers arrive with an offset already corrected by number(); every other value takes the
    // count read so far.
    if (v.end_offset == Value::kNoOffset) v.end_offset = *read_;
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
    } else if (stack_.back().value.kind == Value::Kind::object) {
      // Members are appended rather than looked up, so a repeated name stays as a second member
      // for read_record to reject.
      stack_.back().value.members.emplace_back(std::move(stack_.back().pending_key), std::move(v));
    } else {
      stack_.back().value.items.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    // The container is moved off the stack before add, so add attaches it to its parent or makes
    // it the root.
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }

  // The lexer reads one character past a number before it knows the number has ended.
  Value number(Value v) {
    // Example: in "[12]" the lexer must read ']' to see the number end, so read is 4; text[3] is
    // not a number character and end becomes 3, just past "12". At the end of input nothing extra
    // is read, so for "12" the last character is '2' and end stays 2.
    std::size_t end = *read_;
    if (end > 0 && end <= text_.size() &&
        std::string_view("0123456789.eE+-").find(text_[end - 1]) == std::string_view::npos)
      --end;
    v.end_offset = end;
    return v;
  }

  const std::size_t* read_;
  std::string_view text_;
  // Open containers, innermost last; its size is the current nesting depth.
  std::vector<Open> stack_;
};

// to_chars gives the shortest form that reads back to the same double; a result with no '.',
// exponent or 'n' (as in nan and inf) gets ".0", so 3.0 prints as "3.0" rather than "3".
std::string format_double(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Used by invalid_type and invalid_value. Strings are quoted and escaped through
// append_json_string; containers are named only by their kind.
std::string Value::describe() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return std::string("boolean `") + (boolean ? "true" : "false") + "`";
    case Kind::integer: return "integer `" + std::to_string(integer) + "`";
    case Kind::unsigned_integer: return "integer `" + std::to_string(unsigned_integer) + "`";
    case Kind::floating: return "floating point `" + format_double(floating) + "`";
    case Kind::string: {
      std::string out = "string ";
      append_json_string(out, text);
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

Result<Value> parse(std::string_view text) {
  // Both iterators and the builder point at this one counter.
  std::size_t read = 0;
  TreeBuilder builder(&read, text);
  CountingIterator first(text.data(), &read);
  CountingIterator last(text.data() + text.size(), &read);
  bool ok = false;
  try {
    // With strict set, sax_parse also fails when anything but white space follows the first value,
    // which is how trailing text reaches the error branch with builder.done set.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    // The SAX interface reports through parse_error; this guards against anything else.
    return fail(std::string(e.what()));
  }
  if (ok) return std::move(builder.root);

  ReadError err;
  err.offset = builder.error_position;
  // Depth is tested first, since a refused container also leaves done false and an offset inside
  // the text. done is tested before the end-of-input case, so text after a complete value is
  // always reported as trailing characters.
  if (builder.too_deep) {
    err.message = "recursion limit exceeded";
  } else if (builder.done) {
    err.message = "trailing characters";
  } else if (builder.error_position >= text.size()) {
    err.message = "EOF while parsing " + std::string(builder.eof_context());
    err.offset = text.size();
  } else {
    // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4:
    // syntax error while parsing value - invalid literal; last read: 'tx'"; keep what follows
    // the position, since ours is added in the common form below.
    std::string what = builder.error_what;
    auto colon = what.find(": ");
    err.message = colon == std::string::npos ? what : what.substr(colon + 2);
  }
  // The offset is measured against the same text, so the position matches what the caller passed.
  return fail(error_text(err, text));
}

namespace {

// Copies a nlohmann value recursively; depth counts the containers above j, so containers at
// depths 0 to 127 are kept, the same 128 levels the SAX builder allows. A deeper container becomes
// null and sets too_deep, while its siblings are still converted. Converted values keep kNoOffset
// as their end offset, so their errors carry no position.
Value convert(const nlohmann::json& j, std::size_t depth, bool& too_deep) {
  Value v;
  if ((j.is_array() || j.is_object()) && depth >= kMaxNestingDepth) {
    // The caller sees the flag and refuses the document; the deep part is never copied.
    too_deep = true;
    return v;
  }
  switch (j.type()) {
    // A discarded value, the result of a failed non-throwing parse, reads as null.
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Value::Kind::boolean;
      v.boolean = j.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto n = j.get<std::int64_t>();
      if (n >= 0) {
        v.kind = Value::Kind::unsigned_integer;
        v.unsigned_integer = static_cast<std::uint64_t>(n);
      } else {
        v.kind = Value::Kind::integer;
        v.integer = n;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Value::Kind::unsigned_integer;
      v.unsigned_integer = j.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Value::Kind::floating;
      v.floating = j.get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Value::Kind::string;
      v.text = j.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Value::Kind::array;
      for (const auto& item : j) v.items.push_back(convert(item, depth + 1, too_deep));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Value::Kind::object;
      for (auto it = j.begin(); it != j.end(); ++it)
        v.members.emplace_back(it.key(), convert(it.value(), depth + 1, too_deep));
      break;
    // Binary values come out as a list of byte values from 0 to 255.
    case nlohmann::json::value_t::binary:
      v.kind = Value::Kind::array;
      for (auto b : j.get_binary()) {
        Value item;
        item.kind = Value::Kind::unsigned_integer;
        item.unsigned_integer = b;
        v.items.push_back(std::move(item));
      }
      break;
  }
  return v;
}

// Counts how deep containers nest, without recursion, stopping once the limit is passed.
class DepthCheck {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool key(string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  // A syntax error also stops this pass, and parse_dom then returns no value.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Depth 129 returns false and stops sax_parse, so 128 levels pass, matching parse.
  bool enter() { return ++depth_ <= kMaxNestingDepth; }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

}  // namespace

// Deep parts become null without notice; callers that must know use from_nlohmann_checked.
Value from_nlohmann(const nlohmann::json& j) {
  bool too_deep = false;
  return convert(j, 0, too_deep);
}

Result<Value> from_nlohmann_checked(const nlohmann::json& j) {
  bool too_deep = false;
  Value v = convert(j, 0, too_deep);
  // The partly converted value is dropped; only the flag decides the result.
  if (too_deep) return fail(std::string("recursion limit exceeded"));
  return v;
}

// The text is scanned twice: DepthCheck refuses deep nesting before nlohmann::json::parse, which
// builds its tree recursively, ever sees the text.
std::optional<nlohmann::json> parse_dom(std::string_view text) {
  try {
    DepthCheck check;
    if (!nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, true))
      return std::nullopt;
    // With allow_exceptions false, a syntax error yields a discarded value instead of throwing.
    auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string error_text(const ReadError& e, std::string_view text) {
  if (e.offset == Value::kNoOffset || e.offset > text.size()) return e.message;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < e.offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return e.message + " at line " + std::to_string(line) + " column " +
         std::to_string(e.offset - line_start);
}

// Used for a value of the wrong kind; the error points just past that value.
ReadError invalid_type(const Value& v, std::string_view expected) {
  return {"invalid type: " + v.describe() + ", expected " + std::string(expected), v.end_offset};
}

// Used for a value of the right kind outside the accepted range, such as an integer too large for
// its type.
ReadError invalid_value(const Value& v, std::string_view expected) {
  return {"invalid value: " + v.describe() + ", expected " + std::string(expected), v.end_offset};
}

ReadError custom_error(const Value& v, std::string message) {
  return {std::move(message), v.end_offset};
}

// Accepts an object, matched by member name, or an array, matched by position; any other kind
// fails against "struct <type_name>". Fields are written into the target as they are met, so a
// failure can leave earlier fields already set.
ReadStatus read_record(const Value& v, const RecordShape& shape) {
  const std::string expected = "struct " + std::string(shape.type_name);
  if (v.kind == Value::Kind::object) {
    std::vector<bool> seen(shape.field_count, false);
    for (const auto& [name, member] : v.members) {
      std::size_t i = 0;
      while (i < shape.field_count && shape.name_of(i) != name) ++i;
      if (i == shape.field_count) continue;  // unknown members are skipped
      // Only known fields are checked for duplicates, since a repeated unknown member is skipped
      // both times. The error points at the second occurrence.
      if (seen[i]) return fail(custom_error(member, "duplicate field `" + name + "`"));
      seen[i] = true;
      auto st = shape.read_field(i, member);
      if (!st) return st;
    }
    // Required fields are checked only after every member was read, so a duplicate or a bad value
    // is reported before a missing field. A missing defaulted field keeps the value already in the
    // target.
    for (std::size_t i = 0; i < shape.field_count; ++i) {
      if (!seen[i] && shape.is_required(i))
        return fail(custom_error(v, "missing field `" + std::string(shape.name_of(i)) + "`"));
    }
    return {};
  }
  if (v.kind == Value::Kind::array) {
    for (std::size_t i = 0; i < shape.field_count; ++i) {
      // Example with fields a (required), b (required), c (defaulted): [1,2] reads a and b and
      // leaves c, while [1] fails with "invalid length 1, expected struct X with 3 elements".
      if (i >= v.items.size()) {
        if (shape.is_required(i))
          return fail(custom_error(v, "invalid length " + std::to_string(v.items.size()) +
                                          ", expected " + expected + " with " +
                                          std::to_string(shape.field_count) + " elements"));
        continue;
      }
      auto st = shape.read_field(i, v.items[i]);
      if (!st) return st;
    }
    // Extra items are reported only after every field was read, so a bad value among the first
    // items wins over the length error.
    if (v.items.size() > shape.field_count)
      return fail(custom_error(v, "invalid length " + std::to_string(v.items.size()) +
                                      ", expected fewer elements in array"));
    return {};
  }
  return fail(invalid_type(v, expected));
}

namespace {
// Builds the list used in unknown-variant errors: `a` for one name, `a` or `b` for two, and one of
// `a`, `b`, `c` for more.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}
}  // namespace

// Accepts a variant's name as a string, or an object whose single member is named after the
// variant and holds null. index is set only on success.
ReadStatus read_enum_index(const Value& v, const EnumInfo& info, std::size_t& index) {
  const Value* name_value = &v;
  if (v.kind == Value::Kind::object) {
    // The externally tagged form {"name": null}: exactly one member whose value is null.
    if (v.members.size() != 1)
      return fail(custom_error(v, "invalid type: map, expected enum " + std::string(info.type_name)));
    const Value& payload = v.members[0].second;
    for (std::size_t i = 0; i < info.names.size(); ++i) {
      if (info.names[i] == v.members[0].first) {
        // A known name with a payload other than null fails against "unit variant", pointing at
        // the payload.
        if (payload.kind != Value::Kind::null) return fail(invalid_type(payload, "unit variant"));
        index = i;
        return {};
      }
    }
    return fail(custom_error(v, "unknown variant `" + v.members[0].first + "`, expected " +
                                    one_of(info.names)));
  }
  // Every kind except string and object ends here, null and numbers included.
  if (name_value->kind != Value::Kind::string)
    return fail(invalid_type(v, "enum " + std::string(info.type_name)));
  for (std::size_t i = 0; i < info.names.size(); ++i) {
    if (info.names[i] == v.text) {
      index = i;
      return {};
    }
  }
  return fail(custom_error(v, "unknown variant `" + v.text + "`, expected " + one_of(info.names)));
}

// There is no coercion: the string "true" or the number 1 fails.
ReadStatus Codec<bool>::read(const Value& v, bool& out) {
  if (v.kind != Value::Kind::boolean) return fail(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

ReadStatus Codec<std::string>::read(const Value& v, std::string& out) {
  if (v.kind != Value::Kind::string) return fail(invalid_type(v, "a string"));
  out = v.text;
  return {};
}

// As with Codec<std::string>, only a JSON string is accepted.
ReadStatus Codec<std::filesystem::path>::read(const Value& v, std::filesystem::path& out) {
  if (v.kind != Value::Kind::string) return fail(invalid_type(v, "path string"));
  out = std::filesystem::path(v.text);
  return {};
}

// The result is split into magnitude and sign so that one function serves every integer width;
// Codec<I> rebuilds the typed value. A floating value fails as an invalid type, even 3.0.
ReadStatus read_integer(const Value& v, std::int64_t min, std::uint64_t max,
                        std::string_view expected, std::uint64_t& magnitude, bool& negative) {
  if (v.kind == Value::Kind::unsigned_integer) {
    // Example for u8: 300 is above the maximum of 255 and fails as "invalid value: integer `300`,
    // expected u8".
    if (v.unsigned_integer > max) return fail(invalid_value(v, expected));
    magnitude = v.unsigned_integer;
    negative = false;
    return {};
  }
  if (v.kind == Value::Kind::integer) {
    // Negative numbers exist only as Kind::integer, and an unsigned type passes a min of 0, so
    // every negative value fails here for it. For i8, -129 fails, while -5 passes with a magnitude
    // of 5.
    if (v.integer < min) return fail(invalid_value(v, expected));
    // Two's complement magnitude, valid for INT64_MIN as well.
    magnitude = ~static_cast<std::uint64_t>(v.integer) + 1;
    negative = true;
    return {};
  }
  return fail(invalid_type(v, expected));
}

// ---------------------------------------------------------------------------------------------

void Writer::newline_indent() {
  // Indents two spaces per open container, so a member of a top-level object starts at two spaces.
  // end_* pops before calling this, so the closing bracket lines up with its parent's indentation.
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// A value right after a key gets nothing, because key() already wrote the comma and the
// indentation. Inside a container, every value except the first is preceded by a comma. At top
// level nothing is written.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  // The flag tells a later value to write a comma and tells end_* whether to break the line before
  // the bracket.
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

// The object is first placed as a value in its parent; its new has_items_ entry starts false, so
// the first member gets no comma.
void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

// Must be called with an object open. key writes its own separator instead of calling
// before_value, then sets after_key_ so the value that must follow writes nothing in front of
// itself.
void Writer::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
  // Invalid UTF-8 only clears the flag; the bytes are still written, which is why write_compact
  // and write_pretty still return text.
  if (!is_valid_utf8(name)) utf8_ok_ = false;
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

// Pretty output closes an empty object as {} on the same line, and a non-empty one on its own
// line, for example "{\n  \"a\": 1\n}".
void Writer::end_object() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

// An empty array closes as [] in the same way.
void Writer::end_array() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had) newline_indent();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

// The UTF-8 check only sets the flag; append_json_string does the escaping.
void Writer::string(std::string_view s) {
  before_value();
  if (!is_valid_utf8(s)) utf8_ok_ = false;
  append_json_string(out_, s);
}

}  // namespace qb::json
