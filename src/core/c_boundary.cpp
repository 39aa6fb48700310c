/*
 * Carries text and bytes across the C interface in both directions. The readers turn a pointer and
 * length into an owned string, or fill an ArgError and return false, leaving the output string as
 * it was. The writers hand back malloc'd copies or fill the caller's buffer, and report their own
 * failures through the same error out-parameter. Nothing is kept between calls.
 */
#include "core/c_boundary.h"

#include <cstdlib>
#include <cstring>

#include "core/host_errors.h"
#include "types/text_bytes.h"

namespace dalq {

const char* status_code_name(int code) {
  static const char* const kNames[5] = {"DALQ_EERR", "DALQ_ESTATE", "DALQ_EUTF", "DALQ_EARG", "DALQ_OK"};
  if (code < -4 || code > 0) return nullptr;
  // Adding 4 shifts the codes onto the array: -4 reads index 0, -1 reads index 3 ("DALQ_EARG") and
  // 0 reads index 4.
  return kNames[code + 4];
}

namespace {

char* copy_c_string(std::string_view text) {
  // The extra byte holds the terminator, so even an empty text gets a real allocation; null means
  // only that malloc failed.
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

}  // namespace

void write_error_out(char** out_err, std::string_view text) {
  if (out_err == nullptr) return;
  // `text` is pointed at this local string next, so it has to live until the copy at the end is
  // made.
  const std::string shown = host_error_text(text);
  text = shown;
  // A C reader would stop at the first NUL and see a cut message, so the whole text is replaced.
  if (text.find('\0') != std::string_view::npos) text = "error";
  // Messages may quote bytes cut from the middle of a character (the JSON
  // reader does); the host reads every error text as UTF-8.
  if (!is_valid_utf8(text)) {
    *out_err = copy_c_string(utf8_repaired(text));
    return;
  }
  *out_err = copy_c_string(text);
}

void write_message_out(char** out_err, const char* message) { write_error_out(out_err, message); }

char* c_string_without_nul(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\0') s += c;
  return copy_c_string(s);
}

std::optional<std::string> read_c_text(const char* text) {
  // Reads up to the first NUL, so the pointer must not be null.
  std::string s(text);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

bool read_text_view(const uint8_t* data, size_t len, std::string_view arg_name, std::string& out, ArgError& err) {
  if (data == nullptr) {
    if (len == 0) {
      out.clear();
      return true;
    }
    err = {DALQ_EUTF, std::string(arg_name) + " pointer is null with non-zero length"};
    return false;
  }
  std::string_view v(reinterpret_cast<const char*>(data), len);
  if (!is_valid_utf8(v)) {
    err = {DALQ_EUTF, std::string(arg_name) + " is not utf-8"};
    return false;
  }
  out.assign(v);
  return true;
}

bool read_cell_text(const DalqCell& cell, std::string_view arg_name, std::string& out, ArgError& err) {
  // Checked ahead of read_text_view, which would report the same null pointer as DALQ_EUTF instead
  // of DALQ_EARG.
  if (cell.data == nullptr && cell.len != 0) {
    err = {DALQ_EARG, std::string(arg_name) + " pointer is null with non-zero length"};
    return false;
  }
  return read_text_view(cell.data, cell.len, arg_name, out, err);
}

bool read_byte_view(const uint8_t* data, size_t len, std::string_view arg_name, std::string& out, ArgError& err) {
  if (data == nullptr) {
    if (len == 0) {
      out.clear();
      return true;
    }
    err = {DALQ_EARG, std::string(arg_name) + " pointer is null with non-zero length"};
    return false;
  }
  out.assign(reinterpret_cast<const char*>(data), len);
  return true;
}

// Address 1 is not null but belongs to no allocation, so it must not reach free().
uint8_t* empty_output_placeholder() { return reinterpret_cast<uint8_t*>(uintptr_t{1}); }

int output_bytes_malloc(std::string_view bytes, uint8_t** out_ptr, size_t* out_len, char** out_err) {
  if (out_ptr == nullptr || out_len == nullptr) {
    write_message_out(out_err, "null argument");
    return DALQ_EARG;
  }
  // malloc(0) may return null, which the check below would report as out of memory.
  if (bytes.empty()) {
    *out_ptr = empty_output_placeholder();
    *out_len = 0;
    return DALQ_OK;
  }
  auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (p == nullptr) {
    write_message_out(out_err, "out of memory");
    return DALQ_EERR;
  }
  std::memcpy(p, bytes.data(), bytes.size());
  *out_ptr = p;
  *out_len = bytes.size();
  return DALQ_OK;
}

int output_bytes_write(std::string_view bytes, uint8_t* dst, size_t dst_cap, size_t* out_len, char** out_err) {
  // A null destination is accepted with capacity 0: an empty output then succeeds, and a longer
  // one gets DALQ_ESTATE.
  if (out_len == nullptr || (dst == nullptr && dst_cap != 0)) {
    write_message_out(out_err, "null argument");
    return DALQ_EARG;
  }
  if (dst_cap < bytes.size()) {
    write_message_out(out_err, "destination buffer too small");
    return DALQ_ESTATE;
  }
  // With an empty output `dst` may be null, which memcpy should not be given.
  if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
  *out_len = bytes.size();
  return DALQ_OK;
}

}  // namespace dalq
