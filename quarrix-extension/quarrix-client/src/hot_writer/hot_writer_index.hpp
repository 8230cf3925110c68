#pragma once
// Creating and opening the index a hot writer owns.

#include <memory>

#include "quarrix/src/directory/directory.hpp"
#include "quarrix/src/index/index.hpp"

namespace quarrix::client {

// The settings of every index a hot writer creates: lz4 blocks of 16384 bytes compressed on the
// dedicated thread.
IndexSettings hot_writer_index_settings();

// A new index in `directory`: the directory wrapped as a managed one, the meta.json of an empty index
// written (no segments, opstamp 0), the builder's tokenizer managers installed. Without a schema:
// InvalidArgument "no schema passed". Does not look for an existing meta.json; callers on a folder do.
Result<Index> create_index_in_dir(const IndexBuilder& parts, std::unique_ptr<Directory> directory);

// A new index over `directory` whose meta.json is not written yet: the directory wrapped as a managed
// one, the index's schema and settings held in memory until its first commit writes meta.json.
Result<Index> new_unpublished_index(const IndexBuilder& parts, std::unique_ptr<Directory> directory);

// The index whose meta.json `directory` holds, with its own schema and settings and fresh tokenizer
// managers. Errors of the wrapping and of reading meta.json come back unchanged.
Result<Index> open_existing_index(std::unique_ptr<Directory> directory);

}  // namespace quarrix::client
