/* Preloaded into vesperline-agent-memory by the program tests: runs SQL through the program's own
 * exported C API of the engine before the program's main (after its static initialisation), writes
 * what it saw to the file named by SQL_PROBE_OUT, then hands over to the real main. Its engine
 * symbols are left unresolved here: they must come from the program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "duckdb.h"

typedef int (*main_fn)(int, char **, char **);
typedef int (*start_main_fn)(main_fn, int, char **, void (*)(void), void (*)(void), void (*)(void), void *);

static main_fn real_main;

static void probe_value(FILE *out, duckdb_connection con, const char *label, const char *sql) {
	duckdb_result result;
	if (duckdb_query(con, sql, &result) != DuckDBSuccess) {
		const char *error = duckdb_result_error(&result);
		fprintf(out, "%s error %s\n", label, error ? error : "(none)");
		duckdb_destroy_result(&result);
		return;
	}
	char *text = duckdb_value_varchar(&result, 0, 0);
	fprintf(out, "%s=%s\n", label, text ? text : "(null)");
	duckdb_free(text);
	duckdb_destroy_result(&result);
}

static void probe(void) {
	const char *path = getenv("SQL_PROBE_OUT");
	if (!path) {
		return;
	}
	FILE *out = fopen(path, "w");
	if (!out) {
		return;
	}
	duckdb_database db;
	duckdb_connection con;
	if (duckdb_open(NULL, &db) != DuckDBSuccess) {
		fprintf(out, "open failed\n");
		fclose(out);
		return;
	}
	if (duckdb_connect(db, &con) == DuckDBSuccess) {
		probe_value(out, con, "platform", "SELECT * FROM pragma_platform()");
		probe_value(out, con, "read_quarrix",
		            "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'read_quarrix'");
		probe_value(out, con, "quarrix",
		            "SELECT install_mode || ' ' || extension_version FROM duckdb_extensions() "
		            "WHERE extension_name = 'quarrix' AND loaded");
		duckdb_disconnect(&con);
	}
	duckdb_close(&db);
	fprintf(out, "done\n");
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
