#pragma once
// The hot writer's configuration as its callers pass it (a JSON object with the four keys, or an array
// of the four values in that order), the agreement of an Arrow schema with an index that already
// exists, when a commit is due, and the report of a commit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/arrow/schema.hpp"
#include "platform/error/error.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

// Every key is required; unknown keys are skipped; a duplicate key, a missing key (named in the order
// arena_bytes, commit_threshold_docs, commit_threshold_secs, text_fields), a short array, a value of
// the wrong type and trailing text are the JSON reader's errors. The bounds are not checked here.
plat::Result<HotWriterConfig> parse_hot_writer_config(std::string_view text);

// Adds to `config.text_fields` every tokenized text field of `schema` (indexed string fields whose
// tokenizer is not "raw") that it does not list yet, in field order.
void merge_existing_text_fields(const Schema& schema, HotWriterConfig& config);

// Checks every column of `arrow_schema`, in order, against the existing index's `schema`; the first
// column that is not a field, whose widened type the field does not take, or that `text_fields` lists
// while the field is a raw string, is refused (InvalidArgument).
Status check_against_existing_index(const plat::arrow::Schema& arrow_schema, const Schema& schema,
                                    const HotWriterConfig& config);

// Whether a commit is due for `pending_docs` documents with `elapsed` since the last commit.
bool commit_due(const HotWriterConfig& config, std::uint64_t pending_docs, std::chrono::steady_clock::duration elapsed);

// {"doc_count":N,"segment_count":M}: the documents and segments one commit published.
std::string commit_report_json(std::uint64_t doc_count, std::size_t segment_count);

}  // namespace quarrix::client
