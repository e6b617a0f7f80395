/*
 * Opens a zip archive, from memory or from a path, through libzip and streams its entries.
 * Deflated entries with a known size and CRC are inflated here with ISA-L from their compressed
 * bytes and checked at the end; other entries are read through libzip. A big entry that is the
 * archive's only open one may be inflated on a second thread into a four-slot ring, which read()
 * or next_piece() drain in order. ZipStream buffers an entry for exact-length binary reads, and
 * the parse functions feed expat, stopping it once the handler sets done or failure. Each reader
 * closes a libzip file of its archive and decrements the archive's counter on destruction, so it
 * must be destroyed before the archive.
 */
#include "sheet_reader/zip_archive.hpp"

#include <expat.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavo::sheet {

std::unique_ptr<ZipArchive> ZipArchive::open(const Input& in, std::string& error) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_t* z = nullptr;
  if (in.data) {
    // A free flag of 0 leaves the buffer with the caller, so in.data must outlive the archive; the
    // source is freed here only because a failed zip_open_from_source does not take it over.
    zip_source_t* src = zip_source_buffer_create(in.data, in.size, 0, &ze);
    if (src) {
      z = zip_open_from_source(src, ZIP_RDONLY, &ze);
      if (!z) zip_source_free(src);
    }
  } else {
    int code = 0;
    z = zip_open(in.path.c_str(), ZIP_RDONLY, &code);
    // zip_open reports an int code, so it is wrapped in ze to give both paths the same message.
    if (!z) zip_error_init_with_code(&ze, code);
  }
  if (!z) {
    error = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return nullptr;
  }
  zip_error_fini(&ze);
  return std::unique_ptr<ZipArchive>(new ZipArchive(z));
}

ZipArchive::~ZipArchive() { zip_discard(zip_); }

bool ZipArchive::locate(const std::string& name, zip_uint64_t& index) const {
  zip_int64_t i = zip_name_locate(zip_, name.c_str(), ZIP_FL_ENC_GUESS);
  // The exact match is tried first, so it wins over an entry that differs only in case.
  if (i < 0) i = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_GUESS);
  if (i < 0) return false;
  index = static_cast<zip_uint64_t>(i);
  return true;
}

std::unique_ptr<EntryReader> ZipArchive::open_entry(const std::string& name, std::string& error) const {
  zip_uint64_t index;
  if (!locate(name, index)) {
    error = name + ": no such part in the archive";
    return nullptr;
  }
  std::unique_ptr<EntryReader> r(new EntryReader);
  zip_stat_t st;
  zip_stat_init(&st);
  // Inflating the raw bytes ourselves needs the directory's size and CRC to check the result, and
  // works only on unencrypted data; anything else falls back to libzip's own decompression.
  const bool deflated = zip_stat_index(zip_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD) &&
                        st.comp_method == ZIP_CM_DEFLATE && (st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_CRC) &&
                        (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE);
  if (deflated) {
    r->file_ = zip_fopen_index(zip_, index, ZIP_FL_COMPRESSED);
    if (r->file_) {
      r->state_ = std::make_unique<inflate_state>();
      isal_inflate_init(r->state_.get());
      // Raw deflate, with the CRC-32 of the output kept as it is written.
      r->state_->crc_flag = ISAL_GZIP_NO_HDR;
      r->in_.reset(new unsigned char[EntryReader::kInput]);
      r->size_ = st.size;
      r->crc_ = st.crc;
    }
  } else {
    r->file_ = zip_fopen_index(zip_, index, 0);
  }
  if (!r->file_) {
    error = name + ": " + zip_strerror(zip_);
    return nullptr;
  }
  // The count lets start_read_ahead see whether this reader is the archive's only open entry.
  r->open_count_ = &open_entries_;
  ++open_entries_;
  return r;
}

