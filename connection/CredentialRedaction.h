#pragma once
#include <string>
#include <string_view>

// Whether an XML element or attribute name carries a credential: its local part (after the last ':')
// contains "password", "passwd", "authcode" or "secret" (any case), or is "Key". Reentrant.
bool IsCredentialName(std::string_view name);

// A copy of the XML text `text` fit for a log: the value of every credential attribute and the content
// (with the attributes) of every credential element is replaced by "***", wherever such a name stands,
// also inside another value, so that no reading of a badly formed text can keep a credential. A value
// or element without its end runs to the end of the text and is replaced whole. Reentrant.
std::string RedactCredentials(std::string_view text);
