// The child program of the crash tests: one index-writing step per run, each completed step printed
// on its own line ("done" or "commit <documents>") before the next begins, so that a parent that
// kills it knows which steps returned.
//
//   crash_driver copy <index> <first> <count>            COPY rows into a new or existing index
//   crash_driver insert <index> <first> <count>          INSERT rows into the attached index
//   crash_driver hot <index> <first> <count> <commits>   the hot writer, committing <commits> times
//   crash_driver clone <source> <destination>            the copy without the keys "doc-0" .. "doc-99"
//   crash_driver merge <a> <b> <output>                  COPY ... (merge_sources) of two indexes
//   crash_driver fail-insert <index> <first> <count>     INSERT whose last row raises an error
//   crash_driver hot-c <index> <first> <count>           the hot writer through the C interface, one commit
//   crash_driver pack <index> <output>                   quarrix_pack_segment of the index's first segment
//   crash_driver count <index>                           prints "<rows> <distinct ids>" read through SQL

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "duckdb.hpp"
#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_stream.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"

namespace {

namespace arrow = plat::arrow;

// Eight distinct words per row, so that a few tens of thousands of rows fill the smallest indexing
// arena several times.
std::string RowsSql(long first, long count, const std::string &fail_at = "") {
	std::string body = "'t' || hash(i * 8)";
	for (int j = 1; j < 8; j++) {
		body += " || ' t' || hash(i * 8 + " + std::to_string(j) + ")";
	}
	if (!fail_at.empty()) {
		body = "CASE WHEN i < " + fail_at + " THEN " + body + " ELSE error('planned failure') END";
	}
	return "SELECT 'doc-' || i AS id, " + body + " AS body, i AS n FROM range(" + std::to_string(first) + ", " +
	       std::to_string(first + count) + ") t(i)";
}

void Say(const std::string &line) {
	const std::string text = line + "\n";
	(void)!write(1, text.data(), text.size());
}

int Run(duckdb::Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		std::cerr << result->GetError() << std::endl;
		return 1;
	}
	Say("done");
	return 0;
}

// Rows as the hot writer takes them: the same columns as RowsSql, other words.
arrow::RecordBatchPtr HotRows(long first, long count) {
	arrow::StringBuilder id;
	arrow::StringBuilder body;
	arrow::NumericBuilder<std::int64_t> n(arrow::int64());
	for (long r = first; r < first + count; r++) {
		id.append("doc-" + std::to_string(r));
		std::string text;
		for (int j = 0; j < 8; j++) {
			std::uint64_t x = static_cast<std::uint64_t>(r) * 8 + j + 0x9e3779b97f4a7c15ULL;
			x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
			x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
			text += (j ? " t" : "t") + std::to_string(x ^ (x >> 31));
		}
		body.append(text);
		n.append(r);
	}
	auto schema = arrow::make_schema(
	    {arrow::Field("id", arrow::utf8()), arrow::Field("body", arrow::utf8()), arrow::Field("n", arrow::int64())});
	return arrow::RecordBatch::make(schema, {id.finish().value(), body.finish().value(), n.finish().value()}).value();
}

int Hot(const std::string &index, long first, long count, long commits) {
	quarrix::client::HotWriterConfig config;
	config.text_fields = {"body"};
	config.arena_bytes = 15000000;
	auto schema = HotRows(0, 1)->schema();
	auto writer = quarrix::client::QuarrixHotWriter::create_in_dir(index, *schema, config);
	if (!writer) {
		std::cerr << writer.error().text() << std::endl;
		return 1;
	}
	const long per_commit = count / commits;
	long written = 0;
	for (long c = 0; c < commits; c++) {
		for (long done = 0; done < per_commit; done += 2048) {
			const long rows = std::min(2048L, per_commit - done);
			if (auto ok = (*writer)->write(*HotRows(first + written, rows)); !ok) {
				std::cerr << ok.error().text() << std::endl;
				return 1;
			}
			written += rows;
		}
		if (auto ok = (*writer)->commit(); !ok) {
			std::cerr << ok.error().text() << std::endl;
			return 1;
		}
		Say("commit " + std::to_string(written));
	}
	return 0;
}

