// The address of an offered update for the user's browser: the first file of the asked kind
// whose URL has a non-empty last path segment, either the file's own absolute address or the
// signed URL on the first update base URL (a fresh timestamp on every call). The caller hands
// it to the system opener. Takes no lock: it downloads and changes nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/async.hpp"
#include "common/result.hpp"
#include "updates/update_client.hpp"
#include "updates/update_endpoints.hpp"

namespace qb {

enum class UpdateKind { patch, full };

// The link, or the message string of the offer query's failure or agent.update.noUpdate.
Task<Result<std::string>> update_download_link(UpdateEndpoints endpoints, std::filesystem::path runtime_root,
                                               UpdateKind kind, SummaryQueryOptions options = {});

}  // namespace qb
