// Random pieces of WHERE clauses for the extension's tests against brute force: picks, comparison
// operators, LIKE patterns of every form the push-down knows (and some it leaves alone), and the
// combination of atoms under NOT, OR and AND.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quarrix_test {

class RandomClauses {
public:
	void Seed(unsigned seed) {
		rng_.seed(seed);
	}

	unsigned Next() {
		return static_cast<unsigned>(rng_());
	}

	std::string Pick(const std::vector<std::string> &items) {
		return items[Next() % items.size()];
	}

	std::string Comparison() {
		return Pick({"=", "<>", "<", "<=", ">", ">="});
	}

	//! A pattern made of two of `pieces`.
	std::string Pattern(const std::vector<std::string> &pieces) {
		const auto w = Pick(pieces);
		const auto v = Pick(pieces);
		switch (Next() % 9) {
		case 0:
			return "%" + w + "%";
		case 1:
			return w + "%";
		case 2:
			return "%" + w;
		case 3:
			return "%" + w + "%" + v + "%";
		case 4:
			return w + "_%";
		case 5:
			return "_" + w + "%";
		case 6:
			return w;
		case 7:
			return w + "%" + v;
		default:
			return "%";
		}
	}

	using Literal = std::function<std::string(const std::string &column)>;

	//! `column` compared with a literal of it, the literal on either side.
	std::string Compared(const std::string &column, const Literal &literal, bool either_side = true) {
		if (either_side && Next() % 4 == 0) {
			return literal(column) + " " + Comparison() + " " + column;
		}
		return column + " " + Comparison() + " " + literal(column);
	}

	//! `column` IN (or NOT IN) a list of one to four literals of it.
	std::string InList(const std::string &column, const Literal &literal) {
		std::string list = literal(column);
		for (unsigned i = Next() % 4; i > 0; i--) {
			list += ", " + literal(column);
		}
		return column + Pick({" IN (", " IN (", " NOT IN ("}) + list + ")";
	}

	std::string Between(const std::string &column, const Literal &literal) {
		return column + " BETWEEN " + literal(column) + " AND " + literal(column);
	}

	//! Atoms combined under NOT, OR and AND, at most `depth` levels deep.
	std::string Predicate(int depth, const std::function<std::string()> &atom) {
		if (depth == 0 || Next() % 3 == 0) {
			return atom();
		}
		switch (Next() % 5) {
		case 0:
			return "NOT (" + Predicate(depth - 1, atom) + ")";
		case 1:
		case 2:
			return "(" + Predicate(depth - 1, atom) + " OR " + Predicate(depth - 1, atom) + ")";
		default:
			return "(" + Predicate(depth - 1, atom) + " AND " + Predicate(depth - 1, atom) + ")";
		}
	}

private:
	std::mt19937 rng_;
};

} // namespace quarrix_test
