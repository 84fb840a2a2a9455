#pragma once

// The protocol namespace: the one URI bound to the "qvx:" prefix of every protocol element, record and
// log record ("qvx:Message", "qvx:Parameter" ...). Peers compare it literally; never change it.
inline constexpr char16_t kQvxNamespaceURI[] = u"urn:quorvex:qvx";
// The prefix it is bound to, without the ':'.
inline constexpr char16_t kQvxNamespacePrefix[] = u"qvx";
