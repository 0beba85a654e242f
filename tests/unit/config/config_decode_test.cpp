// Decoding the configuration file onto a Config that the options have filled.
#include "config_decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace frontd {
namespace {

// The Config as one line, tables in key order: crt|key|port and outer{inner(to,redir,auth)}.
std::string render(const Config& config) {
  std::string out = config.Cert.CRT + "|" + config.Cert.Key + "|" + std::to_string(config.Port);
  const std::map<std::string, InnerTable> outer(config.Domains.begin(), config.Domains.end());
  for (const auto& [outerKey, inner] : outer) {
    out += " " + outerKey + "{";
    const std::map<std::string, Endpoint> sorted(inner.begin(), inner.end());
    for (const auto& [innerKey, e] : sorted) {
      out += innerKey + "(" + e.To + "," + (e.Redir ? "redir" : "-") + "," + e.BasicAuth + ")";
    }
    out += "}";
  }
  return out;
}

// What the options gave: -crt a.pem -key a.key -p 9000.
Config fromOptions() {
  Config config;
  config.Cert = {"a.pem", "a.key"};
  config.Port = 9000;
  return config;
}

std::string decoded(const std::string& document) {
  Config config = fromOptions();
  Result<void> result = decodeConfigYAML(document, config);
  return result ? render(config) : result.error().text();
}

struct Row {
  const char* file;
  const char* want;  // the rendered Config, or the error text
};

template <size_t N>
void checkRows(const Row (&rows)[N]) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(decoded(row.file), row.want);
  }
}

TEST(DecodeConfigYAML, WorkedExample) {
  checkRows<1>(
      {{"port: 443\n"
        "cert:\n"
        "  crt: /etc/proxy/site.pem\n"
        "  key: /etc/proxy/site.key\n"
        "domains:\n"
        "  .example.net:\n"
        "    app:\n"
        "      to: http://10.0.0.5:8080\n"
        "      basicauth: user:secret\n"
        "    web:\n"
        "      to: https://www.example.org/\n"
        "      redir: yes\n",
        "/etc/proxy/site.pem|/etc/proxy/site.key|443 .example.net{app(http://10.0.0.5:8080,-,"
        "user:secret)web(https://www.example.org/,redir,)}"}});
}

TEST(DecodeConfigYAML, PresentKeysReplaceAbsentKeysKeep) {
  const Row rows[] = {
      {"", "a.pem|a.key|9000"},
      {"# nothing but a comment\n", "a.pem|a.key|9000"},
      {"port: 8080", "a.pem|a.key|8080"},
      {"cert: {crt: b.pem}", "b.pem|a.key|9000"},
      {"cert:\n  key: b.key\n", "a.pem|b.key|9000"},
      {"cert:", "||9000"},
      {"cert: ~", "||9000"},
      {"cert: {crt: ~, key: ''}", "||9000"},
      {"port:", "a.pem|a.key|0"},
      {"port: NULL", "a.pem|a.key|0"},
      {"port: 1\nport: 2", "a.pem|a.key|2"},
      {"port: 1\n---\nport: 2", "a.pem|a.key|1"},
      // Keys are exact: these are not the fields' keys, so they are ignored.
      {"Port: 1\nCERT: {crt: x}\ncert: {CRT: y, Key: z}", "a.pem|a.key|9000"},
      // Unknown keys are ignored with whatever value, at every level.
      {"extra: [1, {x: y}]\ncert: {pem: [1]}\ndomains: {.d: {a: {to: x, foo: {b: c}}}}",
       "a.pem|a.key|9000 .d{a(x,-,)}"},
  };
  checkRows(rows);
}

