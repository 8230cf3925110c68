/*
 * Checks whether the stored credentials hold a topic token, and keeps the text that tells a user
 * without one how to get it.
 */
#include "tidewright/src/app/token_check.hpp"

#include "tidewright/src/config/credentials.hpp"

namespace tw {

const char* const kMissingTokenGuidance =
    "No ingestion tokens configured.\n"
    "\n"
    "Run 'tidewright setup' to create tokens.\n"
    "If you already ran setup but saw '0 claude topics', the admin needs to:\n"
    "  1. Run 'tidewright provision' to create topics\n"
    "  2. Share catalog access with your account (invite link)\n"
    "  3. Then re-run 'tidewright setup' to discover topics and create tokens\n"
    "\n"
    "Or use '--dry-run' to test parsing without sending to Vesperline.\n";

bool ingestion_tokens_configured() {
  auto creds = load_credentials_or_warn();
  // Credentials that did not load count as having no tokens; testing creds first keeps the
  // dereference valid.
  return creds && !creds->topic_tokens.empty();
}

}  // namespace tw
