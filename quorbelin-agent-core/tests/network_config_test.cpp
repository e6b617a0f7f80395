// The network setting's JSON forms (stored file, command argument, reply, Runtime action data)
// and its normalising validation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/message.hpp"
#include "network/network_config.hpp"
#include "network/network_validation.hpp"

namespace qb {
namespace {

// The compact form of a default record: members in declared order with no spaces, direct mode,
// empty strings, zero numbers and manual source.
constexpr const char* kDefaultCompact =
    R"({"mode":"direct","host":"","port":0,"username":"","password":"","secret":"",)"
    R"("source":"manual","revision":0,"updated_at_ms":0})";

// Builds a socks5 record with only host and port set; every other member keeps its default.
NetworkConfig socks(std::string host, std::uint16_t port) {
  NetworkConfig c;
  c.mode = NetworkMode::socks5;
  c.host = std::move(host);
  c.port = port;
  return c;
}

TEST(NetworkConfigJson, ReadsObjectsAndArraysWithDefaults) {
  // An empty object, an empty array, padded whitespace and unknown members of any shape all read
  // as the default record, so unknown keys are ignored rather than refused.
  for (const char* text : {"{}", "[]", " \n{ } \t", R"({"unknown":[1,{"x":null}],"other":null})"}) {
    SCOPED_TRACE(text);
    auto c = read_network_config(text);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, NetworkConfig{});
  }
  EXPECT_EQ(serialize_network_config(NetworkConfig{}), kDefaultCompact);

  // The array form is positional in declared order (mode, host, port, ...); members left out at
  // the end keep their defaults.
  auto arr = read_network_config(R"(["socks5"," 10.0.0.5 ",1080])");
  ASSERT_TRUE(arr) << arr.error();
  NetworkConfig want = socks(" 10.0.0.5 ", 1080);  // read never trims
  EXPECT_EQ(*arr, want);

