// The streaming XML scanner: the same events whatever the size of the pieces it is fed, the
// references it decodes, and the documents it refuses or hands to the full parser.
#include "sheet_reader/fast_xml.hpp"

#include <gtest/gtest.h>

namespace kavo::sheet {
namespace {

// Records events as text: <name a=v>, </name>, and text in brackets (merged across pieces).
class Recorder : public XmlHandler {
 public:
  std::string log;
  void start(std::string_view name, const char** attrs) override {
    flush();
    log += "<" + std::string(name);
    for (int i = 0; attrs[i]; i += 2) log += " " + std::string(attrs[i]) + "=" + attrs[i + 1];
    log += ">";
  }
  void end(std::string_view name) override {
    flush();
    log += "</" + std::string(name) + ">";
  }
  void text(const char* s, int len) override { pending_.append(s, static_cast<std::size_t>(len)); }
  void flush() {
    if (!pending_.empty()) log += "[" + pending_ + "]";
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Feeds `doc` in pieces of `step` bytes; returns the log, or "ERROR: ..." / "FULL".
std::string scan(const std::string& doc, std::size_t step) {
  Recorder r;
  XmlScanner s(r);
  bool ok = true;
  for (std::size_t i = 0; ok && i <= doc.size(); i += step) {
    std::size_t n = std::min(step, doc.size() - std::min(i, doc.size()));
    ok = s.feed(doc.data() + std::min(i, doc.size()), n, i + step > doc.size());
  }
  if (!ok) return s.needs_full_parser() ? "FULL" : "ERROR: " + s.error();
  r.flush();
  return r.log;
}

TEST(FastXml, SameEventsForEveryPieceSize) {
  struct Case {
    std::string doc;
    std::string events;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a><b x=\"1\" y='2'/>t</a>",
       "<a><b x=1 y=2></b>[t]</a>"},
      {"\xEF\xBB\xBF<x:a xmlns:x=\"u\"><x:c r=\"A1\">v</x:c></x:a>", "<a xmlns:x=u><c r=A1>[v]</c></a>"},
      {"<a>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x10437;</a>", "<a>[<>&\"'AB\xF0\x90\x90\xB7]</a>"},
      {"<a v=\"a&amp;b &#x3E; c\" w=\"x>y\"/>", "<a v=a&b > c w=x>y></a>"},
      {"<a><!-- <b> --><![CDATA[<raw> & ]]>z<?pi x?></a>", "<a>[<raw> & z]</a>"},
      {"<a>  spaced  \n text </a>", "<a>[  spaced  \n text ]</a>"},
      {"<a\n  b = \"1\"\t></a >", "<a b=1></a>"},
      {"<a>\xE4\xB8\xAD\xE6\x96\x87</a>", "<a>[\xE4\xB8\xAD\xE6\x96\x87]</a>"},
      // Line ends: CR LF and a lone CR read as LF, in text and CDATA alike, also when the CR
      // and the LF arrive in different pieces; a CR written as a reference stays a CR.
      {"<a>x\r\ny\rz\r\r\n&#13;&#10;\r</a>", "<a>[x\ny\nz\n\n\r\n\n]</a>"},
      {"<a>&amp;\r\n</a>\r\n", "<a>[&\n]</a>"},
      {"<a><![CDATA[p\r\nq\r]]>\r\n</a>", "<a>[p\nq\n\n]</a>"},
      // Attribute values: literal white space (a CR LF counting as one) becomes a space;
      // references keep their character.
      {"<a v=\"1\r\n2\t3\n4\r5&#10;6&#13;&#9;\" w='\r'/>", "<a v=1 2 3 4 5\n6\r\t w= ></a>"},
  };
  for (const auto& c : cases)
    for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 100000u}) EXPECT_EQ(scan(c.doc, step), c.events) << c.doc << " / " << step;
}

// Skips every <s> and allows `allow` directly following ones to be passed over with it, as the
// shared strings reader does; logs each <s> as "s" (a passed-over one as "+") and the rest as
// names, so that the count of <s> elements can be checked against the document.
class SiblingSkipper : public XmlHandler {
 public:
  explicit SiblingSkipper(std::uint32_t allow) : allow_(allow) {}
  std::string log;
  std::uint32_t passed = 0;
  void start(std::string_view name, const char**) override {
    if (depth_in_s_ > 0) {
      ++depth_in_s_;
      return;
    }
    if (name == "s") {
      log += "s";
      skip_to = "s";
      skip_siblings = allow_;
      depth_in_s_ = 1;
    } else {
      log += "<" + std::string(name) + ">";
    }
  }
  void end(std::string_view name) override {
    if (depth_in_s_ > 1) {
      --depth_in_s_;
      return;
    }
    if (depth_in_s_ == 1) {
      depth_in_s_ = 0;
      log += std::string(siblings_skipped, '+');
      passed += siblings_skipped;
      siblings_skipped = 0;
      return;
    }
    log += "</" + std::string(name) + ">";
  }
  void text(const char*, int) override {}

