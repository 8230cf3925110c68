// INSERT into an "s3://" index: the new rows are written to a local index in a private folder first,
// then merged with what the URL holds, and the merged index replaces the object.
#pragma once

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <string>

namespace duckdb {

//! A new private folder under the per-user cache directory of the index client, removed with its
//! contents when the object goes.
class StagingIndexFolder {
public:
	//! Throws IOException "cannot create a staging folder for INSERT: %s".
	StagingIndexFolder();
	~StagingIndexFolder();
	StagingIndexFolder(const StagingIndexFolder &) = delete;
	StagingIndexFolder &operator=(const StagingIndexFolder &) = delete;

	//! Where the staged index lives (a folder inside the private one, made by the hot writer).
	const std::string &IndexPath() const {
		return index_path;
	}

private:
	std::string folder;
	std::string index_path;
};

//! True when `client_error`, the text of a merge with `url` among its sources, says that the URL holds
//! no object: the object's HEAD was answered 404.
bool IsMissingS3SourceError(const std::string &url, const std::string &client_error);

//! Merges the committed index at `staged_path` into the object at `url`: the stored index and the staged
//! one become one index, uploaded over the URL. A URL that holds no object gets the staged index alone.
//! Any other failure throws IOException "quarrix_merge_indices (INSERT) failed: %s" with nothing
//! uploaded (the client uploads only after a complete merge).
void MergeStagedIndexIntoS3(const std::string &staged_path, const std::string &url, const QuarrixS3Options *options);

} // namespace duckdb
