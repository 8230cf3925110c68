#pragma once
// The text of `meta.json`: written byte for byte (two-space pretty form, one final line feed) and read
// with the JSON reader's record rules.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "quarrix/src/index/index_meta.hpp"

namespace quarrix {

// The whole file, final line feed included. Fails (invalid data) only when a text is not UTF-8.
plat::Result<std::string> index_meta_to_json(const IndexMeta& meta);

// The file's records; the error carries the reader's description and position
// ("missing field `opstamp` at line 3 column 1").
plat::Result<UntrackedIndexMeta> index_meta_from_json(std::string_view text);

}  // namespace quarrix
