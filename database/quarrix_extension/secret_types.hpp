// The object-storage secret types ("s3", "r2", "gcs") with their config provider, for CREATE SECRET.
#pragma once

namespace duckdb {

class ExtensionLoader;

//! Registers the types and their "config" provider, unless another extension already did.
void RegisterObjectStoreSecretTypes(ExtensionLoader &loader);

} // namespace duckdb