 private:
  std::uint32_t allow_;
  int depth_in_s_ = 0;
};

TEST(FastXml, SkippedSiblingsAreCountedAndStopWhereTheyMust) {
  // Passed over: siblings after white space, with attributes holding '>', with an <s> nested
  // inside, or a comment inside. Not passed over (each seen as its own <s>): a sibling after a
  // comment or text, one with another prefix, an empty one, and any beyond the allowance.
  const std::string doc =
      "<r><s>a</s><s>b</s>\n <s k=\"x>y\"><s>in</s>c</s><s><!-- </s> -->d</s><s>e</s>"
      "<!-- c --><s>f</s> t <s>g</s><p:s xmlns:p=\"u\">h</p:s><s>i</s><s k=\"1\"/><o/><s>j</s></r>";
  struct Case {
    std::uint32_t allow;
    std::string log;
  } cases[] = {
      {0, "<r>ssssssssss<o></o>s</r>"},
      {1, "<r>s+s+ssssss<o></o>s</r>"},
      {2, "<r>s++s+sssss<o></o>s</r>"},
      {9, "<r>s++++sssss<o></o>s</r>"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {1u, 3u, 8u, 100000u}) {
      SiblingSkipper h(c.allow);
      XmlScanner sc(h);
      bool ok = true;
      for (std::size_t i = 0; ok && i <= doc.size(); i += step)
        ok = sc.feed(doc.data() + std::min(i, doc.size()), std::min(step, doc.size() - std::min(i, doc.size())),
                     i + step > doc.size());
      ASSERT_TRUE(ok) << sc.error();
      // However the pieces fall, every <s> is counted once.
      std::size_t count = 0;
      for (char ch : h.log) count += ch == 's' || ch == '+';
      EXPECT_EQ(count, 11u) << c.allow << " / " << step << ": " << h.log;
      // Whole in one piece, exactly these are passed over.
      if (step == 100000u) {
        EXPECT_EQ(h.log, c.log) << c.allow;
      }
    }
  }
}

TEST(FastXml, RefusesBrokenDocumentsAndHandsOthersOn) {
  struct Case {
    std::string doc;
    std::string result;
  } cases[] = {
      {"<a><b></a>", "ERROR: XML error: unclosed element at the end of the document"},
      {"<a>", "ERROR: XML error: unclosed element at the end of the document"},
      {"<a></a></b>", "ERROR: XML error: end tag without a start tag"},
      {"<a>&bogus;</a>", "ERROR: XML error: undefined entity"},
      {"<a>&#0;</a>", "ERROR: XML error: reference to an invalid character"},
      {"<a>&#xD800;</a>", "ERROR: XML error: reference to an invalid character"},
      {"<a>&#99999999999;</a>", "ERROR: XML error: malformed character reference"},
      {"<a x=1/>", "ERROR: XML error: malformed attribute"},
      {"<a x=\"<\"/>", "ERROR: XML error: '<' in an attribute value"},
      {"<a/><b/>", "ERROR: XML error: junk after the document element"},
      {"text<a/>", "ERROR: XML error: text outside the root element"},
      {"", "ERROR: XML error: no element found"},
      {"<a", "ERROR: XML error: unclosed start tag"},
      {"<a><!-- open", "ERROR: XML error: unclosed markup"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "FULL"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "FULL"},
      {std::string("\xFF\xFE<\0a\0/\0>\0", 10), "FULL"},
  };
  for (const auto& c : cases)
    for (std::size_t step : {1u, 5u, 100000u}) EXPECT_EQ(scan(c.doc, step), c.result) << c.doc << " / " << step;
}

}  // namespace
}  // namespace kavo::sheet
