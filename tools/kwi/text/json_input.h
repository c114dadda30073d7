// SPDX-License-Identifier: MIT
// json_input.h - entries from the JSON that `list --json --reveal`,
// `find --json --reveal` and `export --format json` print.
//
// The input is one entry object or an array of them, read one object at a
// time so that memory does not grow with the file. Of each object, the
// family, the data (hex) and each string field are used: "address_hex"
// when present, which holds the bytes exactly, else "address" in the form
// of the arguments (text, or "hex:" and hex). Other members are skipped.
// An object without data (listed without --reveal) is refused.
#ifndef KWI_TOOLS_KWI_JSON_INPUT_H
#define KWI_TOOLS_KWI_JSON_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "secret.h"
#include "text_form.h"

namespace kwi_tool {

// An array of entries is read in slices of about this size, each parsed
// as an array of its own: the parser's index of the structure (four bytes
// for each comma, colon, quote and bracket) then stays small and in cache,
// however long the input.
constexpr size_t json_slice_bytes = size_t{256} * 1024;

// Reads the JSON from `in`, calling `each` for every entry. Throws status 2
// for input that is not such JSON, naming `name` and the byte's offset;
// status 3 when `in` fails. The slices' size changes only how the input is
// read, never what is read or refused (the fuzzer reads in tiny ones).
// Plain objects (as export writes them) are read from their text, and the
// rest the parser's way, unless `plain_first` is false, which reads all of
// them the parser's way: the same entries, the same refusal, either way.
// Up to `in_flight` slices are read at once, each on a thread of its own
// (1: one at a time, on the caller's; 0: as many as the machine's CPUs, up
// to a few); the same entries and the same refusal, however many.
void read_json_entries(FILE *in, const std::string &name,
                       const std::function<void(const text_entry &)> &each,
                       size_t slice_bytes = json_slice_bytes, bool plain_first = true, size_t in_flight = 0);

// A slice read on a thread of its own: its entries whole, in the file
// format and in order, with each one's key_hash.
using json_slice_hook = std::function<void(const filled_block &encoded, const std::vector<uint64_t> &key_hashes)>;

// The same, with `before_slice` shown each slice read on a thread before
// `each` is called for its entries; entries read otherwise come to `each`
// alone.
void read_json_entries(FILE *in, const std::string &name, const std::function<void(const text_entry &)> &each,
                       const json_slice_hook &before_slice);

}  // namespace kwi_tool

#endif
