// The URL parse behind the link rules, which links open, which paths can be revealed, and
// what reaches the desktop opener. The opener is replaced by a recording program placed first
// on PATH, so nothing is really opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "common/message.hpp"
#include "main/external_links.hpp"

namespace qb::desktop {
namespace {

namespace fs = std::filesystem;

const LinkRules kRules{"quorbelin.com", "t.me", "QuorbelinBot"};

// Each link is opened as the link it is paired with, or refused where that is null.
template <std::size_t N>
void expect_rule(const std::pair<const char*, const char*> (&cases)[N]) {
  for (auto [in, out] : cases) {
    auto approved = approved_external_url(in, kRules);
    if (out) {
      ASSERT_TRUE(approved.has_value()) << in;
      EXPECT_EQ(*approved, out) << in;
    } else {
      EXPECT_FALSE(approved.has_value()) << in << " -> " << approved.value_or("");
    }
  }
}

TEST(UrlParse, SerialisesAsABrowserWould) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://Quorbelin.COM/A b?q=1 2#f g", "https://quorbelin.com/A%20b?q=1%202#f%20g"},
      {"https://quorbelin.com:443/x", "https://quorbelin.com/x"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"https://quorbelin.com", "https://quorbelin.com/"},
      {"https:\\\\quorbelin.com\\a\\..\\b/./c/%2e%2E/d", "https://quorbelin.com/b/d"},
      {"  https://quorbelin.com/\t\nx  ", "https://quorbelin.com/x"},
      {"https://@quorbelin.com/", "https://quorbelin.com/"},
      {"https://u:p@quorbelin.com/", "https://u:p@quorbelin.com/"},
      {"https://a@b@quorbelin.com/", "https://a%40b@quorbelin.com/"},
      {"http://2130706433:1/", "http://127.0.0.1:1/"},
      {"http://0x7f.1:1/", "http://127.0.0.1:1/"},
      {"http://[0:0:0:0:0:0:0:1]:8/", "http://[::1]:8/"},
      {"https://quorbelin.com/?", "https://quorbelin.com/?"},
      {"https://quorbelin.com/#", "https://quorbelin.com/#"},
      {"mailto:someone@quorbelin.com", "mailto:someone@quorbelin.com"},
      // Host names in their ASCII form: international names as Punycode, compatibility forms
      // mapped, case folded; none of the hyphen or length limits of DNS applies.
      {"https://b\u00fccher.de/", "https://xn--bcher-kva.de/"},
      {"http://%E2%98%83.net/", "http://xn--n3h.net/"},
      {"http://XN--N3H.net/", "http://xn--n3h.net/"},
      {"http://\u2167.com/", "http://viii.com/"},
      {"http://fa\u00df.de/", "http://xn--fa-hia.de/"},
      {"http://ab--c.-x-.com/", "http://ab--c.-x-.com/"},
      {"http://a..b./", "http://a..b./"},
      {"http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11:1/", "http://127.0.0.1:1/"},
  };
  for (auto [in, out] : cases) {
    auto url = parse_absolute_url(in);
    ASSERT_TRUE(url.has_value()) << in << ": " << url.error();
    EXPECT_EQ(url->serialize(), out) << in;
  }
  for (const char* bad : {"", "quorbelin.com", "/relative", "https://", "https://:443/", "https://a b.com/",
                          "https://quorbelin.com:99999/", "https://quorbelin.com:8o/", "http://1.2.3.256/",
                          "http://[::1/", "1https://quorbelin.com/",
                          // hosts that UTS #46 or the forbidden code points refuse
                          "https://xn--zz.com/", "https://xn--.com/", "https://a\u200db.com/",
                          "https://\u05d0a.com/", "https://\u00ad/", "http://a\xff" "b.com/", "http://a%ffb.com/",
                          "http://a\uff0fb.com/", "http://a%EF%BC%9Ab.com/"})
    EXPECT_FALSE(parse_absolute_url(bad).has_value()) << bad;
}

