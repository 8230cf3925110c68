// Random WHERE clauses over every column kind and every push-down form, on one and on eight threads:
// read_quarrix must give exactly the rows the engine gives over a plain table of the same rows.
#include "database/quarrix_extension/tests/random_clauses.hpp"
#include "database/quarrix_extension/tests/scan_test_support.hpp"

#include <cstdlib>
#include <map>

namespace quarrix_test {
namespace {

// Draws random WHERE clauses and runs each one twice, over a fixture index through read_quarrix
// and over the table plain, then compares the sorted rows. The literal pools are filled once for
// the suite, and that must happen before a clause is drawn, because Literal throws for a column
// without a pool. Atom makes single conditions, Predicate joins them into a tree, and Query wraps
// the clause in one of six statement shapes. Run drives this for both thread counts and both index
// paths from one seed, so the same seed gives the same sequence of queries.
class RandomPredicates : public ScanFixture {
protected:
	static void SetUpTestSuite() {
		ScanFixture::SetUpTestSuite();
		// literals: values the rows hold, and some they do not
		for (const char *column : {"id", "num", "cnt", "small", "ratio", "ts"}) {
			// Ordering by hash takes up to six distinct values that are spread over the column
			// rather than its smallest ones. NULLs are left out because a pool entry is pasted
			// into the SQL as a comparison operand.
			auto result = RunSql(*con_, std::string("SELECT DISTINCT ") + column + " FROM plain WHERE " + column +
			                                " IS NOT NULL ORDER BY hash(" + column + ") LIMIT 6");
			auto &pool = literals_[column];
			for (duckdb::idx_t r = 0; r < result->RowCount(); r++) {
				auto text = result->GetValue(0, r).ToString();
				pool.push_back(std::string(column) == "ts" ? "TIMESTAMP " + Quote(text) : text);
			}
		}
		// cnt is not in this list because its unsigned type cannot hold -100000; it gets its own
		// extremes below, up to 18446744073709551615, the largest unsigned 64-bit value.
		for (auto extra : {"-100000", "0", "1", "99999999"}) {
			for (const char *column : {"id", "num", "small", "ratio"}) {
				literals_[column].push_back(extra);
			}
		}
		literals_["cnt"].insert(literals_["cnt"].end(), {"0", "50000", "18446744073709551615"});
		literals_["ratio"].insert(literals_["ratio"].end(), {"-0.5", "12.015625", "'nan'::DOUBLE", "'inf'::DOUBLE",
		                                                     "1e-9", "-1e300"});
		literals_["ts"].insert(literals_["ts"].end(), {"TIMESTAMP '2020-01-01'", "TIMESTAMP '2021-06-30 12:00:00'",
		                                               "TIMESTAMP '1969-12-31 23:59:59'"});
		// Text entries already carry their SQL quotes, so callers paste them without Quote. The
		// keys user and n are members of doc, not columns of their own.
		literals_["tag"] = {"'alpha'", "'Alpha'", "'Beta'", "'gamma'", "'eta eta'", "'zeta_1'", "'epsilon-x'",
		                    "'alphabet'", "'Gamma ray'", "'zzz'", "''", "'ALPHA'"};
		literals_["body"] = {"'disk'", "'disk Full'", "'error'", "'Disk-full'", "'network timeout'", "'zzz'"};
		literals_["user"] = {"'bob'", "'alice'", "'Carol'", "'carol'", "'dave'", "'zed'"};
		literals_["n"] = {"0", "7", "25", "49", "60"};
	}

	std::string Pick(const std::vector<std::string> &items) {
		return random_.Pick(items);
	}

	std::string Literal(const std::string &column) {
		// at() throws for an unknown key, so a column newly drawn in Atom needs a pool in
		// SetUpTestSuite first.
		return Pick(literals_.at(column));
	}

	std::string Comparison() {
		return random_.Comparison();
	}

	std::string Pattern() {
		// Pieces such as al and Al differ only in case, which lets LIKE and ILIKE give different
		// answers over the same rows.
		return random_.Pattern({"al", "alpha", "Al", "disk", "ful", "a", "eta e", "Gam", "rror", "net", "_", "zeta_",
		                        "bob", "ar", "o"});
	}

	std::string TextColumn() {
		return Pick({"tag", "body", "json_extract_string(doc, '$.user')", "(doc->>'$.user')", "(doc->>'user')"});
	}