//! One commit of rows through the C entry points, as a program embedding the client writes.
int HotThroughC(const std::string &index, long first, long count) {
	auto batch = HotRows(first, count);
	ArrowSchema schema {};
	plat::arrow::export_schema(*batch->schema(), &schema);
	const char *config =
	    R"({"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["body"]})";
	auto *writer = quarrix_hot_writer_create(index.c_str(), &schema, config);
	schema.release(&schema);
	const auto failed = [&](const char *what) {
		const char *error = quarrix_last_error();
		std::cerr << what << ": " << (error ? error : "") << std::endl;
		quarrix_hot_writer_free(writer);
		return 1;
	};
	if (!writer) {
		return failed("create");
	}
	ArrowArrayStream stream {};
	plat::arrow::export_stream(batch->schema(), {batch}, &stream);
	if (quarrix_hot_writer_write(writer, &stream) < 0) {
		return failed("write");
	}
	if (quarrix_hot_writer_commit(writer, nullptr) != 0) {
		return failed("commit");
	}
	quarrix_hot_writer_free(writer);
	Say("done");
	return 0;
}

//! Packs the first segment quarrix_list_segments names.
int PackFirstSegment(const std::string &index, const std::string &output) {
	char *json = nullptr;
	if (quarrix_list_segments(index.c_str(), &json) < 0) {
		std::cerr << "list: " << quarrix_last_error() << std::endl;
		return 1;
	}
	const std::string listing = json;
	quarrix_free_string(json);
	// the first 32 hexadecimal digits after the first "segment_id"
	const auto key = listing.find("segment_id");
	const auto start = key == std::string::npos ? key : listing.find_first_of("0123456789abcdef", key + 12);
	if (start == std::string::npos) {
		std::cerr << "no segment in " << listing << std::endl;
		return 1;
	}
	const std::string id = listing.substr(start, 32);
	if (quarrix_pack_segment(index.c_str(), id.c_str(), output.c_str()) != 0) {
		std::cerr << "pack: " << quarrix_last_error() << std::endl;
		return 1;
	}
	Say("done");
	return 0;
}

} // namespace

int main(int argc, char **argv) {
	if (argc < 3) {
		std::cerr << "usage: crash_driver <step> <arguments>" << std::endl;
		return 2;
	}
	const std::string step = argv[1];
	auto number = [&](int i) { return std::stol(argv[i]); };
	if (step == "hot" && argc == 6) {
		return Hot(argv[2], number(3), number(4), number(5));
	}
	if (step == "hot-c" && argc == 5) {
		return HotThroughC(argv[2], number(3), number(4));
	}
	if (step == "pack" && argc == 4) {
		return PackFirstSegment(argv[2], argv[3]);
	}
	duckdb::DuckDB db(nullptr);
	duckdb::Connection con(db);
	const std::string copy_options = "(FORMAT quarrix, text_fields 'body', arena_bytes 15000000)";
	if (step == "copy" && argc == 5) {
		return Run(con, "COPY (" + RowsSql(number(3), number(4)) + ") TO '" + argv[2] + "' " + copy_options);
	}
	if ((step == "insert" || step == "fail-insert") && argc == 5) {
		auto attached = con.Query(std::string("ATTACH '") + argv[2] + "' AS target (TYPE quarrix)");
		if (attached->HasError()) {
			std::cerr << attached->GetError() << std::endl;
			return 1;
		}
		const auto fail_at = step == "fail-insert" ? std::to_string(number(3) + number(4) - 1) : "";
		return Run(con, "INSERT INTO target.main.target " + RowsSql(number(3), number(4), fail_at));
	}
	if (step == "clone" && argc == 4) {
		std::string keys = "[";
		for (int k = 0; k < 100; k++) {
			keys += (k ? ",\"doc-" : "\"doc-") + std::to_string(k) + "\"";
		}
		keys += "]";
		return Run(con, std::string("SELECT quarrix_clone_without_keys('") + argv[2] + "', '" + argv[3] + "', 'id', '" +
		                    keys + "')");
	}
	if (step == "merge" && argc == 5) {
		return Run(con, std::string("COPY (SELECT 1) TO '") + argv[4] + "' (FORMAT quarrix, merge_sources ['" + argv[2] +
		                    "', '" + argv[3] + "'])");
	}
	if (step == "count" && argc == 3) {
		auto counted = con.Query(std::string("SELECT count(*), count(DISTINCT id) FROM read_quarrix('") + argv[2] + "')");
		if (counted->HasError()) {
			std::cerr << counted->GetError() << std::endl;
			return 1;
		}
		Say(counted->GetValue(0, 0).ToString() + " " + counted->GetValue(1, 0).ToString());
		return 0;
	}
	std::cerr << "unknown step or arguments: " << step << std::endl;
	return 2;
}
