#include "sheet_reader/fast_xml.hpp"

#include <cstring>

#include "sheet_reader/byte_search.hpp"
#include "sheet_reader/cell_text.hpp"

namespace kavo::sheet {

namespace {

constexpr std::size_t kMaxPending = std::size_t{16} << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* find(const char* b, const char* e, const char* needle, std::size_t n) {
  if (static_cast<std::size_t>(e - b) < n) return nullptr;
  const char* last = e - n;
  for (const char* p = b; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
    if (!p) return nullptr;
    if (std::memcmp(p, needle, n) == 0) return p;
    ++p;
  }
  return nullptr;
}

// The '>' that closes a start tag, looked for from p (past its name); a '>' inside a quoted
// attribute value does not count. `end` when the tag goes on past the buffer.
const char* tag_close(const char* p, const char* end) {
  for (char quote = 0; p < end; ++p) {
    if (quote) {
      if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '>') {
      break;
    }
  }
  return p;
}

// Literal characters as XML delivers them: every line end (CR LF, or a CR alone) becomes one
// LF, and inside an attribute value every literal white-space character becomes a space. Only
// characters written as references keep their own value ("&#13;" stays a CR).
void append_literal(std::string& out, const char* b, const char* e, bool attribute) {
  while (b < e) {
    const char* stop = b;
    if (attribute) {
      while (stop < e && *stop != '\r' && *stop != '\n' && *stop != '\t') ++stop;
    } else {
      stop = static_cast<const char*>(std::memchr(b, '\r', static_cast<std::size_t>(e - b)));
      if (!stop) stop = e;
    }
    out.append(b, stop);
    if (stop == e) return;
    out.push_back(attribute ? ' ' : '\n');
    b = stop + 1;
    if (*stop == '\r' && b < e && *b == '\n') ++b;
  }
}

}  // namespace

bool XmlScanner::fail(const std::string& what) {
  error_ = "XML error: " + what;
  return false;
}

// Character data (or an attribute value) with line ends normalised and references decoded.
bool XmlScanner::decode(const char* b, const char* e, std::string& out, bool attribute) {
  out.clear();
  while (b < e) {
    const char* amp = static_cast<const char*>(std::memchr(b, '&', static_cast<std::size_t>(e - b)));
    if (!amp) {
      append_literal(out, b, e, attribute);
      return true;
    }
    append_literal(out, b, amp, attribute);
    const char* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<std::size_t>(e - amp)));
    if (!semi || semi - amp > 12) return fail("malformed character reference");
    std::string_view ref(amp + 1, static_cast<std::size_t>(semi - amp - 1));
    if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "amp") out.push_back('&');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (ref.size() > 1 && ref[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = ref[1] == 'x';
      std::size_t i = hex ? 2 : 1;
      if (i >= ref.size()) return fail("malformed character reference");
      for (; i < ref.size(); ++i) {
        char c = ref[i];
        int d = c >= '0' && c <= '9' ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || cp > 0x10FFFF) return fail("malformed character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("reference to an invalid character");
      append_utf8(out, cp);
    } else {
      return fail("undefined entity");
    }
    b = semi + 1;
  }
  return true;
}

const char* XmlScanner::skip(const char* p, const char* end) {
  for (const char* q = p;;) {
    const char* lt = find_byte(q, end, '<');
    if (!lt) return end;  // text only: nothing of it is needed
    if (lt + 1 == end) return lt;
    // Comments, CDATA sections and processing instructions may hide anything, even the end tag
    // looked for: each is passed over whole.
    if (lt[1] == '!' || lt[1] == '?') {
      const std::size_t avail = static_cast<std::size_t>(end - lt);
      const char* close;
      std::size_t close_len;
      if (lt[1] == '?') {
        close = find(lt + 2, end, "?>", 2);
        close_len = 2;
      } else if (avail >= 4 && std::memcmp(lt, "<!--", 4) == 0) {
        close = find(lt + 4, end, "-->", 3);
        close_len = 3;
      } else if (avail >= 9 && std::memcmp(lt, "<![CDATA[", 9) == 0) {
        close = find(lt + 9, end, "]]>", 3);
        close_len = 3;
      } else if (avail < 9) {
        return lt;  // too short to tell yet
      } else {
        skip_ = {};  // unknown markup: the normal path reports it
        return lt;
      }
      if (!close) return lt;
      q = close + close_len;
      continue;
    }
    const bool closing = lt[1] == '/';
    const char* nb = lt + (closing ? 2 : 1);
    const char* local;
    const char* ne = scan_name(nb, end, local);
    if (ne == end) return lt;
    std::string_view name(nb, static_cast<std::size_t>(ne - nb));
    if (static_cast<std::size_t>(ne - local) == skip_.size() && same_bytes(local, skip_.data(), skip_.size())) {
      if (closing) {
        if (skip_nested_ == 0) {
          if (skip_siblings_ > 0) {
            if (const char* inside = next_sibling(nb, name.size(), ne, end)) {
              q = inside;
              continue;
            }
          }
          skip_ = {};
          return lt;
        }
        --skip_nested_;
      } else {
        // An element of the same name inside the skipped one: its end tag is not the one looked
        // for, unless the element is empty.
        const char* gt = tag_close(ne, end);
        if (gt == end) return lt;
        if (gt[-1] != '/') ++skip_nested_;
      }
    }
    q = lt + 1;
  }
}

