/* Preloaded into vesperline-agent-memory by the tests: before the program's main (after its static
 * initialisation) it runs the SQL statements of the file named by SQL_SCRIPT through the program's own
 * exported C API of the engine, writes one line per statement to standard output ("ok", a tab and the
 * first value of the first row, or "error", a tab and the message, line breaks shown as blanks), and
 * ends the process without running main. Without SQL_SCRIPT the program runs as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
		if (capacity - size - 1 == 0) {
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

static void print_line(const char *status, const char *text) {
	fputs(status, stdout);
	fputc('\t', stdout);
	for (const char *c = text ? text : "(null)"; *c; ++c) {
		fputc(*c == '\n' || *c == '\r' ? ' ' : *c, stdout);
	}
	fputc('\n', stdout);
	fflush(stdout);
}

static int run_script(const char *path) {
	char *sql = read_whole(path);
	if (!sql) {
		print_line("error", "cannot read the script");
		return 1;
	}
	duckdb_database db;
	duckdb_connection con;
	if (duckdb_open(NULL, &db) != DuckDBSuccess || duckdb_connect(db, &con) != DuckDBSuccess) {
		print_line("error", "cannot open a database");
		return 1;
	}
	duckdb_extracted_statements statements;
	idx_t count = duckdb_extract_statements(con, sql, &statements);
	if (count == 0) {
		print_line("error", duckdb_extract_statements_error(statements));
	}
	for (idx_t i = 0; i < count; ++i) {
		duckdb_prepared_statement prepared;
		duckdb_result result;
		if (duckdb_prepare_extracted_statement(con, statements, i, &prepared) != DuckDBSuccess) {
			print_line("error", duckdb_prepare_error(prepared));
			duckdb_destroy_prepare(&prepared);
			continue;
		}
		if (duckdb_execute_prepared(prepared, &result) != DuckDBSuccess) {
			print_line("error", duckdb_result_error(&result));
		} else if (duckdb_column_count(&result) > 0 && duckdb_row_count(&result) > 0) {
			char *value = duckdb_value_varchar(&result, 0, 0);
			print_line("ok", value);
			duckdb_free(value);
		} else {
			print_line("ok", "");
		}
		duckdb_destroy_result(&result);
		duckdb_destroy_prepare(&prepared);
	}
	duckdb_destroy_extracted(&statements);
	duckdb_disconnect(&con);
	duckdb_close(&db);
	free(sql);
	return 0;
}

static int probe_main(int argc, char **argv, char **envp) {
	const char *script = getenv("SQL_SCRIPT");
	if (script) {
		exit(run_script(script));
	}
	return real_main(argc, argv, envp);
}

int __libc_start_main(main_fn main, int argc, char **argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void *stack_end) {
	start_main_fn real = (start_main_fn)dlsym(RTLD_NEXT, "__libc_start_main");
	real_main = main;
	return real(probe_main, argc, argv, init, fini, rtld_fini, stack_end);
}