TEST(ExternalLinkRule, VendorSiteAndTheOneChatLink) {
  const std::pair<const char*, const char*> cases[] = {
      // Opened, with the serialisation that reaches the opener.
      {"https://quorbelin.com", "https://quorbelin.com/"},
      {"https://quorbelin.com:443/docs/a?b=c#d", "https://quorbelin.com/docs/a?b=c#d"},
      {"https://help.quorbelin.com/x", "https://help.quorbelin.com/x"},
      {"https://a.b.quorbelin.com/", "https://a.b.quorbelin.com/"},
      {" https://QUORBELIN.com/x ", "https://quorbelin.com/x"},
      {"https://t.me/QuorbelinBot", "https://t.me/QuorbelinBot"},
      // Rejected.
      {"http://quorbelin.com/", nullptr},                 // not encrypted
      {"https://quorbelin.com.evil.net/", nullptr},        // continues after the vendor domain
      {"https://evilquorbelin.com/", nullptr},             // only ends with the same letters
      {"https://user@quorbelin.com/", nullptr},            // a user name
      {"https://:secret@quorbelin.com/", nullptr},         // a password
      {"https://quorbelin.com:8443/", nullptr},            // another port
      {"https://t.me/QuorbelinBot/", nullptr},             // trailing slash
      {"https://t.me/QuorbelinBot?start=1", nullptr},      // a query
      {"https://t.me/QuorbelinBot?", nullptr},             // an empty query counts as present
      {"https://t.me/QuorbelinBot#", nullptr},             // so does an empty fragment
      {"https://t.me/quorbelinbot", nullptr},              // the bot name is compared byte for byte
      {"https://t.me/OtherBot12345", nullptr},
      {"https://sub.t.me/QuorbelinBot", nullptr},
      {"javascript:alert(1)", nullptr},
      {"file:///etc/passwd", nullptr},
      {"not a link", nullptr},
  };
  expect_rule(cases);
}

// The rule compares the host in the ASCII form the parser gives it: other spellings of the
// allowed hosts are the same host, names that only look like them are not.
TEST(ExternalLinkRule, HostsAreComparedInTheirAsciiForm) {
  const std::pair<const char*, const char*> cases[] = {
      // Opened: the same hosts spelt otherwise.
      {"https://\uff51\uff55\uff4f\uff52\uff42\uff45\uff4c\uff49\uff4e.com/", "https://quorbelin.com/"},  // fullwidth
      {"https://\uff31\uff55\uff4f\uff52\uff42\uff45\uff4c\uff29\uff2e\uff0e\uff23\uff2f\uff2d/x",
       "https://quorbelin.com/x"},                                                   // fullwidth, mixed case
      {"https://QuOrBeLiN.CoM/", "https://quorbelin.com/"},                           // mixed case
      {"https://quorbelin\uff0ecom/", "https://quorbelin.com/"},                      // fullwidth full stop
      {"https://help\u3002quorbelin\u3002com/", "https://help.quorbelin.com/"},      // ideographic full stop
      {"https://quorbelin\uff61com/", "https://quorbelin.com/"},                      // halfwidth ideographic full stop
      {"https://quorbelin%EF%BC%8Ecom/", "https://quorbelin.com/"},                   // percent-encoded full stop
      {"https://quor\u00adbelin.com/", "https://quorbelin.com/"},                     // a soft hyphen is dropped
      {"https://\uff54.\uff4d\uff45/QuorbelinBot", "https://t.me/QuorbelinBot"},      // fullwidth chat host
      {"https://b\u00fccher.quorbelin.com/", "https://xn--bcher-kva.quorbelin.com/"},  // international subdomain
      {"https://\u2603.quorbelin.com/", "https://xn--n3h.quorbelin.com/"},             // a symbol is a valid label
      {"https://xn--bcher-kva.quorbelin.com/", "https://xn--bcher-kva.quorbelin.com/"},
      // Rejected: look-alikes and names that only become the host by a trick.
      {"https://quorbel\u0456n.com/", nullptr},                  // Cyrillic i
      {"https://qu\u043erbelin.com/", nullptr},                  // Cyrillic o
      {"https://xn--quorbeln-zhh.com/", nullptr},                // the Cyrillic-i name as Punycode
      {"https://\u0442.me/QuorbelinBot", nullptr},                // Cyrillic te for the chat host
      {"https://quorbelin.com\u3002evil.net/", nullptr},         // the vendor domain, then more labels
      {"https://quorbelin.com\uff0f.evil.net/", nullptr},        // fullwidth solidus maps to "/"
      {"https://quorbelin.com\uff20evil.net/", nullptr},         // fullwidth "@" maps to "@"
      {"https://xn--zz.quorbelin.com/", nullptr},                // invalid Punycode
      {"https://quor\u200dbelin.com/", nullptr},                 // a joiner where none may stand
      {"https://\u05d0a.quorbelin.com/", nullptr},               // right-to-left label mixed with Latin
      {"https://t.me/\uff31uorbelinBot", nullptr},                // the path is never mapped
  };
  expect_rule(cases);
}

TEST(SystemOpener, IsThePlatformsOwn) {
#if defined(__APPLE__)
  EXPECT_EQ(system_opener(), "/usr/bin/open");
#else
  // Never /usr/bin/open here: on Debian that is openvt.
  EXPECT_EQ(system_opener(), "xdg-open");
#endif
}