TEST(DecodeConfigYAML, Domains) {
  const Row rows[] = {
      {"domains: {}", "a.pem|a.key|9000"},
      {"domains:\n  .example.net:\n", "a.pem|a.key|9000 .example.net{}"},
      {"domains: {.d: {app: }}", "a.pem|a.key|9000 .d{app(,-,)}"},
      // A repeated outer key replaces the inner table whole; a repeated inner key the endpoint.
      {"domains:\n  .d: {a: {to: x}, b: {to: y}}\n  .d: {c: {to: z}}",
       "a.pem|a.key|9000 .d{c(z,-,)}"},
      {"domains: {.d: {a: {to: x, redir: yes, basicauth: u:p}, a: {to: y}}}",
       "a.pem|a.key|9000 .d{a(y,-,)}"},
      // A second domains key adds to the same table.
      {"domains: {.d: {a: {to: x}}, .e: {a: {to: y}}}\ndomains: {.e: {b: {to: z}}, .f: {}}",
       "a.pem|a.key|9000 .d{a(x,-,)} .e{b(z,-,)} .f{}"},
      {"domains: {.d: {a: {to: x}}}\ndomains:", "a.pem|a.key|9000"},
      // Keys are any scalar, as written; a null key is the empty text.
      {"domains:\n  .d:8443: {8080: {to: a}, ~: {to: b}, '': {to: c}, yes: {to: d}}",
       "a.pem|a.key|9000 .d:8443{(c,-,)8080(a,-,)yes(d,-,)}"},
      {"domains: {~: {'~': {to: a}}}", "a.pem|a.key|9000 {~(a,-,)}"},
  };
  checkRows(rows);
}

TEST(DecodeConfigYAML, EndpointFields) {
  const Row rows[] = {
      {"domains: {.d: {a: {to: 8080}}}", "a.pem|a.key|9000 .d{a(8080,-,)}"},
      {"domains: {.d: {a: {to: yes}}}", "a.pem|a.key|9000 .d{a(yes,-,)}"},
      {"domains: {.d: {a: {to: \"h\\x41\"}}}", "a.pem|a.key|9000 .d{a(hA,-,)}"},
      {"domains: {.d: {a: {to: !!int 5}}}", "a.pem|a.key|9000 .d{a(5,-,)}"},
      {"domains: {.d: {a: {redir: on}}}", "a.pem|a.key|9000 .d{a(,redir,)}"},
      {"domains: {.d: {a: {redir: yes, redir: No}}}", "a.pem|a.key|9000 .d{a(,-,)}"},
      {"domains: {.d: {a: {redir: yes, redir: }}}", "a.pem|a.key|9000 .d{a(,-,)}"},
      // The credential key in any letter case, the last one in the file winning.
      {"domains: {.d: {a: {basicAuth: u:p}}}", "a.pem|a.key|9000 .d{a(,-,u:p)}"},
      {"domains: {.d: {a: {BasicAuth: u:p}}}", "a.pem|a.key|9000 .d{a(,-,u:p)}"},
      {"domains: {.d: {a: {BASICAUTH: u:p}}}", "a.pem|a.key|9000 .d{a(,-,u:p)}"},
      {"domains: {.d: {a: {basicauth: x:1, BasicAuth: y:2}}}", "a.pem|a.key|9000 .d{a(,-,y:2)}"},
      {"domains: {.d: {a: {BasicAuth: y:2, basicauth: x:1}}}", "a.pem|a.key|9000 .d{a(,-,x:1)}"},
      // Only that key: the others stay exact.
      {"domains: {.d: {a: {To: x, Redir: yes}}}", "a.pem|a.key|9000 .d{a(,-,)}"},
  };
  checkRows(rows);
}

TEST(DecodeConfigYAML, PortIntegers) {
  const Row rows[] = {
      {"port: 0x1F90", "a.pem|a.key|8080"},
      {"port: 0o17", "a.pem|a.key|15"},
      {"port: 0700", "a.pem|a.key|448"},
      {"port: 0b1_0", "a.pem|a.key|2"},
      {"port: 8_080", "a.pem|a.key|8080"},
      {"port: -1", "a.pem|a.key|-1"},
      {"port: 8080.9", "a.pem|a.key|8080"},
      {"port: -8080.9", "a.pem|a.key|-8080"},
      {"port: 0800", "a.pem|a.key|800"},
      {"port: 8.08e3", "a.pem|a.key|8080"},
      {"port: 9223372036854775807", "a.pem|a.key|9223372036854775807"},
  };
  checkRows(rows);
}

