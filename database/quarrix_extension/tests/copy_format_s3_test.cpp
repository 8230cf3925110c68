// COPY ... TO 's3://...' (FORMAT quarrix) against s3rver behind the signature-checking front: the
// credentials come from CREATE SECRET, the index is built in memory and stored with one PUT, and the
// stored bundle reads back through the client as the query's rows.

#include "database/quarrix_extension/tests/copy_test_db.hpp"

#include "platform/s3/tests/s3_front.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace copy_test;
namespace s3t = plat::s3::testing;

// Writes indexes to S3 with COPY and checks both sides: the requests that the front counted and
// the rows that come back. SetUp passes the same key, region and endpoint on twice, as a SQL
// secret for COPY and as QuarrixS3Options for LoadIndex, which reads the bundle through the
// client. Tests that count requests call front.reset() first, so that the count covers only their
// own statements.
class CopyToS3Test : public CopyTestDb {
protected:
	void SetUp() override {
		CopyTestDb::SetUp();
		ASSERT_GT(front.port(), 0) << "the S3 front did not start";
		endpoint = "127.0.0.1:" + std::to_string(front.port());
		Run(std::string("CREATE SECRET store (TYPE s3, KEY_ID '") + s3t::kKeyId + "', SECRET '" + s3t::kSecret +
		    "', REGION 'us-east-1', ENDPOINT '" + endpoint + "', URL_STYLE 'path', USE_SSL false)");
		// The struct holds the pointer from endpoint.c_str(), so endpoint must stay unchanged and
		// alive as long as options is used.
		options = {s3t::kKeyId, s3t::kSecret, nullptr, "us-east-1", endpoint.c_str(), "path", 0};
	}

	nlohmann::json LastRequest() {
		return nlohmann::json::parse(front.control("stats")).at("last");
	}

	s3t::S3Front front;
	std::string endpoint;
	QuarrixS3Options options {};
};

TEST_F(CopyToS3Test, IndexIsStoredWithOnePutAndReadsBack) {
	front.reset();
	auto copied = Run("COPY docs TO 's3://bkt/team/docs.bundle' (FORMAT quarrix, text_fields 'title')");
	EXPECT_EQ(copied->GetValue(0, 0).GetValue<int64_t>(), 5000);
	EXPECT_EQ(front.requests(), 1);
	EXPECT_EQ(LastRequest().at("method"), "PUT");
	EXPECT_EQ(LastRequest().at("path"), "/bkt/team/docs.bundle");

	// Loaded with explicit options, so the bundle is read back without relying on the SQL secret.
	LoadIndex("s3://bkt/team/docs.bundle", "back", &options);
	EXPECT_EQ(Difference("back", "docs", kAllColumns), "0");

	// Statistics of a stored index: its rows and columns, no local file sizes.
	auto stats = Run("COPY (SELECT id, size FROM docs) TO 's3://bkt/team/stats.bundle' (FORMAT quarrix, RETURN_STATS)");
	ASSERT_EQ(stats->RowCount(), 1U);
	EXPECT_EQ(stats->GetValue(1, 0).GetValue<uint64_t>(), 5000U);
	// Column 2 is the file size, which for a local target is the sum of its files; a stored index
	// reports 0 instead.
	EXPECT_EQ(stats->GetValue(2, 0).GetValue<uint64_t>(), 0U);
	EXPECT_EQ(stats->GetValue(3, 0).GetValue<uint64_t>(), 0U);
	// The map's keys are column names with their double quotes kept, so the text looked for starts
	// with '"size"'.
	EXPECT_NE(stats->GetValue(4, 0).ToString().find("'\"size\"'={max=" + Scalar("SELECT max(size) FROM docs") +
	                                                 ", min=" + Scalar("SELECT min(size) FROM docs") + "}"),
	          std::string::npos)
	    << stats->GetValue(4, 0).ToString();
}

TEST_F(CopyToS3Test, NothingIsStoredUnlessTheStatementSucceeds) {
	front.reset();
	// Rows 1 to 2999 pass and row 3000 raises the error, so the query fails with rows already
	// produced. The request count of 0 then shows that no part of the index was sent ahead.
	auto error = ErrorOf("COPY (SELECT id, CASE WHEN i < 3000 THEN i ELSE error('boom')::BIGINT END AS n "
	                     "FROM (SELECT id, row_number() OVER () AS i FROM docs)) TO 's3://bkt/failed.bundle' "
	                     "(FORMAT quarrix)");
	EXPECT_NE(error.find("boom"), std::string::npos) << error;
	EXPECT_EQ(front.requests(), 0);

	// Here the query itself succeeds and the upload fails; that failure must reach the user as the
	// statement's error.
	error = ErrorOf("COPY docs TO 's3://no-such-bucket/x.bundle' (FORMAT quarrix)");
	EXPECT_NE(error.find("quarrix S3 upload failed: "), std::string::npos) << error;
}

TEST_F(CopyToS3Test, LocalIndexesMergeIntoAStoredOne) {
	const auto a = Path("a");
	const auto b = Path("b");
	Run("COPY (SELECT * FROM docs WHERE delta < 0) TO '" + a + "' (FORMAT quarrix)");
	// The NULL test is needed because a NULL delta satisfies neither comparison; without it those
	// rows would be in neither source and the merged count would fall short of 5000.
	Run("COPY (SELECT * FROM docs WHERE delta >= 0 OR delta IS NULL) TO '" + b + "' (FORMAT quarrix)");
	// SELECT 1 is only there because COPY needs a query. Its row is not written, so the count is
	// exactly the 5000 rows of the two sources.
	auto result = Run("COPY (SELECT 1) TO 's3://bkt/merged.bundle' (FORMAT quarrix, merge_sources ('" + a + "', '" +
	                  b + "'), RETURN_STATS)");
	ASSERT_EQ(result->RowCount(), 1U);
	EXPECT_EQ(result->GetValue(1, 0).GetValue<uint64_t>(), 5000U);
	EXPECT_EQ(result->GetValue(3, 0).GetValue<uint64_t>(), 0U);
	LoadIndex("s3://bkt/merged.bundle", "merged", &options);
	EXPECT_EQ(Difference("merged", "docs", kAllColumns), "0");
}

} // namespace
