/* Preloaded into vesperline-agent-memory by the tests: before the program's main (after its static
 * initialisation) it runs the SQL statements of the file named by SQL_PROBE_SCRIPT through the
 * program's own exported C API of the engine, in an in-memory database, and writes one line per
 * statement to the file named by SQL_PROBE_OUT: "ok", a tab and the first value of the first row
 * (empty without one), or "error", a tab and the message (line breaks shown as blanks). Then it hands
 * over to the real main. Its engine symbols are left unresolved here: they must come from the
 * program. Without SQL_PROBE_SCRIPT the program runs as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "duckdb.h"

typedef int (*main_fn)(int, char **, char **);
typedef int (*start_main_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);

static main_fn real_main;

static char *read_whole(const char *path) {
	FILE *in = fopen(path, "rb");
	if (!in) {
		return NULL;
	}
	size_t size = 0, capacity = 1 << 16;
	char *text = malloc(capacity);
	size_t n;
	while (text && (n = fread(text + size, 1, capacity - size - 1, in)) > 0) {
		size += n;
		if (size + 1 == capacity) {
			capacity *= 2;
			text = realloc(text, capacity);
		}
	}
	fclose(in);
	if (text) {
		text[size] = '\0';
	}
	return text;
}

static void write_outcome(FILE *out, const char *status, const char *text) {
	fputs(status, out);
	fputc('\t', out);
	for (const char *c = text ? text : "(null)"; *c; ++c) {
		fputc(*c == '\n' || *c == '\r' ? ' ' : *c, out);
	}
	fputc('\n', out);
	fflush(out);
}

static void run_statements(FILE *out, duckdb_connection con, const char *sql) {
	duckdb_extracted_statements statements;
	idx_t count = duckdb_extract_statements(con, sql, &statements);
	if (count == 0) {
		write_outcome(out, "error", duckdb_extract_statements_error(statements));
	}
	for (idx_t i = 0; i < count; ++i) {
		duckdb_prepared_statement prepared;
		duckdb_result result;
		if (duckdb_prepare_extracted_statement(con, statements, i, &prepared) != DuckDBSuccess) {
			write_outcome(out, "error", duckdb_prepare_error(prepared));
		} else if (duckdb_execute_prepared(prepared, &result) != DuckDBSuccess) {
			write_outcome(out, "error", duckdb_result_error(&result));
			duckdb_destroy_result(&result);
		} else {
			char *value = duckdb_column_count(&result) > 0 && duckdb_row_count(&result) > 0
			                  ? duckdb_value_varchar(&result, 0, 0)
			                  : NULL;
			write_outcome(out, "ok", value ? value : "");
			duckdb_free(value);
			duckdb_destroy_result(&result);
		}
		duckdb_destroy_prepare(&prepared);
	}
	duckdb_destroy_extracted(&statements);
}

static void probe(void) {
	const char *script = getenv("SQL_PROBE_SCRIPT");
	const char *path = getenv("SQL_PROBE_OUT");
	if (!script || !path) {
		return;
	}
	FILE *out = fopen(path, "w");
	if (!out) {
		return;
	}
	char *sql = read_whole(script);
	duckdb_database db;
	duckdb_connection con;
	if (!sql) {
		write_outcome(out, "error", "cannot read the script");
	} else if (duckdb_open(NULL, &db) != DuckDBSuccess) {
		write_outcome(out, "error", "cannot open a database");
	} else {
		if (duckdb_connect(db, &con) == DuckDBSuccess) {
			run_statements(out, con, sql);
			duckdb_disconnect(&con);
		} else {
			write_outcome(out, "error", "cannot connect");
		}
		duckdb_close(&db);
	}
	free(sql);
	fclose(out);
}

static int probe_main(int argc, char **argv, char **envp) {
	probe();
	return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
	start_main_fn real = (start_main_fn)dlsym(RTLD_NEXT, "__libc_start_main");
	real_main = main;
	return real(probe_main, argc, argv, init, fini, rtld_fini, stack_end);
}