TEST(DecodeConfigYAML, TypeErrors) {
  const std::string head = "yaml: unmarshal errors:\n  line ";
  const struct {
    const char* file;
    std::string want;
  } rows[] = {
      {"\n\nport: \"8080\"", head + "3: cannot unmarshal !!str `8080` into int"},
      {"port: yes", head + "1: cannot unmarshal !!bool `yes` into int"},
      {"port: 2024-01-31", head + "1: cannot unmarshal !!timestamp `2024-01-31` into int"},
      {"port: 9223372036854775808", head + "1: cannot unmarshal !!int `9223372...` into int"},
      {"port: -9223372036854775809", head + "1: cannot unmarshal !!float `-922337...` into int"},
      {"port: 1e19", head + "1: cannot unmarshal !!float `1e19` into int"},
      {"port: .inf", head + "1: cannot unmarshal !!float `.inf` into int"},
      {"port: http", head + "1: cannot unmarshal !!str `http` into int"},
      {"port: !!str 1", head + "1: cannot unmarshal !!str `1` into int"},
      {"port: [1]", head + "1: cannot unmarshal !!seq into int"},
      {"port: {a: 1}", head + "1: cannot unmarshal !!map into int"},
      {"domains: {.d: {a: {redir: \"true\"}}}",
       head + "1: cannot unmarshal !!str `true` into bool"},
      {"domains: {.d: {a: {redir: 1}}}", head + "1: cannot unmarshal !!int `1` into bool"},
      {"domains: {.d: {a: {to: [x]}}}", head + "1: cannot unmarshal !!seq into string"},
      {"domains: {.d: {a: {basicAuth: {u: p}}}}", head + "1: cannot unmarshal !!map into string"},
      {"cert: {crt: [x]}", head + "1: cannot unmarshal !!seq into string"},
      {"cert: b.pem", head + "1: cannot unmarshal !!str `b.pem` into frontd.Cert"},
      {"domains: .d",
       head + "1: cannot unmarshal !!str `.d` into map[string]map[string]frontd.Endpoint"},
      {"domains: {.d: [a]}", head + "1: cannot unmarshal !!seq into map[string]frontd.Endpoint"},
      {"domains: {.d: {a: http://x}}",
       head + "1: cannot unmarshal !!str `http://x` into frontd.Endpoint"},
      {"- port: 1\n- port: 2", head + "1: cannot unmarshal !!seq into frontd.Config"},
      {"just text", head + "1: cannot unmarshal !!str `just text` into frontd.Config"},
      {"? [a]\n: 1", head + "1: cannot unmarshal !!seq into string"},
      // All of them, in the order of the file; the decoding goes on past each.
      {"port: '1'\n"
       "domains:\n"
       "  .d:\n"
       "    a: {redir: maybe, to: [x]}\n"
       "    b: {to: ok}\n"
       "cert: 5\n",
       head +
           "1: cannot unmarshal !!str `1` into int\n  line 4: cannot unmarshal !!str `maybe` into "
           "bool\n  line 4: cannot unmarshal !!seq into string\n  line 6: cannot unmarshal !!int "
           "`5` into frontd.Cert"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(decoded(row.file), row.want);
  }
}

// The four limits as "handshake/header/idle/backend", or the error text.
std::string decodedTimeouts(const std::string& document) {
  Config config = fromOptions();
  config.Timeouts.Idle = std::chrono::seconds(7);  // what an earlier key gave
  Result<void> result = decodeConfigYAML(document, config);
  if (!result) return result.error().text();
  const Timeouts& t = config.Timeouts;
  return std::to_string(t.Handshake.count()) + "/" + std::to_string(t.Header.count()) + "/" +
         std::to_string(t.Idle.count()) + "/" + std::to_string(t.Backend.count());
}

TEST(DecodeConfigYAML, Timeouts) {
  const std::string head = "yaml: unmarshal errors:\n  line ";
  const struct {
    const char* file;
    std::string want;
  } rows[] = {
      {"", "0/0/7/0"},
      {"timeouts: {handshake: 5, header: 10, idle: 75, backend: 60}", "5/10/75/60"},
      {"timeouts: {header: 0x10}", "0/16/7/0"},
      {"timeouts: {backend: 1_000}", "0/0/7/1000"},
      {"timeouts: {idle: 4294967295}", "0/0/4294967295/0"},
      {"timeouts: {idle: }", "0/0/0/0"},
      {"timeouts:", "0/0/0/0"},
      {"timeouts: {Idle: 3, read: 4}", "0/0/7/0"},
      {"timeouts: {idle: -1}", head + "1: cannot unmarshal !!int `-1` into uint32"},
      {"timeouts: {idle: 4294967296}", head + "1: cannot unmarshal !!int `4294967296` into uint32"},
      {"timeouts: {idle: 1.5}", head + "1: cannot unmarshal !!float `1.5` into uint32"},
      {"timeouts: {idle: 2.0}", head + "1: cannot unmarshal !!float `2.0` into uint32"},
      {"timeouts: {idle: 30s}", head + "1: cannot unmarshal !!str `30s` into uint32"},
      {"timeouts: {idle: \"30\"}", head + "1: cannot unmarshal !!str `30` into uint32"},
      {"timeouts: {idle: yes}", head + "1: cannot unmarshal !!bool `yes` into uint32"},
      {"timeouts: {idle: [1]}", head + "1: cannot unmarshal !!seq into uint32"},
      {"timeouts: 30", head + "1: cannot unmarshal !!int `30` into frontd.Timeouts"},
      // Collected with the others, in the order of the file.
      {"timeouts:\n  handshake: -5\n  header: 2\nport: x\ntimeouts:\n  backend: 1e3\n",
       head + "2: cannot unmarshal !!int `-5` into uint32\n  line 4: cannot unmarshal !!str `x` "
              "into int\n  line 6: cannot unmarshal !!float `1e3` into uint32"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(decodedTimeouts(row.file), row.want);
  }
}

// drain and reload, as "drain=N|none reload=yes|no", or the error text.
TEST(DecodeConfigYAML, SignalKeys) {
  const std::string head = "yaml: unmarshal errors:\n  line ";
  const struct {
    const char* file;
    std::string want;
  } rows[] = {
      {"port: 1", "drain=none reload=no"},
      {"drain: 30\nreload: yes", "drain=30 reload=yes"},
      {"drain: 0", "drain=0 reload=no"},
      {"drain: 0x1_0", "drain=16 reload=no"},
      {"drain: 2.9", head + "1: cannot unmarshal !!float `2.9` into uint32"},
      {"drain: 5\ndrain:", "drain=none reload=no"},
      {"reload: on\nreload: ~", "drain=none reload=no"},
      {"drain: -1", head + "1: cannot unmarshal !!int `-1` into uint32"},
      {"drain: '30'", head + "1: cannot unmarshal !!str `30` into uint32"},
      {"drain: [30]", head + "1: cannot unmarshal !!seq into uint32"},
      {"\nreload: 1", head + "2: cannot unmarshal !!int `1` into bool"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    Config config = fromOptions();
    Result<void> result = decodeConfigYAML(row.file, config);
    const Signals& s = config.Signals;
    std::string got = !result ? result.error().text()
                              : "drain=" + (s.Drain ? std::to_string(*s.Drain) : "none") +
                                    " reload=" + (s.Reload ? "yes" : "no");
    EXPECT_EQ(got, row.want);
  }
}

TEST(DecodeConfigYAML, AnchorsMergesAndDocumentErrors) {
  const Row rows[] = {
      {"defaults: &d {to: http://b, basicauth: u:p}\n"
       "domains: {.d: {a: {<<: *d, to: http://c}, b: *d}}",
       "a.pem|a.key|9000 .d{a(http://c,-,u:p)b(http://b,-,u:p)}"},
      {"port: &p 8080\ndomains: {.d: {a: {to: *p}}}\n", "a.pem|a.key|8080 .d{a(8080,-,)}"},
      {"domains: {.d: {a: {to: x}}}\nport: *nowhere", "yaml: unknown anchor 'nowhere' referenced"},
      {"domains: &d {.d: *d}", "yaml: anchor 'd' value contains itself"},
      {"port: 1\ndomains: {.d: {a: {to: x}}\n", "yaml: line 2: did not find expected ',' or '}'"},
      {"port: 1\n  bad: 2", "yaml: line 2: mapping values are not allowed in this context"},
      {"domains:\n  .d:\n    a: {to: x}\n   b: {to: y}\n",
       "yaml: line 3: did not find expected key"},
  };
  checkRows(rows);
}

TEST(DecodeConfigYAML, BillionLaughsIsRefused) {
  std::string file = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    file += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) file += (i ? ", *l" : "*l") + std::to_string(level - 1);
    file += "]\n";
  }
  file += "domains: {.d: {a: {to: *l9}}}\n";
  EXPECT_EQ(decoded(file), "yaml: document contains excessive aliasing");
}

}  // namespace
}  // namespace frontd