const char* XmlScanner::next_sibling(const char* name, std::size_t name_len, const char* p, const char* end) {
  // The rest of the end tag, white space, then a start tag of exactly the same name (prefix
  // included) that is not empty: an empty one would leave no end tag to stop at.
  while (p < end && is_space(*p)) ++p;
  if (p == end || *p != '>') return nullptr;
  ++p;
  while (p < end && is_space(*p)) ++p;
  const char* nb = p + 1;
  if (p == end || *p != '<' || static_cast<std::size_t>(end - nb) <= name_len ||
      !same_bytes(nb, name, name_len)) {
    return nullptr;
  }
  const char c = nb[name_len];
  if (!is_space(c) && c != '>') return nullptr;
  const char* gt = nb + name_len;
  for (char quote = 0; gt < end; ++gt) {
    if (quote) {
      if (*gt == quote) quote = 0;
    } else if (*gt == '"' || *gt == '\'') {
      quote = *gt;
    } else if (*gt == '>' || *gt == '<') {
      break;
    }
  }
  if (gt == end || *gt != '>' || gt[-1] == '/') return nullptr;
  --skip_siblings_;
  ++h_.siblings_skipped;
  return gt + 1;
}

char* XmlScanner::space(std::size_t n) {
  // Only the unfinished tail is kept: move it to the front, then grow if needed.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  if (len_ + n > cap_) {
    std::size_t cap = std::max(cap_ * 2, len_ + n);
    std::unique_ptr<char[]> grown(new char[cap]);
    if (len_) std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  return buf_.get() + len_;
}

bool XmlScanner::commit(std::size_t written, bool at_end) {
  len_ += written;
  return run(at_end);
}

bool XmlScanner::feed_in_place(char* data, std::size_t n, std::size_t room, bool at_end) {
  const std::size_t tail = len_ - pos_;
  if (tail > room) return feed(data, n, at_end);  // a long unfinished token: copy after all
  char* const begin = data - tail;
  if (tail > 0) std::memcpy(begin, buf_.get() + pos_, tail);
  lent_ = begin;
  len_ = tail + n;
  pos_ = 0;
  const bool ok = run(at_end);
  // Keep what is unfinished; the piece goes back to its owner.
  const std::size_t rest = len_ - pos_;
  const char* const unfinished = lent_ + pos_;
  lent_ = nullptr;
  len_ = 0;
  pos_ = 0;
  char* keep = space(rest);
  if (rest > 0) std::memcpy(keep, unfinished, rest);
  len_ = rest;
  return ok;
}

bool XmlScanner::feed(const char* data, std::size_t n, bool at_end) {
  char* dst = space(n);
  if (n) std::memcpy(dst, data, n);
  return commit(n, at_end);
}

