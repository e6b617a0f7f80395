#include "writer/excel_writer.hpp"
#include "lib/fd_write.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "lib/mutf8.hpp"

namespace kavo::writer {
namespace {

constexpr std::size_t kWriterStackBytes = 2 * 1024 * 1024;

// One queue item: a batch, or the end marker (no batch).
using Item = std::optional<RowBatch>;

// Batches the writer thread has not taken yet may hold at most this many bytes. Java can hand
// rows over several times faster than the workbook is written, and an unbounded queue then holds
// the whole backlog in memory (hundreds of MiB for a million rows); with the bound, a sender waits
// until the writer thread has caught up instead. A batch is always accepted into an empty queue,
// so one batch larger than the bound still goes through.
constexpr std::size_t kQueueByteLimit = 8 * 1024 * 1024;

// A first-in-first-out queue with any number of senders and one receiver, bounded by the bytes
// it holds. Once the receiver is gone, sending drops the item at once: nobody would ever take it.
class Channel {
 public:
  void send(Item item) {
    const std::size_t bytes = item ? item->byte_size() : 0;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return receiver_gone_ || items_.empty() || queued_bytes_ + bytes <= kQueueByteLimit; });
      if (receiver_gone_) return;
      queued_bytes_ += bytes;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  Item receive() {
    Item item;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !items_.empty(); });
      item = std::move(items_.front());
      items_.pop_front();
      queued_bytes_ -= item ? item->byte_size() : 0;
    }
    room_.notify_all();
    return item;
  }

  void close_receiver() {
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      queued_bytes_ = 0;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Item> items_;
  std::size_t queued_bytes_ = 0;
  bool receiver_gone_ = false;
};

struct ExcelWriterJob {
  std::shared_ptr<Channel> receiver;
  std::string path;
  std::vector<std::string> headers;
  std::string sheet_name;
};

void write_error_line(std::string_view diagnostic) {
  std::string line = "Excel 写入失败: ";
  line += diagnostic;
  line += '\n';
  kavo::write_all(STDERR_FILENO, line);
}

std::string quoted_set_name(std::string_view name) {
  std::string s = "worksheet.set_name(\"";
  s += name;
  s += "\")";
  return s;
}

// Workbook and its pieces are released on every way out of the thread.
struct WorkbookOwner {
  lxw_workbook* workbook = nullptr;
  ~WorkbookOwner() {
    if (workbook != nullptr) lxw_workbook_free(workbook);
  }
};

void write_rows(lxw_worksheet* sheet, const RowBatch& batch, std::uint64_t& next_row) {
  for (std::size_t i = 0; i < batch.row_count(); ++i) {
    // The counter keeps counting past the last row of a sheet (it never wraps), so that rows
    // beyond the limit are all dropped.
    if (next_row < kMaxRows) {
      const auto r = lxw_row_t(next_row);
      batch.for_each_cell(i, [&](std::size_t c, const char* text, std::size_t length) {
        if (c >= kMaxColumns) return false;
        // Fewer bytes than the limit means fewer characters too; count only when it matters.
        const std::string_view view(text, length);
        if (length != 0 && (length <= kMaxCellChars || jni::count_code_points(view) <= kMaxCellChars)) {
          if (auto stored = stored_cell_text(view)) {
            worksheet_write_string(sheet, r, lxw_col_t(c), stored->c_str(), nullptr);
          } else {
            worksheet_write_string(sheet, r, lxw_col_t(c), text, nullptr);
          }
        }
        return true;
      });
    }
    ++next_row;
  }
}

// Runs the whole life of one workbook; returns the diagnostic of a fatal failure, or nothing.
std::optional<std::string> run_writer(ExcelWriterJob& job) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;  // rows go to a temporary file as they are completed
  // The sheet's size is not known before the end, and a sheet part past 4 GiB needs the zip's
  // 64-bit records; readers of xlsx files all accept them.
  options.use_zip64 = LXW_TRUE;
  WorkbookOwner owner;
  owner.workbook = workbook_new_opt(job.path.c_str(), &options);
  if (owner.workbook == nullptr) return std::string("WorkbookCreation");

  if (const auto problem = sheet_name_problem(job.sheet_name)) {
    return std::string(*problem) + "(" + quoted_set_name(job.sheet_name) + ")";
  }
  lxw_worksheet* sheet = workbook_add_worksheet(owner.workbook, job.sheet_name.c_str());
  if (sheet == nullptr) return std::string("WorksheetCreation(") + quoted_set_name(job.sheet_name) + ")";

  lxw_format* bold = workbook_add_format(owner.workbook);
  format_set_bold(bold);

  for (std::size_t i = 0; i < job.headers.size(); ++i) {
    if (i >= kMaxColumns) return std::string("RowColumnLimitError");
    if (jni::count_code_points(job.headers[i]) > kMaxCellChars) {
      return std::string("MaxStringLengthExceeded");
    }
    // An empty text still gives a blank cell that carries the bold format.
    const lxw_error err = worksheet_write_string(sheet, 0, lxw_col_t(i), job.headers[i].c_str(), bold);
    if (err != LXW_NO_ERROR) return std::string("HeaderWrite(") + lxw_strerror(err) + ")";
  }

  std::uint64_t next_row = 1;
  while (true) {
    Item item = job.receiver->receive();
    if (!item) break;
    write_rows(sheet, *item, next_row);
  }
  job.receiver->close_receiver();

  // The file is created here and nowhere earlier; creating it ourselves gives the operating
  // system's own error for a path that cannot be written.
  // A path with a NUL in it names no file; it must not be cut short at the NUL.
  if (job.path.find('\0') != std::string::npos) {
    return std::string("IoError(") + std::strerror(EINVAL) + ")";
  }
  const int fd = ::open(job.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string("IoError(") + std::strerror(errno) + ")";
  ::close(fd);
  lxw_workbook* workbook = owner.workbook;
  owner.workbook = nullptr;  // workbook_close frees it whatever it returns
  const lxw_error err = workbook_close(workbook);
  if (err != LXW_NO_ERROR) return std::string("SaveFailed(") + lxw_strerror(err) + ")";
  return std::nullopt;
}

