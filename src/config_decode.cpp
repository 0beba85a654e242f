// Decoding the YAML configuration file onto a Config.
#include "config_decode.hpp"

#include <algorithm>
#include <limits>

#include <yaml/document.hpp>
#include <yaml/scalar.hpp>
#include <yaml/type_errors.hpp>

namespace frontd {

namespace {

using yaml::Node;

// The names of the targets as type errors show them.
constexpr std::string_view kConfigType = "frontd.Config";
constexpr std::string_view kCertType = "frontd.Cert";
constexpr std::string_view kEndpointType = "frontd.Endpoint";
constexpr std::string_view kInnerTableType = "map[string]frontd.Endpoint";
constexpr std::string_view kDomainTableType = "map[string]map[string]frontd.Endpoint";
constexpr std::string_view kTextType = "string";
constexpr std::string_view kBoolType = "bool";
constexpr std::string_view kIntType = "int";
constexpr std::string_view kTimeoutsType = "frontd.Timeouts";
constexpr std::string_view kSecondsType = "uint32";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

// Walks the tree onto the records; a value of the wrong kind is recorded and skipped, so that
// one report names every such value.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(yaml::TypeErrors& errors) : errors_(errors) {}

  void decodeConfig(const Node& node, Config& config) {
    if (!takeMapping(node, config, kConfigType)) return;
    for (const auto& [keyNode, value] : node.pairs) {
      const std::optional<std::string> key = decodeKey(*keyNode);
      if (key == "cert") {
        decodeCert(*value, config.Cert);
      } else if (key == "port") {
        decodeInt(*value, config.Port);
      } else if (key == "domains") {
        decodeDomains(*value, config.Domains);
      } else if (key == "timeouts") {
        decodeTimeouts(*value, config.Timeouts);
      } else if (key == "drain") {
        decodeSeconds(*value, config.Signals.Drain);
      } else if (key == "reload") {
        decodeBool(*value, config.Signals.Reload);
      }
    }
  }

 private:
  // Whether node is a mapping to decode into target; a null clears target, anything else is a
  // type error against the type named typeName.
  template <class Target>
  bool takeMapping(const Node& node, Target& target, std::string_view typeName) {
    if (node.isMapping()) return true;
    if (yaml::isNull(node)) {
      target = Target{};
    } else {
      errors_.add(node, typeName);
    }
    return false;
  }

  void decodeCert(const Node& node, Cert& cert) {
    if (!takeMapping(node, cert, kCertType)) return;
    for (const auto& [keyNode, value] : node.pairs) {
      const std::optional<std::string> key = decodeKey(*keyNode);
      if (key == "crt") {
        decodeText(*value, cert.CRT);
      } else if (key == "key") {
        decodeText(*value, cert.Key);
      }
    }
  }

  // Entries are stored whole: a repeated outer key replaces the earlier inner table rather
  // than merging with it, and the table that a second "domains" finds is added to.
  void decodeDomains(const Node& node, DomainTable& domains) {
    if (!takeMapping(node, domains, kDomainTableType)) return;
    for (const auto& [keyNode, value] : node.pairs) {
      std::optional<std::string> key = decodeKey(*keyNode);
      InnerTable inner;
      if (key && decodeInnerTable(*value, inner)) domains.insert_or_assign(*key, std::move(inner));
    }
  }

  // Whether node gave an inner table (a null gives an empty one).
  bool decodeInnerTable(const Node& node, InnerTable& inner) {
    if (!takeMapping(node, inner, kInnerTableType)) return yaml::isNull(node);
    for (const auto& [keyNode, value] : node.pairs) {
      std::optional<std::string> key = decodeKey(*keyNode);
      Endpoint endpoint;
      if (key && decodeEndpoint(*value, endpoint)) inner.insert_or_assign(*key, endpoint);
    }
    return true;
  }