// The chunks the second thread inflates into, handed over in order through a small ring.
struct EntryReader::ReadAhead {
  static constexpr std::size_t kSlots = 4;
  // Four slots of 256 KiB: at most 1 MiB inflated ahead of the reader.
  static constexpr std::size_t kSlot = std::size_t{1} << 18;
  // Free bytes in front of each chunk, where a parser may put what it has left over from the
  // chunk before.
  static constexpr std::size_t kRoom = std::size_t{16} << 10;
  struct Slot {
    std::unique_ptr<unsigned char[]> memory{new unsigned char[kRoom + kSlot]};
    unsigned char* data() { return memory.get() + kRoom; }
    std::int64_t size = 0;  // as inflate() returned it: bytes, 0 at the end, -1 on damage
    // Bytes of this slot already copied out by read_ahead.
    std::size_t taken = 0;
  };
  bool lent = false;  // the reader holds the slot at `consumed` through next_piece
  Slot slots[kSlots];
  std::mutex lock;
  std::condition_variable changed;
  // Both counters only grow; filled - consumed is the number of ready slots, from 0 to kSlots.
  std::size_t filled = 0;    // slots filled so far; slot i lives at slots[i % kSlots]
  std::size_t consumed = 0;  // slots the reader has emptied
  bool stop = false;
  std::thread thread;

