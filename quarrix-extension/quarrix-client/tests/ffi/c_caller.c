/* A plain C11 caller of the index client: it sees only the C header and the static library. */

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

/* A plain int without a lock, so CHECK belongs on the main thread; the worker threads report
   through ThreadCase instead. */
static int failures = 0;

/* Records a failure and carries on, so one run can report several. The condition is evaluated
   once, which matters because many checks contain the call under test. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static int text_is(const char* text, const char* want) { return text != NULL && strcmp(text, want) == 0; }

/* The index folder given on the command line: ids c0..c9 in two segments, c6 deleted, size = 10 * n. */
static const char* index_path = NULL;

/* The UTF-8 value at row i of a string array (offsets in buffer 1, bytes in buffer 2). */
static int utf8_is(const struct ArrowArray* a, int64_t i, const char* want) {
  /* Arrow strings have no terminating zero, so the length comes from two neighbouring offsets.
     With offsets 0, 3, 6, 9, row 1 spans bytes 3 to 5 and n is 3. */
  const int32_t* offsets = (const int32_t*)a->buffers[1];
  const char* data = (const char*)a->buffers[2];
  /* An array may be a slice of larger buffers, so its own offset is added before any buffer is
     indexed. */
  int64_t row = a->offset + i;
  size_t n = (size_t)(offsets[row + 1] - offsets[row]);
  return strlen(want) == n && memcmp(data + offsets[row], want, n) == 0;
}