TEST(ExternalLinkRule, BuildSettingsHaveTheirLengths) {
  const LinkRules& r = build_link_rules();
  EXPECT_EQ(r.vendor_domain.size(), 13u);
  EXPECT_EQ(r.chat_host.size(), 4u);
  EXPECT_EQ(r.bot_name.size(), 12u);
}

// A private folder with a recording xdg-open first on PATH. Each opener started writes its
// arguments as one line into a pipe whose write end it inherits: the test closes its own copy
// once its calls are made, so the end of the pipe comes only when the last opener that was
// started has ended, whatever their number and order. A line that should not be there is
// therefore always read, never merely not yet written.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-links-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    // Only the write end is inherited (not close-on-exec): every opener started from here on
    // holds it. The shell writes to it by its /dev/fd name (dash redirects only fds 0 to 9).
    ASSERT_EQ(::pipe(lines_), 0);
    ASSERT_EQ(::fcntl(lines_[0], F_SETFD, FD_CLOEXEC), 0);
    {
      std::ofstream s(root_ / "bin" / "xdg-open");
      s << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> /dev/fd/" << lines_[1] << "\n";
    }
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    for (int& fd : lines_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Every line the openers wrote, once all of them have ended, sorted (detached openers may
  // finish in any order). Call it after the last call that might start one.
  std::vector<std::string> opened() {
    ::close(std::exchange(lines_[1], -1));
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{lines_[0], POLLIN, 0};
      // Openers that never end would otherwise hold the test until its own time limit.
      int ready = ::poll(&p, 1, 60'000);
      if (ready <= 0) {
        ADD_FAILURE() << "an opener did not end";
        break;
      }
      ssize_t n = ::read(lines_[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }

  void without_opener() { ::setenv("PATH", (root_ / "empty").string().c_str(), 1); }

  fs::path root_;
  int lines_[2] = {-1, -1};
  std::string old_path_;
};

TEST_F(RecordingOpener, ApprovedLinksReachTheOpenerRejectedOnesDoNot) {
  auto rejected = open_external_url("https://quorbelin.com:8443/", kRules);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), message_error("agent.link.rejected"));
  ASSERT_TRUE(open_external_url("https://Docs.Quorbelin.com/a b", kRules).has_value());
  ASSERT_TRUE(open_external_url("https://t.me/QuorbelinBot", kRules).has_value());
  EXPECT_EQ(opened(), (std::vector<std::string>{"1|https://docs.quorbelin.com/a%20b", "1|https://t.me/QuorbelinBot"}));
}

TEST_F(RecordingOpener, RevealOpensTheFolderOfAFileOrTheFolderItself) {
  fs::create_directories(root_ / "docs" / "sub");
  std::ofstream(root_ / "docs" / "report.xlsx") << "x";
  const std::string docs = (root_ / "docs").string();
  const std::pair<std::string, const char*> cases[] = {
      {"  " + docs + "/report.xlsx  ", nullptr},  // a file, surrounded by spaces
      {docs + "/sub", nullptr},                   // a folder
      {docs + "/missing.txt", nullptr},           // missing file in an existing folder
      {"relative/report.xlsx", "agent.file.folderNotFound"},
      {"", "agent.file.folderNotFound"},
      {"   ", "agent.file.folderNotFound"},
      {docs + "/nowhere/missing.txt", "agent.file.folderNotFound"},
      {docs + std::string("/report.xlsx\0x", 14), "agent.file.folderNotFound"},
  };
  for (auto& [path, key] : cases) {
    auto r = reveal_file_in_folder(path);
    if (key) {
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error(), message_error(key)) << path;
    } else {
      EXPECT_TRUE(r.has_value()) << path << ": " << r.error();
    }
  }
  EXPECT_EQ(opened(), (std::vector<std::string>{"1|" + docs, "1|" + docs, "1|" + docs + "/sub"}));
}

TEST_F(RecordingOpener, AMissingOpenerFailsWithItsKeys) {
  without_opener();
  auto link = open_external_url("https://quorbelin.com/", kRules);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), message_error("agent.link.browserFailed"));
  auto reveal = reveal_file_in_folder(root_.string());
  ASSERT_FALSE(reveal.has_value());
  EXPECT_EQ(reveal.error(), message_error("agent.file.folderOpenFailed"));
  auto direct = open_with_system(root_.string());
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(direct.error().not_found());
  EXPECT_EQ(opened(), std::vector<std::string>{});
}

TEST_F(RecordingOpener, ANulByteIsNeverPassedOn) {
  auto r = open_with_system(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().invalid_input());
  EXPECT_EQ(opened(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qb::desktop
