#include "patch/patch_package.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <memory>
#include <optional>

#include "common/digest.hpp"
#include "common/message.hpp"
#include "common/text.hpp"
#include "instances/embedded_values.hpp"
#include "patch/winzip_aes.hpp"

namespace qb {

namespace {

constexpr std::string_view kBundleEntryName = "f.bundle";
constexpr std::string_view kContainerMagic = "KAVB";
constexpr std::size_t kContainerHeaderBytes = 17;  // magic, version, nonce
constexpr std::size_t kGcmTagBytes = 16;
constexpr std::size_t kReadChunk = 256 * 1024;

auto invalid() { return fail(message_error("agent.update.invalidPackage")); }

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// The package password: the bundle secret, restored for this call only.
struct Password {
  explicit Password(std::string_view secret) : text(secret) {}
  ~Password() { OPENSSL_cleanse(text.data(), text.size()); }
  std::string text;
};

// Reads an opened entry to its end, refusing it as soon as more than the cap came out. The zip
// library checks the CRC (where the entry carries one) and the AES authentication at the end.
Result<std::string> read_entry_capped(zip_file_t* f) {
  std::string out;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
    if (n < 0) return invalid();
    if (n == 0) return out;
    if (out.size() + static_cast<std::uint64_t>(n) > kPatchPackageMaxBytes) return invalid();
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

unsigned aes_key_bits(zip_uint16_t method) {
  switch (method) {
    case ZIP_EM_AES_128: return 128;
    case ZIP_EM_AES_192: return 192;
    case ZIP_EM_AES_256: return 256;
    default: return 0;
  }
}

}  // namespace

bool starts_with_zip_signature(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4);
}

static std::string built_in_secret() { return unscramble_embedded_bytes(embedded::bundle_secret); }

Result<std::string> extract_patch_bundle(std::string_view package) {
  std::string secret = built_in_secret();
  auto r = extract_patch_bundle(package, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

Result<std::string> extract_patch_bundle(std::string_view package, std::string_view bundle_secret) {
  // Open the archive from memory; the zip library reads and checks its central directory.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) return invalid();
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return invalid();
  }
  // A package holds exactly one entry: anything more or less is not a patch package.
  if (zip_get_num_entries(archive.get(), 0) != 1) return invalid();
  // The bundle secret is also the password of an encrypted entry.
  Password password(bundle_secret);
  // The entry is named "f.bundle", byte for byte (no other case, no folder).
  const char* name = zip_get_name(archive.get(), 0, ZIP_FL_ENC_RAW);
  if (!name || std::string_view(name) != kBundleEntryName) return invalid();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), 0, 0, &st) != 0) return invalid();
  const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & needed) != needed) return invalid();
  // Only the stored and deflate methods, and only no encryption, the traditional one or
  // WinZip AES, are accepted.
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return invalid();
  const unsigned key_bits = aes_key_bits(st.encryption_method);
  if (st.encryption_method != ZIP_EM_NONE && st.encryption_method != ZIP_EM_TRAD_PKWARE && key_bits == 0)
    return invalid();
  const bool ae2 = key_bits != 0 && winzip_aes_vendor_version(package) == 2u;

  std::string content;
  if (!ae2) {
    // Opening checks the local header and, for an encrypted entry, the password verifier.
    Entry entry(zip_fopen_index_encrypted(archive.get(), 0, 0, password.text.c_str()));
    if (!entry) return invalid();
    // An entry that declares more than the cap is refused before anything is read.
    if (st.size > kPatchPackageMaxBytes) return fail(message_error("agent.update.tooLarge"));
    // Read it whole, counting what comes out against the cap; the library checks it on the way.
    content = QB_TRY(read_entry_capped(entry.get()));
  } else {
    // An AE-2 entry carries no CRC, so the authentication code is its integrity check; the
    // library hands over the raw data and the agent decrypts and checks it.
    Entry entry(zip_fopen_index(archive.get(), 0, ZIP_FL_ENCRYPTED));
    if (!entry) return invalid();
    if (st.size > kPatchPackageMaxBytes) return fail(message_error("agent.update.tooLarge"));
    // The raw data is at most the package itself, which the caller already holds in memory.
    if (st.comp_size > package.size()) return invalid();
    std::string raw(static_cast<std::size_t>(st.comp_size), '\0');
    zip_int64_t n = zip_fread(entry.get(), raw.data(), raw.size());
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.comp_size) return invalid();
    auto plain = winzip_aes_decrypt(raw, key_bits, password.text);
    if (!plain) return invalid();
    if (st.comp_method == ZIP_CM_STORE) {
      if (plain->size() > kPatchPackageMaxBytes) return invalid();
      content = std::move(*plain);
    } else {
      auto inflated = inflate_raw_capped(*plain, kPatchPackageMaxBytes);
      if (!inflated) return invalid();
      content = std::move(*inflated);
    }
    if (content.size() != st.size) return invalid();
  }
  // The content must be a bundle container that authenticates under the bundle key.
  QB_TRY(decrypt_bundle_entry(content, bundle_secret));
  // It is handed back exactly as it came out of the archive, still encrypted.
  return content;
}

