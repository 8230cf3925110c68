#pragma once

namespace tw {

// True when credentials.json could be read and holds at least one topic token.
bool ingestion_tokens_configured();

// The guidance written to standard error when no ingestion token is configured.
extern const char* const kMissingTokenGuidance;

}  // namespace tw