  // Whether node gave an endpoint (a null gives an empty one).
  bool decodeEndpoint(const Node& node, Endpoint& endpoint) {
    if (!takeMapping(node, endpoint, kEndpointType)) return yaml::isNull(node);
    for (const auto& [keyNode, value] : node.pairs) {
      const std::optional<std::string> key = decodeKey(*keyNode);
      if (key == "to") {
        decodeText(*value, endpoint.To);
      } else if (key == "redir") {
        decodeBool(*value, endpoint.Redir);
      } else if (key && equalsIgnoringCase(*key, "basicauth")) {
        // The only key matched in any letter case: the -f usage text spells it "basicAuth",
        // and a credential key that went unrecognised would leave the endpoint open without
        // a word. Credentials must never be dropped silently.
        decodeText(*value, endpoint.BasicAuth);
      }
    }
    return true;
  }

  void decodeTimeouts(const Node& node, Timeouts& timeouts) {
    if (!takeMapping(node, timeouts, kTimeoutsType)) return;
    for (const auto& [keyNode, value] : node.pairs) {
      const std::optional<std::string> key = decodeKey(*keyNode);
      if (key == "handshake") {
        decodeSeconds(*value, timeouts.Handshake);
      } else if (key == "header") {
        decodeSeconds(*value, timeouts.Header);
      } else if (key == "idle") {
        decodeSeconds(*value, timeouts.Idle);
      } else if (key == "backend") {
        decodeSeconds(*value, timeouts.Backend);
      }
    }
  }

  // Keys of records and tables are texts; a mapping or sequence as a key is a type error.
  std::optional<std::string> decodeKey(const Node& key) {
    std::optional<std::string> text = yaml::textValue(key);
    if (!text) errors_.add(key, kTextType);
    return text;
  }

  void decodeText(const Node& node, std::string& field) {
    if (std::optional<std::string> text = yaml::textValue(node)) {
      field = std::move(*text);
    } else {
      errors_.add(node, kTextType);
    }
  }

  void decodeBool(const Node& node, bool& field) {
    if (yaml::isNull(node)) {
      field = false;
    } else if (std::optional<bool> value = yaml::boolValue(node)) {
      field = *value;
    } else {
      errors_.add(node, kBoolType);
    }
  }

  void decodeInt(const Node& node, int64_t& field) {
    if (yaml::isNull(node)) {
      field = 0;
    } else if (std::optional<int64_t> value = yaml::int64Value(node)) {
      field = *value;
    } else {
      errors_.add(node, kIntType);
    }
  }

  // A whole number of seconds as written: unlike the port, a fraction is refused rather than
  // cut, and so is a negative count or one past 32 bits (136 years). An empty value is none.
  void decodeSeconds(const Node& node, std::optional<int64_t>& field) {
    if (yaml::isNull(node)) {
      field.reset();
      return;
    }
    std::optional<int64_t> value;
    if (yaml::scalarType(node) == yaml::ScalarType::Int) value = yaml::int64Value(node);
    if (value && *value >= 0 && *value <= std::numeric_limits<uint32_t>::max()) {
      field = *value;
    } else {
      errors_.add(node, kSecondsType);
    }
  }

  // The same for a time limit, which is 0 (no limit) when none is set.
  void decodeSeconds(const Node& node, std::chrono::seconds& field) {
    std::optional<int64_t> seconds;
    decodeSeconds(node, seconds);
    field = std::chrono::seconds(seconds.value_or(0));
  }

  yaml::TypeErrors& errors_;
};

}  // namespace

Result<void> decodeConfigYAML(std::string_view document, Config& config) {
  Result<yaml::Document> parsed = yaml::parseDocument(document);
  if (!parsed) return parsed.error();
  if (parsed->root() == nullptr) return {};
  yaml::TypeErrors errors;
  ConfigDecoder(errors).decodeConfig(*parsed->root(), config);
  if (!errors.empty()) return errors.error();
  return {};
}

}  // namespace frontd