  // Members may come in any order, a mode may be written as a one-key tag object with a null
  // value, and updated_at_ms accepts the full unsigned 64-bit range.
  auto full = read_network_config(
      R"({"updated_at_ms":18446744073709551615,"revision":7,"source":"common_port",)"
      R"("secret":"s","password":" p ","username":"u","port":65535,"host":"h","mode":{"mtproto":null}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode, NetworkMode::mtproto);
  EXPECT_EQ(full->source, NetworkSource::common_port);
  EXPECT_EQ(full->port, 65535);
  EXPECT_EQ(full->password, " p ");
  EXPECT_EQ(full->revision, 7u);
  EXPECT_EQ(full->updated_at_ms, 18446744073709551615ull);
  // Written back in declared order whatever order it was read in.
  EXPECT_EQ(serialize_network_config(*full),
            R"({"mode":"mtproto","host":"h","port":65535,"username":"u","password":" p ",)"
            R"("secret":"s","source":"common_port","revision":7,"updated_at_ms":18446744073709551615})");
}

TEST(NetworkConfigJson, RefusesWrongShapesAndTypes) {
  struct Case {
    const char* text;
    const char* error_part;  // a piece of the reader's message that must appear
  };
  // Enum names are case-sensitive, a tag object needs exactly one known key with a null value,
  // numbers must be integers in range with no exponent form, and an array longer than the nine
  // members, trailing data after the value, or empty input are all refused.
  const std::vector<Case> cases = {
      {"null", "expected struct NetworkConfig"},
      {"\"direct\"", "expected struct NetworkConfig"},
      {"5", "expected struct NetworkConfig"},
      {R"({"mode":"SOCKS5"})", "unknown variant `SOCKS5`, expected one of `direct`, `socks5`, `mtproto`"},
      {R"({"source":"dns"})",
       "unknown variant `dns`, expected one of `manual`, `system`, `environment`, `common_port`"},
      {R"({"mode":{"socks5":1}})", ""},
      {R"({"mode":{"socks5":null,"direct":null}})", ""},
      {R"({"mode":{}})", ""},
      {R"({"mode":null})", ""},
      {R"({"mode":1})", ""},
      {R"({"mode":true})", ""},
      {R"({"host":null})", ""},
      {R"({"host":5})", ""},
      {R"({"port":65536})", ""},
      {R"({"port":-1})", ""},
      {R"({"port":80.5})", ""},
      {R"({"port":"80"})", ""},
      {R"({"revision":-1})", ""},
      {R"({"updated_at_ms":1.0e3})", ""},
      {R"({"updated_at_ms":18446744073709551616})", ""},
      {R"({"host":"a","host":"b"})", "duplicate field `host`"},
      {R"(["direct","",0,"","","","manual",0,0,"extra"])", ""},
      {R"({} {})", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_network_config(c.text);
    ASSERT_FALSE(r);
    // An empty error_part is found at position 0 of any message, so those cases check only that
    // reading fails.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(NetworkConfigJson, ReadsParsedValuesAndWritesEveryForm) {
  auto parsed = nlohmann::json::parse(R"({"mode":{"socks5":null},"host":"127.0.0.1","port":1080})");
  // An already parsed value goes through the same rules as text: null and a negative port are
  // refused.
  auto c = deserialize_network_config(parsed);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, socks("127.0.0.1", 1080));
  EXPECT_FALSE(deserialize_network_config(nlohmann::json(nullptr)));
  EXPECT_FALSE(deserialize_network_config(nlohmann::json::parse(R"({"port":-3})")));

  // Quote, backslash, newline and a non-ASCII letter in host, plus a control byte in password,
  // exercise escaping in both writers.
  NetworkConfig odd = socks("h\"\\\n\u00e9", 9);
  odd.password = "p\u0001";
  const std::string pretty = network_config_pretty(odd);
  // Nine members on their own lines plus the two brace lines give 11 lines, with no newline after
  // the closing brace.
  EXPECT_EQ(std::count(pretty.begin(), pretty.end(), '\n') + 1, 11) << pretty;
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(pretty.substr(0, 22), "{\n  \"mode\": \"socks5\",\n");
  EXPECT_NE(pretty.find("  \"host\": \"h\\\"\\\\\\n\u00e9\",\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("  \"password\": \"p\\u0001\",\n"), std::string::npos) << pretty;
  // Both the pretty and the compact text read back to a record equal to the one written.
  auto back = read_network_config(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, odd);
  auto back_compact = read_network_config(serialize_network_config(odd));
  ASSERT_TRUE(back_compact);
  EXPECT_EQ(*back_compact, odd);

  // The generic object writes its members sorted by name.
  odd.revision = 3;
  // Unlike serialize_network_config, which keeps declared order, this dump lists keys
  // alphabetically.
  EXPECT_EQ(network_config_to_json(socks("a", 1)).dump(),
            R"({"host":"a","mode":"socks5","password":"","port":1,"revision":0,"secret":"",)"
            R"("source":"manual","updated_at_ms":0,"username":""})");
}

TEST(NetworkError, DebugTextQuotesTheMessage) {
  NetworkError e{message_error("agent.operation.failed")};
  // The debug text names the type and shows the message as a quoted string with its inner quotes
  // escaped.
  EXPECT_EQ(e.debug(),
            R"(NetworkError { message: "kavo-msg:{\"key\":\"agent.operation.failed\"}" })");
}

TEST(NetworkValidation, NormalisesByMode) {
  NetworkConfig direct;
  direct.host = "h";
  direct.port = 1;
  direct.username = "u";
  direct.password = "p";
  direct.secret = "s";
  direct.source = NetworkSource::system;
  direct.revision = 4;
  direct.updated_at_ms = 5;
  // Direct mode clears host, port, username, password and secret, but keeps source, revision and
  // updated_at_ms.
  auto d = validate_network_config(direct);
  ASSERT_TRUE(d);
  NetworkConfig want_direct;
  want_direct.source = NetworkSource::system;
  want_direct.revision = 4;
  want_direct.updated_at_ms = 5;
  EXPECT_EQ(*d, want_direct);

  NetworkConfig s = socks("  10.0.0.5 ", 1080);
  s.username = "\u3000user ";
  s.password = " pass ";
  s.secret = "secret";
  // For socks5, host and username are trimmed of Unicode whitespace such as U+3000, password is
  // kept exactly, and secret is cleared.
  auto sv = validate_network_config(s);
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->host, "10.0.0.5");
  EXPECT_EQ(sv->username, "user");
  EXPECT_EQ(sv->password, " pass ");
  EXPECT_EQ(sv->secret, "");
  EXPECT_EQ(s.host, "  10.0.0.5 ") << "the input is left alone";
  auto again = validate_network_config(*sv);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sv) << "validating a normalised record changes nothing";