Status decrypt_bundle_entry(std::string_view c) {
  std::string secret = built_in_secret();
  auto r = decrypt_bundle_entry(c, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

Status decrypt_bundle_entry(std::string_view c, std::string_view bundle_secret) {
  if (c.size() < kContainerHeaderBytes + 1 || c.substr(0, 4) != kContainerMagic || c[4] != 1) return invalid();
  auto key = derive_bundle_key_from(bundle_secret);
  std::string_view body = c.substr(kContainerHeaderBytes);
  if (body.size() < kGcmTagBytes) {
    OPENSSL_cleanse(key.data(), key.size());
    return invalid();
  }
  std::string_view cipher = body.substr(0, body.size() - kGcmTagBytes);
  std::string tag(body.substr(cipher.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                               reinterpret_cast<const unsigned char*>(c.data() + 5)) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return invalid();
  // The plaintext is decrypted in pieces into one scratch buffer and dropped: only the tag
  // verdict matters.
  std::string scratch(kReadChunk + 16, '\0');
  for (std::size_t done = 0; done < cipher.size();) {
    std::size_t n = std::min(kReadChunk, cipher.size() - done);
    int out_len = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(scratch.data()), &out_len,
                          reinterpret_cast<const unsigned char*>(cipher.data() + done), static_cast<int>(n)) != 1) {
      OPENSSL_cleanse(scratch.data(), scratch.size());
      return invalid();
    }
    done += n;
  }
  OPENSSL_cleanse(scratch.data(), scratch.size());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag.data()) != 1)
    return invalid();
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(scratch.data()), &final_len) != 1)
    return invalid();
  return {};
}

namespace {
// The expected text without white space and prefixes, when it is 64 bytes long.
std::optional<std::string_view> expected_hex(std::string_view expected) {
  std::string_view t = trim_white_space(expected);
  while (t.starts_with("sha256:")) t.remove_prefix(7);
  while (t.starts_with("SHA256:")) t.remove_prefix(7);
  if (t.size() != 64) return std::nullopt;
  return t;
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool verify_sha256_bytes(std::string_view bytes, std::string_view expected) {
  auto want = expected_hex(expected);
  if (!want) return false;
  std::string have = hex_lower(sha256(bytes));
  for (std::size_t i = 0; i < 64; ++i)
    if (ascii_lower((*want)[i]) != have[i]) return false;
  return true;
}

Result<std::string> match_local_patch(const std::vector<OfferedPatchFile>& offered, std::string_view bytes) {
  std::string secret = built_in_secret();
  auto r = match_local_patch(offered, bytes, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return r;
}

Result<std::string> match_local_patch(const std::vector<OfferedPatchFile>& offered, std::string_view bytes,
                                      std::string_view bundle_secret) {
  for (const auto& file : offered) {
    if (trim_white_space(file.hash).empty()) continue;
    if (!verify_sha256_bytes(bytes, file.hash)) continue;
    if (!starts_with_zip_signature(bytes)) return fail(message_error("agent.update.localPatchMismatch"));
    return extract_patch_bundle(bytes, bundle_secret);
  }
  return fail(message_error("agent.update.localPatchMismatch"));
}

}  // namespace qb
