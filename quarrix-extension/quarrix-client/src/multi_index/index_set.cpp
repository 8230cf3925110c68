/*
 * Opens every index of a set in parallel and joins the outcomes into one reader. Each task opens
 * its index through the shared cache and gets a query for it, then either collects its best hits
 * or builds a batch reader; whether a limit is present decides which. Results come back in path
 * order, and that position serves as the index ordinal from then on. Errors are looked at first
 * and schemas compared next, so a reader is built only from a set that opened completely and
 * agrees.
 */
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"

#include <functional>

#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_tasks.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/schema_agreement.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"

namespace quarrix::client {
namespace {

// The first error of the results, in path order.
template <typename T>
std::optional<QuarrixError> first_error(std::vector<Result<T>>& results) {
  for (auto& r : results) {
    // Moves the error out of its slot, so the results are of no further use once this returns a
    // value.
    if (!r) return std::move(r.error());
  }
  return std::nullopt;
}

Result<MultiIndexReader> top_hit_set(const std::vector<std::filesystem::path>& paths, const SearchContext& context,
                                     std::vector<Result<IndexTopHits>> results) {
  if (auto error = first_error(results)) return fail(std::move(*error));
  std::vector<plat::arrow::SchemaPtr> arrow;
  // Plain pointers into the searchers' schemas, so the agreement check has to finish before the
  // searchers are moved out below.
  std::vector<const Schema*> engine;
  for (const auto& r : results) {
    arrow.push_back(r->result_schema);
    engine.push_back(&r->searcher.schema());
  }
  // An empty set has to be turned away here, because the first result is read below without a
  // test.
  if (auto st = check_schema_agreement(paths, arrow, engine, "no indexes to search"); !st) {
    return fail(std::move(st.error()));
  }
  std::vector<std::vector<ScoredDoc>> per_index;
  std::vector<Searcher> searchers;
  per_index.reserve(results.size());
  searchers.reserve(results.size());
  for (auto& r : results) {
    // Hits and searchers are appended in the same order, so a merged hit's index ordinal is also
    // the position of its searcher.
    per_index.push_back(std::move(r->hits));
    searchers.push_back(std::move(r->searcher));
  }
  // Each list already holds its index's best hits up to the limit, so the overall best must be
  // among them: with limit 2, scores {5, 1} and {4, 3} give 5 and 4.
  auto hits = merge_index_hits(per_index, *context.limit);
  // After the agreement check the first schema can stand for all of them.
  plat::arrow::SchemaPtr output = std::move(results[0]->result_schema);
  // Derived first, because `output` is moved away in the next statement.
  plat::arrow::SchemaPtr stored = strip_score_column(output).first;
  return MultiIndexReader::search(std::move(searchers), std::move(hits), context.limit, std::move(output),
                                  std::move(stored));
}

Result<MultiIndexReader> streaming_set(const std::vector<std::filesystem::path>& paths,
                                       std::vector<Result<QuarrixBatchReader>> results) {
  if (auto error = first_error(results)) return fail(std::move(*error));
  std::vector<QuarrixBatchReader> readers;
  readers.reserve(results.size());
  for (auto& r : results) readers.push_back(std::move(*r));
  // Reads the schemas from the readers, so it must come before they are moved into the combined
  // reader.
  auto schema = check_index_set_schemas(paths, readers);
  if (!schema) return fail(std::move(schema.error()));
  return MultiIndexReader::scan(std::move(readers), std::nullopt, std::move(*schema));
}

// The query for the index: from `queries` when given, else parsed for it alone.
Result<std::shared_ptr<const Query>> query_for(const SearchContext& context, const Index& index,
                                               QueryPerSchema* queries) {
  if (queries != nullptr) return queries->for_index(index);
  // Parsing needs the index's own schema and tokenizers, which is why the index is opened before
  // its query is made.
  auto query = parse_query_for_index(index.schema(), index.tokenizers(), context.query_text);
  if (!query) return fail(std::move(query.error()));
  return std::shared_ptr<const Query>(std::move(*query));
}

// An index at `path` opened through the process-wide cache, with the query to run on it.
struct IndexWithQuery {
  SharedCachedIndex cached;
  std::shared_ptr<const Query> query;
};

Result<IndexWithQuery> open_with_query(const SearchContext& context, const std::filesystem::path& path,
                                       QueryPerSchema* queries) {
  auto cached = open_cached_index(index_cache_global(), path.string(), context.options);
  if (!cached) return fail(std::move(cached.error()));
  auto query = query_for(context, (*cached)->index, queries);
  if (!query) return fail(std::move(query.error()));
  return IndexWithQuery{std::move(*cached), std::move(*query)};
}

}  // namespace

Result<QuarrixBatchReader> open_index_for_search(const SearchContext& context, const std::filesystem::path& path,
                                                 QueryPerSchema* queries) {
  auto opened = open_with_query(context, path, queries);
  if (!opened) return fail(std::move(opened.error()));
  // Both references point into `opened`, which lives until this function returns.
  const CachedIndex& index = *opened->cached;
  const Query& query = *opened->query;
  return QuarrixBatchReader::create(index.reader, query, context.projection, std::nullopt, false,
                                    context.with_score);
}

Result<IndexTopHits> search_index_top_hits(const SearchContext& context, const std::filesystem::path& path,
                                           QueryPerSchema* queries) {
  auto opened = open_with_query(context, path, queries);
  if (!opened) return fail(std::move(opened.error()));
  const CachedIndex& index = *opened->cached;
  const Query& query = *opened->query;
  // One searcher supplies the schema, runs the search and travels with the hits. Their segment
  // ordinals and document ids have meaning only against that searcher, so don't fetch a second one
  // for reading the documents.
  Searcher searcher = index.reader.searcher();
  // Built before the search, so a schema that can't be made fails without the cost of searching.
  auto result_schema = schema_to_arrow(searcher.schema(), context.projection, context.with_score);
  if (!result_schema) return fail(std::move(result_schema.error()));
  // A missing limit counts as 0 here, while the set-level code calls this only when a limit is
  // present.
  const std::uint64_t limit = context.limit.value_or(0);
  auto hits = top_score_search(searcher, query, limit);
  if (!hits) return fail(std::move(hits.error()));
  return IndexTopHits{std::move(*hits), std::move(searcher), std::move(*result_schema)};
}

Result<plat::arrow::SchemaPtr> check_index_set_schemas(const std::vector<std::filesystem::path>& paths,
                                                       const std::vector<QuarrixBatchReader>& readers) {
  std::vector<plat::arrow::SchemaPtr> arrow;
  arrow.reserve(readers.size());
  for (const auto& r : readers) arrow.push_back(r.schema());
  // Passes no engine schemas, so only the Arrow result schemas are handed over for comparison.
  // Success implies at least one reader, which the access to the first element relies on.
  if (auto st = check_schema_agreement(paths, arrow, {}, "no indexes to read"); !st) return fail(std::move(st.error()));
  return arrow[0];
}

Result<MultiIndexReader> open_index_set_paths(const std::vector<std::filesystem::path>& paths,
                                              const SearchContext& context, std::size_t max_threads) {
  // Lives on this stack frame and is shared by all tasks, possibly from several threads at once.
  // The tasks capture it by reference, which holds because run_index_tasks waits for every task
  // before it returns.
  QueryPerSchema queries(context.query_text);
  // Tests for presence, not value: a limit of 0 still takes the top-hit path and ends with no hits
  // instead of streaming everything.
  if (context.limit) {
    return top_hit_set(
        paths, context,
        run_index_tasks<IndexTopHits>(
            paths.size(), [&](std::size_t i) { return search_index_top_hits(context, paths[i], &queries); },
            max_threads));
  }
  return streaming_set(
      paths, run_index_tasks<QuarrixBatchReader>(
                 paths.size(), [&](std::size_t i) { return open_index_for_search(context, paths[i], &queries); },
                 max_threads));
}

Result<MultiIndexReader> open_index_set(std::string_view pattern, std::string_view query_text,
                                        const std::optional<std::vector<std::string>>& projection,
                                        std::optional<std::uint64_t> limit,
                                        const std::optional<S3ClientOptions>& options) {
  auto paths = resolve_index_paths(pattern);
  if (!paths) return fail(std::move(paths.error()));
  // The query text is copied, so the context doesn't depend on the caller's view. Scores are
  // always requested on this route.
  const SearchContext context{options, std::string(query_text), projection, limit, true};
  return open_index_set_paths(*paths, context);
}

}  // namespace quarrix::client