  NetworkConfig m = socks("proxy.example", 443);
  m.mode = NetworkMode::mtproto;
  m.username = "u";
  m.password = "p";
  m.secret = " ee00 ";
  // For mtproto the secret is trimmed, username and password are cleared, and host is kept.
  auto mv = validate_network_config(m);
  ASSERT_TRUE(mv);
  EXPECT_EQ(mv->secret, "ee00");
  EXPECT_EQ(mv->username, "");
  EXPECT_EQ(mv->password, "");
  EXPECT_EQ(mv->host, "proxy.example");
}

TEST(NetworkValidation, FirstFailingCheckDecides) {
  auto mt = [](std::string host, std::uint16_t port, std::string secret) {
    NetworkConfig c = socks(std::move(host), port);
    c.mode = NetworkMode::mtproto;
    c.secret = std::move(secret);
    return c;
  };
  struct Case {
    const char* name;
    NetworkConfig config;
    const char* key;  // nullptr: passes
  };
  // The checks run in a fixed order: a host that is empty after trimming, then a zero port, then
  // whitespace of any kind or '/' or '\' inside the host, then a blank mtproto secret. Brackets,
  // colons and zero-width joiners are not whitespace, so those hosts pass.
  const std::vector<Case> cases = {
      {"empty host and port 0", socks("", 0), "agent.network.hostRequired"},
      {"blank host", socks(" \t\u00a0", 1080), "agent.network.hostRequired"},
      {"port 0", socks("h", 0), "agent.network.portInvalid"},
      {"space inside", socks("a b", 1), "agent.network.hostInvalid"},
      {"tab inside", socks("a\tb", 1), "agent.network.hostInvalid"},
      {"no-break space inside", socks("a\u00a0b", 1), "agent.network.hostInvalid"},
      {"ideographic space inside", socks("a\u3000b", 1), "agent.network.hostInvalid"},
      {"next line inside", socks("a\u0085b", 1), "agent.network.hostInvalid"},
      // A byte that is not UTF-8 is one U+FFFD: the space right after it is still found.
      {"space after a broken lead byte", socks("a\xF0 b", 1), "agent.network.hostInvalid"},
      {"slash", socks("http://proxy", 1), "agent.network.hostInvalid"},
      {"backslash", socks("proxy\\x", 1), "agent.network.hostInvalid"},
      {"bracketed IPv6", socks("[::1]", 1), nullptr},
      {"name with a zero-width joiner", socks("a\u200db", 1), nullptr},
      {"blank secret", mt("h", 1, "   "), "agent.network.secretRequired"},
      {"missing host before missing secret", mt("", 1, ""), "agent.network.hostRequired"},
      {"mtproto port before secret", mt("h", 0, ""), "agent.network.portInvalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_network_config(c.config);
    // A null key means the record must pass validation.
    if (!c.key) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message_error(c.key));
  }
  // "a/b" would fail the host check, but the port is checked first, so port 0 decides the error.
  EXPECT_EQ(validate_proxy_endpoint("a/b", 0).error(), message_error("agent.network.portInvalid"));
}

}  // namespace
}  // namespace qb
