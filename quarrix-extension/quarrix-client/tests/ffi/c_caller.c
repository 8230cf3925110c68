/* A plain C11 caller of the index client: it sees only the C header and the static library. */

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static int text_is(const char* text, const char* want) { return text != NULL && strcmp(text, want) == 0; }

struct ThreadCase {
  const char* path;
  const char* want;
  int ok;
};

static void* fail_on_thread(void* arg) {
  struct ThreadCase* c = (struct ThreadCase*)arg;
  int i;
  c->ok = 1;
  for (i = 0; i < 500; ++i) {
    struct ArrowArrayStream stream;
    memset(&stream, 0, sizeof stream);
    if (quarrix_scan_stream_no_options(c->path, "{\"filters\":[]}", NULL, &stream) != -1) c->ok = 0;
    if (!text_is(quarrix_last_error(), c->want)) c->ok = 0;
    if (stream.release != NULL) c->ok = 0;
  }
  return NULL;
}

int main(void) {
  struct ThreadCase cases[2] = {
      {NULL, "null pointer", 0},
      {"x\xF0\x9F", "invalid UTF-8: incomplete utf-8 byte sequence from index 1", 0},
  };
  pthread_t threads[2];
  struct ArrowSchema schema;
  QuarrixS3Options options = {"AKID", NULL, NULL, "eu-west-1", "http://127.0.0.1:1", NULL, -1};
  char* stats;
  int t;

  CHECK(text_is(quarrix_version(), "0.1.0"));
  CHECK(quarrix_version() == quarrix_version());

  for (t = 0; t < 2; ++t) CHECK(pthread_create(&threads[t], NULL, fail_on_thread, &cases[t]) == 0);
  for (t = 0; t < 2; ++t) CHECK(pthread_join(threads[t], NULL) == 0);
  for (t = 0; t < 2; ++t) CHECK(cases[t].ok);
  CHECK(quarrix_last_error() == NULL);

  /* The output pointer is checked before any text. */
  CHECK(quarrix_get_schema(NULL, NULL, &options) == -1);
  CHECK(text_is(quarrix_last_error(), "out_schema is null"));
  memset(&schema, 0, sizeof schema);
  CHECK(quarrix_get_search_schema(NULL, &schema, &options) == -1);
  CHECK(text_is(quarrix_last_error(), "null pointer"));
  CHECK(schema.release == NULL);
  CHECK(quarrix_segment_count_no_options(NULL) == -1);
  CHECK(quarrix_count_matches("p", NULL) == -1);
  CHECK(text_is(quarrix_last_error(), "null pointer"));

  /* A text handed out is released exactly once; null is ignored. */
  stats = quarrix_ram_cache_stats_json();
  CHECK(stats != NULL && strncmp(stats, "{\"enabled\":", 11) == 0);
  CHECK(quarrix_last_error() != NULL); /* the statistics entry point leaves the slot alone */
  quarrix_free_string(stats);
  quarrix_free_string(NULL);

  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