/* Pulls a projected scan of id and size through the raw stream struct and checks every row. */
static void scan_through_raw_stream(void) {
  static const char* const want_ids[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c7", "c8", "c9"};
  struct ArrowArrayStream stream;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  int64_t rows = 0;
  uint64_t size_sum = 0;
  int batches = 0;

  /* Zeroed so that release is still NULL if the call fails without filling the struct, which the
     test below relies on. */
  memset(&stream, 0, sizeof stream);
  CHECK(quarrix_scan_stream_no_options(index_path, "{\"filters\":[]}", "[\"id\",\"size\"]", &stream) == 0);
  CHECK(quarrix_last_error() == NULL);
  if (stream.release == NULL) return;

  memset(&schema, 0, sizeof schema);
  CHECK(stream.get_schema(&stream, &schema) == 0);
  CHECK(text_is(schema.format, "+s"));
  CHECK(schema.n_children == 2);
  if (schema.n_children == 2) {
    CHECK(text_is(schema.children[0]->name, "id") && text_is(schema.children[0]->format, "u"));
    CHECK(text_is(schema.children[1]->name, "size") && text_is(schema.children[1]->format, "L"));
  }
  /* The schema is released before any batch is pulled, as its lifetime is separate from the
     stream's. */
  schema.release(&schema);
  CHECK(schema.release == NULL);

  for (;;) {
    int64_t i;
    /* The end of the stream also returns 0, so the loop stops on a NULL release. Zeroing the batch
       makes it stop as well when a failing call leaves the struct untouched. */
    memset(&batch, 0, sizeof batch);
    CHECK(stream.get_next(&stream, &batch) == 0);
    if (batch.release == NULL) break; /* the end of the stream */
    ++batches;
    CHECK(batch.n_children == 2);
    if (batch.n_children == 2) {
      const struct ArrowArray* ids = batch.children[0];
      const struct ArrowArray* sizes = batch.children[1];
      CHECK(ids->length == batch.length && sizes->length == batch.length);
      /* The bound of 9 keeps the index inside want_ids. Surplus rows are not compared, but they
         still count in rows and fail the total below. */
      for (i = 0; i < batch.length && rows + i < 9; ++i) {
        CHECK(utf8_is(ids, i, want_ids[rows + i]));
        /* Buffer 0 of a numeric column is the validity bitmap, so the values are in buffer 1. */
        size_sum += ((const uint64_t*)sizes->buffers[1])[sizes->offset + i];
      }
    }
    rows += batch.length;
    batch.release(&batch);
    CHECK(batch.release == NULL);
  }
  CHECK(batches >= 1);
  CHECK(rows == 9);
  /* The sizes 0, 10, ... 90 add up to 450, and the deleted c6 takes away its 60, which leaves 390. */
  CHECK(size_sum == 450 - 60);
  stream.release(&stream);
  CHECK(stream.release == NULL);
}

/* A search stream and the counts over the same folder; the stream is released before its end. */
static void search_and_count(void) {
  struct ArrowArrayStream stream;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  int64_t rows = 0;

  memset(&stream, 0, sizeof stream);
  /* The limit of 10 is above the number of matches, so it does not cut the result short. */
  CHECK(quarrix_search_stream_no_options(index_path, "even", "[\"_score\",\"id\"]", 10, &stream) == 0);
  if (stream.release != NULL) {
    memset(&schema, 0, sizeof schema);
    CHECK(stream.get_schema(&stream, &schema) == 0);
    CHECK(schema.n_children == 2 && text_is(schema.children[0]->name, "_score") &&
          text_is(schema.children[0]->format, "f"));
    schema.release(&schema);
    for (;;) {
      memset(&batch, 0, sizeof batch);
      CHECK(stream.get_next(&stream, &batch) == 0);
      if (batch.release == NULL) break;
      rows += batch.length;
      batch.release(&batch);
    }
    stream.release(&stream);
  }
  CHECK(rows == 4); /* c0 c2 c4 c8 */

  memset(&stream, 0, sizeof stream);
  CHECK(quarrix_segment_scan_stream_no_options(index_path, 1, "{\"filters\":[]}", NULL, &stream) == 0);
  if (stream.release != NULL) stream.release(&stream); /* released unread */
  CHECK(stream.release == NULL);

  CHECK(quarrix_count_matches(index_path, "{\"filters\":[]}") == 9);
  /* The deleted document must not be counted even when the filter names its id exactly. */
  CHECK(quarrix_count_matches(index_path, "{\"filters\":[{\"field\":\"id\",\"type\":\"equal\",\"value\":\"c6\"}]}") == 0);
  CHECK(quarrix_segment_count_no_options(index_path) == 2);

  memset(&schema, 0, sizeof schema);
  CHECK(quarrix_get_schema_no_options(index_path, &schema) == 0);
  CHECK(schema.n_children == 3);
  if (schema.release != NULL) schema.release(&schema);
  CHECK(quarrix_last_error() == NULL);
}

/* The path and the exact message expected go in; ok comes out and is read after the join. */
struct ThreadCase {
  const char* path;
  const char* want;
  int ok;
};

/* Two threads fail 500 times each with different messages. If they shared one error slot, a thread
   would be likely to read the other's text at some point. */
static void* fail_on_thread(void* arg) {
  struct ThreadCase* c = (struct ThreadCase*)arg;
  int i;
  c->ok = 1;
  for (i = 0; i < 500; ++i) {
    struct ArrowArrayStream stream;
    memset(&stream, 0, sizeof stream);
    if (quarrix_scan_stream_no_options(c->path, "{\"filters\":[]}", NULL, &stream) != -1) c->ok = 0;
    if (!text_is(quarrix_last_error(), c->want)) c->ok = 0;
    /* A failed call must leave no stream behind that the caller would have to release. */
    if (stream.release != NULL) c->ok = 0;
  }
  return NULL;
}

/* Three rows built by hand: "id" (utf8) and "n" (int32). The structures are static; their release
 * callbacks only mark them released, as a producer that owns them would. */
static void release_schema(struct ArrowSchema* schema) {
  int64_t i;
  /* Releasing the parent covers its children, so they are marked as released too. */
  for (i = 0; i < schema->n_children; ++i) schema->children[i]->release = NULL;
  schema->release = NULL;
}
static void release_child_schema(struct ArrowSchema* schema) { schema->release = NULL; }
static void release_array(struct ArrowArray* array) {
  int64_t i;
  for (i = 0; i < array->n_children; ++i) array->children[i]->release = NULL;
  array->release = NULL;
}
static void release_child_array(struct ArrowArray* array) { array->release = NULL; }

/* Static because the schema handed out points at them. Each make_schema call rewrites the same two
   structs, so one schema should be in use at a time. */
static struct ArrowSchema id_field, n_field;
static struct ArrowSchema* row_fields[2] = {&id_field, &n_field};

static void make_schema(struct ArrowSchema* out) {
  memset(&id_field, 0, sizeof id_field);
  id_field.format = "u";
  id_field.name = "id";
  id_field.flags = ARROW_FLAG_NULLABLE;
  id_field.release = release_child_schema;
  /* Copies the flags and the release callback, so id_field has to be complete before this line. */
  n_field = id_field;
  n_field.format = "i";
  n_field.name = "n";
  memset(out, 0, sizeof *out);
  out->format = "+s";
  out->name = "";
  out->n_children = 2;
  out->children = row_fields;
  out->release = release_schema;
}

/* Three rows need four offsets: they cut the bytes into "abc", "def" and "ghi". */
static const int32_t id_offsets[4] = {0, 3, 6, 9};
static const char id_bytes[] = "abcdefghi";
/* A negative number, zero and a value too large for 16 bits, so a wrong width or sign would change
   the data. */
static const int32_t n_values[3] = {-1, 0, 70000};
/* The validity bitmap in slot 0 may be NULL because the columns declare no nulls. */
static const void* id_buffers[3] = {NULL, id_offsets, id_bytes};
static const void* n_buffers[2] = {NULL, n_values};
static const void* row_buffers[1] = {NULL};
static struct ArrowArray id_column, n_column;
static struct ArrowArray* row_columns[2] = {&id_column, &n_column};
/* Shared by every stream built here, so two of them cannot be read side by side. */
static int batches_given = 0;

static int stream_get_schema(struct ArrowArrayStream* stream, struct ArrowSchema* out) {
  (void)stream;
  make_schema(out);
  return 0;
}
static int stream_get_next(struct ArrowArrayStream* stream, struct ArrowArray* out) {
  (void)stream;
  /* Zeroing comes before the end test because a NULL release is how the end is reported. The first
     call sees a count of 0 and fills the batch; the second sees 1 and returns it empty. */
  memset(out, 0, sizeof *out);
  if (batches_given++ > 0) return 0; /* the end: a released array */
  memset(&id_column, 0, sizeof id_column);
  id_column.length = 3;
  id_column.n_buffers = 3;
  id_column.buffers = id_buffers;
  id_column.release = release_child_array;
  /* Takes over the length and the release callback; the buffers are then replaced, as an int32
     column has two and not three. */
  n_column = id_column;
  n_column.n_buffers = 2;
  n_column.buffers = n_buffers;
  out->length = 3;
  out->n_buffers = 1;
  out->buffers = row_buffers;
  out->n_children = 2;
  out->children = row_columns;
  out->release = release_array;
  return 0;
}
static const char* stream_get_last_error(struct ArrowArrayStream* stream) {
  (void)stream;
  return "no error";
}
static void stream_release(struct ArrowArrayStream* stream) { stream->release = NULL; }

/* Resets the batch count, so it has to run before each write; otherwise the stream would report
   its end at once. */
static void make_stream(struct ArrowArrayStream* out) {
  batches_given = 0;
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_get_last_error;
  out->release = stream_release;
  out->private_data = NULL;
}

/* An in-memory hot writer: a write, a commit with its report, uncommitted rows dropped at free. */
static void hot_writer_run(void) {
  struct ArrowSchema schema;
  struct ArrowArrayStream stream;
  QuarrixHotWriter* writer;
  char* report = NULL;

  make_schema(&schema);
  writer = quarrix_hot_writer_create_in_memory(&schema, "[15000000,0,0,[]]");
  CHECK(writer != NULL);
  CHECK(schema.release != NULL); /* still the caller's */
  /* Released before the first write, so the writer must not depend on the caller's schema after it
     is created. */
  schema.release(&schema);
  if (writer == NULL) return;

  make_stream(&stream);
  /* The result is the number of rows taken from the stream. The writer also consumes the stream,
     so no release call follows here. */
  CHECK(quarrix_hot_writer_write(writer, &stream) == 3);
  CHECK(stream.release == NULL && stream.private_data == NULL);
  CHECK(quarrix_hot_writer_should_commit(writer) == 0);
  CHECK(quarrix_hot_writer_commit(writer, &report) == 0);
  CHECK(text_is(report, "{\"doc_count\":3,\"segment_count\":1}"));
  /* The report belongs to the caller and goes back through the library's own function, not free(). */
  quarrix_free_string(report);

  /* The first stream is spent, so a new one is built for the rows that stay uncommitted. */
  make_stream(&stream);
  CHECK(quarrix_hot_writer_write(writer, &stream) == 3);
  quarrix_hot_writer_free(writer);
  /* Freeing a null writer must be harmless. */
  quarrix_hot_writer_free(NULL);
}

int main(int argc, char** argv) {
  /* In the second path "x" is byte 0 and \xF0 at index 1 opens a four-byte sequence of which two
     bytes are present, hence the index in the expected message. */
  struct ThreadCase cases[2] = {
      {NULL, "null pointer", 0},
      {"x\xF0\x9F", "invalid UTF-8: incomplete utf-8 byte sequence from index 1", 0},
  };
  pthread_t threads[2];
  struct ArrowSchema schema;
  /* Both calls that receive these options are expected to fail on a null argument. */
  QuarrixS3Options options = {"AKID", NULL, NULL, "eu-west-1", "http://127.0.0.1:1", NULL, -1};
  char* stats;
  int t;

  if (argc != 2) {
    fprintf(stderr, "usage: %s <index folder>\n", argv[0]);
    return 2;
  }
  index_path = argv[1];

  CHECK(text_is(quarrix_version(), "0.1.0"));
  /* Compares the pointers, not the text: both calls must return the same string, not a new copy
     each time. */
  CHECK(quarrix_version() == quarrix_version());

  /* Both threads are started before either is joined, so that their failures overlap. The cases
     live on this stack and stay valid until the joins. */
  for (t = 0; t < 2; ++t) CHECK(pthread_create(&threads[t], NULL, fail_on_thread, &cases[t]) == 0);
  for (t = 0; t < 2; ++t) CHECK(pthread_join(threads[t], NULL) == 0);
  for (t = 0; t < 2; ++t) CHECK(cases[t].ok);
  /* The other threads' failures must not show up in this thread's error slot. */
  CHECK(quarrix_last_error() == NULL);

  /* The output pointer is checked before any text. */
  CHECK(quarrix_get_schema(NULL, NULL, &options) == -1);
  CHECK(text_is(quarrix_last_error(), "out_schema is null"));
  /* Zeroed so that the release check below shows that the failed call produced no schema. */
  memset(&schema, 0, sizeof schema);
  CHECK(quarrix_get_search_schema(NULL, &schema, &options) == -1);
  CHECK(text_is(quarrix_last_error(), "null pointer"));
  CHECK(schema.release == NULL);
  CHECK(quarrix_segment_count_no_options(NULL) == -1);
  /* The path is valid text here, so the error comes from the null filter. */
  CHECK(quarrix_count_matches("p", NULL) == -1);
  CHECK(text_is(quarrix_last_error(), "null pointer"));

  /* A text handed out is released exactly once; null is ignored. */
  stats = quarrix_ram_cache_stats_json();
  /* Compares just the first 11 characters, the length of {"enabled":, because the values after
     them can vary. */
  CHECK(stats != NULL && strncmp(stats, "{\"enabled\":", 11) == 0);
  CHECK(quarrix_last_error() != NULL); /* the statistics entry point leaves the slot alone */
  quarrix_free_string(stats);
  quarrix_free_string(NULL);

  hot_writer_run();
  scan_through_raw_stream();
  search_and_count();
  quarrix_index_cache_clear();

  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  /* The count is reduced to 0 or 1, since an exit status keeps 8 bits on POSIX and 256 failures
     would otherwise look like success. */
  return failures == 0 ? 0 : 1;
}