  ~ReadAhead() {
    {
      std::lock_guard g(lock);
      stop = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

EntryReader::~EntryReader() {
  // Joined first, so the inflating thread never touches a closed file.
  ahead_.reset();
  if (file_) zip_fclose(file_);
  if (open_count_) --*open_count_;
}

void EntryReader::start_read_ahead() {
  tried_ahead_ = true;
  // Inflate ahead only for an inflating reader, at least 4 MiB uncompressed, the only open entry,
  // and at least two hardware threads (hardware_concurrency may answer 0).
  if (!state_ || size_ < kReadAheadFrom || *open_count_ != 1 || std::thread::hardware_concurrency() < 2) return;
  auto ahead = std::make_unique<ReadAhead>();
  ReadAhead& a = *ahead;
  try {
    a.thread = std::thread([this, &a] {
      for (;;) {
        {
          std::unique_lock g(a.lock);
          // Waits for a free slot: with filled 5 and consumed 1, four are ready and the ring is
          // full.
          a.changed.wait(g, [&] { return a.stop || a.filled - a.consumed < ReadAhead::kSlots; });
          if (a.stop) return;
        }
        // The slot is the reader's again only once `filled` counts it, so it is written unlocked.
        ReadAhead::Slot& slot = a.slots[a.filled % ReadAhead::kSlots];
        slot.size = inflate(slot.data(), ReadAhead::kSlot);
        slot.taken = 0;
        {
          std::lock_guard g(a.lock);
          ++a.filled;
        }
        a.changed.notify_all();
        if (slot.size <= 0) return;  // the end or the damage: this thread's last word
      }
    });
  } catch (const std::system_error&) {
    return;  // no thread to be had: inflate in the reader's own calls
  }
  ahead_ = std::move(ahead);
}

std::int64_t EntryReader::read_ahead(unsigned char* dst, std::size_t n) {
  ReadAhead& a = *ahead_;
  {
    std::unique_lock g(a.lock);
    // No stop check is needed: the thread always publishes a last slot with size 0 or -1 before it
    // ends.
    a.changed.wait(g, [&] { return a.filled > a.consumed; });
  }
  ReadAhead::Slot& slot = a.slots[a.consumed % ReadAhead::kSlots];
  // The last slot (the end, or the damage with error_ set before it was handed over) stays
  // where it is, so every later read answers the same.
  if (slot.size <= 0) return slot.size;
  // With a slot of 262144 bytes, 262000 taken and n 65536, k is 144 and the slot is then released.
  const std::size_t k = std::min(n, static_cast<std::size_t>(slot.size) - slot.taken);
  std::memcpy(dst, slot.data() + slot.taken, k);
  slot.taken += k;
  if (slot.taken == static_cast<std::size_t>(slot.size)) {
    {
      std::lock_guard g(a.lock);
      ++a.consumed;
    }
    a.changed.notify_all();
  }
  return static_cast<std::int64_t>(k);
}

bool EntryReader::reads_ahead() {
  if (!tried_ahead_) start_read_ahead();
  return ahead_ != nullptr;
}

std::int64_t EntryReader::next_piece(char*& data, std::size_t& room) {
  ReadAhead& a = *ahead_;
  // The slot lent by the previous call goes back to the inflating thread here, so the pointer
  // handed out then is no longer valid.
  if (a.lent) {
    a.lent = false;
    {
      std::lock_guard g(a.lock);
      ++a.consumed;
    }
    a.changed.notify_all();
  }
  {
    std::unique_lock g(a.lock);
    a.changed.wait(g, [&] { return a.filled > a.consumed; });
  }
  ReadAhead::Slot& slot = a.slots[a.consumed % ReadAhead::kSlots];
  // The last slot is not lent, so consumed stays and lent stays false.
  if (slot.size <= 0) return slot.size;  // kept in place: every later call answers the same
  a.lent = true;
  data = reinterpret_cast<char*>(slot.data());
  // The caller may write up to kRoom bytes just before data.
  room = ReadAhead::kRoom;
  return slot.size;
}

std::int64_t EntryReader::fail(std::string what) {
  error_ = std::move(what);
  return -1;
}

std::int64_t EntryReader::read(void* dst, std::size_t n) {
  if (!tried_ahead_) start_read_ahead();
  // A zero-byte request is answered without waiting on the ring.
  if (ahead_) return n == 0 ? 0 : read_ahead(static_cast<unsigned char*>(dst), n);
  // A failure is sticky: every later call returns -1.
  if (!error_.empty()) return -1;
  if (!state_) {
    zip_int64_t got = zip_fread(file_, dst, n);
    if (got < 0) return fail(zip_file_strerror(file_));
    return got;
  }
  return inflate(static_cast<unsigned char*>(dst), n);
}

std::int64_t EntryReader::inflate(unsigned char* dst, std::size_t n) {
  if (finished_ || n == 0) return 0;
  inflate_state& s = *state_;
  s.next_out = dst;
  // avail_out is 32 bits wide, so one call produces at most 1 GiB.
  s.avail_out = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 30));
  const std::uint32_t room = s.avail_out;
  // Loops until some output appears, because isal_inflate may consume input without producing any.
  while (s.avail_out == room) {
    if (s.avail_in == 0 && !raw_at_end_) {
      zip_int64_t got = zip_fread(file_, in_.get(), kInput);
      if (got < 0) return fail(zip_file_strerror(file_));
      // The raw end is only noted; inflation may still finish from what the state already holds.
      if (got == 0) raw_at_end_ = true;
      s.next_in = in_.get();
      s.avail_in = static_cast<std::uint32_t>(got);
    }
    const int rc = isal_inflate(&s);
    if (rc < 0) return fail("Compression error");
    if (s.block_state == ISAL_BLOCK_FINISH) {
      finished_ = true;
      // With ISAL_GZIP_NO_HDR the state's crc is the CRC-32 of all output so far.
      if (s.total_out != size_ || s.crc != crc_) return fail("CRC error");
      break;
    }
    // No output, no input left and no raw bytes to come: the stream stops before its final block.
    if (s.avail_out == room && s.avail_in == 0 && raw_at_end_) return fail("Premature end of compressed data");
  }
  // Output past the directory's size is caught before the stream's end is reached.
  if (!finished_ && s.total_out > size_) return fail("CRC error");
  return static_cast<std::int64_t>(room - s.avail_out);
}

bool ZipStream::fill() {
  // Both flags are sticky, so later reads fail at once.
  if (eof_ || failed_) return false;
  std::int64_t n = file_->read(buf_.get(), kBuffer);
  if (n < 0) {
    failed_ = true;
    return false;
  }
  if (n == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return true;
}

bool ZipStream::read_across(unsigned char* dst, std::size_t n) {
  while (n > 0) {
    // On failure the bytes already copied into dst stay consumed.
    if (pos_ == len_ && !fill()) return false;
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.get() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return true;
}

bool ZipStream::skip(std::uint64_t n) {
  while (n > 0) {
    if (pos_ == len_ && !fill()) return false;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
    pos_ += take;
    n -= take;
  }
  return true;
}

// May refill the buffer, which is why it is not const.
bool ZipStream::at_end() { return pos_ == len_ && !fill(); }

const char* attribute(const char** attrs, std::string_view local) {
  // attrs is expat's null-terminated array of name and value pairs.
  for (int i = 0; attrs[i]; i += 2)
    if (local_name(attrs[i]) == local) return attrs[i + 1];
  return nullptr;
}

namespace {

void XMLCALL on_start(void* data, const char* name, const char** attrs) {
  // The pair carries the parser too, so a callback can stop it.
  auto* h = static_cast<std::pair<XmlHandler*, XML_Parser>*>(data);
  h->first->start(local_name(name), attrs);
  // A stopped parser makes the pending XML_Parse call return an error; callers tell it apart
  // through done or failure.
  if (h->first->done || !h->first->failure.empty()) XML_StopParser(h->second, XML_FALSE);
}
void XMLCALL on_end(void* data, const char* name) {
  auto* h = static_cast<std::pair<XmlHandler*, XML_Parser>*>(data);
  h->first->end(local_name(name));
  if (h->first->done || !h->first->failure.empty()) XML_StopParser(h->second, XML_FALSE);
}
void XMLCALL on_text(void* data, const char* s, int len) {
  // Text carries no stop check; the next start or end tag stops the parser.
  static_cast<std::pair<XmlHandler*, XML_Parser>*>(data)->first->text(s, len);
}

XML_Parser new_parser(std::pair<XmlHandler*, XML_Parser>& ctx) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return nullptr;
  ctx.second = p;
  XML_SetUserData(p, &ctx);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_text);
  return p;
}

std::string parser_error(XML_Parser p, const XmlHandler& handler) {
  if (!handler.failure.empty()) return handler.failure;
  return "XML error at line " + std::to_string(XML_GetCurrentLineNumber(p)) + ": " +
         XML_ErrorString(XML_GetErrorCode(p));
}

}  // namespace

bool parse_xml_bytes(const char* data, std::size_t size, XmlHandler& handler, std::string& error) {
  std::pair<XmlHandler*, XML_Parser> ctx{&handler, nullptr};
  XML_Parser p = new_parser(ctx);
  if (!p) {
    error = "out of memory";
    return false;
  }
  bool ok = true;
  // expat takes an int length: a bigger document goes in pieces.
  do {
    // A 2.5 GiB document goes in as 1 GiB, 1 GiB and a final 0.5 GiB.
    const std::size_t n = std::min<std::size_t>(size, 1u << 30);
    if (XML_Parse(p, data, static_cast<int>(n), n == size) == XML_STATUS_ERROR) {
      // An error after done is the handler's own stop, not a failure.
      if (!handler.done) {
        error = parser_error(p, handler);
        ok = false;
      }
      break;
    }
    data += n;
    size -= n;
  } while (size > 0 && !handler.done);
  XML_ParserFree(p);
  return ok;
}

bool parse_xml_entry(const ZipArchive& zip, const std::string& name, XmlHandler& handler,
                     std::string& error) {
  std::unique_ptr<EntryReader> f = zip.open_entry(name, error);
  if (!f) return false;
  std::pair<XmlHandler*, XML_Parser> ctx{&handler, nullptr};
  XML_Parser p = new_parser(ctx);
  if (!p) {
    error = name + ": out of memory";
    return false;
  }
  bool ok = true;
  for (;;) {
    // Reading straight into expat's buffer saves a copy; 64 KiB always fits the int length.
    void* buf = XML_GetBuffer(p, 1 << 16);
    if (!buf) {
      error = name + ": out of memory";
      ok = false;
      break;
    }
    // Large deflated entries start inflating ahead on this first call.
    std::int64_t n = f->read(buf, 1 << 16);
    if (n < 0) {
      error = name + ": " + f->error();
      ok = false;
      break;
    }
    // A zero-byte read marks the final call, so expat checks that the document is complete.
    if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
      if (handler.done) break;
      error = name + ": " + parser_error(p, handler);
      ok = false;
      break;
    }
    if (handler.done) break;
    if (n == 0) break;
  }
  XML_ParserFree(p);
  return ok;
}

}  // namespace kavo::sheet