void* excel_writer_thread(void* arg) {
  std::unique_ptr<ExcelWriterJob> job(static_cast<ExcelWriterJob*>(arg));
  try {
    if (auto failure = run_writer(*job)) write_error_line(*failure);
  } catch (const std::exception& e) {
    write_error_line(std::string("InternalFailure(") + e.what() + ")");
  } catch (...) {
    write_error_line("InternalFailure");
  }
  job->receiver->close_receiver();
  return nullptr;
}

}  // namespace

struct ExcelWriterHandle {
  std::shared_ptr<Channel> sender;
  std::optional<pthread_t> thread;
};

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when `text` starts with an escape such as `_x0041_`.
bool starts_with_escape(std::string_view text) {
  if (text.size() < 7 || text[0] != '_' || text[1] != 'x' || text[6] != '_') return false;
  for (std::size_t i = 2; i < 6; ++i) {
    if (!is_hex_digit(text[i])) return false;
  }
  return true;
}

// Only a NUL, an underscore or the lead byte EF can begin what must be escaped.
bool may_start_escape(char c) { return c == '\0' || c == '_' || static_cast<unsigned char>(c) == 0xEF; }

// Length of the character at the start of `text` that must be escaped, or 0.
std::size_t escaped_length(std::string_view text) {
  if (text[0] == '\0') return 1;
  if (text[0] == '_' && starts_with_escape(text)) return 1;
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBF &&
      (static_cast<unsigned char>(text[2]) == 0xBE || static_cast<unsigned char>(text[2]) == 0xBF))
    return 3;
  return 0;
}

}  // namespace

std::optional<std::string> stored_cell_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !(may_start_escape(text[i]) && escaped_length(text.substr(i)) != 0)) ++i;
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const std::size_t n = escaped_length(text.substr(i));
    if (n == 0) {
      out.push_back(text[i++]);
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    unsigned code = static_cast<unsigned char>(text[i]);
    if (n == 3) code = 0xFFFE + (static_cast<unsigned char>(text[i + 2]) - 0xBE);
    out += "_x";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
    out.push_back('_');
    i += n;
  }
  return out;
}

std::optional<std::string_view> sheet_name_problem(std::string_view name) {
  if (name.empty()) return "SheetnameCannotBeBlank";
  if (jni::count_code_points(name) > kMaxSheetNameChars) return "SheetnameLengthExceeded";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
    return "SheetnameContainsInvalidCharacter";
  }
  if (name.front() == '\'' || name.back() == '\'') return "SheetnameStartsOrEndsWithApostrophe";
  return std::nullopt;
}

ExcelWriterHandle* start_excel_writer(std::string path, std::string sheet_name,
                                      std::vector<std::string> headers) {
  auto channel = std::make_shared<Channel>();
  auto job = std::make_unique<ExcelWriterJob>(
      ExcelWriterJob{channel, std::move(path), std::move(headers), std::move(sheet_name)});
  auto handle = std::make_unique<ExcelWriterHandle>();
  handle->sender = channel;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  pthread_attr_setstacksize(&attr, kWriterStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, excel_writer_thread, job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return nullptr;
  job.release();  // the thread owns the job now
  handle->thread = thread;
  return handle.release();
}

void queue_rows(ExcelWriterHandle& handle, RowBatch batch) { handle.sender->send(std::move(batch)); }

void finish_excel_writer(ExcelWriterHandle* handle) {
  std::unique_ptr<ExcelWriterHandle> owned(handle);
  owned->sender->send(std::nullopt);
  if (owned->thread) {
    pthread_join(*owned->thread, nullptr);
    owned->thread.reset();
  }
}

}  // namespace kavo::writer
