#pragma once
#include <string>

// Runs `xmllint --noout` on `utf8Xml` (written to a temporary file). Returns true when xmllint accepts
// the document; `diagnostics` (optional) receives what xmllint printed. A missing xmllint is a failure
// (exit status 127), never a pass.
bool XmlLintAccepts(const std::string& utf8Xml, std::string* diagnostics = nullptr);
