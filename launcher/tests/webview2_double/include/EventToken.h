// WebView2.h includes "EventToken.h"; MinGW-w64 ships the header in lower case, which a case-sensitive
// file system does not find.
#pragma once
#include <eventtoken.h>
