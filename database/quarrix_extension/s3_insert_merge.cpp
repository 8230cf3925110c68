#include "database/quarrix_extension/s3_insert_merge.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"

#include "duckdb/common/exception.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace duckdb {

StagingIndexFolder::StagingIndexFolder() {
	const auto base = quarrix::client::quarrix_cache_dir();
	if (auto ok = quarrix::client::ensure_private_dir(base); !ok) {
		throw IOException("cannot create a staging folder for INSERT: %s", ok.error().text());
	}
	std::string pattern = (base / "insert-XXXXXX").string();
	if (::mkdtemp(pattern.data()) == nullptr) {
		const int err = errno;
		throw IOException("cannot create a staging folder for INSERT: %s: %s", pattern, std::strerror(err));
	}
	folder = pattern;
	index_path = folder + "/index";
}

StagingIndexFolder::~StagingIndexFolder() {
	std::error_code ec;
	std::filesystem::remove_all(folder, ec);
}

bool IsMissingS3SourceError(const std::string &url, const std::string &client_error) {
	// The merge's text for a source it cannot reach:
	// "S3 source error for '<url>': S3 HEAD failed for bucket=<b> key=<k> [<settings>]: service error
	//  | caused by: <Code>: <Message> (HTTP <status>)[ | caused by: request id <id>]"
	const std::string head = "S3 source error for '" + url + "': S3 HEAD failed for bucket=";
	if (client_error.compare(0, head.size(), head) != 0) {
		return false;
	}
	const std::string service = "]: service error | caused by: ";
	const auto at = client_error.find(service, head.size());
	if (at == std::string::npos) {
		return false;
	}
	const auto first = at + service.size();
	auto end = client_error.find(" | caused by: ", first);
	if (end == std::string::npos) {
		end = client_error.size();
	}
	const std::string status = "(HTTP 404)";
	return end - first >= status.size() && client_error.compare(end - status.size(), status.size(), status) == 0;
}

void MergeStagedIndexIntoS3(const std::string &staged_path, const std::string &url,
                            const QuarrixS3Options *options) {
	const char *both[] = {url.c_str(), staged_path.c_str()};
	if (quarrix_merge_indices(both, 2, url.c_str(), nullptr, options) == 0) {
		return;
	}
	auto error = TakeClientError();
	if (!IsMissingS3SourceError(url, error)) {
		throw IOException("quarrix_merge_indices (INSERT) failed: %s", error);
	}
	// Nothing stored yet: the new rows alone become the index at the URL.
	const char *staged[] = {staged_path.c_str()};
	if (quarrix_merge_indices(staged, 1, url.c_str(), nullptr, options) != 0) {
		ThrowClientFailure<IOException>("quarrix_merge_indices (INSERT) failed: %s");
	}
}

} // namespace duckdb
