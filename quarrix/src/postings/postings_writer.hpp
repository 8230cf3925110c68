#pragma once
// The in-memory postings of one field while a segment is being indexed. Terms live in the shared term
// table under their key (u32 BE field id, for JSON fields u32 BE path id and a type code, then the
// value bytes); each term's recorder keeps its documents in the postings arena. At finishing, the
// field's terms are read back in term order and handed to a TermPostingsSink.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarrix/src/postings/indexing_arenas.hpp"
#include "quarrix/src/postings/recorder.hpp"
#include "quarrix/src/tokenizer/token_stream.hpp"

namespace quarrix {

// Longest token text that is indexed; longer tokens are skipped.
inline constexpr std::size_t kMaxTokenLen = 65530;

// Position state of one field (or JSON path) of one document across its values.
struct IndexingCursor {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

// One term of a field as handed to serialization, sorted by (ordered path id, value bytes).
struct TermEntry {
  std::span<const std::uint8_t> value;  // the key after the field id (after the path id for JSON)
  std::uint32_t field = 0;
  std::uint32_t ordered_path_id = 0;
  stacker::Addr addr = stacker::kNullAddr;  // the recorder state in the table arena
};

// The entries of `field`, sorted. For JSON fields `ordered_path_ids` maps each unordered path id to its
// rank among the paths' texts; other fields pass nothing.
std::vector<TermEntry> field_term_entries(const IndexingArenas& arenas, std::uint32_t field, bool json,
                                          std::span<const std::uint32_t> ordered_path_ids = {});

class FieldPostingsWriter {
 public:
  virtual ~FieldPostingsWriter() = default;
  // Records one occurrence of the term `key`. A key above the term table's limit is skipped (not
  // counted); a full arena is an error, after which the segment writer must be dropped.
  virtual Status record_occurrence(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                                   IndexingArenas& arenas) = 0;
  virtual Status serialize(std::span<const TermEntry> entries, std::span<const std::string> ordered_paths,
                           const IndexingArenas& arenas, TermPostingsSink& sink) const = 0;
  // Records every token of one text value; `key` holds the prefix on entry and on return.
  virtual Status index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& key, IndexingArenas& arenas,
                            IndexingCursor& cursor) = 0;
  virtual std::uint64_t total_tokens() const = 0;
};

// The postings writer of a field by its record option code: 0 docs only, 1 with frequencies, 2 with
// positions. (The code keeps this header free of either record-option enumeration.)
std::unique_ptr<FieldPostingsWriter> make_postings_writer_for_code(std::uint8_t record_option, bool json_field);

}  // namespace quarrix
