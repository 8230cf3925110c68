// The "quarrix" extension: loaded with every database of the programs that link it.
#pragma once

#include "duckdb/main/extension.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

#include <string>

namespace duckdb {

class QuarrixExtension : public Extension {
public:
	void Load(ExtensionLoader &loader) override;
	std::string Name() override;
	std::string Version() const override;
};

//! The registration sequence. `version` is the client's version entry (a seam for tests): when it
//! answers null nothing is registered.
void LoadInternal(ExtensionLoader &loader, const char *(*version)(void) = nullptr);

//! The engine's hook for linked extensions (declared weak inside the engine).
void LoadLinkedQuarrixExtension(DuckDB &db);

} // namespace duckdb

extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(quarrix, loader);
}