bool XmlScanner::run(bool at_end) {
  const char* const base = lent_ ? lent_ : buf_.get();
  const char* const end = base + len_;
  if (first_) {
    if (len_ < 4 && !at_end) return true;
    first_ = false;
    // UTF-16 (by its byte order mark or its first character) is left to expat.
    if (len_ >= 2 && ((static_cast<unsigned char>(base[0]) == 0xFF && static_cast<unsigned char>(base[1]) == 0xFE) ||
                             (static_cast<unsigned char>(base[0]) == 0xFE && static_cast<unsigned char>(base[1]) == 0xFF) ||
                             base[1] == '\0' || base[0] == '\0')) {
      needs_full_ = true;
      return fail("needs a full parser");
    }
    if (len_ >= 3 && std::memcmp(base, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  }
  const char* p = base + pos_;
  while (p < end) {
    if (!skip_.empty()) {
      p = skip(p, end);
      if (!skip_.empty()) break;  // the end tag is in a later piece
      if (p == end) break;
    }
    if (*p != '<') {
      const char* lt = find_byte(p, end, '<');
      const char* stop = lt ? lt : end;
      if (!lt && !at_end) {
        // Keep a reference that may be cut at the end of this piece for the next one.
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        while (amp) {
          const char* semi = static_cast<const char*>(std::memchr(amp, ';', static_cast<std::size_t>(end - amp)));
          if (!semi) {
            stop = amp;
            break;
          }
          amp = static_cast<const char*>(std::memchr(semi, '&', static_cast<std::size_t>(end - semi)));
        }
        // A CR at the end of this piece may be the first half of a CR LF: keep it until the
        // next piece tells.
        if (stop == end && stop > p && stop[-1] == '\r') --stop;
      }
      if (stop > p) {
        if (depth_ > 0) {
          if (find_either(p, stop, '&', '\r')) {
            if (!decode(p, stop, text_, false)) return false;
            h_.text(text_.data(), static_cast<int>(text_.size()));
          } else {
            // Very long runs reach the handler in pieces that fit its int length.
            for (const char* q = p; q < stop;) {
              std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(stop - q), 1u << 30);
              h_.text(q, static_cast<int>(k));
              q += k;
            }
          }
        } else {
          for (const char* q = p; q < stop; ++q)
            if (!is_space(*q)) return fail("text outside the root element");
        }
      }
      p = stop;
      if (!lt) break;
      continue;
    }
    // A markup token: it must be complete in the buffer, or we wait for more.
    std::size_t avail = static_cast<std::size_t>(end - p);
    if (avail >= 2 && (p[1] == '?' || p[1] == '!')) {
      const char* close;
      std::size_t skip;
      if (p[1] == '?') {
        close = find(p + 2, end, "?>", 2);
        skip = 2;
        if (close) {
          std::string_view pi(p + 2, static_cast<std::size_t>(close - p - 2));
          if (!seen_root_ && pi.substr(0, 3) == "xml" && pi.size() > 3 && is_space(pi[3])) {
            auto enc = pi.find("encoding");
            if (enc != std::string_view::npos) {
              auto q = pi.find_first_of("\"'", enc);
              if (q != std::string_view::npos) {
                auto q2 = pi.find(pi[q], q + 1);
                std::string e(pi.substr(q + 1, q2 == std::string_view::npos ? 0 : q2 - q - 1));
                for (char& c : e) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                if (e != "UTF-8" && e != "UTF8" && e != "US-ASCII" && e != "ASCII") {
                  needs_full_ = true;
                  return fail("needs a full parser");
                }
              }
            }
          }
        }
      } else if (avail >= 4 && std::memcmp(p, "<!--", 4) == 0) {
        close = find(p + 4, end, "-->", 3);
        skip = 3;
      } else if (avail >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
        close = find(p + 9, end, "]]>", 3);
        skip = 3;
        if (close) {
          if (depth_ == 0) return fail("CDATA outside the root element");
          std::size_t k = static_cast<std::size_t>(close - p - 9);
          if (std::memchr(p + 9, '\r', k)) {
            text_.clear();
            append_literal(text_, p + 9, close, false);
            h_.text(text_.data(), static_cast<int>(std::min<std::size_t>(text_.size(), 1u << 30)));
          } else if (k > 0) {
            h_.text(p + 9, static_cast<int>(std::min<std::size_t>(k, 1u << 30)));
          }
        }
      } else if (avail >= 9 || at_end) {
        if (avail >= 9 && std::memcmp(p, "<!DOCTYPE", 9) == 0 && !seen_root_) {
          needs_full_ = true;
          return fail("needs a full parser");
        }
        return fail("unknown markup");
      } else {
        break;  // too short to tell yet
      }
      if (!close) {
        if (at_end) return fail("unclosed markup");
        break;
      }
      p = close + skip;
      continue;
    }
    // End tag.
    if (avail >= 2 && p[1] == '/') {
      const char* gt = find_byte(p, end, '>');
      if (!gt) {
        if (at_end) return fail("unclosed end tag");
        break;
      }
      const char* ne = p + 2;
      const char* local = ne;
      for (; ne < gt && !is_space(*ne); ++ne)
        if (*ne == ':') local = ne + 1;
      for (const char* q = ne; q < gt; ++q)
        if (!is_space(*q)) return fail("malformed end tag");
      if (ne == p + 2) return fail("malformed end tag");
      if (--depth_ < 0) return fail("end tag without a start tag");
      h_.end(std::string_view(local, static_cast<std::size_t>(ne - local)));
      take_skip();
      p = gt + 1;
      if (h_.done || !h_.failure.empty()) break;
      continue;
    }
    // Start tag: name, then attributes whose quoted values may hold '>'. The whole tag is
    // found first; only then are its attributes cut out in place (terminated and decoded
    // inside our own buffer), so a tag that arrives in two pieces is never half rewritten.
    const char* local_start;
    const char* q = scan_name(p + 1, end, local_start);
    if (q == end) {
      if (at_end) return fail("unclosed start tag");
      break;
    }
    if (q == p + 1) return fail("malformed start tag");
    const char* tag_end = tag_close(q, end);
    if (tag_end == end) {
      if (at_end) return fail("unclosed start tag");
      break;
    }
    std::string_view name(p + 1, static_cast<std::size_t>(q - p - 1));
    const bool self_closing = tag_end[-1] == '/' && tag_end - 1 >= q;
    char* w = const_cast<char*>(q);
    char* const attrs_end = const_cast<char*>(self_closing ? tag_end - 1 : tag_end);
    std::size_t nattr = 0;
    while (true) {
      while (w < attrs_end && is_space(*w)) ++w;
      if (w == attrs_end) break;
      char* an = w;
      while (w < attrs_end && !ends_name(*w)) ++w;
      char* ane = w;
      if (ane == an) return fail("malformed attribute");
      while (w < attrs_end && is_space(*w)) ++w;
      if (w == attrs_end || *w != '=') return fail("malformed attribute");
      ++w;
      while (w < attrs_end && is_space(*w)) ++w;
      if (w == attrs_end || (*w != '"' && *w != '\'')) return fail("malformed attribute");
      char* v = w + 1;
      char* ve = static_cast<char*>(std::memchr(v, *w, static_cast<std::size_t>(attrs_end - v)));
      if (!ve) return fail("malformed attribute");
      if (std::memchr(v, '<', static_cast<std::size_t>(ve - v))) return fail("'<' in an attribute value");
      bool plain = true;
      for (const char* c = v; c < ve && plain; ++c) plain = *c != '&' && *c != '\r' && *c != '\n' && *c != '\t';
      if (!plain) {
        // A decoded value is never longer than its encoded form, so it fits where it was.
        if (!decode(v, ve, text_, true)) return false;
        std::memcpy(v, text_.data(), text_.size());
        v[text_.size()] = '\0';
      } else {
        *ve = '\0';
      }
      *ane = '\0';
      if (attr_ptrs_.size() < 2 * nattr + 3) attr_ptrs_.resize(2 * nattr + 3);
      attr_ptrs_[2 * nattr] = an;
      attr_ptrs_[2 * nattr + 1] = v;
      ++nattr;
      w = ve + 1;
      if (w < attrs_end && !is_space(*w)) return fail("malformed attribute");
    }
    if (depth_ == 0 && seen_root_) return fail("junk after the document element");
    seen_root_ = true;
    if (attr_ptrs_.empty()) attr_ptrs_.resize(1);
    attr_ptrs_[2 * nattr] = nullptr;
    const std::string_view local(local_start, static_cast<std::size_t>(q - local_start));
    ++depth_;
    h_.start(local, attr_ptrs_.data());
    if (self_closing && !h_.done && h_.failure.empty()) {
      --depth_;
      h_.skip_to = {};  // an empty element has nothing to skip
      h_.skip_siblings = 0;
      h_.end(local);
    }
    take_skip();
    q = tag_end + 1;
    p = q;
    if (h_.done || !h_.failure.empty()) break;
  }
  pos_ = static_cast<std::size_t>(p - base);
  // Only one unfinished token is ever held; a tag or reference this long is not a workbook's.
  if (len_ - pos_ > kMaxPending) return fail("markup too long");
  if (h_.done) return false;
  if (!h_.failure.empty()) return false;
  if (at_end) {
    if (pos_ < len_) return fail("unexpected end of the document");
    if (!seen_root_) return fail("no element found");
    if (depth_ != 0) return fail("unclosed element at the end of the document");
  }
  return true;
}

bool scan_xml_entry(const ZipArchive& zip, const std::string& name, XmlHandler& handler, std::string& error) {
  std::unique_ptr<EntryReader> f = zip.open_entry(name, error);
  if (!f) return false;
  XmlScanner scanner(handler);
  constexpr std::size_t kChunk = 1 << 18;
  const bool in_place = f->reads_ahead();
  bool ok = true;
  for (;;) {
    std::int64_t n;
    bool going;
    if (in_place) {
      // Inflated ahead: each piece is scanned where the inflater put it.
      char* piece = nullptr;
      std::size_t room = 0;
      n = f->next_piece(piece, room);
      going = n < 0 || (n > 0 ? scanner.feed_in_place(piece, static_cast<std::size_t>(n), room, false)
                              : scanner.commit(0, true));
    } else {
      n = f->read(scanner.space(kChunk), kChunk);
      going = n < 0 || scanner.commit(static_cast<std::size_t>(n), n == 0);
    }
    if (n < 0) {
      error = name + ": " + f->error();
      ok = false;
      break;
    }
    if (!going) {
      if (handler.done) break;
      if (!handler.failure.empty()) {
        error = name + ": " + handler.failure;
        ok = false;
      } else if (scanner.needs_full_parser()) {
        f.reset();
        return parse_xml_entry(zip, name, handler, error);
      } else {
        error = name + ": " + scanner.error();
        ok = false;
      }
      break;
    }
    if (n == 0) break;
  }
  return ok;
}

}  // namespace kavo::sheet
