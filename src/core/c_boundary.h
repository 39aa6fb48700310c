// The conventions every C export shares: status names, the error
// out-parameter, readers of text and byte arguments, and the three byte-output
// forms. Kept in the core library (not the export layer) so tests reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dalq.h"

namespace dalq {

// A failed argument check: status and message.
struct ArgError {
  int status;
  std::string message;
};

// "DALQ_EERR" .. "DALQ_OK" for -4..0; nullptr outside that range.
const char* status_code_name(int code);

// Writes a library-allocated copy of the text through out_err (when it is not
// NULL); a text holding a NUL byte is replaced by "error", and bytes that
// are not UTF-8 by U+FFFD.
void write_error_out(char** out_err, std::string_view text);
void write_message_out(char** out_err, const char* message);
// A library-allocated NUL-terminated copy with every NUL byte removed.
char* c_string_without_nul(std::string_view text);

// NUL-terminated text argument: valid UTF-8 or nothing.
std::optional<std::string> read_c_text(const char* text);
// (pointer, length) text: NULL with 0 is empty; NULL with a length, or invalid
// UTF-8, fails with -2 and a message naming the argument.
bool read_text_view(const uint8_t* data, size_t len, std::string_view arg_name, std::string& out, ArgError& err);
// Text of an input cell: NULL with a length is -1, invalid UTF-8 -2.
bool read_cell_text(const DalqCell& cell, std::string_view arg_name, std::string& out, ArgError& err);
// (pointer, length) bytes: NULL with a length fails with -1.
bool read_byte_view(const uint8_t* data, size_t len, std::string_view arg_name, std::string& out, ArgError& err);

// The pointer handed out for outputs without bytes; never dereferenced.
uint8_t* empty_output_placeholder();

// _malloc form: a buffer of exactly the output's length (the placeholder when
// empty), freed with dalq_free(ptr, len).
int output_bytes_malloc(std::string_view bytes, uint8_t** out_ptr, size_t* out_len, char** out_err);
// _write form: -3 "destination buffer too small" (nothing written, not even
// the length) when the output does not fit.
int output_bytes_write(std::string_view bytes, uint8_t* dst, size_t dst_cap, size_t* out_len, char** out_err);

}  // namespace dalq
