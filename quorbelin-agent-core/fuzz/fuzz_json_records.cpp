// libFuzzer target for the JSON reader behind every stored file: the instance registry, the
// network setting, the installed manifest and the patch record, read from text and (for the
// network setting, as a page sends it) from a parsed value. Beyond not crashing, a record that
// reads must write and read back to the same record, and a parsed value must never nest deeper
// than the reader allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "instances/registry.hpp"
#include "instances/runtime_version.hpp"
#include "network/network_config.hpp"
#include "network/network_validation.hpp"

namespace {

// Stops the run with a message libFuzzer shows beside the input.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

template <class T>
void round_trip(std::string_view text) {
  auto record = qb::json::read<T>(text);
  if (!record) return;
  // Texts read from JSON are valid UTF-8, so writing cannot fail and must read back the same.
  auto pretty = qb::json::try_write(*record, /*pretty=*/true);
  check(pretty.has_value(), "a record read from JSON could not be written");
  auto again = qb::json::read<T>(*pretty);
  check(again.has_value(), "a written record did not read back");
  check(qb::json::write_compact(*again) == qb::json::write_compact(*record),
        "a record changed on its way through the file");
}

std::size_t depth_of(const nlohmann::json& j) {
  // Iterative, so that the check itself cannot overflow the stack on a deep value.
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&j, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& item : *v) todo.push_back({&item, d + 1});
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  round_trip<qb::RuntimeInstanceRegistry>(text);
  round_trip<qb::InstalledManifest>(text);
  round_trip<qb::PatchVersionRecord>(text);

  if (auto config = qb::read_network_config(text)) {
    check(qb::read_network_config(qb::network_config_pretty(*config)).value() == *config,
          "the pretty network setting did not read back");
    check(qb::read_network_config(qb::serialize_network_config(*config)).value() == *config,
          "the compact network setting did not read back");
    // Validation is pure and settles: a normalised setting validates to itself.
    if (auto valid = qb::validate_network_config(*config)) {
      auto twice = qb::validate_network_config(*valid);
      check(twice.has_value() && *twice == *valid, "validation is not idempotent");
    }
  }

  if (auto dom = qb::json::parse_dom(text)) {
    check(depth_of(*dom) <= qb::json::kMaxNestingDepth, "a parsed value nests too deeply");
    auto from_value = qb::deserialize_network_config(*dom);
    auto from_text = qb::read_network_config(text);
    // The two readers agree on what they accept, except that a value parsed by nlohmann has
    // already lost duplicate members (the text reader refuses those).
    if (from_value && from_text) check(*from_value == *from_text, "the readers disagree");
    (void)dom->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
