// Query shapes around read_quarrix(path, k), each with what k counts by the README's definition: the
// call's rows that pass the conditions of the query it stands in (also through subqueries in FROM and
// CTEs read once), before grouping, windows, limits, samples, set operations and joins with other
// tables. In a shape, {S} stands for the call (alias q) and {C} for a generated condition on its
// columns; the tables `pick` (pid: some ids) and `two` (x: two rows) sit beside the rows.
#pragma once

namespace quarrix_test {

struct LimitShape {
	const char *text;
	//! the conditions k counts (over alias q), {C} included where it counts
	const char *counted;
	//! the answer does not depend on which k of the counted rows are taken
	bool uniform;
	enum Outcome {
		ANSWERED,
		//! the README refuses the shape (a limit per outer row)
		REFUSED,
		//! refused where the engine leaves a subquery condition on the call's columns after a join
		ANSWERED_OR_REFUSED
	} outcome;
};

inline const LimitShape kLimitShapes[] = {
    // the conditions of the call's query, also through subqueries in FROM and CTEs read once
    {"SELECT count(*) FROM {S} WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S}) q WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"WITH c AS (SELECT * FROM {S}) SELECT count(*) FROM c q WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} ORDER BY n) q WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    // a CTE read more than once is computed once with its own conditions, whatever its MATERIALIZED hint
    {"WITH c AS NOT MATERIALIZED (SELECT * FROM {S} WHERE {C}) SELECT count(*) FROM c a JOIN c b ON a.id = b.id",
     "{C}", true, LimitShape::ANSWERED},
    {"WITH c AS NOT MATERIALIZED (SELECT * FROM {S}) SELECT count(*) FROM (SELECT * FROM c UNION ALL SELECT * FROM c) "
     "q WHERE {C}",
     "true", false, LimitShape::ANSWERED},
    {"WITH c AS (SELECT * FROM {S} WHERE {C}) SELECT count(*) FROM c a JOIN c b ON a.id = b.id LIMIT 10", "{C}",
     true, LimitShape::ANSWERED},
    // subquery conditions: IN, EXISTS, their negations, comparisons with uncorrelated and correlated values
    {"SELECT count(*) FROM {S} WHERE {C} AND id IN (SELECT pid FROM pick)", "{C} AND id IN (SELECT pid FROM pick)",
     true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE {C} AND EXISTS (SELECT 1 FROM pick WHERE pid = q.id)",
     "{C} AND EXISTS (SELECT 1 FROM pick WHERE pid = q.id)", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE {C} AND id NOT IN (SELECT pid FROM pick)",
     "{C} AND id NOT IN (SELECT pid FROM pick)", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE NOT EXISTS (SELECT 1 FROM pick WHERE pid = q.id) AND {C}",
     "{C} AND NOT EXISTS (SELECT 1 FROM pick WHERE pid = q.id)", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE {C} AND n > (SELECT avg(n) FROM ref)", "{C} AND n > (SELECT avg(n) FROM ref)",
     true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE {C} AND n > (SELECT avg(n) FROM ref r WHERE r.word = q.word)",
     "{C} AND n > (SELECT avg(n) FROM ref r WHERE r.word = q.word)", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} WHERE {C} AND (id IN (SELECT pid FROM pick) OR n > 0)",
     "{C} AND (id IN (SELECT pid FROM pick) OR n > 0)", true, LimitShape::ANSWERED},
    // grouping, windows, QUALIFY, limits, samples: they work on the k rows taken
    {"SELECT sum(c) FROM (SELECT word, count(*) AS c FROM {S} WHERE {C} GROUP BY word)", "{C}", true,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT word FROM {S} WHERE {C} GROUP BY word HAVING word = 'alpha' OR count(*) > 1000)",
     "{C}", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT DISTINCT id, word FROM {S} WHERE {C})", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT DISTINCT ON (id) id, word FROM {S} WHERE {C}) q WHERE word = 'alpha'", "{C}", false,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT *, row_number() OVER () AS rn FROM {S} WHERE {C}) q WHERE word = 'alpha'", "{C}",
     false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT *, count(*) OVER (PARTITION BY word) AS c FROM {S} WHERE {C}) q WHERE word = "
     "'alpha'",
     "{C}", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} WHERE {C} QUALIFY row_number() OVER (ORDER BY id) <= 1000)", "{C}", true,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} QUALIFY row_number() OVER () > 0) q WHERE {C}", "true", false,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} WHERE {C} LIMIT 3)", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} LIMIT 1000) q WHERE {C}", "true", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} OFFSET 0) q WHERE {C}", "true", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} LIMIT 100%) q WHERE {C}", "true", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} USING SAMPLE 100% (bernoulli)) q WHERE {C}", "true", false,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} TABLESAMPLE 100% (bernoulli) WHERE {C}", "true", false, LimitShape::ANSWERED},
    // set operations
    {"SELECT count(*) FROM (SELECT * FROM {S} WHERE {C} UNION ALL SELECT * FROM ref WHERE id < 10)", "{C}", true,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT id FROM {S} WHERE {C} UNION SELECT id FROM ref WHERE id < 10)", "{C}", false,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT * FROM {S} UNION ALL SELECT * FROM ref WHERE id < 10) q WHERE {C}", "true", false,
     LimitShape::ANSWERED},
    {"SELECT count(*) FROM (SELECT id FROM {S} WHERE {C} EXCEPT SELECT pid FROM pick)", "{C}", false,
     LimitShape::ANSWERED},
    // joins with other tables: the k rows taken, then joined, whatever the join's conditions
    {"SELECT count(*) FROM {S}, two WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S}, two WHERE {C} AND q.id + two.x > -1", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} LEFT JOIN two ON q.id + two.x > -1 WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM two JOIN {S} ON true WHERE {C}", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} JOIN pick ON pid = q.id WHERE {C}", "{C}", false, LimitShape::ANSWERED},
    {"SELECT count(*) FROM {S} JOIN two ON q.n > two.x WHERE {C} AND id NOT IN (SELECT pid FROM pick)",
     "{C} AND id NOT IN (SELECT pid FROM pick)", false, LimitShape::ANSWERED_OR_REFUSED},
    {"SELECT count(*) FROM two, {S} WHERE {C} AND EXISTS (SELECT 1 FROM pick WHERE pid = q.id)",
     "{C} AND EXISTS (SELECT 1 FROM pick WHERE pid = q.id)", true, LimitShape::ANSWERED_OR_REFUSED},
    {"SELECT count(*) FROM {S} LEFT JOIN (SELECT word AS w FROM ref) r ON r.w = q.word WHERE {C}", "{C}", false,
     LimitShape::ANSWERED},
    // the call in an uncorrelated subquery: k counts that subquery's conditions
    {"SELECT count(*) FROM ref o WHERE o.id IN (SELECT id FROM {S} WHERE {C})", "{C}", true, LimitShape::ANSWERED},
    {"SELECT count(*) FROM ref o WHERE o.n > (SELECT count(*) FROM {S} WHERE {C})", "{C}", true, LimitShape::ANSWERED},
    // the call inside a correlated subquery or LATERAL join: refused
    {"SELECT o.word, (SELECT count(*) FROM {S} WHERE q.word = o.word AND {C}) FROM ref o", "", false,
     LimitShape::REFUSED},
    {"SELECT count(*) FROM ref o, LATERAL (SELECT * FROM {S} WHERE q.word = o.word AND {C}) l", "", false,
     LimitShape::REFUSED},
    {"SELECT count(*) FROM ref d WHERE EXISTS (SELECT 1 FROM {S} WHERE q.id = d.id AND {C})", "", false,
     LimitShape::REFUSED},
    {"SELECT count(*) FROM ref d WHERE d.n > (SELECT max(n) FROM {S} WHERE q.id < d.id AND {C})", "", false,
     LimitShape::REFUSED},
};

} // namespace quarrix_test