	std::string Atom() {
		// Cases 0 and 1 share a body, as do 6 and 7, so literal comparisons and LIKE forms each
		// take two of the fourteen slots. The default branch is slot 13.
		switch (random_.Next() % 14) {
		case 0:
		case 1:
			return random_.Compared(Pick({"id", "num", "cnt", "small", "ratio", "ts"}), literal_);
		case 2:
			return random_.Compared(Pick({"tag", "body"}), literal_, false);
		case 3:
			return Pick({"id", "num", "cnt", "small", "ratio", "flag", "ts", "tag", "body", "doc"}) +
			       Pick({" IS NULL", " IS NOT NULL"});
		case 4:
			return random_.InList(Pick({"num", "cnt", "small", "tag", "ratio", "ts"}), literal_);
		case 5:
			return random_.Between(Pick({"num", "small", "ratio", "ts", "cnt"}), literal_);
		case 6:
		case 7:
			return TextColumn() + Pick({" LIKE ", " LIKE ", " NOT LIKE ", " ILIKE "}) + Quote(Pattern());
		case 8: {
			const auto function = Pick({"prefix", "contains", "suffix", "starts_with"});
			return function + "(" + TextColumn() + ", " + Quote(Pick({"al", "Al", "disk", "a", "Gamma", "bo", "ull"})) +
			       ")";
		}
		case 9:
			return "json_extract_string(doc, '$.user') " + Comparison() + " " + Literal("user");
		case 10:
			return Pick({"json_extract(doc, '$.n')::BIGINT ", "(doc->>'$.n')::BIGINT "}) + Comparison() + " " +
			       Literal("n");
		case 11:
			return Pick({"json_extract_string(doc, '$.n') = '7'", "(doc->>'$.n') < '3'", "'bob' = (doc->>'$.user')",
			             "json_extract_string(doc, '$.missing') IS NULL", "(doc->>'$.user') IS NOT NULL"});
		case 12:
			return Pick({"flag", "NOT flag", "flag = false", "flag IS NOT DISTINCT FROM NULL"});
		default:
			// These compare a column with another column or wrap it in an expression, so none has
			// the plain form of one column against a literal.
			return Pick({"num = small", "cnt > id", "ratio * 2 > num", "length(body) > 12", "tag || 'x' = 'alphax'"});
		}
	}

	std::string Predicate(int depth) {
		return random_.Predicate(depth, [this] { return Atom(); });
	}

	//! A query over `from` with a random projection (plain columns, aggregates, a top-N).
	std::string Query(const std::string &from, const std::string &where) {
		switch (query_kind_) {
		case 0:
			return "SELECT * FROM " + from + " WHERE " + where;
		case 1:
			return "SELECT count(*) FROM " + from + " WHERE " + where;
		case 2:
			return "SELECT id, tag FROM " + from + " WHERE " + where;
		case 3:
			return "SELECT id, body, doc FROM " + from + " WHERE " + where;
		case 4:
			return "SELECT count(cnt), sum(num), min(ts), max(tag) FROM " + from + " WHERE " + where;
		// The second sort key, id, settles ties on num. Without it the two sides could keep
		// different rows among equals at the seventh place.
		default:
			// a top-N: its dynamic filter on num reaches the scan
			return "SELECT id, num FROM " + from + " WHERE " + where + " ORDER BY num DESC NULLS LAST, id LIMIT 7";
		}
	}

	void Run(unsigned seed, int queries) {
		random_.Seed(seed);
		for (const char *threads : {"1", "8"}) {
			RunSql(*con_, std::string("SET threads = ") + threads);
			for (const auto &path : {MultiPath(), SinglePath()}) {
				const auto from = "read_quarrix(" + Quote(path) + ")";
				for (int q = 0; q < queries; q++) {
					const auto where = Predicate(2);
					// Drawn once per clause and kept in a member, because Query is called twice
					// below and both sides must get the same statement shape.
					query_kind_ = random_.Next() % 6;
					const auto sql = Query(from, where);
					const auto expected = SortedRows(*con_, Query("plain", where));
					const auto actual = SortedRows(*con_, sql);
					// The first mismatch ends the run, and the message holds the full statement
					// over the index, so it can be run by hand.
					ASSERT_EQ(actual, expected) << sql << " (threads " << threads << ")";
				}
			}
		}
		RunSql(*con_, "RESET threads");
	}

	static std::map<std::string, std::vector<std::string>> literals_;
	RandomClauses random_;
	// Passed to the random_ helpers so that an operand comes from the pool of the same column they
	// are comparing.
	const RandomClauses::Literal literal_ = [this](const std::string &column) { return Literal(column); };
	unsigned query_kind_ = 0;
};

std::map<std::string, std::vector<std::string>> RandomPredicates::literals_;

#ifndef QX_LONG_PROPERTY_RUN
// 60 queries for each of two thread counts and two paths make 240 clauses.
TEST_F(RandomPredicates, MatchBruteForce) {
	Run(20261217, 60);
}
#else
// Replaces the short run when the macro is defined: 600 queries over the same four combinations
// make 2400 clauses.
TEST_F(RandomPredicates, MatchBruteForceOverManyQueries) {
	Run(4242, 600);
}
#endif

} // namespace
} // namespace quarrix_test
