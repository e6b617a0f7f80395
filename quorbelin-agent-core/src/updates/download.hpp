// Resumable package download: one package file from the update server into a destination (a
// patch package into memory, a full package into a file).
//
// Each URL gets up to four attempts; an interrupted body is resumed with a range request from
// the bytes held, a server that cannot resume makes the download start again from byte zero,
// and from the third attempt on the client's name resolution puts IPv6 addresses first. The size
// limit is enforced while the body streams: a chunk that would cross it is never stored, so a
// destination never holds more than the limit, whatever length the server declares. Progress
// is reported after every stored chunk.
//
//   MemorySink sink;
//   auto client = new_update_client_builder(new_ipv6_first_flag(), endpoints)
//                     .limits(UpdateClientLimits::patch_download()).build();
//   auto done = co_await download_with_resume(*client, offer.files[0].download_path, endpoints,
//                                             sink, progress, kPatchDownloadLimit);
//   if (!done && done.error().kind == DownloadError::Kind::TooLarge) ...
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async.hpp"
#include "common/result.hpp"
#include "common/sys_error.hpp"
#include "updates/update_client.hpp"
#include "updates/update_endpoints.hpp"

namespace qb {

inline constexpr std::uint64_t kPatchDownloadLimit = 67108864;     // 64 MiB
inline constexpr std::uint64_t kFullDownloadLimit = 1073741824;    // 1 GiB

// Where a download's bytes go. Used by the download alone while it runs.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual std::uint64_t len() const = 0;
  virtual Result<void, SysError> reset() = 0;
  virtual Result<void, SysError> append(std::string_view chunk) = 0;
};

// A growable buffer in memory; never fails.
class MemorySink final : public DownloadSink {
 public:
  std::uint64_t len() const override { return bytes_.size(); }
  Result<void, SysError> reset() override;
  Result<void, SysError> append(std::string_view chunk) override;
  const std::string& bytes() const { return bytes_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// A file the caller opened for writing (the sink does not own or close the descriptor), with a
// 256 KiB write buffer in front of it. After a successful download the caller calls flush()
// and sync() and closes the file.
class FileSink final : public DownloadSink {
 public:
  static constexpr std::size_t kBufferSize = 262144;
  explicit FileSink(int fd);
  std::uint64_t len() const override { return count_; }
  // Flushes the buffer, truncates the file to zero (again while interrupted), seeks to its start.
  Result<void, SysError> reset() override;
  Result<void, SysError> append(std::string_view chunk) override;
  Result<void, SysError> flush();
  // Full synchronisation of the file's content to stable storage.
  Result<void, SysError> sync();

 private:
  int fd_;
  std::string buffer_;
  std::uint64_t count_ = 0;
};

struct DownloadError {
  enum class Kind {
    Incomplete,  // every URL ended without the whole file
    TooLarge,    // a URL would have exceeded the size limit
    Storage,     // the destination failed; `storage` holds the system error (ENOSPC: full)
    Cancelled,   // the caller's cancel flag was raised
  };
  Kind kind = Kind::Incomplete;
  SysError storage;
  bool storage_full() const { return kind == Kind::Storage && storage.code == ENOSPC; }
};

// Called with the bytes held and the expected total (when the server declared a length).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct DownloadOptions {
  // Waits after the first, second and third attempt of a URL that is to be retried.
  std::array<std::chrono::milliseconds, 3> retry_delays{std::chrono::milliseconds(400),
                                                        std::chrono::milliseconds(800),
                                                        std::chrono::milliseconds(1600)};
  // Raised by the caller to end the download at the next chunk or attempt.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Downloads download_path (an absolute "http://" or "https://" URL fetched unchanged, or a
// server path requested signed under each base URL of the endpoints in turn) into sink, never
// holding more than limit bytes. The client's own ipv6_first flag is the one the download
// switches. Each URL starts from byte zero.
Task<Result<void, DownloadError>> download_with_resume(const UpdateClient& client,
                                                       std::string download_path,
                                                       UpdateEndpoints endpoints,
                                                       DownloadSink& sink, DownloadProgress progress,
                                                       std::uint64_t limit,
                                                       DownloadOptions options = {});

// The outcome of one attempt.
enum class AttemptOutcome { Complete, Retry, Restart, Fail, TooLarge, Storage, Cancelled };
struct AttemptResult {
  AttemptOutcome outcome = AttemptOutcome::Fail;
  SysError storage;  // for Storage
};

// One HTTP attempt for url into sink (blocking; run it on the blocking pool).
AttemptResult run_download_attempt_blocking(const UpdateClient& client, const std::string& url,
                                            DownloadSink& sink, const DownloadProgress& progress,
                                            std::uint64_t limit, const std::atomic<bool>* cancel);

// The first byte position of a Content-Range value ("bytes 100-199/1000" -> 100), or nothing.
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

// The addresses of host in connection order: IPv4 before IPv6 (or the reverse when ipv6_first),
// the system's order kept within a family. Textual addresses; blocks on the system resolver.
Result<std::vector<std::string>> resolve_in_family_order(const std::string& host, bool ipv6_first);
// The same order applied to textual addresses (an address with a ':' is IPv6).
std::vector<std::string> order_by_family(std::vector<std::string> addresses, bool ipv6_first);

}  // namespace qb
