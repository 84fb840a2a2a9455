#pragma once
#include <string>
#include <string_view>

// Whether an XML element or attribute name carries a credential: its local part (after the last ':')
// contains "password", "passwd", "authcode" or "secret" (any case), or is "Key". Reentrant.
bool IsCredentialName(std::string_view name);

// A copy of the XML text `text` fit for a log: the value of every credential attribute and the content
// of every credential element is replaced by "***". Text that is not well formed is redacted
// conservatively: a credential value or element without its end runs to the end of the text and is
// replaced whole. Linear in the text's length; reentrant.
std::string RedactCredentials(std::string_view text);
